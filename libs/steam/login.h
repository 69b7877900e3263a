#pragma once
// The sign-in route's logic over plain inputs, so that the HTTP handler only maps
// the outcome onto the response and the data session.

#include <string>
#include <string_view>

#include "libs/core/context.h"
#include "libs/core/error.h"
#include "libs/steam/openid.h"

namespace orvalo::steam {

// The data-session key that holds the proven Steam ID, and the query parameter
// the visitor is sent back with.
inline constexpr std::string_view kSessionSteamGUID = "steamGUID";

struct LoginOutcome {
  enum class Kind {
    kRedirectToProvider,  // 302 to redirect_url
    kCancelled,           // 400 with its standard reason phrase
    kFailed,              // 500 with error.Message() as the body
    kProven,              // store steam_id in the session, then the redirect page
  };
  Kind kind = Kind::kFailed;
  std::string redirect_url;
  Error error;
  std::string steam_id;

  // The status the route answers with.
  int Status() const;
};

// One request of the sign-in route. base_url is the configured base URL (empty
// when unset), which then gives the realm instead of the request's host.
// Cancellations and failures are logged here.
LoginOutcome SteamLogin(const Context& ctx, const IncomingRequest& req, std::string_view base_url,
                        const Provider& provider = {});

// Where the visitor goes after a proof: the local path with "?steamGUID=<id>".
std::string AddressAfterLogin(std::string_view local_path, std::string_view steam_id);

// The HTML page that sends the browser to address (at once, by meta refresh,
// with a link as fall-back). Served with status 200.
std::string ClientSideRedirectPage(std::string_view address);

// True for a Steam ID as the session keeps it: 15 to 25 decimal digits.
bool IsSteamID(std::string_view text);

}  // namespace orvalo::steam
