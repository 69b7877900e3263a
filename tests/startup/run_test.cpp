// Start-up in this process with the fake game: a failing step serves its banner
// on the configured address until an interrupt.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "orvalo/config.h"
#include "orvalo/presets_record.h"
#include "orvalo/app/startup.h"
#include "orvalo/app/startup_signals.h"
#include "orvalo/store_manager.h"
#include "orvalo/store_server.h"
#include "pkg/paniccapture/paniccapture.h"
#include "tests/fakegame/fakegame.h"
#include "tests/fakegame/running_server.h"
#include "tests/liveprogram/free_port.h"

namespace orvalo {
namespace {

namespace fs = std::filesystem;
using liveprogram::FreePort;
using namespace std::chrono_literals;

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
        "InitWithResolver", "OnReady", "Close"}},
      // The first server's Init fails: the later server gets no Init or OnStart.
      // The game is closed at the end of every run.
      {"Init", first_init_fails, "Error Description: Initialise server: 0\nError Type: no status client\n",
       {"NewServer", "Install {dir} {dir}/_manager/servers/server_0", "NewServer",
        "Install {dir} {dir}/_manager/servers/server_2", "Init 0", "Close"}},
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

// A game whose one server runs the fake dedicated server until it is stopped.
class RunningGame : public fakegame::FakeGame {
 public:
  explicit RunningGame(std::string pid_dir) : pid_dir_(std::move(pid_dir)) {}
  std::shared_ptr<GameServer> NewServer() override {
    return std::make_shared<fakegame::RunningServer>(*this, pid_dir_);
  }

 private:
  std::string pid_dir_;
};

// Where each text first appears in out, in the order given; npos when missing.
std::vector<size_t> Positions(const std::string& out, const std::vector<std::string>& texts) {
  std::vector<size_t> at;
  for (const std::string& t : texts) at.push_back(out.find(t));
  return at;
}

// Every text appears in out, each after the one before it.
void ExpectInOrder(const std::string& out, const std::vector<std::string>& order) {
  std::vector<size_t> at = Positions(out, order);
  for (size_t i = 0; i < at.size(); ++i) {
    ASSERT_NE(at[i], std::string::npos) << order[i] << "\n" << out;
    if (i > 0) {
      EXPECT_LT(at[i - 1], at[i]) << order[i - 1] << " / " << order[i];
    }
  }
}

// A fresh folder with the base server and server 0 installed for the fake wine;
// gives it with its configuration's port.
fs::path InstalledProgramDir(const std::string& name, int& port) {
  fs::path dir = fs::temp_directory_path() / fmt::format("orvalo-run-{}-{}", name, getpid());
  fs::remove_all(dir);
  fs::path server0 = dir / "_manager" / "servers" / "server_0";
  fs::create_directories(server0);
  std::ofstream(dir / "fakeserver") << "installed";                    // no install step
  std::ofstream(server0 / "AssettoCorsaEVOServer.exe") << "installed";  // what the fake wine runs
  port = FreePort();
  // No session key: signing fails in the session store, start-up still serves.
  std::ofstream(dir / "config.yml") << fmt::format(
      "http:\n  hostname: 127.0.0.1:{}\nmonitoring:\n  disabled: true\ngame:\n  install_path: {}\n"
      "store:\n  path: {}\n",
      port, dir.string(), (dir / "data").string());
  return dir;
}

TEST(StartUp, LastEventRestartsAndAnInterruptStopsItKeepingItForTheNextStart) {
  BlockShutdownSignals();
  int port = 0;
  fs::path dir = InstalledProgramDir("last", port);
  {
    auto store = NewManagerStore((dir / "data").string(), StoreGame{}, 0);
    ASSERT_TRUE(NewServerStore(store, 0)->UpsertLastPreset(Context::Background(), NewPreset("Sunday Race")));
  }

  pid_t server_pid = 0;
  auto client = paniccapture::Go("client", [&] {
    FetchWithRetry(fmt::format("http://127.0.0.1:{}/", port));
    for (int i = 0; i < 250 && !server_pid; ++i) {
      std::ifstream(dir / "pid") >> server_pid;
      if (!server_pid) std::this_thread::sleep_for(20ms);
    }
    ::kill(::getpid(), SIGINT);
  });
  Flags flags;
  flags.Config = (dir / "config.yml").string();
  flags.Log = (dir / "manager.log").string();
  testing::internal::CaptureStdout();
  int status = orvalo::Run(flags, [&] { return std::make_shared<RunningGame>(dir.string()); });
  std::string out = testing::internal::GetCapturedStdout();
  client.Join();

  EXPECT_EQ(status, 0);
  ASSERT_GT(server_pid, 0) << out;
  EXPECT_EQ(out.find("!!! An Error Occurred !!!"), std::string::npos) << out;
  const std::vector<std::string> order = {
      "msg=\"Launching Fake Game Gridwarden/v1.6.1\"",
      "msg=\"Looking for any previously running events to restart\"",
      "msg=\"Automatically starting event: Sunday Race on Server ID: 0\"",
      "msg=\"Janitor: Registered Task: Rebuild Search Indices",
      "msg=\"Janitor: Registered Task: Login Sessions Clean Up",
      "msg=\"Janitor: Registered Task: Audit Log Clean Up",
      fmt::format("msg=\"Starting Fake Game Gridwarden on: 127.0.0.1:{}\"", port),
      "msg=\"^C detected, shutting down gracefully\"",
      "msg=\"Shutting down process for server: 0\"",
  };
  ExpectInOrder(out, order);
  if (HasFatalFailure()) return;
  EXPECT_EQ(out.find("Failed to shutdown process"), std::string::npos) << out;
  // The process is gone, and the event is kept for the next start.
  EXPECT_EQ(::kill(server_pid, 0), -1);
  auto store = NewManagerStore((dir / "data").string(), StoreGame{}, 0);
  auto last = NewServerStore(store, 0)->LoadLastPreset();
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(last->Name, "Sunday Race");
  // The restart is audited under "Scheduler"; the shutdown's stop is not audited.
  auto page = store->ListAuditEntries(-1);
  ASSERT_TRUE(page);
  int starts = 0;
  for (const audit::LogEntry& e : page->entries) {
    EXPECT_NE(e.Action, "Stop Preset");
    if (e.Action != "Start Preset") continue;
    ++starts;
    ASSERT_TRUE(e.Actor);
    EXPECT_EQ(e.Actor->Name, "Scheduler");
  }
  EXPECT_EQ(starts, 1);
  fs::remove_all(dir);
}

