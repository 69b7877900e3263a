/*
 * Checks startup logging end to end by writing a log line through the global logger and looking
 * for it in each place it should arrive. The viewer is passed to InitLogging, which connects the
 * logger to it, and ResetLogging ends each logging test before the results are examined. The last
 * test covers the lookup of MIME types by extension.
 */
#include "orvalo/startup_logging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/logging/logging.h"

namespace orvalo {
namespace {

TEST(InitLogging, EntriesReachTheFileAndTheViewerEscapedOnlyForBrowsers) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("orvalo-log-{}", getpid());
  std::filesystem::create_directories(dir);
  std::string path = (dir / "gridwarden.log").string();
  logview::LogViewer viewer(std::make_shared<logview::Broadcaster>(logview::kBroadcastQueue));
  // Subscribed before the line is logged, so its event can be waited for below.
  auto client = viewer.Subscribe();
  InitLogging(path, viewer);
  logging::Infof("hello <b>");
  ResetLogging();

  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("msg=\"hello <b>\"\n"), std::string::npos) << ss.str();
  EXPECT_NE(viewer.GetLogs(logview::LogType::kManager).find("msg=\"hello <b>\"\n"), std::string::npos);
  auto ev = client->ReceiveFor(Duration::Seconds(2));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, 0);
  // Only the broadcast text is HTML-escaped; the file and GetLogs keep the raw quotes and angle
  // brackets.
  EXPECT_NE(ev->Lines.find("msg=&#34;hello &lt;b&gt;&#34;"), std::string::npos) << ev->Lines;
  viewer.Close();
  std::filesystem::remove_all(dir);
}

TEST(InitLogging, UnopenableFileIsLeftOut) {
  logview::LogViewer viewer(std::make_shared<logview::Broadcaster>(logview::kBroadcastQueue));
  testing::internal::CaptureStderr();
  InitLogging("/nonexistent-dir/gridwarden.log", viewer);
  // Capture ends before the next log call, so err holds only what InitLogging printed.
  std::string err = testing::internal::GetCapturedStderr();
  logging::Infof("still logged");
  ResetLogging();
  EXPECT_NE(err.find("Could not create gridwarden log file"), std::string::npos) << err;
  EXPECT_NE(viewer.GetLogs(logview::LogType::kManager).find("still logged"), std::string::npos);
  viewer.Close();
}

TEST(MimeTypes, CssAndJsAreRegistered) {
  InitMimeTypes();
  EXPECT_EQ(MimeTypeByExtension(".css"), "text/css");
  EXPECT_EQ(MimeTypeByExtension(".js"), "text/javascript");
  EXPECT_EQ(MimeTypeByExtension(".nope"), "");
  // An extension without its leading dot is refused.
  EXPECT_FALSE(AddExtensionType("css", "text/css"));
}

}  // namespace
}  // namespace orvalo
