/*
 * Exercises the sign-in exchange from the first redirect to the proven Steam ID, mostly without
 * leaving the process. FakeProvider issues an assertion, Reply turns it into the request a browser
 * would bring back, and Validate or SteamLogin judges it, calling the fake over loopback for the
 * check. Tests of refusals start from a genuine assertion and change one thing, so that the
 * expected error can be traced to that change. The remaining tests cover address building, request
 * conversion, the redirect page and the ID format without a provider.
 */
#include "libs/steam/openid.h"

#include <gtest/gtest.h>

#include "libs/httpclient/testserver.h"
#include "libs/steam/fake_provider.h"
#include "libs/steam/login.h"

namespace orvalo::steam {
namespace {

using httpclient::Form;
using httpclient::testing::LoopbackServer;
using httpclient::testing::SilentPeer;

constexpr const char* kSteamID = testing::kFakeSteamID;
constexpr const char* kRoot = "https://race.example";
constexpr const char* kRoute = "/championship/3f1c/register/steam";
constexpr const char* kSignedFields = testing::kFakeSignedFields;

using testing::FakeProvider;

// The address NewOpenID derives from a Reply on the default route. Assertions are issued for it,
// as a different return_to would be refused before any other field is looked at.
std::string ReturnURL() { return std::string(kRoot) + kRoute; }

// Builds the GET request that brings the form back. The fields are encoded into the target and the
// query is parsed from it again, so they pass through the same encoding as in a real request. A
// route with its own query, such as "/r?a=1", is continued with "&".
IncomingRequest Reply(const Form& f, std::string route = kRoute) {
  IncomingRequest req;
  req.method = "GET";
  req.host = "race.example";
  req.tls = true;
  req.target = route + (route.find('?') == std::string::npos ? "?" : "&") + f.Encode();
  // Everything after the first "?" is parsed, so parameters of the route end up in the query
  // beside the reply's fields.
  req.query = httpclient::ParseForm(req.target.substr(req.target.find('?') + 1));
  return req;
}

// Uses the fixed root, so the host and tls values of the reply play no part here.
Expected<std::string> Validate(const Form& f, const Provider& p) {
  return NewOpenID(Reply(f), kRoot, p).ValidateAndGetID(Context());
}

// A reply opened by "?" is cut back to the bare path, one opened by "&" leaves the earlier
// parameters, and a target without a reply is unchanged. The last case matters for the first
// visit, whose address must equal the one derived on return.
TEST(OpenID, ReturnURLCutsTheProviderReplyAndKeepsOtherParameters) {
  struct Case {
    const char* target;
    const char* want;
  } cases[] = {
      {"/championship/3f1c/register/steam", "/championship/3f1c/register/steam"},
      {"/championship/3f1c/register/steam?openid.ns=x&openid.mode=id_res", "/championship/3f1c/register/steam"},
      {"/r?keep=1&openid.mode=id_res", "/r?keep=1"},
      {"/r?keep=1", "/r?keep=1"},
  };
  for (const auto& c : cases) {
    IncomingRequest req;
    req.method = "GET";
    req.target = c.target;
    EXPECT_EQ(NewOpenID(req, kRoot).ReturnURL(), std::string(kRoot) + c.want) << c.target;
  }
}

// The host is taken over with its port, and only the tls flag changes the scheme. Switching it
// between the two calls shows it in the root as well as in the return address built from it.
TEST(OpenID, RealmFromTheConnectionOrTheBaseURL) {
  IncomingRequest req;
  req.method = "GET";
  req.target = kRoute;
  req.host = "10.0.0.5:8772";
  EXPECT_EQ(NewOpenIDWithRequest(req).Root(), "http://10.0.0.5:8772");
  req.tls = true;
  EXPECT_EQ(NewOpenIDWithRequest(req).ReturnURL(), std::string("https://10.0.0.5:8772") + kRoute);
}

// Query and form are both filled with different modes, so the result shows which one was read. The
// repeated mode in the form shows that the first value counts, and PUT shows that other methods
// read neither.
TEST(OpenID, DataIsTheQueryForGetAndTheFormForPost) {
  IncomingRequest req;
  req.target = "/r";
  req.query = Form{{"openid.mode", "from-query"}};
  req.form = Form{{"openid.mode", "from-form"}, {"openid.mode", "second"}};
  req.method = "GET";
  EXPECT_EQ(NewOpenID(req, kRoot).Mode(), "from-query");
  req.method = "POST";
  EXPECT_EQ(NewOpenID(req, kRoot).Mode(), "from-form");
  req.method = "PUT";
  EXPECT_EQ(NewOpenID(req, kRoot).Mode(), "");
}

TEST(OpenID, AuthURLCarriesTheSixParametersInKeyOrder) {
  IncomingRequest req;
  req.method = "GET";
  // The route's own parameter has to come back inside return_to. Were it not encoded there,
  // parsing the address below would yield a separate "x" field and the comparison would fail.
  req.target = std::string(kRoute) + "?x=1";
  std::string url = NewOpenID(req, kRoot).AuthURL();
  std::string prefix = std::string(kDefaultLoginEndpoint) + "?";
  ASSERT_EQ(url.substr(0, prefix.size()), prefix);
  Form got = httpclient::ParseForm(url.substr(prefix.size()));
  Form want{
      {"openid.claimed_id", "http://specs.openid.net/auth/2.0/identifier_select"},
      {"openid.identity", "http://specs.openid.net/auth/2.0/identifier_select"},
      {"openid.mode", "checkid_setup"},
      {"openid.ns", "http://specs.openid.net/auth/2.0"},
      {"openid.realm", kRoot},
      {"openid.return_to", std::string(kRoot) + kRoute + "?x=1"},
  };
  EXPECT_EQ(got, want);
}

// Covers both sides of each length limit, 14 and 15 digits, then 25 and 26. The other refusals
// each break one part of the form: the host, the scheme, or the digits, where a trailing slash or
// letter is enough. A refusal is an empty string rather than an error.
TEST(SteamIDFromClaimedID, Forms) {
  struct Case {
    const char* claimed;
    const char* want;
  } cases[] = {
      {"https://steamcommunity.com/openid/id/76561197960287930", kSteamID},
      {"http://steamcommunity.com/openid/id/76561197960287930", kSteamID},
      {"https://steamcommunity.com/openid/id/123456789012345", "123456789012345"},            // 15 digits
      {"https://steamcommunity.com/openid/id/1234567890123456789012345", "1234567890123456789012345"},  // 25
      {"https://steamcommunity.com/openid/id/12345678901234", ""},  // 14 digits
      {"https://steamcommunity.com/openid/id/12345678901234567890123456", ""},  // 26 digits
      {"https://steamcommunity.com.evil.example/openid/id/76561197960287930", ""},
      {"https://evil.example/openid/id/76561197960287930", ""},
      {"https://steamcommunity.com/openid/id/76561197960287930/", ""},
      {"https://steamcommunity.com/openid/id/7656119796028793x", ""},
      {"https://steamcommunity.com/openid/id/", ""},
      {"ftp://steamcommunity.com/openid/id/76561197960287930", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SteamIDFromClaimedID(c.claimed, kDefaultCommunityHost), c.want) << c.claimed;
  }
}

// The fake's endpoint is on loopback, yet its claimed_id names the public community host. Both
// hold at once because Config replaces only the login endpoint and leaves community_host at its
// default.
TEST(ValidateAndGetID, GenuineAssertionGivesTheSteamID) {
  FakeProvider provider;
  auto id = Validate(provider.Assert(ReturnURL()), provider.Config());
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(*id, kSteamID);
  Form check = provider.LastCheck();
  EXPECT_EQ(check.Get("openid.mode"), "check_authentication");
  // The reply's own mode is not forwarded: it is absent from the signed list, and the check sets
  // its own.
  EXPECT_EQ(check.Values("openid.mode").size(), 1u);
  EXPECT_EQ(check.Get("openid.claimed_id"), std::string("https://steamcommunity.com/openid/id/") + kSteamID);
  EXPECT_EQ(check.Get("openid.sig"), provider.LastCheck().Get("openid.sig"));
  EXPECT_FALSE(check.Get("openid.assoc_handle").empty());
}

// Each case changes a genuine assertion; none may prove an identity.
TEST(ValidateAndGetID, RefusesTamperedAssertions) {
  // reaches_provider tells the two kinds of refusal apart: true when the provider turned the
  // assertion down, false when a local check ended it before any request. issued_signed is the
  // list the assertion is issued with, so a case can leave a field unsigned from the start instead
  // of altering the list afterwards.
  struct Case {
    const char* name;
    void (*tamper)(Form&, const std::string& endpoint);
    const Error* want;
    bool reaches_provider;
    const char* issued_signed = kSignedFields;
  } cases[] = {
      {"forged claimed_id",
       [](Form& f, const std::string&) {
         // Well formed and still listed as signed, so the local checks pass. The fake then finds a
         // value other than the one it issued and answers is_valid:false.
         f.Set("openid.claimed_id", "https://steamcommunity.com/openid/id/76561198000000001");
       },
       &ErrUnableValidate, true},
      {"forged signature", [](Form& f, const std::string&) { f.Set("openid.sig", "made-up"); }, &ErrUnableValidate,
       true},
      {"foreign endpoint",
       [](Form& f, const std::string&) { f.Set("openid.op_endpoint", "https://evil.example/openid/login"); },
       &ErrWrongEndpoint, false},
      {"endpoint missing", [](Form& f, const std::string&) { f.Del("openid.op_endpoint"); }, &ErrWrongEndpoint,
       false},
      // The provider confirms these (it checks only what was signed); the claim
      // or the address beside the signature is the attacker's.
      {"claimed_id not signed",
       [](Form& f, const std::string&) {
         // The same change as in the first case, but claimed_id is missing from the signed list.
         // The fake would not compare it, so the refusal has to come from the local check.
         f.Set("openid.claimed_id", "https://steamcommunity.com/openid/id/76561198000000001");
       },
       &ErrUnsignedField, false, "signed,op_endpoint,identity,return_to,response_nonce,assoc_handle"},
      {"return_to not signed", [](Form&, const std::string&) {}, &ErrUnsignedField, false,
       "signed,op_endpoint,claimed_id,identity,response_nonce,assoc_handle"},
      {"op_endpoint not signed", [](Form&, const std::string&) {}, &ErrUnsignedField, false,
       "signed,claimed_id,identity,return_to,response_nonce,assoc_handle"},
      {"signed list hides a name in another", [](Form&, const std::string&) {}, &ErrUnsignedField, false,
       "signed,op_endpoint,xclaimed_id,identity,return_to,response_nonce,assoc_handle"},
      {"return_to of another site",
       [](Form& f, const std::string&) { f.Set("openid.return_to", "https://other.example/steam"); }, &ErrReturnTo,
       false},
      {"return_to with a different case", [](Form& f, const std::string&) {
         // Host names ignore case, but the comparison of return_to is by exact text.
         f.Set("openid.return_to", std::string("https://RACE.example") + kRoute);
       },
       &ErrReturnTo, false},
      {"mode setup_needed", [](Form& f, const std::string&) { f.Set("openid.mode", "setup_needed"); }, &ErrMode,
       false},
      {"mode missing", [](Form& f, const std::string&) { f.Del("openid.mode"); }, &ErrMode, false},
      {"claimed_id of 14 digits",
       [](Form& f, const std::string&) {
         // With 14 digits the ID is one short of the minimum. The field is signed, so the check of
         // signed names passes and the ID's form is what fails.
         f.Set("openid.claimed_id", "https://steamcommunity.com/openid/id/12345678901234");
       },
       &ErrInvalidSteamID, false},
      {"claimed_id on another host",
       [](Form& f, const std::string&) { f.Set("openid.claimed_id", "https://evil.example/openid/id/76561197960287930"); },
       &ErrInvalidSteamID, false},
  };
  for (const auto& c : cases) {
    // A new provider for each case starts the request count at zero, which the last expectation
    // depends on.
    FakeProvider provider;
    Form f = provider.Assert(ReturnURL(), kSteamID, c.issued_signed);
    // Applied after Assert has stored its copy, so the fake still knows the values as issued.
    c.tamper(f, provider.Endpoint());
    auto id = Validate(f, provider.Config());
    // An accepted assertion has no error to inspect, so the case is reported and the loop goes on
    // to the next.
    if (id.has_value()) {
      ADD_FAILURE() << c.name << ": accepted as " << *id;
      continue;
    }
    EXPECT_TRUE(id.error().Is(*c.want)) << c.name << ": " << id.error().Message();
    EXPECT_EQ(provider.Checks() > 0, c.reaches_provider) << c.name;
  }
}

// The first validation makes the fake drop the nonce. The second passes every local check again,
// since nothing in the form has changed, and fails only because the nonce is no longer found.
TEST(ValidateAndGetID, ReplayedAssertionIsRefusedByTheProvider) {
  FakeProvider provider;
  Form f = provider.Assert(ReturnURL());
  ASSERT_TRUE(Validate(f, provider.Config()).has_value());
  auto again = Validate(f, provider.Config());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrUnableValidate)) << again.error().Message();
}

