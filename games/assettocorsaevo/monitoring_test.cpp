// A server of the adapter watched while the fake dedicated server runs under a
// real pseudo-terminal: status polling, the current session and the crash restart.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "games/assettocorsaevo/data/defaults/defaults.h"
#include "games/assettocorsaevo/game_fixture_test.h"
#include "orvalo/server_process.h"
#include "pkg/logging/logging.h"

namespace orvalo::assettocorsaevo::testing {
namespace {

using fixture::ReadFile;
using fixture::WaitUntil;

// Drives one server object against a fake program steered through files in dir_: tests append
// commands to the control file and read back the pid, the number of status requests and the
// command line. Log lines are gathered in log_. The monitor reads its time from now_, which moves
// only through Advance, so its time limits can be crossed without real waiting. A test stores
// options first, then calls Start and WaitStarted before it sends commands.
class MonitoringTest : public GameServerTest {
 public:
  void SetUp() override {
    GameServerTest::SetUp();
    // The fallback matters because building a std::string from a null getenv result is undefined.
    // The fake's folder goes in front of the old path so that it is found before an installed
    // wine.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (testdoubles::FakeWineDir() + ":" + path).c_str(), 1);
    ::setenv("FAKESERVER_CONTROL", (dir_ + "/control").c_str(), 1);
    ::setenv("FAKESERVER_CONTROL_FROM_END", "1", 1);
    ::setenv("FAKESERVER_PID_FILE", (dir_ + "/pid").c_str(), 1);
    ::setenv("FAKESERVER_CLIENTS", "4", 1);
    ::setenv("FAKESERVER_STATUS_COUNT_FILE", (dir_ + "/status_count").c_str(), 1);
    ::setenv("FAKEWINE_ARGS_FILE", (dir_ + "/wine_args").c_str(), 1);
    std::ofstream(dir_ + "/control");
    // The lock lets the clock be read from another thread while a test calls Advance.
    game_->SetMonitorClock([this] {
      std::lock_guard lock(clock_mu_);
      return now_;
    });
    // The sink captures this and locks log_mu_, so it must be replaced before the fixture is
    // destroyed. TearDown does that after closing the process, which keeps the lines logged during
    // the close.
    logging::SetSinks({[this](logging::Level, std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += std::string(line) + "\n";
    }});
    server_ = &MakeServer();
    process_ = server()->GetProcess();
  }
  void TearDown() override {
    process_->Close();
    logging::SetSinks({});
    GameServerTest::TearDown();
  }

  // Ports the kernel hands out, so parallel test processes never answer each
  // other's status requests (the port finder's claims hold in one process only).
  static int KernelPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    // The zeroed address asks for port 0, which makes the kernel pick a free one, and getsockname
    // reads back the number. If either call fails the result is 0. The socket is closed before
    // returning so that the server can bind the port itself.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
  }
  static data::ServerOptions OptionsOnFreePorts() {
    data::ServerOptions o = defaults::ServerOptions();
    o.ServerConfig.ServerHTTPPort = KernelPort();
    // The chained assignment calls KernelPort once, so the TCP and UDP listeners share one number.
    o.ServerConfig.ServerTCPListenerPort = o.ServerConfig.ServerUDPListenerPort = KernelPort();
    return o;
  }
  // Each call also picks new ports, so a test that loops over cases gives every start its own.
  // Call it before Start.
  void StoreRestartOption(bool on) {
    data::ServerOptions o = OptionsOnFreePorts();
    o.GridwardenServerOptions.RestartCurrentEventOnServerCrash = on;
    StoreOptions(0, o);
  }
  // The temporary stream is closed at the end of the statement, so the line has reached the file
  // when this returns. Appending keeps earlier commands in place.
  void Control(const std::string& line) { std::ofstream(dir_ + "/control", std::ios::app) << line << "\n"; }
  void Advance(std::chrono::seconds s) {
    std::lock_guard lock(clock_mu_);
    now_ += s;
  }
  std::string Pid() { return ReadFile(dir_ + "/pid"); }
  // Waits until a fake server other than the one with pid `not` has started and printed its sessions.
  std::string WaitStarted(const std::string& not_pid = "") {
    // Declared outside the lambda so that the last pid read serves both the failure message and
    // the result. The pid must differ from the previous one because the pid file and the current
    // session both outlive a stop, and would otherwise make the old run look like a new one.
    std::string pid;
    EXPECT_TRUE(WaitUntil([&] {
      pid = Pid();
      return !pid.empty() && pid != not_pid && process_->IsRunning() &&
             server_->CurrentSession() == "Race";
    }, std::chrono::seconds(10)))
        << "pid " << pid << ", session " << server_->CurrentSession();
    return pid;
  }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  // Searches everything logged since SetUp, so a text that was logged earlier in the same test
  // matches at once. Count the audit entries instead to recognise a repeat.
  bool WaitLog(const std::string& s) {
    return WaitUntil([&] { return Log().find(s) != std::string::npos; }, std::chrono::seconds(10));
  }
  // Restarts are told from starts by hand through the audit log: only entries by the internal
  // actor count. Actor may be null and is tested before it is read.
  size_t CrashDetectorStarts() {
    size_t n = 0;
    auto page = store_->ListAuditEntries(-1);
    for (const auto& e : page.value().entries) {
      if (e.Action == "Start Preset" && e.Actor && e.Actor->Name == "Crash Detector" && e.Actor->Internal) ++n;
    }
    return n;
  }
  void Start() {
    Preset p;
    p.ID = Uuid::NewV4();
    p.Name = "Sunday Sprint";
    p.Data = record::Any::Of(defaults::Event());
    ASSERT_TRUE(process_->Start(ctx_, p));
  }

