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
  for (const Case& c : std::vector<Case>{
           {nlohmann::ordered_json::array(), "[]\n"},
           {nlohmann::ordered_json::object(), "{}\n"},
           {{{"a", 1}, {"b", {true, nullptr}}}, "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null\n  ]\n}\n"},
           {"<script>&</script>", "\"\\u003cscript\\u003e\\u0026\\u003c/script\\u003e\"\n"},
           {"line\xe2\x80\xa8sep\xe2\x80\xa9", "\"line\\u2028sep\\u2029\"\n"},
           {"caf\xc3\xa9", "\"caf\xc3\xa9\"\n"},
       }) {
    httprouter::Recorder w;
    w.WriteHeader(201);
    JSONEncode(w, c.value);
    EXPECT_EQ(w.body, c.want);
    EXPECT_EQ(w.status, 201);
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(nlohmann::ordered_json::parse(w.body), c.value);
  }
}

TEST(JSONEncode, OrderedValuesKeepTheirKeyOrder) {
  nlohmann::ordered_json j;
  j["z"] = "<";
  j["a"] = 1;
  EXPECT_EQ(EncodeJSON(j), "{\n  \"z\": \"\\u003c\",\n  \"a\": 1\n}\n");
}

TEST(RateLimiter, PerClientBucketsRefill) {
  auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  RateLimiter rl({.per_second = 2, .burst = 3, .forget_after = std::chrono::seconds(600), .now = [&] { return t; }});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rl.Allow("a"));
  EXPECT_FALSE(rl.Allow("a"));
  EXPECT_TRUE(rl.Allow("b")) << "another client has its own bucket";
  t += std::chrono::milliseconds(500);
  EXPECT_TRUE(rl.Allow("a"));
  EXPECT_FALSE(rl.Allow("a"));

  auto h = rl.Middleware()([](httpd::ResponseWriter& w, httpd::Request&) { w.Write("ok"); });
  int refused = 0;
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
