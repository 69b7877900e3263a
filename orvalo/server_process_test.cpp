// Runs the fake dedicated server through the fake wine, as the game adapter
// would start it, under a real pseudo-terminal and without one.

#include "orvalo/server_process.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "orvalo/fixture_test.h"
#include "pkg/logging/logging.h"
#include "tests/fakegame/running_server.h"

namespace orvalo {
namespace sptest {
// Gives the store a described type for its default preset data. The tests in this file look at the
// preset's name and ID, not at Laps.
struct TestEvent {
  int Laps = 10;
};
ORVALO_RECORD(TestEvent, ORVALO_FIELD(Laps));
}  // namespace sptest

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using fixture::ReadFile;
using fixture::WaitUntil;

// The state letter and parent of a process, from /proc; empty when it is gone.
std::pair<char, pid_t> ProcState(pid_t pid) {
  // The line has the form "42 (sh) S 7 ...": pid, name in brackets, state, parent. The name may
  // itself hold spaces and brackets, so the search is for the last closing bracket.
  std::string stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  size_t close = stat.rfind(')');
  // In "42 (sh) S 7" the bracket is at 6, the state at 8 and the parent at 10. The length check
  // covers both offsets, and a process that is gone gives an empty text and so {0, 0}.
  if (stat.empty() || close == std::string::npos || stat.size() < close + 4) return {0, 0};
  char state = stat[close + 2];
  pid_t ppid = static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
  return {state, ppid};
}

// A zombie counts as dead: it has ended and merely waits for its parent to collect it.
bool Alive(pid_t pid) {
  char s = ProcState(pid).first;
  return s != 0 && s != 'Z';
}

// Children of this test process that have ended but were never reaped.
std::vector<pid_t> Zombies() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    // Names such as "self" become 0 in atoi, which drops the entries of /proc that are not
    // processes.
    if (pid <= 0) continue;
    auto [state, ppid] = ProcState(pid);
    // Zombies of other parents are left out, since this process could not reap them. One that
    // vanishes during the scan comes back as {0, 0} and fails the test too.
    if (state == 'Z' && ppid == ::getpid()) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// A missing or empty file gives an empty list, so callers can poll until the fake server has
// written it.
std::vector<pid_t> ReadPids(const fs::path& file) {
  std::vector<pid_t> out;
  std::ifstream f(file);
  for (pid_t p; f >> p;) out.push_back(p);
  return out;
}

// Records every line the game's modifiers see and marks it.
struct SeenLines {
  void Add(const std::string& l) {
    std::lock_guard lock(mu);
    lines.push_back(l);
  }
  // Returns a copy, so the test can compare it while the modifier may still be adding lines.
  std::vector<std::string> All() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// A stream that yields one line every few milliseconds for as long as it is read.
class TickingReader : public Reader {
 public:
  // Gives neither an end nor an error, so whoever copies from it has to stop for another reason.
  // The pause keeps such a copy from spinning.
  Expected<size_t> Read(char* buf, size_t n) override {
    std::this_thread::sleep_for(5ms);
    static constexpr std::string_view kLine = "override line\n";
    // The line is 14 bytes long. A smaller buffer gets its beginning, and the next read starts the
    // line again instead of going on with the rest.
    size_t k = std::min(n, kLine.size());
    std::memcpy(buf, kLine.data(), k);
    return k;
  }
};

// What the tests change about the command the game gives.
struct RunSetup {
  std::string script;        // FAKESERVER_SCRIPT
  bool pty = true;           // false: ORVALO_PTY_ENABLED=false
  bool bind_ctx = true;      // false: cancelling the run does not kill the process
  // Set to a name that does not exist to see how a failed launch is reported.
  std::string program = "wine";
  // Makes PortsToOpen ask for its port to be forwarded.
  bool forward_ports = false;
  // Makes ServerLogOverride return an endless reader instead of none.
  bool log_override = false;
};

// The game side of the process under test. It also serves as log line modifier and as log
// override, so one object shows which of these the process uses in a run. What it does is read
// from the shared RunSetup when a run is started.
class TestServer : public fakegame::FakeServer, public LogLineModifier, public ServerLogOverrider {
 public:
  TestServer(fakegame::FakeGame& g, std::string dir, RunSetup& setup, SeenLines& seen)
      : FakeServer(g, 0), dir_(std::move(dir)), setup_(setup), seen_(seen) {}

  Expected<std::vector<ConfigFile>> FinalConfigFiles(const ConfigFile&, Preset&) override {
    return fakegame::FakeServerConfigFiles();
  }