// The assertion is genuine each time, so the outcome depends on the answer's text alone. A missing
// final newline is accepted, while "TRUE" is not, and neither is a verdict moved to the third line
// by an extra one. With a wrong first line the namespace error comes first, even when
// "is_valid:true" follows.
TEST(ValidateAndGetID, JudgesTheCheckAnswer) {
  struct Case {
    const char* answer;
    const Error* want;  // nullptr: accepted
  } cases[] = {
      {"ns:http://specs.openid.net/auth/2.0\nis_valid:true\n", nullptr},
      {"ns:http://specs.openid.net/auth/2.0\nis_valid:true", nullptr},
      {"ns:http://specs.openid.net/auth/2.0\nis_valid:false\n", &ErrUnableValidate},
      {"ns:http://specs.openid.net/auth/2.0\n", &ErrUnableValidate},
      {"ns:http://specs.openid.net/auth/2.0", &ErrUnableValidate},
      {"ns:http://specs.openid.net/auth/2.0\nis_valid:TRUE\n", &ErrUnableValidate},
      {"ns:http://specs.openid.net/auth/2.0\nmode:id_res\nis_valid:true\n", &ErrUnableValidate},
      {"ns:http://openid.net/signon/1.1\nis_valid:true\n", &ErrWrongNS},
      {"is_valid:true\n", &ErrWrongNS},
      {"", &ErrWrongNS},
  };
  for (const auto& c : cases) {
    FakeProvider provider;
    // From here on the fake returns this text without comparing the form or using up the nonce.
    provider.AnswerWith(c.answer);
    auto id = Validate(provider.Assert(ReturnURL()), provider.Config());
    if (c.want == nullptr) {
      EXPECT_TRUE(id.has_value()) << c.answer;
    } else {
      ASSERT_FALSE(id.has_value()) << c.answer;
      EXPECT_TRUE(id.error().Is(*c.want)) << c.answer << ": " << id.error().Message();
    }
  }
}

