/*
 * Checks ParseFlags by its two outputs, the returned result and the text written to err. Parse
 * hands it a temporary file as err and reads the text back, so the tests can compare messages
 * exactly. Two tests walk tables of accepted and rejected arguments, and the last one covers help.
 */
#include "orvalo/app/startup_flags.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace orvalo {
namespace {

struct Parsed {
  FlagParse result;
  std::string err;
};

Parsed Parse(const std::vector<std::string>& args) {
  std::FILE* f = std::tmpfile();
  Parsed p{ParseFlags("orvalo", args, f), ""};
  // The stream is still positioned after the written text; without going back to the start, fread
  // would find nothing.
  std::rewind(f);
  char buf[4096];
  size_t n = std::fread(buf, 1, sizeof buf, f);
  p.err.assign(buf, n);
  std::fclose(f);
  return p;
}

TEST(ParseFlags, Values) {
  struct Case {
    std::vector<std::string> args;
    std::string config, log;
    bool install;
  };
  // The last two cases show that a plain word and "--" both end the flags: the "-config" after
  // them is not read, so the default stays.
  const Case cases[] = {
      {{}, "config.yml", "gridwarden.log", false},
      {{"-config", "a.yml", "-log", "x.log"}, "a.yml", "x.log", false},
      {{"-config=b.yml", "--log=y.log", "-install"}, "b.yml", "y.log", true},
      {{"-install=false"}, "config.yml", "gridwarden.log", false},
      {{"-install", "rest", "-config", "ignored"}, "config.yml", "gridwarden.log", true},
      {{"--", "-config", "ignored"}, "config.yml", "gridwarden.log", false},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.args);
    EXPECT_FALSE(p.result.exit_code.has_value());
    EXPECT_EQ(p.result.flags.Config, c.config);
    EXPECT_EQ(p.result.flags.Log, c.log);
    EXPECT_EQ(p.result.flags.Install, c.install);
    EXPECT_EQ(p.err, "");
  }
}

TEST(ParseFlags, BadFlagsPrintUsageAndGiveStatusTwo) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-port", "1"}, "flag provided but not defined: -port\n"},
      {{"-config"}, "flag needs an argument: -config\n"},
      {{"-log"}, "flag needs an argument: -log\n"},
      {{"-install=maybe"}, "invalid boolean value \"maybe\" for -install: parse error\n"},
      {{"---x"}, "bad flag syntax: ---x\n"},
  };
  for (const auto& [args, first] : cases) {
    auto p = Parse(args);
    // ASSERT stops the test here, because the next line dereferences the optional, which is
    // undefined when it is empty.
    ASSERT_TRUE(p.result.exit_code.has_value());
    EXPECT_EQ(*p.result.exit_code, 2);
    // rfind with position 0 can match only at the very start, so this is a prefix check: the
    // message must come first, with the usage directly after it.
    EXPECT_EQ(p.err.rfind(first + "Usage of orvalo:\n", 0), 0u) << p.err;
    EXPECT_NE(p.err.find("    \tthe path to the configuration yaml file. (default \"config.yml\")\n"), std::string::npos);
    EXPECT_NE(p.err.find("    \tpath to the file the Manager will log to (default \"gridwarden.log\")\n"), std::string::npos);
    EXPECT_NE(p.err.find("    \tinstall the game server and quit (requires valid steam configuration in config.yml)\n"),
              std::string::npos);
  }
}

TEST(ParseFlags, HelpPrintsUsageAndGivesStatusZero) {
  auto p = Parse({"-h"});
  ASSERT_TRUE(p.result.exit_code.has_value());
  EXPECT_EQ(*p.result.exit_code, 0);
  EXPECT_EQ(p.err.rfind("Usage of orvalo:\n", 0), 0u);
}

}  // namespace
}  // namespace orvalo
