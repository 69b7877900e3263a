/*
 * Checks that secrets vanish from the output however the text is cut into writes. The writer's
 * calls are joined into one string where only the content matters, and kept as a list where the
 * split into calls matters. The account racer with hunter2 gives 5 and 7 stars, so an expected
 * text shows which of the two was masked.
 */
#include "libs/steamcmd/omitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvalo::steamcmd {
namespace {

TEST(SteamLogOmitter, MasksEverySecretWhateverTheChunking) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string want;  // after Flush
  };
  for (const Case& c : std::vector<Case>{
           {"whole line", {"login racer hunter2\n"}, "login ***** *******\n"},
           {"password split across writes", {"pass: hun", "ter2\n"}, "pass: *******\n"},
           {"name split across three writes", {"user r", "ac", "er ok\n"}, "user ***** ok\n"},
           {"inside longer words", {"xxhunter2yyracerzz\n"}, "xx*******yy*****zz\n"},
           {"several on one line", {"racer racer hunter2hunter2\n"}, "***** ***** **************\n"},
           {"carriage returns end lines", {"a hunt", "er2\rb racer\r\n"}, "a *******\rb *****\r\n"},
           {"last line without a line end", {"done\nbye hunt", "er2"}, "done\nbye *******"},
           {"nothing secret", {"Update state (0x61) downloading\n"}, "Update state (0x61) downloading\n"},
       }) {
    std::string out;
    SteamLogOmitter w([&out](std::string_view s) { out.append(s); }, "racer", "hunter2");
    for (const auto& chunk : c.chunks) w.Write(chunk);
    // Releases the unfinished line; without it the last-line case would end after "done\n".
    w.Flush();
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(SteamLogOmitter, HoldsBackOnlyTheUnfinishedLine) {
  std::vector<std::string> writes;
  SteamLogOmitter w([&writes](std::string_view s) { writes.emplace_back(s); }, "racer", "hunter2");
  w.Write("one\ntwo hun");
  EXPECT_EQ(writes, std::vector<std::string>{"one\n"});
  // The password is complete now but the line is not, so the number of writes stays at 1.
  w.Write("ter2 three");
  EXPECT_EQ(writes.size(), 1u);
  w.Flush();
  w.Flush();  // nothing left: nothing more is written
  EXPECT_EQ(writes, (std::vector<std::string>{"one\n", "two ******* three"}));
}

TEST(SteamLogOmitter, PasswordIsMaskedBeforeTheName) {
  // The name inside the password must not leave the password's rest visible.
  EXPECT_EQ(Mask("pw racer99", "racer", "racer99"), "pw *******");
  EXPECT_EQ(Mask("racer", "", ""), "racer");
}

TEST(SteamLogOmitter, EndlessLineIsPassedOnInPartsWithoutLeakingASecret) {
  std::string out;
  SteamLogOmitter w([&out](std::string_view s) { out.append(s); }, "racer", "hunter2");
  // The limit is 65536: 65534 x's plus hun make 65537, so 65531 bytes pass and xxxhun stays.
  // Adding ter2 completes the password, and Flush emits xxx*******.
  std::string filler(SteamLogOmitter::kMaxPending - 2, 'x');
  w.Write(filler + "hun");  // over the limit, the secret's start kept back
  EXPECT_FALSE(out.empty());
  w.Write("ter2");
  w.Flush();
  EXPECT_EQ(out, filler + "*******");
}

}  // namespace
}  // namespace orvalo::steamcmd
