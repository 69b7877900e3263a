/*
 * Checks the string helpers for case, splitting, comparing, trimming and URL escaping against
 * literal results. The tests share no state, and their inputs lean on the edges: empty text, an
 * empty separator, bytes outside ASCII and escapes that are cut short.
 */
#include "libs/core/strings.h"

#include <gtest/gtest.h>

namespace orvalo {
namespace {

using Pieces = std::vector<std::string_view>;

TEST(Strings, CaseIsAsciiOnly) {
  EXPECT_EQ(ToLower("MiXeD 123 ÄÖ"), "mixed 123 ÄÖ");
  EXPECT_EQ(ToUpper("mixed-é"), "MIXED-é");
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFold("Content-Type", "Content-Typ"));
  EXPECT_FALSE(EqualFold("É", "é"));  // not ASCII: compared as bytes
  EXPECT_TRUE(EqualFold("", ""));
}

TEST(Strings, SplitKeepsEveryPiece) {
  struct Case {
    std::string_view s, sep;
    Pieces want;
  };
  // N separators give N + 1 pieces, so empty text yields one empty piece, not none. An empty
  // separator leaves the text whole.
  const Case cases[] = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"a,,b", ",", {"a", "", "b"}},
      {",a,", ",", {"", "a", ""}},
      {"", ",", {""}},
      {"one", ",", {"one"}},
      {"a, b, c", ", ", {"a", "b", "c"}},
      {"a,b", "", {"a,b"}},
      {"x&&y", "&&", {"x", "y"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.s, c.sep), c.want) << c.s << " by " << c.sep;
  EXPECT_EQ(Split("/a/b", '/'), (Pieces{"", "a", "b"}));
}

// Every length the word-at-a-time compare handles apart, unequal in one byte
// at each place, and of unequal lengths.
TEST(Strings, EqualShort) {
  for (size_t n = 0; n <= 25; n++) {
    std::string a(n, 'a');
    // At most 25 bytes means no letter repeats, so a compare that reads the wrong position cannot
    // match by luck.
    for (size_t i = 0; i < n; i++) a[i] = static_cast<char>('a' + i % 26);
    EXPECT_TRUE(EqualShort(a, std::string(a))) << n;
    EXPECT_FALSE(EqualShort(a, a + "x")) << n;
    for (size_t at = 0; at < n; at++) {
      std::string b = a;
      b[at] = '#';
      EXPECT_FALSE(EqualShort(a, b)) << n << " " << at;
    }
  }
}

TEST(Strings, Trim) {
  EXPECT_EQ(Trim(" \t a b \t"), "a b");
  EXPECT_EQ(Trim("  "), "");
  // Without a second argument only spaces and tabs go; a second argument replaces that set.
  EXPECT_EQ(Trim("\r\nx\r\n"), "\r\nx\r\n");
  EXPECT_EQ(Trim("\r\nx \r\n", " \r\n"), "x");
  EXPECT_EQ(TrimSpace("\v\f\r\n x y\t\n"), "x y");
  EXPECT_EQ(TrimSpace(""), "");
}

TEST(Strings, QueryEscapeRoundTrip) {
  EXPECT_EQ(QueryEscape("a b&c=d/é~_.-"), "a+b%26c%3Dd%2F%C3%A9~_.-");
  // The explicit length is needed because a string built from the bare literal would stop at the
  // NUL.
  EXPECT_EQ(QueryEscape(std::string("\0\xff", 2)), "%00%FF");
  EXPECT_EQ(PathEscape("race 1&2/é.json"), "race%201%262%2F%C3%A9.json");
  std::string out = "q=";
  AppendQueryEscaped(out, "x+y");
  EXPECT_EQ(out, "q=x%2By");
  for (std::string_view s : {"", "plain", "a b+c%d", "ünïcode & more", "%%%"}) {
    EXPECT_EQ(QueryUnescape(QueryEscape(s)).value(), s) << s;
  }
}

TEST(Strings, QueryUnescape) {
  EXPECT_EQ(QueryUnescape("a+b%20c%2b").value(), "a b c+");
  EXPECT_EQ(QueryUnescape("a+b", false).value(), "a+b");
  EXPECT_EQ(QueryUnescape("%e2%82%AC").value(), "€");
  for (std::string_view bad : {"%", "%4", "a%4", "%zz", "%4g", "x%"}) {
    auto got = QueryUnescape(bad);
    ASSERT_FALSE(got) << bad;
    // rfind with position 0 can match only at the start, so this is a prefix test. For "a%4" the
    // message quotes from the percent sign, not the text before it.
    EXPECT_EQ(got.error().Message().rfind("invalid URL escape \"%", 0), 0u) << got.error().Message();
  }
  EXPECT_EQ(QueryUnescape("ok%zz").error().Message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(QueryUnescape("ok%4").error().Message(), "invalid URL escape \"%4\"");
}

}  // namespace
}  // namespace orvalo
