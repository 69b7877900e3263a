/*
 * Runs the Steam sign-in route and reads its result back from the data session. One handler serves
 * both the first visit and the provider's reply: SteamLogin decides which it is, and only a proven
 * ID passes the switch, is saved in the session and leads to the next page. GetSteamIDFromSession
 * later checks the stored value again before giving it out.
 */
#include "orvalo/steam_login.h"

#include <cstdlib>

#include "libs/cookiesession/cookiesession.h"
#include "orvalo/config.h"
#include "orvalo/pages/pages.h"

namespace orvalo {

namespace {

std::string BaseURL() {
  const ManagerConfig* c = Config();
  // Without a configuration the base URL is empty.
  return c ? c->HTTP.BaseURL : std::string();
}

}  // namespace

steam::Provider DefaultSteamProvider() {
  steam::Provider p;
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("ORVALO_STEAM_LOGIN_ENDPOINT"); env && *env) p.login_endpoint = env;
  return p;
}

httpd::Handler SteamLoginHandler::RedirectToSteamLogin(SteamNextAddressFunc next) const {
  // The provider is copied into the closure, so the route doesn't depend on the SteamLoginHandler
  // it came from.
  return [provider = steam_provider, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    steam::LoginOutcome out = steam::SteamLogin(r.ctx, steam::FromHTTPRequest(r), BaseURL(), provider);
    switch (out.kind) {
      case steam::LoginOutcome::Kind::kRedirectToProvider:
        return pages::Redirect(w, out.redirect_url);
      case steam::LoginOutcome::Kind::kCancelled:
        return pages::Answer(w, 400);
      case steam::LoginOutcome::Kind::kFailed:
        return pages::Answer(w, 500, out.error.Message());
      case steam::LoginOutcome::Kind::kProven:
        break;
    }
    auto& data = cookiesession::GetHTTPSession(r, cookiesession::kDataSession);
    data.Set(std::string(steam::kSessionSteamGUID), out.steam_id);
    // Saving comes before the redirect page because the session cookie is a response header and
    // must be set before the status and body are written.
    if (auto st = cookiesession::DefaultStore()->Save(r, w, data); !st) {
      return pages::Fail(w, r, 500, st.error(), "Could not save the data session");
    }
    ClientSideRedirect(steam::AddressAfterLogin(next(r), out.steam_id), w);
  };
}

std::optional<std::string> GetSteamIDFromSession(httpd::Request& r) {
  if (!cookiesession::DefaultStore()) return std::nullopt;
  auto& data = cookiesession::GetHTTPSession(r, cookiesession::kDataSession);
  // A value stored under this name with another type, such as an integer, counts as absent.
  const auto* id = data.Get<std::string>(std::string(steam::kSessionSteamGUID));
  if (!id || !steam::IsSteamID(*id)) return std::nullopt;
  return *id;
}

void ClientSideRedirect(std::string_view address, httpd::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(steam::ClientSideRedirectPage(address));
}

}  // namespace orvalo
