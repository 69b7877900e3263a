/*
 * Checks that the joined text is the server notices, one blank line and the browser notices, with
 * nothing before or after, and that selected libraries are named in it.
 */
#include "internal/acknowledgements/acknowledgements.h"

#include <gtest/gtest.h>

namespace orvalo::acknowledgements {
namespace {

TEST(Acknowledgements, ServerFirstThenBundleWithItsHeader) {
  const std::string& t = Text();
  EXPECT_EQ(t.find(ServerNotices()), 0u);
  EXPECT_EQ(t.substr(ServerNotices().size(), 2), "\n\n");
  // Comparing the whole remainder also catches trailing text.
  EXPECT_EQ(t.substr(ServerNotices().size() + 2), BrowserNotices());
  EXPECT_EQ(BrowserNotices().find("THE FOLLOWING SOFTWARE IS PART OF THE OMNIGRID"), 0u);
  for (const char* lib : {"Boost 1.81", "OpenSSL 3", "cmark", "libical", "bootstrap 4.6.2", "sortablejs 1.15.7"}) {
    EXPECT_NE(t.find(lib), std::string::npos) << lib;
  }
}

}  // namespace
}  // namespace orvalo::acknowledgements
