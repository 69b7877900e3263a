/*
 * Checks parsing, encoding and editing of Form by comparing whole forms, so the order of pairs and
 * repeated names count in each comparison.
 */
#include "libs/httpclient/form.h"

#include <gtest/gtest.h>

namespace orvalo::httpclient {
namespace {

// Besides ordinary pairs, the rows cover repeated names, empty pieces, a name without "=", broken
// escapes that cost only their own pair, and escaped separators that must not split.
TEST(ParseForm, Cases) {
  struct Case {
    const char* text;
    Form want;
  } cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"q=x+y%20z%2B", {{"q", "x y z+"}}},
      {"flag&b=", {{"flag", ""}, {"b", ""}}},
      {"&&a=1&", {{"a", "1"}}},
      {"a=%zz&b=2", {{"b", "2"}}},       // a bad escape drops only its pair
      {"a=%4&b=%", {}},                  // truncated escapes
      {"k%3D=v%26w", {{"k=", "v&w"}}},   // escaped separators stay data
      {"u=%C3%A4", {{"u", "\xc3\xa4"}}},
      {"a==b", {{"a", "=b"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseForm(c.text), c.want) << c.text;
  }
}

// The value holds the separators "&" and "=" and a space, so the round trip fails if any of them
// is left unescaped.
TEST(Form, EncodeEscapesAndRoundTrips) {
  Form f{{"openid.return_to", "http://h:8/p?x=1&y=a b"}, {"e", ""}, {"u", "\xc3\xa4~-._"}};
  EXPECT_EQ(f.Encode(), "openid.return_to=http%3A%2F%2Fh%3A8%2Fp%3Fx%3D1%26y%3Da+b&e=&u=%C3%A4~-._");
  EXPECT_EQ(ParseForm(f.Encode()), f);
}

TEST(Form, GetSetDel) {
  Form f{{"a", "1"}, {"b", "2"}, {"a", "3"}};
  EXPECT_EQ(f.Get("a"), "1");
  EXPECT_EQ(f.Values("a"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(f.Get("missing"), "");
  EXPECT_FALSE(f.Find("missing").has_value());
  // Replaces the first a and removes the second; setting the absent c below appends it at the end.
  f.Set("a", "9");
  EXPECT_EQ(f, (Form{{"a", "9"}, {"b", "2"}}));
  f.Set("c", "4");
  f.Del("b");
  EXPECT_EQ(f, (Form{{"a", "9"}, {"c", "4"}}));
}

}  // namespace
}  // namespace orvalo::httpclient