// The limit is far below the default of 15 seconds to keep the test short. No client is set, so
// this also covers the path where ValidateAndGetID creates its own, and it shows that the client's
// error is passed on unchanged.
TEST(ValidateAndGetID, SilentProviderTimesOut) {
  SilentPeer peer;
  Provider p;
  p.login_endpoint = peer.URL("/openid/login");
  p.timeout = Duration::Milliseconds(200);
  FakeProvider issuer;  // only builds the assertion
  Form f = issuer.Assert(ReturnURL());
  // The assertion names the issuer as its endpoint. Without this change it would be refused as
  // ErrWrongEndpoint and the silent peer would never be contacted.
  f.Set("openid.op_endpoint", p.login_endpoint);
  auto id = Validate(f, p);
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().Is(httpclient::ErrTimeout)) << id.error().Message();
}

TEST(SteamLogin, FirstVisitRedirectsToTheProvider) {
  IncomingRequest req;
  req.method = "GET";
  req.host = "ignored.example";
  req.target = kRoute;
  auto out = SteamLogin(Context(), req, "https://race.example/");
  ASSERT_EQ(out.kind, LoginOutcome::Kind::kRedirectToProvider);
  EXPECT_EQ(out.Status(), 302);
  Form q = httpclient::ParseForm(out.redirect_url.substr(out.redirect_url.find('?') + 1));
  EXPECT_EQ(q.Get("openid.realm"), kRoot);
  EXPECT_EQ(q.Get("openid.return_to"), ReturnURL());
}

