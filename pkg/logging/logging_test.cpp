/*
 * Checks the text that reaches a sink: quoting, level filtering, trimming of line feeds, and the
 * level read from DEBUG. The fixture installs a sink that appends each line to a vector, so its
 * cases log through the public functions and then compare lines. Level and sinks are process-wide,
 * so each case has to put them back.
 */
#include "pkg/logging/logging.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace orvalo::logging {
namespace {

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLevel(Level::kDebug);
    SetSinks({[this](Level, std::string_view line) { lines.emplace_back(line); }});
  }
  void TearDown() override {
    // The sink holds this, so it must be gone before the fixture is destroyed.
    SetSinks({});
    SetLevel(Level::kInfo);
  }
  std::vector<std::string> lines;
};

TEST_F(Capture, LineFormatQuotesValuesWithOtherCharacters) {
  WithField("plain", "a-b.c_d/e@f^g+h").WithField("spaced", "x y").WithError(Error::New("boom \"it\"")).Warnf("hi {}", 1);
  ASSERT_EQ(lines.size(), 1u);
  // The time is quoted because of its colons; the plain field holds every accepted punctuation
  // mark and stays bare.
  std::regex re(
      R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=warning msg="hi 1" plain=a-b.c_d/e@f\^g\+h spaced="x y" error="boom \\"it\\"")re");
  EXPECT_TRUE(std::regex_match(lines[0], re)) << lines[0];
}

TEST_F(Capture, LevelFiltersEntries) {
  SetLevel(Level::kInfo);
  Debugf("hidden");
  Infof("shown");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=info msg=shown"), std::string::npos);
}

TEST_F(Capture, RawTextKeepsOneLineFeedForTheSinks) {
  WriteRaw("\n\nrecovered\n\n");
  EXPECT_EQ(lines, std::vector<std::string>{"\n\nrecovered\n"});
}

TEST_F(Capture, GooseLoggerDropsOneTrailingLineFeed) {
  GooseLogger g = NewGooseLogger();
  g.Printf("applied {}\n", 3);
  g.Printf("two\n\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=info msg=\"applied 3\""), std::string::npos) << lines[0];
  // One of the two line feeds is trimmed and the other escaped, so the raw string expects a
  // backslash and an n.
  EXPECT_NE(lines[1].find(R"(msg="two\n")"), std::string::npos) << lines[1];
}

TEST(LevelFromEnvironment, OnlyExactTrueSwitchesDebugOn) {
  const std::pair<const char*, Level> cases[] = {
      {"true", Level::kDebug}, {"TRUE", Level::kInfo}, {"1", Level::kInfo}, {"", Level::kInfo}, {nullptr, Level::kInfo}};
  for (const auto& [v, want] : cases) {
    if (v) {
      setenv("DEBUG", v, 1);
    } else {
      unsetenv("DEBUG");
    }
    EXPECT_EQ(LevelFromEnvironment(), want) << (v ? v : "unset");
  }
  unsetenv("DEBUG");
}

}  // namespace
}  // namespace orvalo::logging
