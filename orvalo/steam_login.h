#pragma once
// Steam sign-in as one HTTP route: the visitor is sent to the Steam OpenID
// provider, comes back with a signed reply, and the proven Steam ID is kept in
// the data session under "steamGUID". Used by the championship sign-up.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/httpd/http.h"
#include "libs/steam/login.h"

namespace orvalo {

// Where the visitor goes after a proof: a local path of this system.
using SteamNextAddressFunc = std::function<std::string(httpd::Request&)>;

// The Steam provider, or the one at ORVALO_STEAM_LOGIN_ENDPOINT when that is set
// (the end-to-end tests run a fake there).
steam::Provider DefaultSteamProvider();

// No state of its own beyond where the provider is (tests point it at a fake).
struct SteamLoginHandler {
  steam::Provider steam_provider = DefaultSteamProvider();

  // The handler of one sign-in route; next gives the local path to send the
  // visitor to, followed by "?steamGUID=" and the proven ID.
  httpd::Handler RedirectToSteamLogin(SteamNextAddressFunc next) const;
};

// The proven Steam ID of the data session, when there is one of the right form.
std::optional<std::string> GetSteamIDFromSession(httpd::Request& r);

// Status 200 with a page that sends the browser to address at once.
void ClientSideRedirect(std::string_view address, httpd::ResponseWriter& w);

}  // namespace orvalo
