#pragma once
// The cookie policy page.

#include <memory>
#include <utility>

#include "libs/httpd/http.h"
#include "orvalo/base_handler.h"

namespace orvalo {

// The logged-in account's recorded preference when it has one, else the
// preference cookie's; -1 and false when neither is set.
std::pair<int, bool> GetCookiePreference(httpd::Request& r);

class CookieHandler {
 public:
  explicit CookieHandler(std::shared_ptr<BaseHandler> base) : base_(std::move(base)) {}

  // GET "/cookies"
  void CookiePolicy(httpd::ResponseWriter& w, httpd::Request& r);

 private:
  std::shared_ptr<BaseHandler> base_;
};

}  // namespace orvalo