  // Builds the command anew for each run, so a script changed between runs takes effect with the
  // next start. The files under dir_ are how the tests learn the pids and steer the running
  // program.
  Expected<Command> GetCommand(const Context& ctx, const std::string& folder, const Preset&) override {
    Command c = fakegame::FakeServerCommand(setup_.program, folder);
    c.Env.push_back("FAKESERVER_QUIET=1");
    c.Env.push_back("FAKESERVER_PID_FILE=" + dir_ + "/pid");
    c.Env.push_back("FAKESERVER_CHILD_PID_FILE=" + dir_ + "/child_pids");
    c.Env.push_back("FAKESERVER_CONTROL=" + dir_ + "/control");
    c.Env.push_back("FAKESERVER_SCRIPT=" + setup_.script);
    // The switch goes into the command's environment, which is where PtyIsEnabled looks, not into
    // that of the test.
    if (!setup_.pty) c.Env.push_back("ORVALO_PTY_ENABLED=false");
    // Bound to the run's context, the process dies when the run is cancelled. The background
    // context is not cancelled, so then just the kill function or the process itself can end it.
    c.Ctx = setup_.bind_ctx ? ctx : Context::Background();
    return c;
  }

  // The port is listed either way; the flag says whether it should be opened.
  std::pair<bool, Ports> PortsToOpen(const ConfigFile&) const override {
    return {setup_.forward_ports, Ports{{"TCP Port", 9600}}};
  }

  std::vector<logview::LineModifierPtr> LogLineModifiers() override {
    // Counts how often a run asks for the modifiers: once with a terminal, not at all without.
    modifier_calls++;
    return {logview::LineModifierFunc([this](const std::string& l) {
      // Records the line before the mark is added, so seen_ shows what the process passed in and
      // the viewer shows what came out.
      seen_.Add(l);
      return "mod: " + l;
    })};
  }

  Expected<std::unique_ptr<Reader>> ServerLogOverride() override {
    // A null reader with no error means that the game has no log of its own to copy.
    if (!setup_.log_override) return std::unique_ptr<Reader>();
    return std::unique_ptr<Reader>(std::make_unique<TickingReader>());
  }

  std::atomic<int> modifier_calls{0};

 private:
  std::string dir_;
  // A reference to the fixture's setup, which is what lets a test change the script after the
  // server has been built.
  RunSetup& setup_;
  SeenLines& seen_;
};

// Runs a real process with real child processes and checks it from outside, through /proc, the pid
// files, the logs and the audit store. A test fills setup_, calls Make and then starts presets on
// the result. Output reaches the test by two ways: Log holds the program's own messages,
// ServerLogs what the fake server printed.
class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::NewTempDir("server-process");
    install_ = dir_ + "/install";
    fixture::FakeInstall(install_);
    StoreGame sg;
    sg.DefaultPresetData = [] { return record::Any::Of(sptest::TestEvent{}); };
    store_ = NewManagerStore(dir_ + "/data", sg, 0);
    server_store_ = NewServerStore(store_, 3);
    viewer_ = std::make_shared<logview::LogViewer>(std::make_shared<logview::Broadcaster>(logview::kBroadcastQueue));
    server_ = std::make_shared<TestServer>(game_, dir_, setup_, seen_);
    // Debug lines are wanted in log_ too. The level is global, so TearDown sets it back to info.
    logging::SetLevel(logging::Level::kDebug);
    logging::SetSinks({[this](logging::Level, std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += std::string(line) + "\n";
    }});
  }

  void TearDown() override {
    if (process_) process_->Close();
    process_.reset();
    // Without a terminal a stop kills the direct child alone, so helpers that it spawned may still
    // be running here. Pids of helpers already gone make kill fail, which does no harm.
    for (pid_t p : ReadPids(dir_ + "/child_pids")) ::kill(p, SIGKILL);
    logging::SetSinks({});
    logging::SetLevel(logging::Level::kInfo);
    // Checked after every test: a run whose process was not collected with wait would show up
    // here. It polls because collecting may lag a little behind the close.
    EXPECT_TRUE(WaitUntil([] { return Zombies().empty(); }));
    fs::remove_all(dir_);
  }

  // Tuning is copied or moved in here, so changes to the caller's object afterwards have no effect
  // on the process.
  ServerProcess& Make(ServerProcessTuning tuning = {}) {
    process_ = NewServerProcess(server_, server_store_, install_, viewer_, 3, std::move(tuning));
    return *process_;
  }

  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  bool LogHas(std::string_view s) { return Log().find(s) != std::string::npos; }
  bool WaitLog(std::string_view s) {
    return WaitUntil([&] { return LogHas(s); });
  }
  std::string ServerLogs() { return viewer_->GetLogs(logview::LogType::kServer); }
  bool WaitServerLog(std::string_view s) {
    return WaitUntil([&] { return ServerLogs().find(s) != std::string::npos; });
  }
  // Gives 0 if no pid appears in time. The file survives a run, so it must be removed before the
  // next start, or the pid of the earlier run is returned.
  pid_t WaitPid() {
    pid_t pid = 0;
    WaitUntil([&] {
      auto p = ReadPids(dir_ + "/pid");
      pid = p.empty() ? 0 : p[0];
      return pid != 0;
    });
    return pid;
  }
  // Appends, so commands already given stay in place for the running program to read.
  void Control(const std::string& command) { std::ofstream(dir_ + "/control", std::ios::app) << command << "\n"; }

