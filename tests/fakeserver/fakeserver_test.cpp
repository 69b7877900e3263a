// The fake dedicated server speaks what the game adapter reads: log lines, the
// status endpoint and result files, driven by its script and control file.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "games/assettocorsaevo/config/encoder.h"
#include "games/assettocorsaevo/data/defaults/defaults.h"
#include "games/assettocorsaevo/data/merge.h"
#include "libs/pty/pty.h"
#include "pkg/paniccapture/paniccapture.h"
#include "tests/fakeserver/doubles.h"

// Runs the fake server as a real child process and checks its output, status replies, result files
// and exit code. SetUp writes the configuration, Start launches the server on a background task
// that gathers output, and Control appends commands the server polls for. WaitOutput synchronises
// the test with that output. Finish joins the task, so the server must already have a reason to
// exit.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binding to port 0 lets the kernel choose, and getsockname reads the choice. The socket is closed
// so that the server can bind the number itself.
uint16_t UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Returns the body alone, or an empty string when the connection fails or no header end arrives.
// Reading runs to end of stream, which works because the server closes each connection after its
// reply.
std::string Get(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "";
  }
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)!write(fd, req.data(), req.size());
  std::string resp;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<size_t>(n));
  close(fd);
  size_t body = resp.find("\r\n\r\n");
  return body == std::string::npos ? "" : resp.substr(body + 4);
}

class FakeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes running at once apart; remove_all clears what an earlier
    // process with the same ID left.
    dir_ = fs::temp_directory_path() / ("orvalo_fakeserver_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    port_ = UnusedPort();
    nlohmann::json config = {{"server_name", "Night Race"}, {"server_http_port", port_}, {"results_path", "results"},
                             {"allowed_cars_list_full", {{{"car_name", "car_a"}}}}};
    std::ofstream(dir_ / "server_config.json") << config.dump();
    std::ofstream(dir_ / "season_definition.json")
        << R"({"game_type":"GameModeType_PRACTICE","event":{"track":"Imola","layout":"GP"},)"
        << R"("game_config":{"practice_duration":600}})";
    // One Steam ID gives one result driver. Without this file the server falls back to two
    // built-in drivers.
    std::ofstream(dir_ / "entry_list.json") << R"({"entrylist":[{"steamid":"76561198000000042"}]})";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Start(const std::string& script) {
    cmd_ = orvalo::pty::Command(orvalo::testdoubles::FakeServerPath(),
                                {"-configjson", "server_config.json", "-seasonjson", "season_definition.json"});
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("FAKESERVER_SCRIPT=" + script);
    env.push_back("FAKESERVER_CONTROL=" + (dir_ / "control").string());
    env.push_back("FAKESERVER_CLIENTS=2");
    cmd_.env = env;
    cmd_.dir = dir_.string();
    // Output arrives while the test thread searches out_, so both sides take mu_.
    cmd_.stdout_writer = [this](std::string_view s) {
      std::lock_guard l(mu_);
      out_.append(s);
    };
    task_ = orvalo::paniccapture::Go("fake server", [this] {
      auto r = orvalo::pty::Run(cmd_, orvalo::pty::ProcessPriority::kOSSpecific, 0);
      std::lock_guard l(mu_);
      // -100 marks a run that returned an error, distinct from an exit code and from the initial
      // -1.
      code_ = r ? r->code : -100;
    });
  }
  // Polls up to 500 times, 10 ms apart, so about 5 seconds. It searches everything gathered since
  // Start, so text printed before the call also matches.
  bool WaitOutput(const std::string& needle) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard l(mu_);
        if (out_.find(needle) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Appends because the server remembers its read offset; the line feed matters since it runs a
  // command only once its line is complete.
  void Control(const std::string& line) { std::ofstream(dir_ / "control", std::ios::app) << line << "\n"; }
  // After the join nothing writes code_ or out_, so callers may read both without the lock.
  int Finish() {
    task_.Join();
    return code_;
  }

  fs::path dir_;
  uint16_t port_ = 0;
  orvalo::pty::Command cmd_;
  orvalo::paniccapture::Task task_;
  std::mutex mu_;
  std::string out_;
  int code_ = -1;
};

TEST_F(FakeServerTest, StatusResultsSessionsAndCrash) {
  Start("line ready");
  // The server opens its status port and prints the season's sessions before running the script,
  // so this line means both are done.
  ASSERT_TRUE(WaitOutput("ready\n"));
  EXPECT_TRUE(WaitOutput("[gameplay] [info] TimeAttackRemote Practice created\n"));
  EXPECT_EQ(nlohmann::json::parse(Get(port_)), (nlohmann::json{{"clients", 2}, {"version", 1}, {"protocol", 1}}));

  Control("clients 5");
  Control("results Practice result_20250301_184512_Practice.json");
  Control("session Race");
  // Commands run in order on one thread, so seeing the session line proves that the client count
  // and result file are in place.
  ASSERT_TRUE(WaitOutput("InstantRaceRemote Race created") || WaitOutput("TimeAttackRemote Race created"));
  EXPECT_EQ(nlohmann::json::parse(Get(port_))["clients"], 5);

  auto result = nlohmann::json::parse(std::ifstream(dir_ / "results" / "result_20250301_184512_Practice.json"));
  EXPECT_EQ(result["session_type"], "Practice");
  EXPECT_EQ(result["track_name"], "Imola");
  EXPECT_EQ(result["server_name"], "Night Race");
  EXPECT_EQ(result["drivers"][0]["player_id"], "76561198000000042");
  EXPECT_EQ(result["cars"][0]["model_displayname"], "car_a");
  // One driver with three laps gives 3.
  EXPECT_EQ(result["laps"].size(), 3u);

  Control("crash 3");
  EXPECT_EQ(Finish(), 3);
  std::string crash_line;
  std::istringstream lines(out_);
  for (std::string l; std::getline(lines, l);) {
    if (l.find("CRASH DETECTED") != std::string::npos) crash_line = l;
  }
  EXPECT_GT(std::count(crash_line.begin(), crash_line.end(), '*'), 20);
}

// The three files the adapter writes for its default event and options are
// what the fake server reads.
TEST_F(FakeServerTest, ReadsTheFilesOfTheDefaultEvent) {
  using namespace orvalo::assettocorsaevo;
  data::Event event = defaults::Event();
  data::ServerOptions options = defaults::ServerOptions();
  // The ampersand must survive encoding and parsing, as the server prints the name it read back.
  options.ServerConfig.ServerName = "Contract & Co";
  options.ServerConfig.ServerHTTPPort = port_;
  data::MergedConfig m = data::MergeServerConfigWithEvent(event, options, nullptr);
  m.ServerConfig.EntryListPath = (dir_ / "entry_list.json").string();
  // With the trailing slash the path has no filename, so the server takes its parent as the
  // results folder and still puts its temporary file beside that folder, not inside.
  m.ServerConfig.ResultsPath = (dir_ / "results").string() + "/";
  for (orvalo::ConfigFile f : {
           orvalo::ConfigFile{"Server Config", "server_config.json",
                              std::make_shared<orvalo::DescribedConfigData<config::ServerConfig>>(m.ServerConfig),
                              config::Encoder},
           orvalo::ConfigFile{"Season Config", "season_definition.json",
                              std::make_shared<orvalo::DescribedConfigData<config::EventConfig>>(m.EventConfig),
                              config::Encoder},
           orvalo::ConfigFile{"Entry List", "entry_list.json",
                              std::make_shared<orvalo::DescribedConfigData<config::EntryList>>(m.EntryList),
                              config::Encoder}}) {
    ASSERT_TRUE(f.Write(dir_.string())) << f.Location;
  }
  Start("line ready\nresults Race");
  ASSERT_TRUE(WaitOutput("ready\n"));
  EXPECT_TRUE(WaitOutput("[server] [info] Server name: Contract & Co\n"));
  EXPECT_TRUE(WaitOutput("[gameplay] [info] Track: Brands Hatch (GP)\n"));
  EXPECT_TRUE(WaitOutput("[gameplay] [info] InstantRaceRemote Qualify created\n"));
  EXPECT_TRUE(WaitOutput("[gameplay] [info] InstantRaceRemote Race created\n"));
  ASSERT_TRUE(WaitOutput("Results written to " + (dir_ / "results").string()));
  EXPECT_EQ(nlohmann::json::parse(Get(port_)), (nlohmann::json{{"clients", 2}, {"version", 1}, {"protocol", 1}}));
  {
    // Absence can be checked now: session lines come before the script's "ready", so no more will
    // follow.
    std::lock_guard l(mu_);
    EXPECT_EQ(out_.find("Practice created"), std::string::npos) << out_;
    EXPECT_EQ(out_.find("WarmUp created"), std::string::npos) << out_;
  }
  Control("exit 0");
  EXPECT_EQ(Finish(), 0);
}

TEST_F(FakeServerTest, MissingConfigurationEndsTheServer) {
  // The server stops at the unreadable configuration with code 2, before any script or control
  // command, so Finish needs no exit command.
  fs::remove(dir_ / "server_config.json");
  Start("");
  EXPECT_EQ(Finish(), 2);
  EXPECT_NE(out_.find("[server] [error] Cannot read server_config.json"), std::string::npos) << out_;
}

}  // namespace
