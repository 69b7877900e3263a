/*
 * Pins down when a template value counts as true, how it prints as text and as JSON, and that
 * copies share their string. The first two tests walk tables with one row per value, so a new case
 * is a new row.
 */
#include "libs/views/value.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvalo::views {
namespace {

TEST(Value, TruthFollowsZeroValues) {
  struct Case {
    Value v;
    bool want;
  };
  // Length decides for containers, so a list holding one null value is true; a zero duration is
  // false, yet a default time is true.
  const Case cases[] = {
      {Value(), false},          {Value(false), false},       {Value(true), true},
      {Value(0), false},         {Value(-1), true},           {Value(0u), false},
      {Value(0.0), false},       {Value(0.1), true},          {Value(""), false},
      {Value("x"), true},        {Value(List{}), false},      {Value(List{Value()}), true},
      {Value(Map{}), false},     {Dict({{"a", 1}}), true},    {Value(Duration()), false},
      {Value(Duration::Seconds(1)), true},                    {Value(Time()), true},
      {Value::Trusted(Trust::kHTML, ""), false},              {Value::Trusted(Trust::kURL, "/"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.Truth(), c.want) << c.v.TypeName() << " " << c.v.String();
}

TEST(Value, TextForms) {
  struct Case {
    Value v;
    const char* text;
    const char* json;
  };
  // The number 123456789012345680 keeps its digits as text but takes an exponent in JSON, and the
  // map's integer key prints ahead of its string keys.
  const Case cases[] = {
      {Value(), "", "null"},
      {Value(int64_t{-5}), "-5", "-5"},
      {Value(uint64_t{18446744073709551615ull}), "18446744073709551615", "18446744073709551615"},
      {Value(2.5), "2.5", "2.5"},
      {Value(1e21), "1e+21", "1e+21"},
      {Value(123456789012345680.0), "123456789012345680", "1.2345678901234568e+17"},
      {Value(NAN), "NaN", "null"},
      {Value("a<\"\n\xE2\x80\xA8"), "a<\"\n\xE2\x80\xA8", "\"a\\u003c\\\"\\n\\u2028\""},
      {Value(Duration::Milliseconds(1500)), "1.5s", "1500000000"},
      {Value(List{Value(1), Value("b")}), "[1 b]", "[1,\"b\"]"},
      {Value(Map{{MapKey("b"), Value(2)}, {MapKey(int64_t{7}), Value(true)}, {MapKey("a"), Value()}}),
       "map[7:true a: b:2]", "{\"7\":true,\"a\":null,\"b\":2}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.String(), c.text);
    EXPECT_EQ(c.v.JSON(), c.json);
  }
  auto t = ParseRFC3339("2024-03-05T14:07:09Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(Value(*t).String(), "2024-03-05T14:07:09Z");
  EXPECT_EQ(Value(*t).JSON(), "\"2024-03-05T14:07:09Z\"");
}

TEST(Value, CopiesShareContent) {
  Value a(std::string(1000, 'x'));
  Value b = a;
  // Comparing addresses proves sharing, which equal contents would not.
  EXPECT_EQ(&a.AsString(), &b.AsString());
}

}  // namespace
}  // namespace orvalo::views
