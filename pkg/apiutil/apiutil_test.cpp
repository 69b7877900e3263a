/*
 * Checks the exact text of the JSON answers and drives both limiters with a clock kept in a local
 * variable, so time moves only when a test moves it. The limiter tests hand that variable to the
 * now option by reference, wrap a small handler in the middleware and read status, headers and
 * body off a recorder. The order of calls within a limiter test matters, because earlier calls
 * spend the budget that later expectations count on.
 */
#include "pkg/apiutil/apiutil.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "libs/httprouter/testing.h"

namespace orvalo::apiutil {
namespace {

TEST(JSONEncode, IndentsEscapesAndEndsWithALineFeed) {
  struct Case {
    nlohmann::ordered_json value;
    std::string want;
  };
  // In nlohmann's braced form a list whose elements are all pairs starting with a string becomes
  // an object, so "a" and "b" turn into members. {true, nullptr} does not start with a string and
  // stays an array.
  for (const Case& c : std::vector<Case>{
           {nlohmann::ordered_json::array(), "[]\n"},
           {nlohmann::ordered_json::object(), "{}\n"},
           {{{"a", 1}, {"b", {true, nullptr}}}, "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null\n  ]\n}\n"},
           {"<script>&</script>", "\"\\u003cscript\\u003e\\u0026\\u003c/script\\u003e\"\n"},
           {"line\xe2\x80\xa8sep\xe2\x80\xa9", "\"line\\u2028sep\\u2029\"\n"},
           {"caf\xc3\xa9", "\"caf\xc3\xa9\"\n"},
       }) {
    httprouter::Recorder w;
    // Set ahead of the encoding to show that JSONEncode keeps a status already chosen.
    w.WriteHeader(201);
    JSONEncode(w, c.value);
    EXPECT_EQ(w.body, c.want);
    EXPECT_EQ(w.status, 201);
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
    // Escapes change only the spelling: parsing the text gives back the original value.
    EXPECT_EQ(nlohmann::ordered_json::parse(w.body), c.value);
  }
}

// A sorting JSON type would put "a" first, so this order fails as soon as the keys are sorted
// anywhere on the way.
TEST(JSONEncode, OrderedValuesKeepTheirKeyOrder) {
  nlohmann::ordered_json j;
  j["z"] = "<";
  j["a"] = 1;
  EXPECT_EQ(EncodeJSON(j), "{\n  \"z\": \"\\u003c\",\n  \"a\": 1\n}\n");
}

// Compact text laid out exactly as the document itself would be.
TEST(JSONEncode, CompactTextIsLaidOutAsTheDocument) {
  // The cases with quotes, braces, commas and colons inside strings check that layout is applied
  // only outside them. The text ending in two backslashes and a quote is the hard one: the second
  // backslash is itself escaped, so the quote does close the string.
  for (const char* compact : {
           "null",
           "[]",
           "{}",
           "[{}]",
           R"({"a":[],"b":{},"c":[1,{"d":null}]})",
           R"([{"id":"server_0:x","allDay":false,"start":"2026-01-01T20:00:00Z"},{"id":"y"}])",
           R"({"k":"a \"quoted\" {brace}, [bracket]: colon\\"})",
           R"(["\u003cb\u003e","\\","café"])",
       }) {
    httprouter::Recorder w;
    JSONEncodeCompact(w, compact);
    // The expected text comes from parsing the same input and encoding the document, so the two
    // paths are held to each other and not to a copied literal.
    EXPECT_EQ(w.body, EncodeJSON(nlohmann::ordered_json::parse(compact))) << compact;
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  }
}

