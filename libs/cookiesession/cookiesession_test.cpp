/*
 * Exercises the signed cookie store, flash messages, the consent preference and the Referer
 * redirect against recorded responses. The tests play the browser by hand: the cookie left in one
 * Recorder is cut out with CookieValue and put in the Cookie header of a new request. Time comes
 * from a Clock that a test moves itself, so expiry needs no waiting. The flash and preference
 * tests install their own process-wide store first, because the free functions they call take no
 * store argument.
 */
#include "libs/cookiesession/cookiesession.h"

#include <gtest/gtest.h>

#include "libs/httprouter/testing.h"

namespace orvalo::cookiesession {
namespace {

using httprouter::NewRequest;
using httprouter::Recorder;

// The value of the cookie name set in w, or empty.
std::string SetCookie(const Recorder& w, const std::string& name) {
  // Matching on the name plus "=" keeps a cookie whose name merely begins with this one from being
  // picked. The whole header line is returned, attributes included, which is the form CookieValue
  // takes.
  for (const auto& c : w.headers.Values("Set-Cookie"))
    if (c.rfind(name + "=", 0) == 0) return c;
  return {};
}

std::string CookieValue(const std::string& set_cookie) {
  // For "a=xyz; Path=/" eq is 1 and the semicolon is at 5, so three characters from index 2 give
  // "xyz". With no semicolon the count is huge and substr stops at the end of the string.
  auto eq = set_cookie.find('=');
  return set_cookie.substr(eq + 1, set_cookie.find(';') - eq - 1);
}

struct Clock {
  int64_t now = 1700000000;
};

// The lambda holds the pointer, not a copy: changing clock->now changes the time the store sees,
// and the Clock has to outlive every use of that time.
std::shared_ptr<Store> NewStore(Clock* clock, std::string base_url = "http://race.example", std::string prefix = "") {
  return std::make_shared<Store>(StoreOptions{.session_key = "k3y",
                                              .max_age_seconds = 3600,
                                              .cookie_prefix = std::move(prefix),
                                              .base_url = std::move(base_url),
                                              .now = [clock] { return clock->now; }});
}

TEST(CookieSession, RoundTripOfTypedValues) {
  Clock clock;
  auto store = NewStore(&clock);
  // One entry for each alternative of Value. The '|' inside a list element and inside the bytes
  // must survive, although the encoded text may not contain that character.
  Values v = {{"account_id", std::string("a1")},
              {"n", int64_t{-42}},
              {"b", true},
              {"info", std::vector<std::string>{"one", "two|three"}},
              {"cookie_preference", CookiePreference::kAccept},
              {"validator", Bytes{0x00, 0xff, 0x80, '|', 0x7f, 0xc3}}};  // not valid UTF-8
  auto enc = store->Encode("_orvalo_data", v);
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->find_first_of(";, \"=|"), std::string::npos) << "cookie-safe characters only";
  auto dec = store->Decode("_orvalo_data", *enc);
  ASSERT_TRUE(dec);
  // Variant equality compares the held alternative as well as its content, so a preference that
  // came back as a plain integer would fail here.
  EXPECT_EQ(*dec, v);
}

TEST(CookieSession, InvalidUTF8TextIsMendedNotThrown) {
  Clock clock;
  auto store = NewStore(&clock);
  // The literal is split because a hex escape takes in every hex digit that follows, and 'b' is
  // one. The lone 0xff comes back as U+FFFD, three bytes in UTF-8, whereas a Bytes value keeps
  // such a byte unchanged.
  auto enc = store->Encode("_orvalo_data", Values{{"t", std::string("a\xff" "b")}});
  ASSERT_TRUE(enc);
  auto dec = store->Decode("_orvalo_data", *enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(std::get<std::string>(dec->at("t")), "a\xef\xbf\xbd" "b");
}

TEST(CookieSession, TamperedExpiredAndForeignCookiesAreRefused) {
  Clock clock;
  auto store = NewStore(&clock);
  auto enc = store->Encode("_orvalo_data", {{"account_id", std::string("a1")}}).value();
  std::string flipped = enc;
  // Choosing 'B' when the character is already 'A' guarantees that the text really changes.
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
  StoreOptions other_opts;
  other_opts.session_key = "other";
  other_opts.now = [&] { return clock.now; };
  Store other_key(other_opts);

  EXPECT_TRUE(store->Decode("_orvalo_data", flipped).error().Is(ErrInvalidCookie));
  EXPECT_TRUE(store->Decode("_orvalo_data", enc.substr(0, enc.size() - 2)).error().Is(ErrInvalidCookie));
  EXPECT_TRUE(store->Decode("_orvalo_rm", enc).error().Is(ErrInvalidCookie)) << "signed for another name";
  EXPECT_TRUE(other_key.Decode("_orvalo_data", enc).error().Is(ErrInvalidCookie));
  EXPECT_TRUE(store->Decode("_orvalo_data", "").error().Is(ErrInvalidCookie));
  EXPECT_TRUE(store->Decode("_orvalo_data", "!!!").error().Is(ErrInvalidCookie));

  // The age limit is inclusive: at exactly 3600 seconds the cookie still decodes, and at 3601 it
  // is expired.
  clock.now += 3600;
  EXPECT_TRUE(store->Decode("_orvalo_data", enc));
  clock.now += 1;
  EXPECT_TRUE(store->Decode("_orvalo_data", enc).error().Is(ErrCookieExpired));
  // Moves the clock from signing time plus 3601 to signing time minus 3600. The signature still
  // matches, so the refusal is reported as expiry, not as an invalid cookie.
  clock.now -= 3601 + 3600;  // signed in the future
  EXPECT_TRUE(store->Decode("_orvalo_data", enc).error().Is(ErrCookieExpired));
}

TEST(CookieSession, EmptyKeyMakesSigningFail) {
  // Building a store without a key succeeds; the error appears only on encoding. Save must then
  // pass the failure on and leave no cookie header behind.
  Store store(StoreOptions{});
  EXPECT_TRUE(store.Encode("x", {}).error().Is(ErrNoSessionKey));
  Recorder w;
  auto r = NewRequest("GET", "/");
  Session& s = store.Get(r, kDataSession);
  s.AddFlash("hi");
  EXPECT_FALSE(store.Save(r, w, s));
  EXPECT_FALSE(w.headers.Has("Set-Cookie"));
}

TEST(CookieSession, BadCookieGivesEmptySessionAndOptionsFollowTheName) {
  Clock clock;
  auto store = NewStore(&clock, "https://race.example", "pre_");
  auto r = NewRequest("GET", "/");
  // The prefix "pre_" joined to "_orvalo_data" gives the double underscore. The garbage value must
  // not surface as an error: Get falls back to an empty, new session.
  r.headers.Set("Cookie", "pre__orvalo_data=garbage; other=1");
  Session& data = store->Get(r, kDataSession);
  EXPECT_TRUE(data.is_new);
  EXPECT_TRUE(data.values.empty());
  EXPECT_EQ(data.name, "pre__orvalo_data");
  EXPECT_EQ(data.options.max_age, 0);
  EXPECT_TRUE(data.options.secure);
  EXPECT_EQ(store->Get(r, kCookiesSession).options.max_age, kCookiePreferenceMaxAge);
  EXPECT_EQ(store->Get(r, kRememberMeSession).options.max_age, 3600);

  Recorder w;
  // Saving a session that has no values still sends a cookie, which lets the attributes be checked
  // alone.
  ASSERT_TRUE(store->Save(r, w, store->Get(r, kCookiesSession)));
  auto c = SetCookie(w, "pre__orvalo_cookies");
  EXPECT_NE(c.find("; Path=/"), std::string::npos);
  EXPECT_NE(c.find("; Max-Age=31536000"), std::string::npos);
  EXPECT_NE(c.find("; HttpOnly; Secure; SameSite=Lax"), std::string::npos);

  auto plain = NewStore(&clock, "http://race.example");
  auto r2 = NewRequest("GET", "/");
  EXPECT_FALSE(plain->Get(r2, kDataSession).options.secure);
}

TEST(Flashes, AccumulateInOneRequestAndShowOnce) {
  Clock clock;
  SetDefaultStore(NewStore(&clock));
  Recorder w;
  auto r = NewRequest("POST", "/presets");
  AddFlash(w, r, "first");
  AddFlashf(w, r, "Preset '{}' saved", "Monza");
  AddErrorFlash(w, r, "careful");
  AddErrorFlashf(w, r, "code {}", 7);
  // Four calls have each saved the session, yet one header remains, since a later Save replaces
  // the earlier cookie. That last cookie has to carry all four messages.
  ASSERT_EQ(w.headers.Values("Set-Cookie").size(), 1u) << "one cookie per session in a response";
  auto cookie = CookieValue(SetCookie(w, kDataSession));
  EXPECT_EQ(SetCookie(w, kDataSession).find("Max-Age"), std::string::npos) << "lasts until the browser closes";

  // The next page takes them, in order and in separate lists.
  Recorder w2;
  auto next = NewRequest("GET", "/");
  next.headers.Set("Cookie", std::string(kDataSession) + "=" + cookie);
  EXPECT_EQ(TakeFlashes(w2, next, "info"), (std::vector<std::string>{"first", "Preset 'Monza' saved"}));
  // Both calls share the session object of this request, so taking the "info" list must leave the
  // "error" list in place.
  EXPECT_EQ(TakeFlashes(w2, next, "error"), (std::vector<std::string>{"careful", "code 7"}));
  // And the page after that has none.
  Recorder w3;
  auto after = NewRequest("GET", "/");
  // Uses the cookie written after both takes. Sending the first cookie again would bring the
  // messages back, as they live only in the cookie.
  after.headers.Set("Cookie", std::string(kDataSession) + "=" + CookieValue(SetCookie(w2, kDataSession)));
  EXPECT_TRUE(TakeFlashes(w3, after, "info").empty());
  EXPECT_TRUE(TakeFlashes(w3, after, "error").empty());
}

TEST(CookiePreference, ManagePreference) {
  Clock clock;
  SetDefaultStore(NewStore(&clock));
  struct Case {
    std::string query, referer;
    int status;
    std::string location;
    CookiePreference want;
  };
  // Anything but an exact "1" rejects, so "yes" counts as 0. In the last case the first "accept"
  // is 0 and decides, and "xhr=2" is not "1", so the answer is still a redirect.
  for (const Case& c : std::vector<Case>{{"accept=1&xhr=1", "", 200, "", CookiePreference::kAccept},
                                         {"accept=yes", "/cookies", 302, "/cookies", CookiePreference::kReject},
                                         {"accept=1", "", 302, "/", CookiePreference::kAccept},
                                         {"", "", 302, "/", CookiePreference::kReject},
                                         {"accept=0&accept=1&xhr=2", "", 302, "/", CookiePreference::kReject}}) {
    SCOPED_TRACE(c.query);
    Recorder w;
    auto r = NewRequest("GET", "/cookie-preference?" + c.query);
    if (!c.referer.empty()) r.headers.Set("Referer", c.referer);
    // Starts empty so that the comparison below also fails if the callback is never called.
    std::optional<CookiePreference> account;
    ManagePreference(w, r, [&](CookiePreference p) { account = p; });
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.headers.Get("Location"), c.location);
    EXPECT_EQ(account, c.want);
    auto set = SetCookie(w, kCookiesSession);
    EXPECT_NE(set.find("Max-Age=31536000"), std::string::npos);
    // A fresh request is needed to read the preference from the cookie itself, because a session
    // is kept per request.
    auto back = NewRequest("GET", "/");
    back.headers.Set("Cookie", std::string(kCookiesSession) + "=" + CookieValue(set));
    EXPECT_EQ(SessionCookiePreference(back), c.want);
  }
  // A value of another type under the key is no preference.
  auto enc = DefaultStore()->Encode(kCookiesSession, {{"cookie_preference", int64_t{1}}}).value();
  auto r = NewRequest("GET", "/");
  r.headers.Set("Cookie", std::string(kCookiesSession) + "=" + enc);
  // The integer 1 equals kAccept in number but is another alternative of the variant, so it is not
  // accepted.
  EXPECT_EQ(SessionCookiePreference(r), std::nullopt);
}

TEST(RedirectToReferer, FollowsOnlyPagesOfThisHost) {
  // The scheme is not compared, but the host must match whole: a longer name that begins with it,
  // or an added port such as 8443, leads to the fallback. For a match only path and query are
  // kept, and an empty path becomes "/".
  const std::pair<const char*, const char*> cases[] = {
      {"https://manager.example/results?q=a&page=2", "/results?q=a&page=2"},
      {"http://manager.example/", "/"},
      {"https://manager.example", "/"},
      {"https://evil.example/results", "/results"},
      {"https://manager.example.evil.example/x", "/results"},
      {"https://manager.example:8443/x", "/results"},
      {"//evil.example/x", "/results"},
      {"javascript:alert(1)", "/results"},
      {"", "/results"},
  };
  for (const auto& [referer, want] : cases) {
    auto r = httprouter::NewRequest("GET", "/server/0/result/delete/x");
    r.headers.Set("Host", "manager.example");
    // An empty string stands for a request without the header.
    if (*referer) r.headers.Set("Referer", referer);
    httprouter::Recorder w;
    RedirectToReferer(w, r, "/results");
    EXPECT_EQ(w.status, 302) << referer;
    EXPECT_EQ(w.headers.Get("Location"), want) << referer;
  }
}

}  // namespace
}  // namespace orvalo::cookiesession