  std::vector<audit::LogEntry> Audits(std::string_view action) {
    std::vector<audit::LogEntry> out;
    auto page = store_->ListAuditEntries(-1);
    for (auto& e : page.value().entries) {
      if (e.Action == action) out.push_back(e);
    }
    return out;
  }
  std::vector<fs::path> OutputLogs() {
    std::vector<fs::path> out;
    // With the error code, a folder that does not exist yet gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(OutputLogFolder(install_), ec)) out.push_back(e.path());
    // Directory order is arbitrary. The names hold date and time from the largest unit down, so
    // sorting by name also sorts output logs by age.
    std::sort(out.begin(), out.end());
    return out;
  }
  bool HasLastPreset() { return server_store_->LoadLastPreset().has_value(); }

  std::string dir_, install_;
  fakegame::FakeGame game_;
  RunSetup setup_;
  SeenLines seen_;
  std::shared_ptr<ManagerStore> store_;
  std::shared_ptr<ServerStore> server_store_;
  std::shared_ptr<logview::LogViewer> viewer_;
  std::shared_ptr<TestServer> server_;
  std::shared_ptr<ServerProcess> process_;
  // The actor set here is the one expected on the audit entries of starts and stops made by the
  // test.
  Context ctx_ = audit::WithActor(Context::Background(), "user-1", "Tester", false);
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(ServerProcessTest, StartStreamsOutputAndStopKillsTheWholeGroup) {
  setup_.script = "line hello <b>world</b>\nspawn";
  auto& sp = Make();
  int stops = 0;
  sp.OnStop([&] {
    ++stops;
    return Status(Ok());
  });
  // Subscribed before the start, so the first lines can't be missed.
  auto client = viewer_->Subscribe(1000);
  Preset p = NewPreset("Race Night");
  ASSERT_TRUE(sp.Start(ctx_, p).has_value());
  EXPECT_TRUE(sp.IsRunning());
  ASSERT_NE(sp.GetCurrentPreset(), nullptr);
  EXPECT_EQ(sp.GetCurrentPreset()->Name, "Race Night");
  EXPECT_TRUE(sp.GetLastStartedTime().Loc().IsUTC());
  EXPECT_FALSE(sp.GetLastStartedTime().IsZero());
  EXPECT_TRUE(HasLastPreset());

  pid_t pid = WaitPid();
  // The helper is spawned after the main process is up, so its pid has to be waited for
  // separately.
  ASSERT_TRUE(WaitUntil([&] { return ReadPids(dir_ + "/child_pids").size() == 1; }));
  pid_t child = ReadPids(dir_ + "/child_pids")[0];
  ASSERT_TRUE(WaitServerLog("mod: hello <b>world</b>\n"));
  EXPECT_EQ(server_->modifier_calls.load(), 1);

  // The line reaches live clients escaped, once.
  bool escaped = WaitUntil([&] {
    // Drains whatever is waiting on each poll, as other lines may come before the expected one.
    while (auto ev = client->TryReceive()) {
      if (ev->Lines == "mod: hello &lt;b&gt;world&lt;/b&gt;\n") return true;
    }
    return false;
  });
  EXPECT_TRUE(escaped);
  auto logs = OutputLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(logs[0]).find("mod: hello <b>world</b>\n") != std::string::npos; }));
  EXPECT_TRUE(std::regex_match(logs[0].filename().string(),
                               std::regex(R"(output_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.log)")));

  ASSERT_TRUE(sp.Stop(ctx_, true).has_value());
  EXPECT_FALSE(sp.IsRunning());
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(Alive(pid));
  // The helper is not a child of the test and was ended by the group kill, so its end may be seen
  // slightly later than that of the main process.
  EXPECT_TRUE(WaitUntil([&] { return !Alive(child); }, 2000ms)) << "the spawned child outlived the group kill";
  // Stop was called with true, which clears the stored preset.
  EXPECT_FALSE(HasLastPreset());

  auto starts = Audits("Start Preset");
  auto stopped = Audits("Stop Preset");
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(starts[0].Target, "Process - Server 3");
  EXPECT_EQ(stopped[0].Target, "Process - Server 3");
  ASSERT_TRUE(starts[0].Actor.has_value());
  EXPECT_EQ(starts[0].Actor->Name, "Tester");
  EXPECT_TRUE(starts[0].Diff.empty());
  EXPECT_TRUE(LogHas("Starting Fake Game server process"));
  EXPECT_TRUE(LogHas("Fake Game server process stopped"));

  // Nothing runs now: success, and no second entry.
  ASSERT_TRUE(sp.Stop(ctx_, true).has_value());
  // A stop with nothing running succeeds without a second audit entry and without calling the stop
  // hook again.
  EXPECT_EQ(Audits("Stop Preset").size(), 1u);
  EXPECT_EQ(stops, 1);
}

