/*
 * Checks the fallback address against its environment override, and the banner text line by line.
 * Both tests call the functions directly, without opening a port. The line positions asserted here
 * follow the order of the line() calls in String, so adding or moving a line there shifts the
 * indexes below.
 */
#include "orvalo/app/banner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace orvalo {
namespace {

// The environment is shared by the whole process, so the variable is cleared on entry and again at
// the end.
TEST(FallbackBannerAddress, IsTheFixedPortUnlessATestMovesIt) {
  ::unsetenv("ORVALO_TEST_BANNER_ADDRESS");
  EXPECT_EQ(FallbackBannerAddress(), "0.0.0.0:8773");
  ::setenv("ORVALO_TEST_BANNER_ADDRESS", "", 1);
  EXPECT_EQ(FallbackBannerAddress(), "0.0.0.0:8773");
  ::setenv("ORVALO_TEST_BANNER_ADDRESS", "127.0.0.1:40123", 1);
  EXPECT_EQ(FallbackBannerAddress(), "127.0.0.1:40123");
  ::unsetenv("ORVALO_TEST_BANNER_ADDRESS");
}

TEST(HTTPErrorHandler, BannerHasItsTwentyFiveLines) {
  HTTPErrorHandler h{"Read configuration file (config.yml)", Error::New("yaml: line 3: bad")};
  std::string text = h.String();
  ASSERT_EQ(text.back(), '\n');
  std::vector<std::string> lines;
  std::stringstream ss(text);
  // getline drops the newline and adds no empty line after the last one, so 25 entries mean 25
  // terminated lines.
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 25u);
  const std::string rule(25, '-');
  EXPECT_EQ(lines[0], "!!! An Error Occurred !!!");
  EXPECT_EQ(lines[1], rule);
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "Failed to initialise gridwarden. ");
  EXPECT_EQ(lines[5],
            "Your configuration file is probably incorrect, or you haven't followed the instructions in the README "
            "properly. ");
  EXPECT_EQ(lines[6], "Please carefully check that your options are set correctly.");
  EXPECT_EQ(lines[8], "      Error Details");
  EXPECT_EQ(lines[9], rule);
  EXPECT_EQ(lines[11], "Error Description: Read configuration file (config.yml)");
  EXPECT_EQ(lines[12], "Error Type: yaml: line 3: bad");
  EXPECT_EQ(lines[14], rule);
  // The compared prefix is 53 characters including its final space; the end of the long line is
  // checked separately.
  EXPECT_EQ(lines[16].substr(0, 53), "You can find help and support using the links below. ");
  EXPECT_EQ(lines[16].back(), ' ');
  EXPECT_EQ(lines[17], "error message that you see above and describe your issue so we can assist.");
  const char* labels[] = {"Wiki:    ", "Email:   ", "Discord: ", "Forum:   "};
  for (int i = 0; i < 4; ++i) {
    // Offset 13 is the four-space indent plus the nine-column label; the size check then shows
    // that a link follows without fixing its text.
    EXPECT_EQ(lines[19 + i].substr(0, 13), std::string("    ") + labels[i]) << lines[19 + i];
    EXPECT_GT(lines[19 + i].size(), 13u);
  }
  EXPECT_EQ(lines[23], "");
  EXPECT_EQ(lines[24], "- The Halvorn Servers Team");
  for (int i : {2, 4, 7, 10, 13, 15, 18, 23}) EXPECT_EQ(lines[i], "") << i;
}

}  // namespace
}  // namespace orvalo
