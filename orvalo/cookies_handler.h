#pragma once
// The cookie policy page and the cookie choice.

#include <memory>
#include <utility>

#include "libs/httpd/http.h"
#include "orvalo/base_handler.h"
#include "orvalo/registrar.h"
#include "orvalo/store_manager.h"

namespace orvalo {

// The logged-in account's recorded preference when it has one, else the
// preference cookie's; -1 and false when neither is set.
std::pair<int, bool> GetCookiePreference(httpd::Request& r);

class CookieHandler {
 public:
  struct Deps {
    std::shared_ptr<BaseHandler> base;
    std::shared_ptr<ManagerStore> store;  // where a logged-in account's choice is kept
  };
  explicit CookieHandler(Deps deps) : deps_(std::move(deps)) {}

  // GET "/cookies"
  void CookiePolicy(httpd::ResponseWriter& w, httpd::Request& r);
  // GET "/cookie-preference": the cookie side of the choice, and the logged-in
  // account's stored copy.
  void CookiePreference(httpd::ResponseWriter& w, httpd::Request& r);

 private:
  Deps deps_;
};

// Both, outside the intro check; the choice changes state.
void CookieRoutes(Registrar& reg, const std::shared_ptr<CookieHandler>& h);

}  // namespace orvalo