TEST_F(ServerProcessTest, StartWhileRunningAndRestart) {
  auto& sp = Make();
  EXPECT_TRUE(sp.Restart(ctx_).error().Is(ErrNoPresetStarted));
  EXPECT_TRUE(Audits("Stop Preset").empty());

  Preset a = NewPreset("A"), b = NewPreset("B");
  ASSERT_TRUE(sp.Start(ctx_, a).has_value());
  pid_t first = WaitPid();
  // Otherwise WaitPid would return the pid of A at once.
  fs::remove(dir_ + "/pid");
  ASSERT_TRUE(sp.Start(ctx_, b).has_value());
  pid_t second = WaitPid();
  EXPECT_NE(first, second);
  EXPECT_FALSE(Alive(first));
  EXPECT_EQ(sp.GetCurrentPreset()->Name, "B");
  EXPECT_EQ(server_store_->LoadLastPreset().value().Name, "B");
  // Two starts were asked for, and the second one stopped A, which gives two start entries and one
  // stop entry.
  EXPECT_EQ(Audits("Start Preset").size(), 2u);
  EXPECT_EQ(Audits("Stop Preset").size(), 1u);

  fs::remove(dir_ + "/pid");
  ASSERT_TRUE(sp.Restart(ctx_).has_value());
  pid_t third = WaitPid();
  EXPECT_FALSE(Alive(second));
  EXPECT_EQ(sp.GetCurrentPreset()->Name, "B");
  EXPECT_EQ(sp.GetCurrentPreset()->ID, b.ID);

  // On a stopped server, Restart starts the last started preset again.
  ASSERT_TRUE(sp.Stop(ctx_, true).has_value());
  EXPECT_FALSE(Alive(third));
  fs::remove(dir_ + "/pid");
  ASSERT_TRUE(sp.Restart(ctx_).has_value());
  EXPECT_TRUE(Alive(WaitPid()));
  EXPECT_TRUE(sp.IsRunning());
  // A, B, the restart while running and the restart after the stop make four.
  EXPECT_EQ(Audits("Start Preset").size(), 4u);
}

TEST_F(ServerProcessTest, ProcessThatExitsByItself) {
  setup_.script = "line bye\nexit 3";
  auto& sp = Make();
  // Filled by the hook below, this is the context of the run itself, kept to see when it is
  // cancelled.
  Context run_ctx;
  sp.OnBeforeStart([&](const Context& c, Preset&) {
    run_ctx = c;
    return Status(Ok());
  });
  std::atomic<int> stops{0};
  // Fails on purpose: the count must still reach two, which shows that an error from one stop hook
  // does not keep the next from running.
  sp.OnStop([&] {
    ++stops;
    return Status(Unexpected(Error::New("hook failed")));
  });
  sp.OnStop([&] {
    ++stops;
    return Status(Ok());
  });
  Preset p = NewPreset("Short");
  ASSERT_TRUE(sp.Start(ctx_, p).has_value());
  ASSERT_TRUE(WaitUntil([&] { return !sp.IsRunning(); }));
  // Waited for separately, since the process may already count as not running while the hooks are
  // still being called.
  ASSERT_TRUE(WaitUntil([&] { return stops.load() == 2; }));
  EXPECT_TRUE(WaitLog("Stop func returned error"));
  EXPECT_TRUE(LogHas("Server process ended with error. If everything seems fine, you can safely ignore this error."));
  EXPECT_TRUE(LogHas("exit status 3"));
  EXPECT_TRUE(WaitServerLog("mod: bye\n"));
  // Only a stop (or Close) ends the run's context.
  EXPECT_FALSE(run_ctx.Done());
  // The run does not carry the user who started it: its context names the internal actor "Process"
  // instead of "Tester".
  ASSERT_EQ(audit::ActorFrom(run_ctx).value().Name, "Process");
  EXPECT_TRUE(audit::ActorFrom(run_ctx)->Internal);
  // The last preset stays for the next start of the program.
  EXPECT_TRUE(HasLastPreset());
  ASSERT_TRUE(sp.Stop(ctx_, true).has_value());
  EXPECT_TRUE(Audits("Stop Preset").empty());
  sp.Close();
  EXPECT_TRUE(run_ctx.Done());
}

