#pragma once
// What every page handler holds: the one shared page renderer.

#include <memory>
#include <string_view>

#include "orvalo/templates.h"

namespace orvalo {

struct BaseHandler {
  std::shared_ptr<orvalo::ViewRenderer> ViewRenderer;

  // The page inside the layout (ViewRenderer::MustLoadTemplate); vars may be null.
  void MustLoadTemplate(httpd::ResponseWriter& w, httpd::Request& r, std::string_view page,
                        BaseTemplateVars* vars) const {
    ViewRenderer->MustLoadTemplate(w, r, page, vars);
  }
};

inline std::shared_ptr<BaseHandler> NewBaseHandler(std::shared_ptr<orvalo::ViewRenderer> renderer) {
  return std::make_shared<BaseHandler>(BaseHandler{std::move(renderer)});
}

}  // namespace orvalo
