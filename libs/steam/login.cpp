/*
 * Runs one request of the sign-in route and turns the result into an outcome. The mode in the
 * request picks the path: none leads to a redirect, "cancel" ends the attempt, and any other value
 * goes to ValidateAndGetID, whose error or Steam ID fills the outcome. The remaining functions
 * serve the step after a proof: the address, the page that leads there and the test of an ID's
 * form.
 */
#include "libs/steam/login.h"
#include "libs/core/html.h"

#include <algorithm>

#include "pkg/logging/logging.h"

namespace orvalo::steam {

namespace {

std::string EscapeHTML(std::string_view s) { return HTMLEscape(s); }

}  // namespace

int LoginOutcome::Status() const {
  switch (kind) {
    case Kind::kRedirectToProvider: return 302;
    case Kind::kCancelled: return 400;
    case Kind::kFailed: return 500;
    case Kind::kProven: return 200;
  }
  return 500;
}

LoginOutcome SteamLogin(const Context& ctx, const IncomingRequest& req, std::string_view base_url,
                        const Provider& provider) {
  // A request target normally opens with "/", so one left here would be doubled in the return
  // address. A base URL of "/" alone becomes empty and falls back to the request's host.
  std::string root(base_url);
  while (!root.empty() && root.back() == '/') root.pop_back();
  OpenID id = root.empty() ? NewOpenIDWithRequest(req, provider) : NewOpenID(req, root, provider);

  LoginOutcome out;
  std::string mode = id.Mode();
  // Also the case for methods other than GET and POST, whose data stays empty.
  if (mode.empty()) {
    out.kind = LoginOutcome::Kind::kRedirectToProvider;
    out.redirect_url = id.AuthURL();
    return out;
  }
  if (mode == "cancel") {
    logging::Errorf("Steam authorization cancelled");
    out.kind = LoginOutcome::Kind::kCancelled;
    return out;
  }
  auto steam_id = id.ValidateAndGetID(ctx);
  if (!steam_id) {
    logging::WithError(steam_id.error()).Errorf("Could not validate steamID");
    out.kind = LoginOutcome::Kind::kFailed;
    out.error = steam_id.error();
    return out;
  }
  out.kind = LoginOutcome::Kind::kProven;
  out.steam_id = std::move(*steam_id);
  return out;
}

std::string AddressAfterLogin(std::string_view local_path, std::string_view steam_id) {
  return std::string(local_path) + "?" + std::string(kSessionSteamGUID) + "=" + std::string(steam_id);
}

std::string ClientSideRedirectPage(std::string_view address) {
  // Escaped once for both uses, each inside a double-quoted attribute.
  std::string a = EscapeHTML(address);
  return "<!DOCTYPE html>\n<html>\n<head>\n<title>Redirect</title>\n<meta http-equiv=\"refresh\" content=\"0; url=" + a +
         "\">\n</head>\n<body>\n<p>If you are not redirected automatically, please <a href=\"" + a +
         "\">click here</a>.</p>\n</body>\n</html>\n";
}

// The same bounds as in SteamIDFromClaimedID, so an ID it returns passes here.
bool IsSteamID(std::string_view text) {
  return text.size() >= 15 && text.size() <= 25 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace orvalo::steam