TEST_F(ServerProcessTest, EndHooksTellAStopFromAnEndByItself) {
  // The short sleep lets the start finish before the process ends with success.
  setup_.script = "sleep 200\nexit 0";
  auto& sp = Make();
  std::mutex mu;
  std::vector<bool> ends;
  bool restart_once = false;
  sp.OnStop([&](const ProcessEnd& end) {
    std::lock_guard lock(mu);
    ends.push_back(end.stopped);
    // From the loop, as a crash hook restarts.
    if (std::exchange(restart_once, false)) {
      setup_.script = "";  // the restarted run keeps running
      sp.RestartInBackground(audit::WithInternalActor(Context::Background(), "Restarter"), nullptr);
    }
    return Status(Ok());
  });
  auto seen = [&] {
    std::lock_guard lock(mu);
    return ends;
  };
  Preset p = NewPreset("Short");
  ASSERT_TRUE(sp.Start(ctx_, p).has_value());
  ASSERT_TRUE(WaitUntil([&] { return seen().size() == 1; }));
  EXPECT_EQ(seen(), std::vector<bool>{false});  // it ended by itself

  {
    // The hook reads the flag on another thread under the same lock.
    std::lock_guard lock(mu);
    restart_once = true;
  }
  ASSERT_TRUE(sp.Start(ctx_, p).has_value());
  ASSERT_TRUE(WaitUntil([&] { return seen().size() == 2; }));
  // The background restart started the same preset again under its own actor.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& e : Audits("Start Preset")) {
      if (e.Actor && e.Actor->Name == "Restarter") return true;
    }
    return false;
  }));
  ASSERT_TRUE(sp.Stop(ctx_, false).has_value());
  ASSERT_TRUE(WaitUntil([&] { return seen().size() == 3; }));
  // Two runs ended by themselves. The third, started from the hook, was stopped, so just its end
  // is marked as stopped.
  EXPECT_EQ(seen(), (std::vector<bool>{false, false, true}));
  sp.Close();
}

TEST_F(ServerProcessTest, CommandThatCannotExecuteShowsAsAnEnd) {
  setup_.program = "no-such-program-here";
  auto& sp = Make();
  std::atomic<int> stops{0};
  sp.OnStop([&] {
    ++stops;
    return Status(Ok());
  });
  Preset p = NewPreset("Broken");
  // A program that can't be found does not make Start fail: the start is recorded, and the failure
  // arrives as the end of the run, with the stop hook called once.
  ASSERT_TRUE(sp.Start(ctx_, p).has_value());
  EXPECT_EQ(Audits("Start Preset").size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return stops.load() == 1 && !sp.IsRunning(); }));
  EXPECT_TRUE(LogHas("Server process ended with error."));
  EXPECT_TRUE(LogHas("executable file not found"));
}

TEST_F(ServerProcessTest, HungProcessIsKilledAtOnce) {
  setup_.script = "hang";
  auto& sp = Make();
  Preset p = NewPreset("Hung");
  ASSERT_TRUE(sp.Start(ctx_, p).has_value());
  pid_t pid = WaitPid();
  // Waits until the program has really hung, so that the stop meets a process that no longer
  // responds.
  ASSERT_TRUE(WaitServerLog("Not responding"));
  ASSERT_TRUE(sp.Stop(ctx_, false).has_value());
  EXPECT_FALSE(Alive(pid));
  EXPECT_TRUE(LogHas("signal: killed"));
  EXPECT_TRUE(HasLastPreset());  // kept when not asked to clear
}

TEST_F(ServerProcessTest, EndNeverReportedGivesTheDidNotStopError) {
  // Together with the kill below that does nothing, this takes away both ways in which a stop can
  // end the process.
  setup_.bind_ctx = false;
  ServerProcessTuning t;
  t.stop_timeout = Duration::Milliseconds(300);
  t.kill = [](pty::Process&) { return Status(Ok()); };
  auto& sp = Make(t);
  Preset p = NewPreset("Stuck");
  ASSERT_TRUE(sp.Start(ctx_, p).has_value());
  pid_t pid = WaitPid();
  auto st = sp.Stop(ctx_, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrServerDidNotStop));
  EXPECT_EQ(st.error().Message(),
            "orvalo: server process did not stop even after manual kill. please check your server configuration");
  EXPECT_TRUE(sp.IsRunning());
  EXPECT_TRUE(Alive(pid));
  // The audit entry and the clearing of the last preset happen even though the stop fails.
  EXPECT_EQ(Audits("Stop Preset").size(), 1u);
  EXPECT_FALSE(HasLastPreset());
  // Once the end comes it is handled as any other.
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return !sp.IsRunning(); }));
}

