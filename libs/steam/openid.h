#pragma once
// One OpenID 2.0 exchange with the Steam provider: the address that sends the
// browser to sign in, and the check of the signed reply it comes back with.

#include <memory>
#include <string>
#include <string_view>

#include "libs/core/context.h"
#include "libs/core/duration.h"
#include "libs/core/expected.h"
#include "libs/httpclient/form.h"
#include "libs/httpclient/httpclient.h"
#include "libs/httpd/http.h"

namespace orvalo::steam {

inline constexpr std::string_view kOpenIDNamespace = "http://specs.openid.net/auth/2.0";
inline constexpr std::string_view kIdentifierSelect = "http://specs.openid.net/auth/2.0/identifier_select";
inline constexpr std::string_view kDefaultLoginEndpoint = "https://steamcommunity.com/openid/login";
inline constexpr std::string_view kDefaultCommunityHost = "steamcommunity.com";
inline constexpr Duration kDefaultCheckTimeout = Duration::Seconds(15);

extern const Error ErrMode;             // "steam: mode must equal to \"id_res\""
extern const Error ErrReturnTo;         // "steam: the \"return_to url\" must match the url of current request"
extern const Error ErrWrongNS;          // "steam: wrong ns in the response"
extern const Error ErrUnableValidate;   // "steam: unable validate openID"
extern const Error ErrInvalidSteamID;   // "steam: invalid steam id pattern"
extern const Error ErrWrongEndpoint;    // "steam: the \"op_endpoint\" must be the provider's login endpoint"
extern const Error ErrUnsignedField;    // "steam: claimed_id, op_endpoint and return_to must be signed"

// Where the provider is and how it is reached. Tests point it at a fake.
struct Provider {
  // The login endpoint; the reply's op_endpoint must equal it exactly.
  std::string login_endpoint = std::string(kDefaultLoginEndpoint);
  // The host of claimed identifiers ("https://<host>/openid/id/<digits>").
  std::string community_host = std::string(kDefaultCommunityHost);
  // Time limit of the check request.
  Duration timeout = kDefaultCheckTimeout;
  // The client of the check request; empty means a new libcurl client.
  std::shared_ptr<httpclient::HttpClient> client;
};

// What the exchange needs of the incoming request.
struct IncomingRequest {
  std::string method;
  std::string target;  // path and query as received
  std::string host;    // the Host header
  bool tls = false;
  httpclient::Form query;  // the parsed query
  httpclient::Form form;   // the parsed form-encoded body
};

// The parts of a served request; the body is read only when it is form-encoded.
IncomingRequest FromHTTPRequest(const httpd::Request& req);

class OpenID {
 public:
  const std::string& Root() const { return root_; }
  const std::string& ReturnURL() const { return return_url_; }
  const httpclient::Form& Data() const { return data_; }

  // The provider's login endpoint with the six sign-in parameters, in key order.
  std::string AuthURL() const;
  // The first "openid.mode" of the request, or empty.
  std::string Mode() const;
  // Checks the reply locally, then asks the provider to confirm it; gives the
  // 64-bit Steam ID as decimal text.
  Expected<std::string> ValidateAndGetID(const Context& ctx) const;

 private:
  friend OpenID NewOpenID(const IncomingRequest& req, std::string root, Provider provider);
  std::string root_;
  std::string return_url_;
  httpclient::Form data_;
  Provider provider_;
};

// root is the realm: the address this system is reached at, without a trailing "/".
OpenID NewOpenID(const IncomingRequest& req, std::string root, Provider provider = {});
// The realm from the request: "https://" or "http://" (by the connection) and Host.
OpenID NewOpenIDWithRequest(const IncomingRequest& req, Provider provider = {});

// The Steam ID of a claimed identifier of the provider's form, or empty.
std::string SteamIDFromClaimedID(std::string_view claimed_id, std::string_view community_host);

}  // namespace orvalo::steam
