#include "orvalo/cookies_handler.h"

#include "libs/cookiesession/cookiesession.h"
#include "orvalo/accounts.h"

namespace orvalo {
namespace {

struct CookiePolicyVars : BaseTemplateVars {
  bool CookiePreferenceSet = false;
  int CookiePreference = -1;
  views::Map Fields() const override {
    auto m = BaseTemplateVars::Fields();
    m.insert_or_assign(views::MapKey("CookiePreferenceSet"), CookiePreferenceSet);
    m.insert_or_assign(views::MapKey("CookiePreference"), CookiePreference);
    return m;
  }
};

}  // namespace

std::pair<int, bool> GetCookiePreference(httpd::Request& r) {
  std::shared_ptr<const Account> a = AccountFromRequest(r);
  if (IsLoggedIn(*a) && a->CookiePreference != -1) return {a->CookiePreference, true};
  if (cookiesession::DefaultStore()) {
    if (auto p = cookiesession::SessionCookiePreference(r)) return {static_cast<int>(*p), true};
  }
  return {-1, false};
}

void CookieHandler::CookiePolicy(httpd::ResponseWriter& w, httpd::Request& r) {
  CookiePolicyVars vars;
  auto [pref, set] = GetCookiePreference(r);
  vars.CookiePreference = pref;
  vars.CookiePreferenceSet = set;
  base_->ViewRenderer->MustLoadTemplate(w, r, "cookies.html", &vars);
}

}  // namespace orvalo