TEST_F(ServerProcessTest, OverlappingStopsBothGetTheEnd) {
  std::atomic<int> in_kill{0};
  ServerProcessTuning t;
  // Both stops are past their check of the command before either kills.
  t.kill = [&](pty::Process& p) {
    ++in_kill;
    // Works as a barrier: the first stop waits here until the second has arrived too, so neither
    // can finish before the other has begun.
    WaitUntil([&] { return in_kill.load() == 2; });
    return KillProcess(p);
  };
  auto& sp = Make(t);
  Preset p = NewPreset("Twice");
  ASSERT_TRUE(sp.Start(ctx_, p).has_value());
  WaitPid();
  Status a, b;
  std::thread other([&] { b = sp.Stop(ctx_, true); });
  a = sp.Stop(ctx_, true);
  // Joined before b is read, as the other thread writes it.
  other.join();
  EXPECT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_TRUE(b.has_value()) << b.error().Message();
  // Both stops found the process running, so each leaves its own entry although there was one end.
  EXPECT_EQ(Audits("Stop Preset").size(), 2u);
  EXPECT_FALSE(sp.IsRunning());
}

TEST_F(ServerProcessTest, ProcessEndingAsStopBeginsIsNoFailure) {
  ServerProcessTuning t;
  // The process ends by itself, and is reaped, between the stop's check and its kill.
  t.kill = [&](pty::Process& p) {
    Control("exit 0");
    // Waits until the process has been collected, so the real kill below meets a process that is
    // already gone. Stop has to take that as a success.
    WaitUntil([&] { return p.Reaped(); });
    return KillProcess(p);
  };
  auto& sp = Make(t);
  Preset p = NewPreset("Racing the end");
  ASSERT_TRUE(sp.Start(ctx_, p).has_value());
  WaitPid();
  auto st = sp.Stop(ctx_, true);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_FALSE(LogHas("Could not forcibly kill command"));
  EXPECT_EQ(Audits("Stop Preset").size(), 1u);
}

TEST_F(ServerProcessTest, StartAfterCloseFailsAtOnce) {
  auto& sp = Make();
  Preset p = NewPreset("Before");
  ASSERT_TRUE(sp.Start(ctx_, p).has_value());
  WaitPid();
  sp.Close();
  EXPECT_FALSE(sp.IsRunning());
  EXPECT_TRUE(HasLastPreset());  // Close keeps it
  auto stops = Audits("Stop Preset");
  ASSERT_EQ(stops.size(), 1u);
  // Close has no caller's context, so its stop is booked to an internal actor.
  EXPECT_EQ(stops[0].Actor->Name, "Internal");
  EXPECT_TRUE(stops[0].Actor->Internal);

  Preset late = NewPreset("After");
  auto st = sp.Start(ctx_, late);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrServerProcessClosed));
  // The refusal comes before the new preset is taken over, so the current one stays as it was.
  EXPECT_EQ(sp.GetCurrentPreset()->Name, "Before");
  EXPECT_EQ(Audits("Start Preset").size(), 1u);
  sp.Close();  // again: nothing happens
}

TEST_F(ServerProcessTest, ShutdownStopKeepsLastPresetAndWritesNoAudit) {
  auto& sp = Make();
  Preset p = NewPreset("Overnight");
  ASSERT_TRUE(sp.Start(ctx_, p).has_value());
  pid_t pid = WaitPid();
  // Differs from Stop(ctx_, true) in two ways: no audit entry is written, and the last preset is
  // kept for the next start of the program.
  ASSERT_TRUE(sp.StopForShutdown(ctx_).has_value());
  EXPECT_FALSE(Alive(pid));
  EXPECT_FALSE(sp.IsRunning());
  EXPECT_TRUE(Audits("Stop Preset").empty());
  EXPECT_EQ(server_store_->LoadLastPreset().value().Name, "Overnight");
}

TEST_F(ServerProcessTest, UpdatingRefusesStartsByIdentity) {
  auto& sp = Make();
  sp.SetIsUpdating(true);
  EXPECT_TRUE(sp.GetIsUpdating());
  Preset p = NewPreset("Blocked");
  auto st = sp.Start(ctx_, p);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrServerIsUpdating));
  // Is still finds the cause after wrapping, so callers may add text without losing the check.
  EXPECT_TRUE(st.error().Wrap("Could not start preset").Is(ErrServerIsUpdating));
  EXPECT_EQ(st.error().Message(), "orvalo: server is updating");
  // An update refuses the start before the preset is set, unlike a failing hook, which leaves the
  // preset in place.
  EXPECT_EQ(sp.GetCurrentPreset(), nullptr);
  EXPECT_TRUE(Audits("Start Preset").empty());
  sp.SetIsUpdating(false);
  ASSERT_TRUE(sp.Start(ctx_, p).has_value());
}

