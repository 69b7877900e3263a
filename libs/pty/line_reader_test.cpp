/*
 * Feeds the line reader terminal output and compares the completed lines. The Lines helper hides
 * how lines were grouped into emit calls, so the same expectations hold for whole input and for
 * input cut into chunks. The cases cover line ends, dropped bytes, editing keys and the length
 * limit, and a last test streams patterned bytes through it.
 */
#include "libs/pty/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvalo::pty {
namespace {

// The completed lines, one element each, however the reader grouped them.
std::vector<std::string> Lines(std::string_view input, size_t chunk = 0) {
  std::vector<std::string> out;
  LineReader r([&](std::string_view lines) {
    // An emit call may carry several lines but must end with a complete one.
    EXPECT_EQ(lines.back(), '\n');
    for (size_t from = 0; from < lines.size();) {
      size_t nl = lines.find('\n', from);
      out.emplace_back(lines.substr(from, nl + 1 - from));
      from = nl + 1;
    }
  });
  // A chunk of 0 means all input in one Feed.
  if (chunk == 0) {
    r.Feed(input);
  } else {
    for (size_t i = 0; i < input.size(); i += chunk) r.Feed(input.substr(i, chunk));
  }
  return out;
}

using V = std::vector<std::string>;

TEST(LineReader, CutsAndCleansLines) {
  struct Case {
    const char* name;
    std::string in;
    V want;
  };
  // In "kill to start", ^B puts the cursor between a and b, ^U erases the two characters before
  // it, X goes in front of b, and ^E moves to the end for Y.
  const std::vector<Case> cases = {
      {"carriage return and line feed", "abc\r\n", {"abc\n"}},
      {"terminal doubles the carriage return", "abc\r\r\n", {"abc\n"}},
      {"blank lines stay", "a\r\r\n\r\r\nb\r", {"a\n", "\n", "b\n"}},
      {"line feed alone completes nothing", "a\nb\r", {"ab\n"}},
      {"tab dropped", "a\tb\r", {"ab\n"}},
      {"colour sequence dropped", "\x1b[1;31mred\x1b[0m text\r", {"red text\n"}},
      {"sequence ending in tilde", "a\x1b[2~b\r", {"ab\n"}},
      {"last line without carriage return", "one\rtwo", {"one\n"}},
      {"invalid bytes dropped", "ba\xff" "d\xc3(\xfe!\r", {"bad(!\n"}},
      {"overlong and surrogate dropped", "x\xc0\xafy\xed\xa0\x80z\r", {"xyz\n"}},
      {"multi-byte characters kept", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\r", {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\n"}},
      {"C1 control dropped", "a\xc2\x9b" "b\r", {"ab\n"}},
      {"other control characters dropped", std::string("a\x07\x00\x0c" "b\r", 6), {"ab\n"}},
      {"backspace edits", "abc\x08\x08" "d\r", {"ad\n"}},
      {"cursor keys edit", "abc\x1b[D\x1b[DX\r", {"aXbc\n"}},
      {"home and kill to end", "abc\x1b[HZ\x0b\r", {"Z\n"}},
      {"backspace takes a whole character", "a\xc3\xa9\x08" "b\r", {"ab\n"}},
      {"cursor keys step over whole characters", "\xe2\x82\xac\xc3\xa9\x1b[D\x1b[DY\x1b[CZ\r",
       {"Y\xe2\x82\xacZ\xc3\xa9\n"}},
      {"delete key at the cursor", "ab\xc3\xa9" "c\x1b[D\x1b[D\x1b[3~\r", {"abc\n"}},
      {"kill to start", "\xc3\xa9" "ab\x02\x15X\x05Y\r", {"XbY\n"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Lines(c.in), c.want) << c.name;
    // Single bytes split every multi-byte character, escape sequence and carriage return pair
    // across calls, so state has to carry over.
    EXPECT_EQ(Lines(c.in, 1), c.want) << c.name << " (byte by byte)";
  }
}

TEST(LineReader, KeepsFirst4096Characters) {
  std::string in(5000, 'x');
  in += "\r";
  V got = Lines(in);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::string(4096, 'x') + "\n");
  // Counted in characters, not bytes.
  std::string wide;
  for (int i = 0; i < 5000; ++i) wide += "\xc3\xa9";
  got = Lines(wide + "\r");
  ASSERT_EQ(got.size(), 1u);
  // 4096 characters of two bytes each, plus the newline.
  EXPECT_EQ(got[0].size(), 4096u * 2 + 1);
  // What is erased makes room again; the next line starts empty.
  got = Lines(std::string(5000, 'x') + "\x08\x08" "ab\x01\x0b" "cd\rnext\r");
  // Of 5000 x, 4096 are kept; two backspaces leave 4094, "ab" fills the line again, then ^A and ^K
  // empty it before "cd".
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "cd\n");
  EXPECT_EQ(got[1], "next\n");
  got = Lines(std::string(5000, 'x') + "\x08\x08" "ab\r");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::string(4094, 'x') + "ab\n");
}

TEST(LineReader, SurvivesArbitraryBytes) {
  std::string in;
  // 7919 is odd, so the products run through all 256 byte values in every 256 steps.
  for (int i = 0; i < 20000; ++i) in.push_back(static_cast<char>((i * 7919) % 256));
  in += "\x1b[0m\rend\r";
  // The appended "\x1b[0m" ends any escape sequence still open, and the carriage return after it
  // closes the leftover line, so "end" stands alone. Chunks of 13 cut the stream at shifting
  // places.
  V got = Lines(in, 13);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "end\n");
  for (const std::string& l : got) {
    // Stops before the last byte, the newline the reader adds itself.
    for (size_t i = 0; i + 1 < l.size(); ++i) {
      EXPECT_GE(static_cast<unsigned char>(l[i]), 0x20) << "control byte in a line";
      EXPECT_NE(l[i], 0x7f);
    }
  }
}

}  // namespace
}  // namespace orvalo::pty
