#pragma once
// What every page handler holds: the one shared page renderer.

#include <memory>

#include "orvalo/templates.h"

namespace orvalo {

struct BaseHandler {
  std::shared_ptr<orvalo::ViewRenderer> ViewRenderer;
};

inline std::shared_ptr<BaseHandler> NewBaseHandler(std::shared_ptr<orvalo::ViewRenderer> renderer) {
  return std::make_shared<BaseHandler>(BaseHandler{std::move(renderer)});
}

}  // namespace orvalo
