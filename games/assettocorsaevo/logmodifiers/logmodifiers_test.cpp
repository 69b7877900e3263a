/*
 * Feeds single lines to the two log watchers and checks what each remembers and that the line
 * comes back unchanged. Every case gets a fresh watcher, so no state passes from one to the next.
 */
#include "games/assettocorsaevo/logmodifiers/logmodifiers.h"

#include <gtest/gtest.h>

namespace orvalo::assettocorsaevo::logmodifiers {
namespace {

TEST(CurrentSession, TakesTheLastCreatedSession) {
  struct Case {
    std::string line;
    std::string want;  // the session afterwards, from "Earlier"
  } cases[] = {
      {"[gameplay] [info] InstantRaceRemote Race created\n", "Race"},
      {"[gameplay] [info] TimeAttackRemote Practice created\n", "Practice"},
      {"[gameplay] [info] TimeAttackRemote Practice created created\n", "Practice created"},  // greedy
      {"12:00:01 [gameplay] [info] InstantRaceRemote Qualify created", "Qualify"},           // anywhere, no feed
      {"[gameplay] [info] OtherRemote Race created\n", "Earlier"},
      {"[gameplay] [info] InstantRaceRemote Race deleted\n", "Earlier"},
      {"[gameplay] [warn] InstantRaceRemote Race created\n", "Earlier"},
      {"nothing to see\n", "Earlier"},
  };
  for (const Case& c : cases) {
    CurrentSessionLogModifier m;
    EXPECT_EQ(m.CurrentSession(), "");
    // Sets a known session first, so that a line that must not match is seen to keep it and not to
    // clear it.
    ASSERT_EQ(m.ModifyLine("[gameplay] [info] InstantRaceRemote Earlier created\n"),
              "[gameplay] [info] InstantRaceRemote Earlier created\n");
    EXPECT_EQ(m.ModifyLine(c.line), c.line);
    EXPECT_EQ(m.CurrentSession(), c.want) << c.line;
  }
}

TEST(CrashDetector, NeedsTheTextAndMoreThanTwentyStars) {
  // The limit is more than 20: twenty stars alone do not count, and one more anywhere in the line
  // does, as the first two cases show.
  const std::string twenty(20, '*');
  struct Case {
    std::string line;
    bool crash;
  } cases[] = {
      {twenty + " CRASH DETECTED\n", false},
      {twenty + " CRASH DETECTED *\n", true},
      {"*** CRASH DETECTED " + std::string(30, '*') + "\n", true},
      {twenty + twenty + " crash detected\n", false},
      {twenty + twenty + "\n", false},
  };
  for (const Case& c : cases) {
    CrashDetector d;
    EXPECT_EQ(d.ModifyLine(c.line), c.line);
    EXPECT_EQ(d.CrashDetected(), c.crash) << c.line;
    // Checks that an ordinary line neither sets the flag nor clears it.
    d.ModifyLine("later line\n");
    EXPECT_EQ(d.CrashDetected(), c.crash) << "a later line keeps the flag";
  }
}

}  // namespace
}  // namespace orvalo::assettocorsaevo::logmodifiers
