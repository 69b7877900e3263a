/*
 * Runs the set-up functions against a temporary log file, a LogViewer and a crash client that
 * records its events. Sinks and the default crash client are shared by the whole process, so each
 * test that sets them also resets them, with ResetLogging or SetDefault(nullptr). The extensions
 * registered by the MIME test stay in the table.
 */
#include "orvalo/app/startup_logging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "libs/crashreport/crashreport.h"
#include "libs/httprouter/testing.h"
#include "pkg/logging/logging.h"

namespace orvalo {
namespace {

TEST(InitLogging, EntriesReachTheFileAndTheViewerEscapedOnlyForBrowsers) {
  // The process id in the name keeps test runs at the same time from sharing a directory.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("orvalo-log-{}", getpid());
  std::filesystem::create_directories(dir);
  std::string path = (dir / "gridwarden.log").string();
  logview::LogViewer viewer(std::make_shared<logview::Broadcaster>(logview::kBroadcastQueue));
  // Subscribes before the entry is logged, so that it arrives as an event below.
  auto client = viewer.Subscribe();
  InitLogging(path, viewer);
  logging::Infof("hello <b>");
  ResetLogging();

  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("msg=\"hello <b>\"\n"), std::string::npos) << ss.str();
  EXPECT_NE(viewer.GetLogs(logview::LogType::kManager).find("msg=\"hello <b>\"\n"), std::string::npos);
  // Waits up to two seconds, so the test does not rely on instant delivery.
  auto ev = client->ReceiveFor(Duration::Seconds(2));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, 0);
  // Quotes and angle brackets arrive here as HTML entities, while the file and GetLogs above keep
  // them as written.
  EXPECT_NE(ev->Lines.find("msg=&#34;hello &lt;b&gt;&#34;"), std::string::npos) << ev->Lines;
  viewer.Close();
  std::filesystem::remove_all(dir);
}

TEST(InitLogging, UnopenableFileIsLeftOut) {
  logview::LogViewer viewer(std::make_shared<logview::Broadcaster>(logview::kBroadcastQueue));
  testing::internal::CaptureStderr();
  // O_CREAT creates a file but not its parent directory, so the open fails.
  InitLogging("/nonexistent-dir/gridwarden.log", viewer);
  // Capturing ends before the next entry, so err holds only what InitLogging itself wrote.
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
  EXPECT_FALSE(AddExtensionType("css", "text/css"));
}

// Keeps events in memory so the test can count them and look at their fields.
class RecordingClient : public crashreport::Client {
 public:
  std::string Capture(const crashreport::Event& e) override {
    events.push_back(e);
    return std::string(32, 'a');
  }
  std::vector<crashreport::Event> events;
};

TEST(PanicRecoverer, ReportsAPanicOnceCrashReportingRuns) {
  httpd::Handler panics = [](httpd::ResponseWriter&, httpd::Request&) { throw std::runtime_error("boom"); };
  for (bool reporting : {false, true}) {
    auto client = std::make_shared<RecordingClient>();
    crashreport::SetDefault(reporting ? client : nullptr);
    // The middleware is built while the client is the default, which is cleared straight
    // afterwards. The reports below therefore show that it keeps the client it found when built.
    httpd::Handler h = PanicRecoverer()(panics);
    crashreport::SetDefault(nullptr);
    for (bool upgrade : {false, true}) {
      httprouter::Recorder w;
      httpd::Request r = httprouter::NewRequest("GET", "/broken");
      if (upgrade) r.headers.Set("Connection", "Upgrade");
      testing::internal::CaptureStderr();
      h(w, r);
      testing::internal::GetCapturedStderr();
      // Only the plain recoverer spares a connection upgrade the 500.
      EXPECT_EQ(w.written, reporting || !upgrade) << reporting << upgrade;
      if (w.written) {
        EXPECT_EQ(w.status, 500);
      }
    }
    // Both requests panic, the plain one and the upgrade, which gives two events with reporting
    // and none without. ASSERT also protects the access to events[0].
    ASSERT_EQ(client->events.size(), reporting ? 2u : 0u);
    if (reporting) {
      EXPECT_EQ(client->events[0].message, "boom");
      EXPECT_FALSE(client->events[0].stack.empty());
    }
  }
}

}  // namespace
}  // namespace orvalo