TEST(RateLimiter, PerClientBucketsRefill) {
  auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  RateLimiter rl({.per_second = 2, .burst = 3, .forget_after = std::chrono::seconds(600), .now = [&] { return t; }});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rl.Allow("a"));
  EXPECT_FALSE(rl.Allow("a"));
  EXPECT_TRUE(rl.Allow("b")) << "another client has its own bucket";
  // Half a second at 2 tokens per second adds exactly one token, so one call passes and the next
  // is refused.
  t += std::chrono::milliseconds(500);
  EXPECT_TRUE(rl.Allow("a"));
  EXPECT_FALSE(rl.Allow("a"));

  auto h = rl.Middleware()([](httpd::ResponseWriter& w, httpd::Request&) { w.Write("ok"); });
  int refused = 0;
  // The clock stands still here and the address has a fresh bucket of 3, so three of the five
  // calls pass and two are refused.
  for (int i = 0; i < 5; ++i) {
    httprouter::Recorder w;
    auto r = httprouter::NewRequest("POST", "/login");
    r.remote_addr = "198.51.100.7:" + std::to_string(4000 + i);  // ports differ, the address counts
    h(w, r);
    if (w.status == 429) {
      ++refused;
      EXPECT_EQ(w.headers.Get("Retry-After"), "1");
    }
  }
  EXPECT_EQ(refused, 2);
}

}  // namespace
}  // namespace orvalo::apiutil

namespace orvalo::apiutil {
namespace {

TEST(FixedWindowLimiter, SixthCallInAWindowIsRefusedWithTheHeaders) {
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1000));  // a window starts at 1000
  FixedWindowLimiter limiter({5, std::chrono::seconds(20), [&] { return now; }});
  int calls = 0;
  httpd::Handler h = limiter.Middleware()([&](httpd::ResponseWriter& w, httpd::Request&) {
    ++calls;
    w.Write("ok");
  });
  auto call = [&](const std::string& addr) {
    httprouter::Recorder w;
    auto r = httprouter::NewRequest("GET", "/api/results/list.json");
    r.remote_addr = addr;
    h(w, r);
    return w;
  };
  for (int i = 0; i < 5; i++) {
    auto w = call("192.0.2.7:4000");
    EXPECT_EQ(w.status, 200);
    // The count includes the call being answered: the first leaves 4 and the fifth leaves 0.
    EXPECT_EQ(w.headers.Get("X-RateLimit-Remaining"), std::to_string(4 - i));
    EXPECT_EQ(w.headers.Get("X-RateLimit-Limit"), "5");
    EXPECT_EQ(w.headers.Get("X-RateLimit-Reset"), "1020");
  }
  // The clock is now at 1019, still inside the window from 1000 to 1020. Retry-After is
  // nevertheless 20, the window's whole length, not the one second left.
  now += std::chrono::seconds(19);
  auto refused = call("192.0.2.7:4001");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "Too Many Requests\n");
  EXPECT_EQ(refused.headers.Get("Retry-After"), "20");
  EXPECT_EQ(refused.headers.Get("X-RateLimit-Remaining"), "0");
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(call("192.0.2.8:4000").status, 200);  // another address

  // Two addresses of one /64 share a count; another /64 does not.
  for (int i = 0; i < 3; i++) EXPECT_EQ(call("[2001:db8:1:2::a]:1").status, 200);
  // Three calls before and two here use up the limit of 5 for the shared prefix, so the next
  // address in it is refused.
  for (int i = 0; i < 2; i++) EXPECT_EQ(call("[2001:db8:1:2:ffff::b]:1").status, 200);
  EXPECT_EQ(call("[2001:db8:1:2::c]:1").status, 429);
  EXPECT_EQ(call("[2001:db8:1:3::a]:1").status, 200);

  // The next window starts afresh, and the ended one's counters go.
  now += std::chrono::seconds(1);
  // At 1020 a new window runs to 1040. This call also sweeps the counters of both IPv4 addresses
  // and both /64 blocks, then leaves its own as the only one.
  EXPECT_EQ(call("192.0.2.7:4000").headers.Get("X-RateLimit-Reset"), "1040");
  EXPECT_EQ(limiter.Tracked(), 1u);
}

// The first four groups of an IPv6 address make the key, and text that is no address serves as its
// own key unchanged.
TEST(AddressKey, IPv6ByItsPrefix) {
  EXPECT_EQ(AddressKey("192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(AddressKey("::ffff:192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(AddressKey("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  EXPECT_EQ(AddressKey("not an address"), "not an address");
}

}  // namespace
}  // namespace orvalo::apiutil
