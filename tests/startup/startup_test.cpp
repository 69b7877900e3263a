// Runs the real program on a temporary directory and talks to it over HTTP.
#include <curl/curl.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "libs/httpd/server.h"
#include "tests/fakeserver/doubles.h"


extern char** environ;

namespace orvalo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that does not exist yet, or is empty, gives "", so pollers can call this before the
// program has created its output.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// libcurl may hand over a body in several pieces, so each is appended to the string behind out.
// Returning any count other than size * n would make libcurl abort the transfer with a write
// error.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct Response {
  long status = 0;
  std::string content_type;
  std::string body;
};

// Gives nullopt only when the transfer itself fails, such as a refused connection or the timeout.
// An HTTP error status still comes back as a Response, so a caller polling for a listening server
// has to check status separately.
std::optional<Response> Fetch(const std::string& url, const char* method) {
  CURL* c = curl_easy_init();
  Response r;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Replaces only the verb of what is otherwise a plain GET, so a "POST" or "DELETE" goes out
  // without a body.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  // Caps the whole transfer at two seconds, so a server that accepts but never answers cannot hang
  // a polling loop. The option is read as a long, hence the L suffix.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 2000L);
  CURLcode rc = curl_easy_perform(c);
  // The string behind ct belongs to the curl handle, so it is copied into r before the cleanup
  // call. It stays null when the reply has no Content-Type.
  char* ct = nullptr;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
  if (ct) r.content_type = ct;
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return std::nullopt;
  return r;
}

// A port no socket holds now on the loopback address.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the address leaves port 0, which asks the kernel to pick a free port on bind;
  // getsockname then writes the chosen port back into a.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port is in network byte order inside the address and must be converted before it is
  // printed in a URL.
  return ntohs(a.sin_port);
}