  GameServerImpl* server_ = nullptr;
  std::shared_ptr<ServerProcess> process_;
  std::mutex clock_mu_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::mutex log_mu_;
  std::string log_;
};

constexpr const char* kCrashLoop =
    "Detected Assetto Corsa EVO server crash loop. The server will not restart automatically.";
constexpr const char* kRestarting = "Detected Assetto Corsa EVO server crash. Restarting current event.";

TEST_F(MonitoringTest, StatusAndSessionWhileRunning) {
  StoreRestartOption(false);
  EXPECT_EQ(server_->NumConnectedDrivers(), -1);
  Start();
  WaitStarted();
  EXPECT_EQ(server_->NumConnectedDrivers(), 4);
  // The clock has not moved, so this answer comes from the first request; the request count below
  // stays at 1.
  EXPECT_EQ(server_->NumConnectedDrivers(), 4);
  // Once per 15 seconds (the count is written just after the answer).
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(dir_ + "/status_count") == "1\n"; }));
  Control("clients 6");
  Control("status garbage");
  Control("session Qualify");
  // The session command was written last, so its effect is the sign that the two commands before
  // it have been read.
  ASSERT_TRUE(WaitUntil([&] { return server_->CurrentSession() == "Qualify"; }));
  Advance(std::chrono::seconds(15));
  EXPECT_EQ(server_->NumConnectedDrivers(), -1);  // garbage is no count, and no error either
  Control("status json");
  Advance(std::chrono::seconds(15));
  // The fake may not have read the command yet. Each failed try therefore moves the clock 15
  // seconds on, so that the next one sends a new request rather than repeating the remembered -1.
  ASSERT_TRUE(WaitUntil([&] { return server_->NumConnectedDrivers() == 6 || (Advance(std::chrono::seconds(15)), false); }));
  Control("status slow 3000");
  Control("session Warmup");
  ASSERT_TRUE(WaitUntil([&] { return server_->CurrentSession() == "Warmup"; }));
  Advance(std::chrono::seconds(15));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(server_->NumConnectedDrivers(), -1);
  // Measured with the real clock, since the test's own stands still. The fake delays its answer by
  // 3000 ms, so returning within 2500 ms shows that the call gave up waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2500));

  ASSERT_TRUE(process_->Stop(ctx_, true));
  EXPECT_EQ(server_->NumConnectedDrivers(), -1);
  EXPECT_EQ(server_->CurrentSession(), "Warmup");  // kept across stops
}

