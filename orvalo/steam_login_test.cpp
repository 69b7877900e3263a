// The Steam sign-in route over a provider on loopback: what the visitor is sent
// to, what a proof leaves in the data session, and that nothing is kept otherwise.

#include "orvalo/steam_login.h"

#include <gtest/gtest.h>

#include <map>

#include "libs/httpclient/form.h"
#include "libs/httprouter/testing.h"
#include "libs/steam/fake_provider.h"
#include "orvalo/config.h"
#include "orvalo/fixture_test.h"

namespace orvalo {
namespace {

using httpclient::Form;
using httprouter::NewRequest;
using httprouter::Recorder;
using steam::testing::FakeProvider;
using steam::testing::kFakeSteamID;

constexpr const char* kBase = "https://race.example";
constexpr const char* kRoute = "/championship/c1/register/steam";

// Plays one browser against the route: cookies_ carries the session from request to request, and
// provider_ answers for Steam.
class SteamLoginPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::UseSessionStore("steam-login-test-key");
    ManagerConfig c;
    c.HTTP.BaseURL = kBase;
    SetConfig(c);
    // Must come before RedirectToSteamLogin, which copies the provider into the handler; a later
    // change would not reach route_.
    handler_.steam_provider = provider_.Config();
    route_ = handler_.RedirectToSteamLogin([](httpd::Request&) { return std::string("/championship/c1/sign-up"); });
  }

  // Sends the stored cookies, runs the route, then takes over the cookies it set, so a following
  // request continues the same session.
  Recorder Get(const std::string& target) {
    httpd::Request r = NewRequest("GET", target);
    std::string cookie;
    // Pairs are joined as a browser sends them: "a=1; b=2".
    for (const auto& [k, v] : cookies_) cookie += (cookie.empty() ? "" : "; ") + k + "=" + v;
    if (!cookie.empty()) r.headers.Set("Cookie", cookie);
    Recorder w;
    route_(w, r);
    for (const auto& c : w.headers.Values("Set-Cookie")) {
      auto eq = c.find('=');
      // For "name=value; Path=/", eq is 4 and the semicolon is at 10, so 10 - 4 - 1 = 5 characters
      // are taken: "value". Without a semicolon the count is huge and substr stops at the end of
      // the text.
      cookies_[c.substr(0, eq)] = c.substr(eq + 1, c.find(';') - eq - 1);
    }
    return w;
  }
  // The provider's reply arrives as the query of the same route the visit began on.
  Recorder Return(const Form& reply) { return Get(std::string(kRoute) + "?" + reply.Encode()); }

  // The Steam ID the next request of this browser finds in its session.
  std::optional<std::string> SessionSteamID() {
    // A fresh request shares nothing with the earlier ones but the cookies, so an ID found here
    // was really saved.
    httpd::Request r = NewRequest("GET", "/");
    std::string cookie;
    for (const auto& [k, v] : cookies_) cookie += (cookie.empty() ? "" : "; ") + k + "=" + v;
    r.headers.Set("Cookie", cookie);
    return GetSteamIDFromSession(r);
  }

  FakeProvider provider_;
  SteamLoginHandler handler_;
  httpd::Handler route_;
  std::map<std::string, std::string> cookies_;
};

TEST_F(SteamLoginPageTest, FirstVisitGoesToTheProviderWithTheRouteAsReturnAddress) {
  Recorder w = Get(kRoute);
  ASSERT_EQ(w.status, 302);
  std::string to = w.headers.Get("Location");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  ASSERT_EQ(to.rfind(provider_.Endpoint() + "?", 0), 0u) << to;
  Form q = httpclient::ParseForm(to.substr(to.find('?') + 1));
  EXPECT_EQ(q.Get("openid.return_to"), std::string(kBase) + kRoute);
  EXPECT_EQ(q.Get("openid.realm"), kBase);
  EXPECT_EQ(q.Get("openid.mode"), "checkid_setup");
  // Being sent to the provider proves nothing yet, so no ID may be in the session.
  EXPECT_FALSE(SessionSteamID());
}