// Gives each test its own directory and tracks one child process in pid. A test writes its files
// into dir, calls Start, waits for a known line of output, and then either signals the program or
// lets it end, collecting the status with Wait. A child that was not collected is killed in
// TearDown.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run at the same time out of each
    // other's directories.
    dir = fs::temp_directory_path() / fmt::format("orvalo-e2e-{}-{}", getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    binary = ORVALO_PROGRAM;
    ASSERT_TRUE(fs::exists(binary)) << binary;
  }
  void TearDown() override {
    // A pid of -1 means the child is already reaped or was never started. The check matters
    // because kill with -1 would signal every process the user may signal. The directory is
    // removed after the wait, when the child can no longer write into it.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }

  // env: "NAME=value" entries replacing or adding to the test's environment.
  void Start(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    // argv[0] goes in before any pointers are collected, because inserting moves the strings and
    // would leave earlier pointers dangling.
    args.insert(args.begin(), binary.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string out = (dir / "stdout").string(), err = (dir / "stderr").string();
    // Output goes to files so the test can read it while the program runs and after it ends.
    // O_TRUNC empties them on each start, so a second Start in one test does not match text from
    // the first run.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child inherits the working directory, so relative names such as config.yml, data and
    // server resolve inside dir. The test's own directory is put back after the spawn.
    fs::path cwd = fs::current_path();
    fs::current_path(dir);
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      bool replaced = false;
      // Compares names up to and including the '=', so "PATH=/x" replaces an inherited
      // "PATH=/usr/bin" but leaves "PATHEXT=..." alone.
      for (const auto& x : env) replaced |= entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1);
      if (!replaced) env_store.emplace_back(entry);
    }
    env_store.insert(env_store.end(), env.begin(), env.end());
    // Pointers are taken only once env_store is complete, since growing the vector could move the
    // strings they point into.
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    fs::current_path(cwd);
    posix_spawn_file_actions_destroy(&fa);
  }

  // Waits until the program's standard output holds text.
  bool WaitForOutput(const std::string& text) {
    // Reads the whole file again on every pass, which also finds text that was written in several
    // pieces. The steady clock keeps the limit unaffected by changes to the system time.
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      if (ReadAll(dir / "stdout").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The exit status, or -1 when the program did not exit normally within 30 seconds.
  int Wait() {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      int st = 0;
      // WNOHANG makes waitpid return at once while the child still runs, which lets the loop keep
      // its own time limit. Once reaped, the pid may be reused by the system, so it is cleared to
      // keep TearDown from killing a stranger. After a timeout it is kept, and TearDown kills the
      // child.
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  // Starts the program with a start-up that fails, its fallback banner address
  // moved to a free port, and waits until the banner is served there; gives that
  // address, or "" when it never was. Another program may take the port before
  // the banner listens (the program then ends at once): that start is repeated
  // on a new port.
  std::string StartWithBanner(const std::vector<std::string>& args) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::string address = fmt::format("127.0.0.1:{}", FreePort());
      Start(args, {"ORVALO_TEST_BANNER_ADDRESS=" + address});
      if (!WaitForOutput("- The Halvorn Servers Team")) return "";
      // The banner text on standard output does not prove that the port is open yet, so the
      // address is polled, with 50 ms between tries.
      for (int i = 0; i < 200; ++i) {
        if (Fetch("http://" + address + "/", "GET")) return address;
        int st = 0;
        // An exit with status 0 is taken as a lost port and leads to another attempt. A signal or
        // any other status is a real failure and gives "".
        if (::waitpid(pid, &st, WNOHANG) == pid) {
          pid = -1;
          if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return "";
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
    }
    return "";
  }

  fs::path dir, binary;
  pid_t pid = -1;
};

TEST_F(Program, BrokenConfigurationServesTheBannerOnTheFallbackAddress) {
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // program starts. The value 10 has no unit and stands on the third line, which is where the
  // expected error points.
  std::ofstream(dir / "config.yml") << "http:\n  hostname: 127.0.0.1:1\n  session_max_age: 10\n";
  const std::string fallback = StartWithBanner({"-config", "config.yml"});
  ASSERT_FALSE(fallback.empty()) << ReadAll(dir / "stdout");
  // The pairs vary path, query and method, and each has to get the same banner with status 200.
  for (const auto& [path, method] : {std::pair{"/", "GET"}, std::pair{"/any/path?x=1", "POST"}, std::pair{"/x", "DELETE"}}) {
    auto got = Fetch("http://" + fallback + path, method);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(got->status, 200) << method << " " << path;
    // rfind with position 0 tests for a prefix, so a charset after text/plain is accepted.
    EXPECT_EQ(got->content_type.rfind("text/plain", 0), 0u);
    EXPECT_NE(got->body.find("Error Description: Read configuration file (config.yml)\n"), std::string::npos);
    EXPECT_NE(got->body.find("Error Type: yaml: line 3: http.session_max_age: invalid duration"), std::string::npos)
        << got->body;
    EXPECT_EQ(got->body.rfind("!!! An Error Occurred !!!\n", 0), 0u);
  }
  EXPECT_NE(ReadAll(dir / "stdout").find("Error Description: Read configuration file (config.yml)"), std::string::npos);

  ASSERT_EQ(::kill(pid, SIGINT), 0);
  EXPECT_EQ(Wait(), 0);
  EXPECT_NE(ReadAll(dir / "stdout").find("^C detected, shutting down gracefully"), std::string::npos);

  // A hostname already in use: the banner goes to the fallback address too.
  httpd::Server taken([](httpd::ResponseWriter&, httpd::Request&) {});
  // Port 0 lets the system choose, and taken keeps listening until the test ends, so the program
  // cannot bind the configured hostname.
  ASSERT_TRUE(taken.Listen("127.0.0.1:0"));
  std::string hostname = fmt::format("127.0.0.1:{}", taken.Port());
  std::ofstream(dir / "config.yml") << "http:\n  hostname: " << hostname << "\n  session_key: k\n";
  testdoubles::InstallFakeServer(dir);  // no install step
  const std::string busy_fallback = StartWithBanner({"-config", "config.yml"});
  ASSERT_FALSE(busy_fallback.empty()) << ReadAll(dir / "stdout");
  std::optional<Response> busy = Fetch("http://" + busy_fallback + "/", "GET");
  ASSERT_TRUE(busy);
  // The newline closes the match: without it, port 1234 would also be found in a message about
  // port 12345.
  EXPECT_NE(busy->body.find("Error Description: Listen (HTTP) on hostname: " + hostname + "\n"), std::string::npos)
      << busy->body;
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(Wait(), 0);
}

TEST_F(Program, InterruptAfterStartUpEndsWithStatusZero) {
  // Both signals must lead to the same message and status; the text says ^C even for SIGTERM.
  for (int sig : {SIGINT, SIGTERM}) {
    std::ofstream(dir / "config.yml") << "http:\n  hostname: 127.0.0.1:0\n  session_key: k\nmonitoring:\n  disabled: true\n";
    testdoubles::InstallFakeServer(dir);  // no install step
    Start({"-config", "config.yml", "-log", "manager.log"});
    // The program prints the hostname as configured, with port 0 and not the port it was given, so
    // the test can wait for a fixed text.
    ASSERT_TRUE(WaitForOutput("Starting Assetto Corsa EVO Gridwarden on: 127.0.0.1:0"))
        << ReadAll(dir / "stdout");
    ASSERT_EQ(::kill(pid, sig), 0);
    EXPECT_EQ(Wait(), 0) << sig;
    std::string out = ReadAll(dir / "stdout");
    EXPECT_NE(out.find("level=info msg=\"^C detected, shutting down gracefully\""), std::string::npos) << out;
    EXPECT_NE(out.find("msg=\"Launching Assetto Corsa EVO Gridwarden/v1.6.1\""), std::string::npos);
    EXPECT_NE(ReadAll(dir / "manager.log").find("^C detected, shutting down gracefully"), std::string::npos);
  }
}

// The keys of an object, in their order.
std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  // ordered_json keeps the order of the parsed text, where plain json would sort the keys and hide
  // a change of order.
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST_F(Program, FreshDataDirectoryHoldsTheDefaultEvent) {
  std::ofstream(dir / "config.yml")
      << "http:\n  hostname: 127.0.0.1:0\n  session_key: k\nmonitoring:\n  disabled: true\nstore:\n  path: data\n";
  testdoubles::InstallFakeServer(dir);
  Start({"-config", "config.yml"});
  ASSERT_TRUE(WaitForOutput("Starting Assetto Corsa EVO Gridwarden on: 127.0.0.1:0")) << ReadAll(dir / "stdout");
  EXPECT_NE(ReadAll(dir / "stdout").find("Creating presets search index"), std::string::npos);
  // The program is stopped before the stored preset is read, so no write can still be in progress.
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  EXPECT_EQ(Wait(), 0);

  auto preset = nlohmann::ordered_json::parse(ReadAll(dir / "data/presets/00000000-0000-0000-0000-000000000000.json"));
  EXPECT_EQ(preset["Name"], "Default Preset");
  const auto& data = preset["Data"];
  using V = std::vector<std::string>;
  // Comparing vectors checks the order of the keys as well as their names.
  EXPECT_EQ(Keys(data), (V{"ServerConfig", "EventConfig", "GridwardenData", "EntryList"}));
  EXPECT_EQ(Keys(data["ServerConfig"]),
            (V{"server_name", "server_tcp_listener_port", "server_udp_listener_port", "server_tcp_internal_port",
               "server_udp_internal_port", "server_http_port", "max_players", "cycle", "allowed_cars_list_full",
               "driver_password", "spectator_password", "admin_password", "type", "entry_list_path", "results_path",
               "tuning_type"}));
  EXPECT_EQ(data["ServerConfig"]["allowed_cars_list_full"],
            nlohmann::ordered_json::parse(R"([{"car_name": "preset_s2000ap1_mech_1", "ballast": 0, "restrictor": 0}])"));
  EXPECT_EQ(data["ServerConfig"]["tuning_type"], "TuningAllowed");
  EXPECT_EQ(Keys(data["EventConfig"]),
            (V{"game_type", "event", "export_json", "game_config", "weather_type", "weather_behaviour", "initial_grip"}));
  // track_length is a string here; the number 1944 would not compare equal.
  EXPECT_EQ(data["EventConfig"]["event"], nlohmann::ordered_json::parse(
                                              R"({"track": "Brands Hatch", "layout": "GP", "event_name": "GP Race",
                                                  "track_length": "1944"})"));
  const auto& gc = data["EventConfig"]["game_config"];
  EXPECT_EQ(gc.size(), 19u);
  EXPECT_EQ(gc["race_duration"], 1200);
  EXPECT_EQ(gc["race_duration_type"], "GameModeSelectionDuration_TIME");
  EXPECT_EQ(gc["qualify_time_of_day"], nlohmann::ordered_json::parse(R"({"year": 2026, "month": 4, "day": 15,
      "hour": 11, "minute": 10, "second": 0, "time_multiplier": 1})"));
  EXPECT_EQ(data["GridwardenData"], nlohmann::ordered_json::parse(R"({"PracticeEnabled": false,
      "QualifyEnabled": true, "WarmUpEnabled": false, "RaceEnabled": true, "BalanceOfPerformancePresetID": "",
      "ServerPasswordOverride": null})"));
  EXPECT_EQ(data["EntryList"], nlohmann::ordered_json::parse(R"({"MaxPlayers": 0, "Enabled": false, "Entrants": []})"));
}

TEST_F(Program, BadFlagGivesUsageAndStatusTwo) {
  Start({"-nope"});
  EXPECT_EQ(Wait(), 2);
  std::string err = ReadAll(dir / "stderr");
  // Only the start is compared, because the program name printed after "Usage of " depends on how
  // it was started.
  EXPECT_EQ(err.rfind("flag provided but not defined: -nope\nUsage of ", 0), 0u) << err;
  EXPECT_EQ(ReadAll(dir / "stdout"), "");
  // A rejected flag must end the program before it creates a log file.
  EXPECT_FALSE(fs::exists(dir / "gridwarden.log"));
}

// The fake steamcmd first on PATH, recording its arguments beside the program.
std::vector<std::string> FakeSteamCmdEnv(const fs::path& dir, const std::string& mode = "success") {
  // The PATH entry replaces the inherited one, so a steamcmd installed elsewhere on the machine's
  // PATH is not picked up ahead of the fake.
  return {"PATH=" + testdoubles::FakeSteamCmdDir() + ":/usr/bin:/bin",
          "FAKESTEAMCMD_ARGS_FILE=" + (dir / "steamcmd-args.txt").string(), "FAKESTEAMCMD_MODE=" + mode};
}

// The braces are the single field for the hostname. Any other brace added to this text would be
// read by fmt as a field too.
constexpr const char* kSteamConfig =
    "http:\n  hostname: {}\n  session_key: k\nmonitoring:\n  disabled: true\ngame:\n  install_path: server\n"
    "steam:\n  user_name: racer\n  password: hunter2\n";

TEST_F(Program, MissingBaseServerIsInstalledAndStartUpGoesOn) {
  std::ofstream(dir / "config.yml") << fmt::format(fmt::runtime(kSteamConfig), "127.0.0.1:0");
  Start({"-config", "config.yml"}, FakeSteamCmdEnv(dir));
  ASSERT_TRUE(WaitForOutput("Starting Assetto Corsa EVO Gridwarden on: 127.0.0.1:0")) << ReadAll(dir / "stdout");
  EXPECT_TRUE(fs::exists(dir / "server" / "AssettoCorsaEVOServer.exe"));
  // The fake writes one argument per line. The relative install_path has to arrive as a full path,
  // and the user name and password as two separate arguments after +login.
  EXPECT_EQ(ReadAll(dir / "steamcmd-args.txt"),
            "+force_install_dir\n" + (dir / "server").string() +
                "\n+login\nracer\nhunter2\n+@sSteamCmdForcePlatformType\nwindows\n+app_update\n4564210\nvalidate\n"
                "+quit\n\n");
  std::string out = ReadAll(dir / "stdout");
  EXPECT_NE(out.find("Success! App '4564210' fully installed."), std::string::npos) << out;
  EXPECT_NE(out.find("\n\nThe update has completed. You may now use the server.\n\n"), std::string::npos);
  EXPECT_NE(out.find("Logging in user '*****' to Steam Public...OK"), std::string::npos);
  // The password reaches steamcmd's arguments but must not show up in the program's output.
  EXPECT_EQ(out.find("hunter2"), std::string::npos);
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  EXPECT_EQ(Wait(), 0);

  // Installed now: the next start runs no steamcmd.
  fs::remove(dir / "steamcmd-args.txt");
  Start({"-config", "config.yml"}, FakeSteamCmdEnv(dir));
  ASSERT_TRUE(WaitForOutput("Starting Assetto Corsa EVO Gridwarden on: 127.0.0.1:0")) << ReadAll(dir / "stdout");
  EXPECT_FALSE(fs::exists(dir / "steamcmd-args.txt"));
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  EXPECT_EQ(Wait(), 0);
}

TEST_F(Program, InstallFlagInstallsAgainAndExitsWithStatusZero) {
  std::ofstream(dir / "config.yml") << fmt::format(fmt::runtime(kSteamConfig), "127.0.0.1:0");
  fs::create_directories(dir / "server");
  // An existing executable would normally skip the install, so the changed content checked below
  // shows that the flag forces one.
  std::ofstream(dir / "server" / "AssettoCorsaEVOServer.exe") << "old";
  // Mode exit7 must still count as a completed install, in contrast to exit8 in the failed install
  // test.
  Start({"-config", "config.yml", "-install"}, FakeSteamCmdEnv(dir, "exit7"));
  EXPECT_EQ(Wait(), 0) << ReadAll(dir / "stdout");
  EXPECT_NE(ReadAll(dir / "steamcmd-args.txt").find("+app_update\n4564210\nvalidate\n"), std::string::npos);
  EXPECT_EQ(ReadAll(dir / "server" / "AssettoCorsaEVOServer.exe"), "MZ fake dedicated server\n");
  std::string out = ReadAll(dir / "stdout");
  EXPECT_NE(out.find("The update has completed. You may now use the server."), std::string::npos) << out;
  EXPECT_EQ(out.find("Starting Assetto Corsa EVO Gridwarden"), std::string::npos);
}

TEST_F(Program, FailedInstallServesItsBannerOnTheConfiguredAddress) {
  // One failing install: steam is appended to the configuration, mode steers the fake steamcmd,
  // and want is the text the banner must contain.
  struct Case {
    const char* name;
    std::string steam;  // the configuration's steam section
    std::string mode;
    std::string want;
  };
  const std::string base = (dir / "server").string();
  // The first case leaves the fake in its success mode, so the missing account alone has to cause
  // the failure. In the second the account is there and the status 8 must appear in the error.
  for (const Case& c : std::vector<Case>{
           {"no account for a game that needs one", "", "success",
            "Error Description: Assetto Corsa EVO Server could not be found in " + base +
                ", please install the server\nError Type: orvalo: server not found in install path\n"},
           {"steamcmd fails", "steam:\n  user_name: racer\n  password: hunter2\n", "exit8",
            "Error Description: Assetto Corsa EVO Server could not be found in " + base +
                ", could not automatically install\nError Type: exit status 8\n"},
       }) {
    std::string hostname;
    {
      // The test needs a real port number to fetch from, which port 0 in the configuration would
      // not reveal. The inner block ends the probe before the program starts, because the program
      // must listen on that same port.
      httpd::Server probe([](httpd::ResponseWriter&, httpd::Request&) {});
      ASSERT_TRUE(probe.Listen("127.0.0.1:0"));
      hostname = fmt::format("127.0.0.1:{}", probe.Port());
    }
    std::ofstream(dir / "config.yml") << "http:\n  hostname: " << hostname
                                      << "\n  session_key: k\nmonitoring:\n  disabled: true\ngame:\n"
                                      << "  install_path: server\n" << c.steam;
    Start({"-config", "config.yml"}, FakeSteamCmdEnv(dir, c.mode));
    ASSERT_TRUE(WaitForOutput("- The Halvorn Servers Team")) << c.name << ReadAll(dir / "stdout");
    std::optional<Response> r;
    // The banner may be printed before its port accepts connections, so the fetch is retried up to
    // 100 times, 50 ms apart.
    for (int i = 0; i < 100 && !r; ++i) {
      r = Fetch("http://" + hostname + "/", "GET");
      if (!r) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_NE(r->body.find(c.want), std::string::npos) << c.name << r->body;
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    EXPECT_EQ(Wait(), 0) << c.name;
  }
}

}  // namespace
}  // namespace orvalo
