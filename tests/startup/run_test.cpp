// Start-up in this process with the fake game: a failing step serves its banner
// on the configured address until an interrupt.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "orvalo/config.h"
#include "orvalo/startup.h"
#include "orvalo/startup_signals.h"
#include "pkg/paniccapture/paniccapture.h"
#include "tests/fakegame/fakegame.h"

namespace orvalo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::string FetchWithRetry(const std::string& url) {
  for (int i = 0; i < 100; ++i) {
    std::string body;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 1000L);
    CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    if (rc == CURLE_OK) return body;
    std::this_thread::sleep_for(30ms);
  }
  return "";
}

TEST(StartUp, FailingGameReadyStepServesItsBannerOnTheConfiguredAddress) {
  BlockShutdownSignals();
  fs::path dir = fs::temp_directory_path() / fmt::format("orvalo-run-{}", getpid());
  fs::create_directories(dir);
  int port = FreePort();
  std::ofstream(dir / "config.yml") << fmt::format(
      "http:\n  hostname: 127.0.0.1:{}\n  session_key: k\nmonitoring:\n  disabled: true\ngame:\n  name: Renamed\n"
      "  install_path: {}\n",
      port, dir.string());
  std::ofstream(dir / "fakeserver") << "installed";  // no install step

  fakegame::Answers answers;
  answers.on_ready = Error::New("results broke");
  auto log = std::make_shared<fakegame::CallLog>();
  std::shared_ptr<fakegame::FakeGame> game;

  std::string body;
  auto client = paniccapture::Go("client", [&] {
    body = FetchWithRetry(fmt::format("http://127.0.0.1:{}/whatever", port));
    ::kill(::getpid(), SIGINT);
  });
  Flags flags;
  flags.Config = (dir / "config.yml").string();
  flags.Log = (dir / "manager.log").string();
  testing::internal::CaptureStdout();
  int status = orvalo::Run(flags, [&] {
    game = std::make_shared<fakegame::FakeGame>(answers, log);
    return game;
  });
  std::string out = testing::internal::GetCapturedStdout();
  client.Join();

  EXPECT_EQ(status, 0);
  EXPECT_NE(body.find("Error Description: Initialise gridwarden results system\nError Type: results broke\n"),
            std::string::npos)
      << body;
  EXPECT_NE(out.find("msg=\"Launching Fake Game Gridwarden/v1.6.1\""), std::string::npos) << out;
  EXPECT_NE(out.find("!!! An Error Occurred !!!"), std::string::npos);
  EXPECT_EQ(log->All(), std::vector<std::string>{"OnReady"});
  // The game's name replaces whatever the file held.
  EXPECT_EQ(Config()->Game.Name, "Fake Game");
  // Nothing after the failed step ran.
  EXPECT_EQ(out.find("Looking for any previously running events to restart"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvalo
