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

TEST(StartUp, FailingStepServesItsBannerOnTheConfiguredAddress) {
  BlockShutdownSignals();
  struct Case {
    const char* name;
    fakegame::Answers answers;
    std::string banner;
    std::vector<std::string> calls;  // the game's calls, in order; {dir} is the install path
  };
  fakegame::Answers ready_fails;
  ready_fails.on_ready = Error::New("results broke");
  fakegame::Answers first_init_fails;
  first_init_fails.server_init = Error::New("no status client");
  first_init_fails.failing_server = 0;
  std::vector<Case> cases = {
      {"OnReady", ready_fails, "Error Description: Initialise gridwarden results system\nError Type: results broke\n",
       {"NewServer", "Install {dir} {dir}/_manager/servers/server_0", "NewServer",
        "Install {dir} {dir}/_manager/servers/server_2", "Init 0", "OnStart 0", "Init 1", "OnStart 1",
        "InitWithResolver", "OnReady"}},
      // The first server's Init fails: the later server gets no Init or OnStart.
      {"Init", first_init_fails, "Error Description: Initialise server: 0\nError Type: no status client\n",
       {"NewServer", "Install {dir} {dir}/_manager/servers/server_0", "NewServer",
        "Install {dir} {dir}/_manager/servers/server_2", "Init 0"}},
  };
  for (const Case& c : cases) {
    fs::path dir = fs::temp_directory_path() / fmt::format("orvalo-run-{}", getpid());
    fs::create_directories(dir / "data" / "servers" / "server_2");
    std::ofstream(dir / "data" / "servers" / "server_2" / "serverOptions.json") << "{}\n";
    fs::create_directories(dir / "data" / "servers" / "server_0");
    std::ofstream(dir / "data" / "servers" / "server_0" / "serverOptions.json") << "{}\n";
    int port = FreePort();
    std::ofstream(dir / "config.yml") << fmt::format(
        "http:\n  hostname: 127.0.0.1:{}\n  session_key: k\nmonitoring:\n  disabled: true\ngame:\n  name: Renamed\n"
        "  install_path: {}\nstore:\n  path: {}\n",
        port, dir.string(), (dir / "data").string());
    std::ofstream(dir / "fakeserver") << "installed";  // no install step

    auto log = std::make_shared<fakegame::CallLog>();
    std::string body;
    auto client = paniccapture::Go("client", [&] {
      body = FetchWithRetry(fmt::format("http://127.0.0.1:{}/whatever", port));
      ::kill(::getpid(), SIGINT);
    });
    Flags flags;
    flags.Config = (dir / "config.yml").string();
    flags.Log = (dir / "manager.log").string();
    testing::internal::CaptureStdout();
    int status = orvalo::Run(flags, [&] { return std::make_shared<fakegame::FakeGame>(c.answers, log); });
    std::string out = testing::internal::GetCapturedStdout();
    client.Join();

    EXPECT_EQ(status, 0) << c.name;
    EXPECT_NE(body.find(c.banner), std::string::npos) << c.name << ": " << body;
    EXPECT_NE(out.find("msg=\"Launching Fake Game Gridwarden/v1.6.1\""), std::string::npos) << out;
    EXPECT_NE(out.find("!!! An Error Occurred !!!"), std::string::npos);
    std::vector<std::string> want;
    for (std::string call : c.calls) {
      for (size_t at; (at = call.find("{dir}")) != std::string::npos;) call.replace(at, 5, dir.string());
      want.push_back(call);
    }
    EXPECT_EQ(log->All(), want) << c.name;
    // The game's name replaces whatever the file held.
    EXPECT_EQ(Config()->Game.Name, "Fake Game");
    // Nothing after the failed step ran.
    EXPECT_EQ(out.find("Looking for any previously running events to restart"), std::string::npos);
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace orvalo