// Holds the scheduled start in its command until the test opens the gate.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
};

class GatedServer : public fakegame::RunningServer {
 public:
  GatedServer(fakegame::FakeGame& game, std::string dir, std::shared_ptr<Gate> gate)
      : RunningServer(game, std::move(dir)), gate_(std::move(gate)) {}
  Expected<Command> GetCommand(const Context& ctx, const std::string& folder, const Preset& p) override {
    {
      std::unique_lock lock(gate_->mu);
      gate_->entered = true;
      gate_->cv.notify_all();
      gate_->cv.wait(lock, [&] { return gate_->open; });
    }
    return RunningServer::GetCommand(ctx, folder, p);
  }

 private:
  std::shared_ptr<Gate> gate_;
};

class GatedGame : public fakegame::FakeGame {
 public:
  GatedGame(std::string dir, std::shared_ptr<Gate> gate) : dir_(std::move(dir)), gate_(std::move(gate)) {}
  std::shared_ptr<GameServer> NewServer() override { return std::make_shared<GatedServer>(*this, dir_, gate_); }

 private:
  std::string dir_;
  std::shared_ptr<Gate> gate_;
};

// An interrupt during a scheduled start lets that start finish and then stops
// its process with the others, so nothing is left starting after the stop.
TEST(StartUp, AnInterruptEndsTheSchedulerBeforeTheProcessesAreStopped) {
  BlockShutdownSignals();
  int port = 0;
  fs::path dir = InstalledProgramDir("scheduled", port);
  {
    auto store = NewManagerStore((dir / "data").string(), StoreGame{}, 0);
    Preset p = NewPreset("Gated Race");
    p.ScheduleEnabled = true;
    // Far enough ahead for a slow start-up (sanitizers, a loaded machine): a
    // time already past when the scheduler loads is missed, not started.
    p.Schedules[0].ScheduledTime = Time::Now().Add(Duration::Seconds(8));
    p.Schedules[0].InitialScheduledTime = p.Schedules[0].ScheduledTime;
    // A fresh data directory's migrations make server 0's schedule of these.
    p.ScheduledTime = p.InitialScheduledTime = p.Schedules[0].ScheduledTime;
    ASSERT_TRUE(store->UpsertPreset(Context::Background(), p));
  }
  auto gate = std::make_shared<Gate>();
  bool entered = false;
  auto client = paniccapture::Go("client", [&] {
    FetchWithRetry(fmt::format("http://127.0.0.1:{}/", port));
    {
      std::unique_lock lock(gate->mu);
      entered = gate->cv.wait_for(lock, 30s, [&] { return gate->entered; });
    }
    ::kill(::getpid(), SIGINT);
    // The interrupt now waits for the start in hand.
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  });
  Flags flags;
  flags.Config = (dir / "config.yml").string();
  flags.Log = (dir / "manager.log").string();
  testing::internal::CaptureStdout();
  int status = orvalo::Run(flags, [&] { return std::make_shared<GatedGame>(dir.string(), gate); });
  std::string out = testing::internal::GetCapturedStdout();
  client.Join();

  EXPECT_EQ(status, 0);
  ASSERT_TRUE(entered) << out;
  const std::vector<std::string> order = {
      "msg=\"Scheduler starting preset: Gated Race\"",
      "msg=\"^C detected, shutting down gracefully\"",
      "msg=\"Shutting down process for server: 0\"",
  };
  ExpectInOrder(out, order);
  if (HasFatalFailure()) return;
  // Stopped by the shutdown (unaudited, kept for the next start), not left to the fleet's close.
  auto store = NewManagerStore((dir / "data").string(), StoreGame{}, 0);
  auto last = NewServerStore(store, 0)->LoadLastPreset();
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(last->Name, "Gated Race");
  auto page = store->ListAuditEntries(-1);
  ASSERT_TRUE(page);
  for (const audit::LogEntry& e : page->entries) EXPECT_NE(e.Action, "Stop Preset");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvalo
