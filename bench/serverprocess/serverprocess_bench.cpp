// Output throughput of a server process: lines a child writes, read under the
// pseudo-terminal, passed through the game's two line modifiers (session
// tracking, crash detection), the log buffer and the broadcaster to ten live
// viewers (and none, for comparison) and the output log file; against the rate
// at which the same bytes are read from a plain pipe, which is the limit. A
// second benchmark runs the same pipeline with and without the modifiers in
// turn, so their cost is one ratio from one run.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "games/assettocorsaevo/logmodifiers/logmodifiers.h"
#include "libs/pty/pty.h"
#include "orvalo/server_process.h"
#include "tests/fakegame/fakegame.h"

namespace orvalo {
namespace bench {
struct Event {
  int Laps = 10;
};
ORVALO_RECORD(Event, ORVALO_FIELD(Laps));
}  // namespace bench

namespace {

namespace fs = std::filesystem;

constexpr int kLines = 100000;

// A temporary folder with a file of kLines lines shaped like the server's own.
struct Fixture {
  Fixture() {
    char tmpl[] = "/tmp/orvalo-sp-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    lines_file = dir + "/lines.txt";
    std::ofstream f(lines_file);
    // Every line carries the session marker, so the pattern runs on each: the
    // modifiers' worst case. Now and then a session starts.
    for (int i = 0; i < kLines; ++i) {
      if (i % 1000 == 0) {
        f << "[2025-03-07 18:05:09.123] [gameplay] [info] InstantRaceRemote " << (i % 2000 ? "Race" : "Qualifying")
          << " created\n";
        continue;
      }
      f << "[2025-03-07 18:05:09.123] [gameplay] [info] Car " << i % 24
        << " completed lap " << i << " in 1:32.456 (sector times 30.1 31.2 31.1)\n";
    }
    f.close();
    bytes = fs::file_size(lines_file);
  }
  ~Fixture() { fs::remove_all(dir); }
  std::string dir, lines_file;
  uintmax_t bytes = 0;
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

// The limit: the same bytes from a child through a plain pipe.
double PipeRun() {
  pty::Command cmd("cat", {Shared().lines_file});
  std::atomic<size_t> got{0};
  cmd.stdout_writer = [&](std::string_view d) { got += d.size(); };
  auto start = std::chrono::steady_clock::now();
  auto r = pty::RunPlain(cmd, pty::ProcessPriority::kOSSpecific, 0);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r || got != Shared().bytes) {
    throw std::runtime_error(fmt::format("pipe run failed: {} ({} of {} bytes)", pty::RunError(r), got.load(), Shared().bytes));
  }
  return secs;
}

class CatServer : public fakegame::FakeServer, public LogLineModifier {
 public:
  explicit CatServer(fakegame::FakeGame& g) : FakeServer(g, 0) {}
  Expected<std::vector<ConfigFile>> FinalConfigFiles(const ConfigFile&, Preset&) override {
    return std::vector<ConfigFile>{};
  }
  Expected<Command> GetCommand(const Context& ctx, const std::string& folder, const Preset&) override {
    Command c;
    c.Path = "cat";
    c.Args = {Shared().lines_file};
    c.Dir = folder;
    c.Ctx = ctx;
    return c;
  }
  // As the game server gives them: one session tracker kept across starts, a
  // new crash detector for every start.
  std::vector<logview::LineModifierPtr> LogLineModifiers() override {
    if (!with_modifiers) return {};
    return {session, std::make_shared<assettocorsaevo::logmodifiers::CrashDetector>()};
  }

  bool with_modifiers = true;  // set between runs only
  std::shared_ptr<assettocorsaevo::logmodifiers::CurrentSessionLogModifier> session =
      std::make_shared<assettocorsaevo::logmodifiers::CurrentSessionLogModifier>();
};

// The terminal alone: the same bytes under a pseudo-terminal, cut into lines
// and dropped; what the kernel's terminal layer and the line reader cost.
void BM_TerminalOnly(benchmark::State& state) {
  for (auto _ : state) {
    pty::Command cmd("cat", {Shared().lines_file});
    std::atomic<size_t> lines{0};
    cmd.stdout_writer = [&](std::string_view d) { lines += static_cast<size_t>(std::count(d.begin(), d.end(), '\n')); };
    auto start = std::chrono::steady_clock::now();
    auto r = pty::Run(cmd, pty::ProcessPriority::kOSSpecific, 0);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!r || lines != static_cast<size_t>(kLines)) state.SkipWithError("terminal run failed");
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_TerminalOnly)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PlainPipe(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(PipeRun());
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Shared().bytes));
}
BENCHMARK(BM_PlainPipe)->UseManualTime()->Unit(benchmark::kMillisecond);

// The whole output path of one server: the process, its viewers and the store.
class Pipeline {
 public:
  explicit Pipeline(int64_t viewers) {
    Fixture& fx = Shared();
    fs::create_directories(fx.dir + "/install");
    sg_.DefaultPresetData = [] { return record::Any::Of(bench::Event{}); };
    store_ = NewManagerStore(fx.dir + "/data", sg_, 0);
    server_ = std::make_shared<CatServer>(game_);
    viewer_ = std::make_shared<logview::LogViewer>(std::make_shared<logview::Broadcaster>(logview::kBroadcastQueue));
    // Live viewers, each read as fast as it can.
    for (int64_t i = 0; i < viewers; ++i) {
      auto ch = viewer_->Subscribe();
      readers_.emplace_back([ch, this] {
        while (!done_) {
          if (ch->ReceiveFor(Duration::Milliseconds(10))) ++delivered_;
        }
      });
    }
    sp_ = NewServerProcess(server_, NewServerStore(store_, 0), fx.dir + "/install", viewer_, 0);
  }
  ~Pipeline() {
    sp_->Close();
    done_ = true;
    for (auto& t : readers_) t.join();
  }

  // Seconds from the start until the process has ended and its output is through.
  double Run(bool with_modifiers) {
    server_->with_modifiers = with_modifiers;
    Preset p = NewPreset("Bench");
    auto start = std::chrono::steady_clock::now();
    if (!sp_->Start(ctx_, p)) throw std::runtime_error("start failed");
    while (sp_->IsRunning()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  size_t Delivered() const { return delivered_.load(); }
  std::string CurrentSession() const { return server_->session->CurrentSession(); }

 private:
  StoreGame sg_;
  std::shared_ptr<ManagerStore> store_;
  fakegame::FakeGame game_;
  std::shared_ptr<CatServer> server_;
  std::shared_ptr<logview::LogViewer> viewer_;
  std::atomic<bool> done_{false};
  std::atomic<size_t> delivered_{0};
  std::vector<std::thread> readers_;
  std::shared_ptr<ServerProcess> sp_;
  Context ctx_ = audit::WithAuditExclusion(Context::Background());
};

void BM_ServerProcessOutput(benchmark::State& state) {
  Fixture& fx = Shared();
  Pipeline pipeline(state.range(0));
  double pipe_secs = 0, secs_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    pipe_secs += PipeRun();
    state.ResumeTiming();
    double secs = pipeline.Run(true);
    state.SetIterationTime(secs);
    secs_total += secs;
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fx.bytes));
  const double lines = static_cast<double>(state.iterations() * kLines);
  state.counters["pipe_lines_per_second"] = lines / pipe_secs;
  // The share of the pipe's rate that the whole output path reaches.
  state.counters["ratio_to_pipe"] = pipe_secs / secs_total;
  state.counters["viewer_msgs_per_line"] = static_cast<double>(pipeline.Delivered()) / lines;
}
// Ten live viewers is the case that counts; none shows what they cost.
BENCHMARK(BM_ServerProcessOutput)->Arg(10)->Arg(0)->ArgName("viewers")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// The game's modifiers against the same pipeline without them, runs taken in
// turn (the order swapped each time) so both see the same machine. The iteration
// time is the run with them; modifiers_ratio is their rate over the rate without.
void BM_GameModifiers(benchmark::State& state) {
  Pipeline pipeline(state.range(0));
  double with_secs = 0, without_secs = 0;
  bool with_first = true;
  for (auto _ : state) {
    double with = 0, without = 0;
    if (with_first) {
      with = pipeline.Run(true);
      without = pipeline.Run(false);
    } else {
      without = pipeline.Run(false);
      with = pipeline.Run(true);
    }
    with_first = !with_first;
    state.SetIterationTime(with);
    with_secs += with;
    without_secs += without;
  }
  if (pipeline.CurrentSession() != "Race") state.SkipWithError("the session tracker missed the last session");
  const double lines = static_cast<double>(state.iterations() * kLines);
  state.SetItemsProcessed(state.iterations() * kLines);
  state.counters["lines_per_second_with"] = lines / with_secs;
  state.counters["lines_per_second_without"] = lines / without_secs;
  state.counters["modifiers_ratio"] = without_secs / with_secs;
}
BENCHMARK(BM_GameModifiers)->Arg(10)->Arg(0)->ArgName("viewers")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The two modifiers alone over the same lines in memory: their own cost per
// line, without the terminal and the writers around them.
void BM_GameModifiersAlone(benchmark::State& state) {
  std::vector<std::string> lines;
  std::ifstream in(Shared().lines_file);
  for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
  assettocorsaevo::logmodifiers::CurrentSessionLogModifier session;
  assettocorsaevo::logmodifiers::CrashDetector crash;
  for (auto _ : state) {
    for (const std::string& l : lines) benchmark::DoNotOptimize(crash.ModifyLine(session.ModifyLine(l)));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}
BENCHMARK(BM_GameModifiersAlone)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvalo

BENCHMARK_MAIN();
