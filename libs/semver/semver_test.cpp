/*
 * Checks Parse with a table of accepted and refused texts and one version taken apart field by
 * field, and Compare with a list in rising order. Only neighbours in that list are compared, in
 * both directions, so a new entry must go in at its rank.
 */
#include "libs/semver/semver.h"

#include <gtest/gtest.h>

namespace orvalo::semver {
namespace {

TEST(Semver, Parse) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"1.6.1", true},        {"v1.6.1", true},         {"0.0.0", true},          {"1.2.3-rc.1", true},
      {"1.2.3-rc.1+b.5", true}, {"1.2.3+20240510", true}, {"1.2.3-x-y", true},
      {"", false},            {"v", false},             {"1.6", false},           {"1", false},
      {"1.2.3.4", false},     {"01.2.3", false},        {"1.02.3", false},        {"1.2.3-", false},
      {"1.2.3-01", false},    {"1.2.3-rc..1", false},   {"1.2.3+", false},        {"V1.2.3", false},
      {"1.2.x", false},       {" 1.2.3", false},        {"-1.2.3", false},        {"1.2.3-r$", false},
  };
  // In "-1.2.3" the leading dash turns everything after it into a pre-release, which leaves no
  // core numbers, so it is refused.
  for (const auto& c : cases) EXPECT_EQ(Parse(c.text).has_value(), c.valid) << c.text;
  auto v = Parse("v10.20.30-beta.2+exp");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->major, 10u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 30u);
  EXPECT_EQ(v->prerelease, (std::vector<std::string>{"beta", "2"}));
  EXPECT_EQ(v->build, "exp");
}

TEST(Semver, Precedence) {
  // Each is lower than the next.
  const char* order[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                         "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.2.0", "v1.5.0", "v1.6.1", "1.10.0",
                         "2.0.0"};
  for (size_t i = 0; i + 1 < std::size(order); i++) {
    auto a = Parse(order[i]), b = Parse(order[i + 1]);
    ASSERT_TRUE(a && b) << order[i] << " " << order[i + 1];
    EXPECT_LT(Compare(*a, *b), 0) << order[i] << " < " << order[i + 1];
    EXPECT_GT(Compare(*b, *a), 0) << order[i + 1] << " > " << order[i];
  }
  // Stands apart from the list, which demands strict order: a leading v and build metadata must
  // not affect the result.
  EXPECT_EQ(Compare(*Parse("v1.6.1"), *Parse("1.6.1+build.7")), 0);
}

}  // namespace
}  // namespace orvalo::semver