TEST_F(SteamLoginPageTest, AProofIsKeptInTheSessionAndTheVisitorSentOn) {
  Recorder w = Return(provider_.Assert(std::string(kBase) + kRoute));
  ASSERT_EQ(w.status, 200) << w.body;
  // The path comes from the function given in SetUp; the handler adds the query with the proven
  // ID.
  const std::string next = std::string("/championship/c1/sign-up?steamGUID=") + kFakeSteamID;
  EXPECT_NE(w.body.find("<title>Redirect</title>"), std::string::npos);
  EXPECT_NE(w.body.find("content=\"0; url=" + next + "\""), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("href=\"" + next + "\">click here</a>"), std::string::npos);
  EXPECT_EQ(SessionSteamID(), kFakeSteamID);
}

// Each reply is refused with 500 and the error's text; the session keeps nothing.
TEST_F(SteamLoginPageTest, RefusedRepliesStoreNothing) {
  const std::string return_to = std::string(kBase) + kRoute;
  // reply is a function so that each case builds its form only when its turn comes; body is the
  // exact text expected in the answer.
  struct Case {
    const char* name;
    std::function<Form()> reply;
    std::string body;
  } cases[] = {
      {"forged claim",
       [&] {
         // The claim is altered after the provider issued the reply, so the provider does not
         // confirm it.
         Form f = provider_.Assert(return_to);
         f.Set("openid.claimed_id", "https://steamcommunity.com/openid/id/76561198000000001");
         f.Set("openid.identity", "https://steamcommunity.com/openid/id/76561198000000001");
         return f;
       },
       "steam: unable validate openID"},
      {"foreign endpoint",
       [&] {
         Form f = provider_.Assert(return_to);
         f.Set("openid.op_endpoint", "https://evil.example/openid/login");
         return f;
       },
       steam::ErrWrongEndpoint.Message()},
      {"claim outside the signature",
       [&] { return provider_.Assert(return_to, kFakeSteamID, "signed,op_endpoint,return_to,response_nonce"); },
       steam::ErrUnsignedField.Message()},
      {"another route's return address", [&] { return provider_.Assert(std::string(kBase) + "/elsewhere"); },
       "steam: the \"return_to url\" must match the url of current request"},
      {"mode error", [] { return Form{{"openid.mode", "error"}}; }, "steam: mode must equal to \"id_res\""},
  };
  for (const auto& c : cases) {
    // Each case starts as a new browser, so no session carries over from the one before.
    cookies_.clear();
    Recorder w = Return(c.reply());
    EXPECT_EQ(w.status, 500) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
    EXPECT_FALSE(SessionSteamID()) << c.name;
  }
}

TEST_F(SteamLoginPageTest, AReplayIsRefusedByTheProvider) {
  Form reply = provider_.Assert(std::string(kBase) + kRoute);
  ASSERT_EQ(Return(reply).status, 200);
  // Drops the session of the first, accepted use; otherwise its ID would still be found after the
  // refusal.
  cookies_.clear();
  Recorder again = Return(reply);
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.body, "steam: unable validate openID");
  EXPECT_FALSE(SessionSteamID());
}

TEST_F(SteamLoginPageTest, ACancelledSignInIsABadRequest) {
  // Cancelling is the visitor's choice, so it gets 400 with the standard text instead of 500 with
  // an error message.
  Recorder w = Return(Form{{"openid.mode", "cancel"}});
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "Bad Request");
  EXPECT_FALSE(SessionSteamID());
}

// Builds the session cookie directly, without the route, to place values there that a sign-in
// would not store.
TEST(GetSteamIDFromSession, OnlyTextOfASteamID) {
  fixture::UseSessionStore("steam-session-test-key");
  struct Case {
    cookiesession::Value value;
    // In order: a proper ID, one with too few digits, one of 17 characters ending in a non-digit,
    // and the digits of an ID held as an integer instead of text.
    bool found;
  } cases[] = {
      {std::string(kFakeSteamID), true},
      {std::string("12345678901234"), false},
      {std::string("7656119796028793<"), false},
      {int64_t{76561197960287930}, false},
  };
  for (const auto& c : cases) {
    auto v = cookiesession::DefaultStore()->Encode(cookiesession::kDataSession, {{"steamGUID", c.value}});
    ASSERT_TRUE(v);
    httpd::Request r = NewRequest("GET", "/");
    r.headers.Set("Cookie", std::string(cookiesession::kDataSession) + "=" + *v);
    EXPECT_EQ(GetSteamIDFromSession(r).has_value(), c.found);
  }
}

}  // namespace
}  // namespace orvalo
