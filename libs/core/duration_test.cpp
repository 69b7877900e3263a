/*
 * Checks the text form of durations in both directions. Two tables pin exact pairs for String and
 * ParseDuration, a list of bad texts must give ErrInvalidDuration, and a last test feeds the
 * output of String back into the parser.
 */
#include "libs/core/duration.h"

#include <gtest/gtest.h>

namespace orvalo {
namespace {

TEST(Duration, String) {
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xc2\xb5s"},
      {2200000, "2.2ms"},
      {3300000000, "3.3s"},
      {4 * 60000000000LL + 5000000000LL, "4m5s"},
      {3600000000000LL, "1h0m0s"},
      {3600000000000LL + 2 * 60000000000LL + 3500000000LL, "1h2m3.5s"},
      {-1500000000, "-1.5s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(Duration(c.ns).String(), c.text) << c.ns;
}

TEST(Duration, Parse) {
  struct Case {
    const char* text;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"30s", 30000000000LL},
      {"10m", 600000000000LL},
      {"1h30m", 5400000000000LL},
      {"1.5h", 5400000000000LL},
      {"-2ms", -2000000},
      {"+.5s", 500000000},
      {"1h2m3.5s", 3723500000000LL},
      {"3\xc2\xb5s", 3000},
      {"3\xce\xbcs", 3000},
      {"100ns", 100},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(d->Count(), c.ns) << c.text;
  }
  // "1.2.3s" fails because no unit follows "1.2". The last two fail on size: the first number is
  // above INT64_MAX by itself, the second only once it is turned into nanoseconds.
  for (const char* bad : {"", "1", "s", "1x", ".s", "1.2.3s", "-", "9999999999999999999h", "3000000h"}) {
    auto d = ParseDuration(bad);
    EXPECT_FALSE(d) << bad;
    if (!d) {
      EXPECT_TRUE(d.error().Is(ErrInvalidDuration));
    }
  }
}

TEST(Duration, RoundTrip) {
  // The last value is 25h1m1.001001001s, so hours, minutes and all nine fraction digits take part.
  for (int64_t ns : {int64_t(1), int64_t(999), int64_t(1234567), int64_t(61000000000), int64_t(90061001001001)}) {
    auto d = ParseDuration(Duration(ns).String());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Count(), ns);
  }
}

}  // namespace
}  // namespace orvalo
