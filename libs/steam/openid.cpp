/*
 * Builds the sign-in address and later judges the reply that comes back to it. FromHTTPRequest
 * reduces a served request to plain inputs, and NewOpenID derives from them the return address and
 * the reply's fields. Both legs of the exchange go through NewOpenID, and they must arrive at the
 * same return address, because ValidateAndGetID compares it with the one in the reply. Validation
 * runs its local checks first and contacts the provider only when they all pass.
 */
#include "libs/steam/openid.h"

#include <algorithm>
#include <set>

#include "libs/core/strings.h"

namespace orvalo::steam {

const Error ErrMode = Error::New("steam: mode must equal to \"id_res\"");
const Error ErrReturnTo = Error::New("steam: the \"return_to url\" must match the url of current request");
const Error ErrWrongNS = Error::New("steam: wrong ns in the response");
const Error ErrUnableValidate = Error::New("steam: unable validate openID");
const Error ErrInvalidSteamID = Error::New("steam: invalid steam id pattern");
const Error ErrWrongEndpoint = Error::New("steam: the \"op_endpoint\" must be the provider's login endpoint");
const Error ErrUnsignedField = Error::New("steam: claimed_id, op_endpoint and return_to must be signed");

namespace {

using httpclient::Form;

// Compares the media type without its parameters and without regard to case:
// "application/x-www-form-urlencoded; charset=utf-8" is cut at the semicolon and matches. With no
// semicolon, substr takes the whole text.
bool IsFormEncoded(std::string_view content_type) {
  constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  auto semi = content_type.find(';');
  std::string_view media = content_type.substr(0, semi);
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  return EqualFold(media, kForm);
}

}  // namespace

IncomingRequest FromHTTPRequest(const httpd::Request& req) {
  IncomingRequest in;
  in.method = req.method;
  in.target = req.target;
  in.host = req.headers.Get("Host");
  in.tls = req.tls;
  in.query = httpclient::ParseForm(req.raw_query);
  // A POST that fails this test keeps an empty form, so its mode reads as empty later on.
  if (req.method == "POST" && req.body_file.empty() && IsFormEncoded(req.headers.Get("Content-Type"))) {
    in.form = httpclient::ParseForm(req.body);
  }
  return in;
}

OpenID NewOpenID(const IncomingRequest& req, std::string root, Provider provider) {
  OpenID id;
  id.root_ = std::move(root);
  // The provider appends its reply to the return address: cut it off at the "?"
  // or "&" that opens it, so that the address matches what we first sent.
  std::string_view target = req.target;
  auto pos = target.find("openid");
  // One character more is dropped to take the separator along: in "/r?keep=1&openid.mode=id_res"
  // the match is at 10, so 9 characters remain, "/r?keep=1". The test for 0 keeps pos - 1 from
  // wrapping round.
  if (pos != std::string_view::npos) target = target.substr(0, pos == 0 ? 0 : pos - 1);
  id.return_url_ = id.root_ + std::string(target);
  if (req.method == "GET") {
    id.data_ = req.query;
  } else if (req.method == "POST") {
    id.data_ = req.form;
  }
  id.provider_ = std::move(provider);
  return id;
}

OpenID NewOpenIDWithRequest(const IncomingRequest& req, Provider provider) {
  return NewOpenID(req, (req.tls ? "https://" : "http://") + req.host, std::move(provider));
}

std::string OpenID::AuthURL() const {
  Form params{
      {"openid.claimed_id", std::string(kIdentifierSelect)},
      {"openid.identity", std::string(kIdentifierSelect)},
      {"openid.mode", "checkid_setup"},
      {"openid.ns", std::string(kOpenIDNamespace)},
      {"openid.realm", root_},
      {"openid.return_to", return_url_},
  };
  const std::string& ep = provider_.login_endpoint;
  // An endpoint that already has a query is extended with "&" rather than given a second "?".
  return ep + (ep.find('?') == std::string::npos ? "?" : "&") + params.Encode();
}

std::string OpenID::Mode() const { return data_.Get("openid.mode"); }

std::string SteamIDFromClaimedID(std::string_view claimed_id, std::string_view community_host) {
  for (std::string_view scheme : {"https://", "http://"}) {
    // The path is part of the prefix, so the host must end where community_host does; a longer
    // host name that merely begins with it does not match.
    std::string prefix = std::string(scheme) + std::string(community_host) + "/openid/id/";
    if (claimed_id.substr(0, prefix.size()) != prefix) continue;
    std::string_view digits = claimed_id.substr(prefix.size());
    if (digits.size() < 15 || digits.size() > 25) return {};
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
    return std::string(digits);
  }
  return {};
}

Expected<std::string> OpenID::ValidateAndGetID(const Context& ctx) const {
  if (data_.Get("openid.mode") != "id_res") return Unexpected(ErrMode);
  if (data_.Get("openid.return_to") != return_url_) return Unexpected(ErrReturnTo);

  // The provider vouches only for the signed fields, and only for itself: a reply
  // naming another endpoint, or leaving the identity or the address unsigned,
  // proves nothing even when the provider confirms its signature.
  if (data_.Get("openid.op_endpoint") != provider_.login_endpoint) return Unexpected(ErrWrongEndpoint);
  // The names below are views into this string, so it must outlive them.
  std::string signed_list = data_.Get("openid.signed");
  std::vector<std::string_view> signed_names = Split(signed_list, ',');
  // Whole names are compared: "xclaimed_id" does not count as "claimed_id".
  std::set<std::string_view> signed_set(signed_names.begin(), signed_names.end());
  for (std::string_view need : {"claimed_id", "op_endpoint", "return_to"}) {
    if (!signed_set.count(need)) return Unexpected(ErrUnsignedField);
  }
  std::string steam_id = SteamIDFromClaimedID(data_.Get("openid.claimed_id"), provider_.community_host);
  if (steam_id.empty()) return Unexpected(ErrInvalidSteamID);

  Form check;
  for (const char* name : {"openid.assoc_handle", "openid.signed", "openid.sig", "openid.ns"}) {
    // Copies every value of a repeated field, and adds nothing for an absent one.
    for (auto& v : data_.Values(name)) check.Add(name, std::move(v));
  }
  for (std::string_view name : signed_names) {
    std::string field = "openid." + std::string(name);
    // Get gives the value that the local checks above also read, so the provider is asked about
    // the same claimed_id, op_endpoint and return_to.
    check.Add(field, data_.Get(field));
  }
  // Set after the signed fields, so that a signed "mode" cannot leave the reply's "id_res" in the
  // check.
  check.Set("openid.mode", "check_authentication");

  auto client = provider_.client ? provider_.client : httpclient::NewClient();
  auto res = client->PostForm(ctx, provider_.login_endpoint, check, provider_.timeout);
  if (!res) return Unexpected(res.error());

  std::vector<std::string_view> lines = Split(res->body, '\n');
  // Relies on Split giving at least one element, even for an empty body. The answer is read by
  // position: the namespace first, the verdict second, each matched exactly.
  if (lines[0] != "ns:" + std::string(kOpenIDNamespace)) return Unexpected(ErrWrongNS);
  if (lines.size() < 2 || lines[1] != "is_valid:true") return Unexpected(ErrUnableValidate);
  return steam_id;
}

}  // namespace orvalo::steam