// A proxy that ends TLS forwards over a plain connection, so tls stays false here. With no base
// URL the scheme follows that connection; setting one is how such a setup gets an https realm.
TEST(SteamLogin, BehindATLSProxyWithoutBaseURLTheRealmIsHTTP) {
  IncomingRequest req;
  req.method = "GET";
  req.host = "race.example";
  req.target = kRoute;
  auto out = SteamLogin(Context(), req, "");
  Form q = httpclient::ParseForm(out.redirect_url.substr(out.redirect_url.find('?') + 1));
  EXPECT_EQ(q.Get("openid.realm"), "http://race.example");
}

// One provider serves the whole test, which works because each Assert issues a new nonce. The
// cancelled and error replies never reach it: the first ends in SteamLogin, the second at the mode
// check.
TEST(SteamLogin, OutcomesOfTheReturn) {
  FakeProvider provider;
  auto proven = SteamLogin(Context(), Reply(provider.Assert(ReturnURL())), kRoot, provider.Config());
  ASSERT_EQ(proven.kind, LoginOutcome::Kind::kProven) << fmt::format("{}", proven.error);
  EXPECT_EQ(proven.steam_id, kSteamID);
  EXPECT_EQ(proven.Status(), 200);

  auto cancelled = SteamLogin(Context(), Reply(Form{{"openid.mode", "cancel"}}), kRoot, provider.Config());
  EXPECT_EQ(cancelled.kind, LoginOutcome::Kind::kCancelled);
  EXPECT_EQ(cancelled.Status(), 400);

  auto other = SteamLogin(Context(), Reply(Form{{"openid.mode", "error"}}), kRoot, provider.Config());
  ASSERT_EQ(other.kind, LoginOutcome::Kind::kFailed);
  EXPECT_EQ(other.Status(), 500);
  EXPECT_EQ(other.error.Message(), "steam: mode must equal to \"id_res\"");

  // Extra parameters before the reply stay part of the address the provider must echo.
  std::string with_extra = std::string(kRoute) + "?from=signup";
  // The reply follows "?from=signup" with "&", so cutting it off leaves that parameter in the
  // derived address, equal to the return_to that was issued.
  auto kept = SteamLogin(Context(), Reply(provider.Assert(std::string(kRoot) + with_extra), with_extra), kRoot,
                         provider.Config());
  EXPECT_EQ(kept.kind, LoginOutcome::Kind::kProven) << fmt::format("{}", kept.error);
  // Here return_to lacks the parameter while the request still has it, so the two addresses differ
  // and validation stops there.
  auto dropped = SteamLogin(Context(), Reply(provider.Assert(ReturnURL()), with_extra), kRoot, provider.Config());
  ASSERT_EQ(dropped.kind, LoginOutcome::Kind::kFailed);
  EXPECT_TRUE(dropped.error.Is(ErrReturnTo));
}