TEST_F(ServerProcessTest, BeforeStartHooksRunInOrderAndMayChangeThePreset) {
  auto& sp = Make();
  std::vector<std::string> calls;
  sp.OnBeforeStart([&](const Context&, Preset& p) {
    calls.push_back("first");
    p.Name = "Championship: " + p.Name;
    return Status(Ok());
  });
  sp.OnBeforeStart([&](const Context&, Preset&) {
    // The error ends the chain, so the third hook is not called and the start returns this message
    // unchanged.
    calls.push_back("second");
    return Status(Unexpected(Error::New("championship not found")));
  });
  sp.OnBeforeStart([&](const Context&, Preset&) {
    calls.push_back("third");
    return Status(Ok());
  });
  Preset p = NewPreset("Round 1");
  auto st = sp.Start(ctx_, p);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "championship not found");
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(sp.IsRunning());
  // The hooks run before anything is written to the install folder, so a failed one leaves neither
  // config files nor a log folder.
  EXPECT_FALSE(fs::exists(install_ + "/server_config.json"));
  EXPECT_FALSE(fs::exists(OutputLogFolder(install_)));
  EXPECT_EQ(p.Name, "Championship: Round 1");
  // The hook got the caller's preset by reference, so its new name shows in p and in the current
  // preset. Both that preset and the start time are set although the start failed.
  EXPECT_EQ(sp.GetCurrentPreset()->Name, "Championship: Round 1");
  EXPECT_FALSE(sp.GetLastStartedTime().IsZero());
  EXPECT_TRUE(Audits("Start Preset").empty());
  EXPECT_FALSE(HasLastPreset());
}

TEST_F(ServerProcessTest, TerminalOutputArrivesCleaned) {
  setup_.script =
      "print \\e[31mred\\e[0m text\\r\\n\n"
      "print tab\\there\\r\\n\n"
      "print bad \\xff\\xfe bytes\\r\\n\n"
      "print one\\rtwo\\r\\n";
  auto& sp = Make();
  auto client = viewer_->Subscribe(1000);
  Preset p = NewPreset("Noisy");
  ASSERT_TRUE(sp.Start(ctx_, p).has_value());
  ASSERT_TRUE(WaitServerLog("mod: two\n"));
  // Colour codes, the tab and the invalid bytes are removed, which leaves two spaces in "bad
  // bytes". A lone carriage return ends a line, so "one\rtwo" becomes two.
  EXPECT_EQ(ServerLogs(), "mod: red text\nmod: tabhere\nmod: bad  bytes\nmod: one\nmod: two\n");
  auto seen = seen_.All();
  // Cleaning comes before the modifiers, so they get plain lines, each with its newline.
  EXPECT_EQ(seen, (std::vector<std::string>{"red text\n", "tabhere\n", "bad  bytes\n", "one\n", "two\n"}));
  int events = 0;
  EXPECT_TRUE(WaitUntil([&] {
    while (auto ev = client->TryReceive()) {
      ++events;
      EXPECT_TRUE(nlohmann::json::accept(ev->JSON()));
    }
    // One event for each of the five lines.
    return events == 5;
  }));
  for (const auto& ev : viewer_->InitialEvents()) EXPECT_TRUE(nlohmann::json::accept(ev.JSON()));
}

TEST_F(ServerProcessTest, WithoutTerminalOutputIsRawAndOnlyTheChildIsKilled) {
  setup_.pty = false;
  setup_.script = "print one\\n\\n\\ntwo\\n\nprint bad \\xff\\xfe bytes\\r\\n\nspawn";
  auto& sp = Make();
  auto client = viewer_->Subscribe(1000);
  Preset p = NewPreset("Plain");
  ASSERT_TRUE(sp.Start(ctx_, p).has_value());
  pid_t pid = WaitPid();
  ASSERT_TRUE(WaitUntil([&] { return ReadPids(dir_ + "/child_pids").size() == 1; }));
  pid_t child = ReadPids(dir_ + "/child_pids")[0];
  ASSERT_TRUE(WaitServerLog("Started helper process"));
  auto logs = OutputLogs();
  ASSERT_EQ(logs.size(), 1u);
  std::string file = ReadFile(logs[0]);
  // rfind from position 0 tests for a beginning. The output file keeps the bytes as printed, with
  // the blank lines, the invalid bytes and the carriage return.
  EXPECT_EQ(file.rfind("one\n\n\ntwo\nbad \xff\xfe bytes\r\n", 0), 0u) << file;
  // The viewer drops the blank lines, so "one\n\n\ntwo\n" becomes "one\ntwo\n", but leaves the
  // invalid bytes alone. The events sent to clients must be valid JSON even so.
  EXPECT_EQ(ServerLogs().rfind("one\ntwo\nbad \xff\xfe bytes\r\n", 0), 0u);
  EXPECT_EQ(server_->modifier_calls.load(), 0);
  EXPECT_TRUE(seen_.All().empty());
  while (auto ev = client->TryReceive()) EXPECT_TRUE(nlohmann::json::accept(ev->JSON()));

  ASSERT_TRUE(sp.Stop(ctx_, true).has_value());
  EXPECT_FALSE(Alive(pid));
  EXPECT_TRUE(Alive(child)) << "without a terminal only the direct child is killed";
  ::kill(child, SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return !Alive(child); }));
}