TEST_F(MonitoringTest, CrashRestartsOncePerThirtySeconds) {
  StoreRestartOption(true);
  Start();
  std::string first = WaitStarted();

  Control("crash");
  ASSERT_TRUE(WaitLog(kRestarting));
  std::string second = WaitStarted(first);
  // The log line can come before the audit entry, so the count is awaited too.
  ASSERT_TRUE(WaitUntil([&] { return CrashDetectorStarts() == 1; }));

  // 20 seconds later: a crash loop, the server stays stopped.
  Advance(std::chrono::seconds(20));
  Control("crash");
  ASSERT_TRUE(WaitLog(kCrashLoop));
  ASSERT_TRUE(WaitUntil([&] { return !process_->IsRunning(); }));
  EXPECT_EQ(CrashDetectorStarts(), 1u);

  // 31 seconds after the first restart a crash restarts again.
  Start();
  std::string third = WaitStarted(second);
  // The clock now stands 20 + 11 = 31 seconds after the first restart. It is only 11 seconds after
  // the refused crash, so this also shows that a refused crash does not begin a new 30 second
  // period.
  Advance(std::chrono::seconds(11));
  Control("crash");
  // Waiting for the log text would prove nothing here, because the first restart already logged
  // it.
  ASSERT_TRUE(WaitUntil([&] { return CrashDetectorStarts() == 2; }));
  WaitStarted(third);
  EXPECT_TRUE(process_->IsRunning());
}

TEST_F(MonitoringTest, EndsThatAreNoCrashRestartNothing) {
  struct Case {
    const char* name;
    bool option;
    std::function<void(MonitoringTest&)> end;
    const char* warning;  // logged, or null for none
  } cases[] = {
      {"crash with the option off", false, [](MonitoringTest& t) { t.Control("crash"); },
       "Detected Assetto Corsa EVO server crash, but 'Restart Current Event on Server Crash' is disabled. Event "
       "will not be restarted."},
      {"an end without the banner", true, [](MonitoringTest& t) { t.Control("exit 0"); }, nullptr},
      {"a stop after the banner", true,
       [](MonitoringTest& t) {
         t.Control("line " + std::string(30, '*') + " CRASH DETECTED " + std::string(30, '*'));
         // Stopping only after this line makes sure the banner has been seen while the process is
         // still alive, which is the situation this case is about.
         ASSERT_TRUE(t.WaitLog("Waiting for server process to finish"));
         ASSERT_TRUE(t.process_->Stop(t.ctx_, true));
       },
       nullptr},
  };
  // Carries the pid from case to case, since the pid file still holds the previous run's number
  // when the next one starts.
  std::string last;
  for (const Case& c : cases) {
    StoreRestartOption(c.option);
    Start();
    last = WaitStarted(last);
    c.end(*this);
    ASSERT_TRUE(WaitUntil([&] { return !process_->IsRunning(); })) << c.name;
    if (c.warning) {
      EXPECT_TRUE(WaitLog(c.warning)) << c.name;
    }
    // The hook has run once the end is handled; a restart would have logged first.
    ASSERT_TRUE(process_->Stop(ctx_, false));
    // The log spans all cases so far. The warning of the first case reads "crash, but" where the
    // restart text has "crash.", so it cannot match by accident.
    EXPECT_EQ(Log().find(kRestarting), std::string::npos) << c.name;
    EXPECT_EQ(CrashDetectorStarts(), 0u) << c.name;
  }
}

TEST_F(MonitoringTest, LobbyOffPutsTheSwitchLast) {
  data::ServerOptions o = OptionsOnFreePorts();
  o.ServerFlags.NoLobby = true;
  StoreOptions(0, o);
  Start();
  WaitStarted();
  const std::string folder = server()->GetInstallPath();
  // The whole argument list is compared, one argument per line, so a change of order fails as well
  // as a missing switch.
  EXPECT_EQ(ReadFile(dir_ + "/wine_args"), "wine\n" + folder +
                                               "/AssettoCorsaEVOServer.exe\n-configjson\nserver_config.json\n"
                                               "-seasonjson\nseason_definition.json\n-no_lobby\n");
  // The files the fake read, from the start's merge.
  auto config = nlohmann::json::parse(ReadFile(folder + "/server_config.json"));
  EXPECT_EQ(config["server_http_port"], o.ServerConfig.ServerHTTPPort);
  EXPECT_EQ(config["results_path"], folder + "/results/");
}

}  // namespace
}  // namespace orvalo::assettocorsaevo::testing