// The charset parameter does not prevent the body from being read, and "y+z" is decoded to "y z".
// The body remains in place for the second half, so the empty form there is due to the multipart
// type alone.
TEST(FromHTTPRequest, TakesQueryHostAndFormBody) {
  httpd::Request r;
  r.method = "POST";
  r.target = "/s?a=1";
  r.raw_query = "a=1";
  r.headers.Set("Host", "race.example:8772");
  r.headers.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  r.body = "openid.mode=id_res&x=y+z";
  r.tls = true;
  IncomingRequest in = FromHTTPRequest(r);
  EXPECT_EQ(in.host, "race.example:8772");
  EXPECT_TRUE(in.tls);
  EXPECT_EQ(in.query, (Form{{"a", "1"}}));
  EXPECT_EQ(in.form, (Form{{"openid.mode", "id_res"}, {"x", "y z"}}));
  r.headers.Set("Content-Type", "multipart/form-data; boundary=x");
  EXPECT_TRUE(FromHTTPRequest(r).form.Empty());
}

// The path holds a quote and angle brackets, which would end the attribute and open a tag if
// copied as they are. Both places that carry the address are checked, then the whole page for the
// raw tag.
TEST(ClientSideRedirectPage, EscapesTheAddress) {
  std::string page = ClientSideRedirectPage(AddressAfterLogin("/championship/\"><script>/register", kSteamID));
  EXPECT_NE(page.find("<title>Redirect</title>"), std::string::npos);
  EXPECT_NE(page.find("content=\"0; url=/championship/&#34;&gt;&lt;script&gt;/register?steamGUID=76561197960287930\""),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("If you are not redirected automatically, please <a href=\"/championship/&#34;&gt;&lt;script&gt;"
                      "/register?steamGUID=76561197960287930\">click here</a>."),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("<script>"), std::string::npos);
}

// The limits match those for claimed identifiers: 15 digits pass, while 14 and 26 do not. A single
// letter is refused even at a valid length, and empty text fails on length.
TEST(IsSteamID, Lengths) {
  EXPECT_TRUE(IsSteamID(kSteamID));
  EXPECT_TRUE(IsSteamID("123456789012345"));
  EXPECT_FALSE(IsSteamID("12345678901234"));
  EXPECT_FALSE(IsSteamID("12345678901234567890123456"));
  EXPECT_FALSE(IsSteamID("7656119796028793a"));
  EXPECT_FALSE(IsSteamID(""));
}

}  // namespace
}  // namespace orvalo::steam