TEST_F(ServerProcessTest, TenOutputLogsAreKept) {
  fs::path folder = OutputLogFolder(install_);
  fs::create_directories(folder);
  auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 11; ++i) {
    fs::path f = folder / fmt::format("old_{:02}.log", i);
    std::ofstream(f) << i;
    // old_00 is 100 hours old and old_10 is 90, so the numbers run from the oldest to the newest.
    fs::last_write_time(f, now - std::chrono::hours(100 - i));
  }
  auto& sp = Make();
  Preset p = NewPreset("Rotated");
  ASSERT_TRUE(sp.Start(ctx_, p).has_value());
  auto logs = OutputLogs();
  // Of the 11 old files two are removed, which leaves 9, and the log of this run makes 10.
  ASSERT_EQ(logs.size(), 10u);
  EXPECT_FALSE(fs::exists(folder / "old_00.log"));
  EXPECT_FALSE(fs::exists(folder / "old_01.log"));
  EXPECT_TRUE(fs::exists(folder / "old_02.log"));
  EXPECT_TRUE(LogHas(fmt::format("Successfully cleared 2 log files from {}", folder.string())));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0700, 0700u);
}

TEST_F(ServerProcessTest, GameLogCopyOutlivesTheOutputLog) {
  setup_.log_override = true;
  // The run ends on its own after a moment while the override reader still has lines to give.
  setup_.script = "sleep 100\nexit 0";
  auto& sp = Make();
  Preset p = NewPreset("Copied");
  ASSERT_TRUE(sp.Start(ctx_, p).has_value());
  ASSERT_TRUE(WaitServerLog("override line\n"));
  ASSERT_TRUE(WaitUntil([&] { return !sp.IsRunning(); }));
  // The copy writes on into the closed file until that write fails; nothing breaks.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(LogHas("Stop func returned error"));
  sp.Close();
}

TEST_F(ServerProcessTest, PortForwardingFailureDoesNotStopTheStart) {
  setup_.forward_ports = true;
  ServerProcessTuning t;
  t.discover = [](const Context&) -> Expected<std::unique_ptr<upnp::Gateway>> {
    return Unexpected(upnp::ErrNoGateway);
  };
  auto& sp = Make(t);
  Preset p = NewPreset("Forwarded");
  ASSERT_TRUE(sp.Start(ctx_, p).has_value());
  // Waited for, because the start does not depend on the outcome of port forwarding and may return
  // before it.
  EXPECT_TRUE(WaitLog("UPnP set up failed. Please manually register your port forwards"));
  EXPECT_TRUE(sp.IsRunning());
  ASSERT_TRUE(sp.Stop(ctx_, true).has_value());
  EXPECT_TRUE(LogHas("UPnP tear down successful"));
}

TEST_F(ServerProcessTest, PtySwitchReadsTheCommandEnvironment) {
  struct Case {
    // Optional, as a command may have no environment of its own.
    std::optional<std::vector<std::string>> env;
    bool want;
  };
  // The value must be exactly "false" to switch the terminal off. Other case, "0", a trailing
  // space or no entry leave it on.
  const Case cases[] = {
      {std::vector<std::string>{"A=1", "ORVALO_PTY_ENABLED=false"}, false},
      {std::vector<std::string>{"ORVALO_PTY_ENABLED=FALSE"}, true},
      {std::vector<std::string>{"ORVALO_PTY_ENABLED=0"}, true},
      {std::vector<std::string>{"ORVALO_PTY_ENABLED=false "}, true},
      {std::vector<std::string>{}, true},
  };
  for (const Case& c : cases) {
    pty::Command cmd("x", {});
    cmd.env = c.env;
    EXPECT_EQ(PtyIsEnabled(cmd), c.want) << (c.env && !c.env->empty() ? c.env->back() : "");
  }
}

}  // namespace
}  // namespace orvalo
