#include "orvalo/cookies_handler.h"

#include <functional>

#include "libs/cookiesession/cookiesession.h"
#include "orvalo/accounts.h"
#include "pkg/logging/logging.h"

namespace orvalo {

std::pair<int, bool> GetCookiePreference(httpd::Request& r) {
  std::shared_ptr<const Account> a = AccountFromRequest(r);
  if (IsLoggedIn(*a) && a->CookiePreference != -1) return {a->CookiePreference, true};
  if (cookiesession::DefaultStore()) {
    if (auto p = cookiesession::SessionCookiePreference(r)) return {static_cast<int>(*p), true};
  }
  return {-1, false};
}

void CookieHandler::CookiePolicy(httpd::ResponseWriter& w, httpd::Request& r) {
  auto [pref, set] = GetCookiePreference(r);
  BaseTemplateVars vars;
  vars.Set("CookiePreferenceSet", set).Set("CookiePreference", pref);
  deps_.base->MustLoadTemplate(w, r, "cookies.html", &vars);
}

void CookieHandler::CookiePreference(httpd::ResponseWriter& w, httpd::Request& r) {
  std::shared_ptr<const Account> acting = AccountFromRequest(r);
  std::function<void(cookiesession::CookiePreference)> save;
  if (deps_.store && IsLoggedIn(*acting)) {
    save = [&](cookiesession::CookiePreference p) {
      Account a = *acting;
      a.CookiePreference = static_cast<int>(p);
      if (auto st = deps_.store->UpsertAccount(r.ctx, a); !st) {
        logging::WithError(st.error()).Errorf("Could not save cookie preference for account");
      }
    };
  }
  cookiesession::ManagePreference(w, r, save);
}

void CookieRoutes(Registrar& reg, const std::shared_ptr<CookieHandler>& h) {
  reg.Root().Get("/cookies", Endpoint(h, &CookieHandler::CookiePolicy));
  reg.Root().Get("/cookie-preference", Endpoint(h, &CookieHandler::CookiePreference), kChanges);
}

}  // namespace orvalo
