// Output throughput of a server process: lines a child writes, read under the
// pseudo-terminal, passed through two line modifiers shaped like the game's
// (crash detection, session tracking), the log buffer and the broadcaster to ten
// live viewers (and none, for comparison) and the output log file; against the rate at which the same bytes
// are read from a plain pipe, which is the limit.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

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
    for (int i = 0; i < kLines; ++i) {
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
  std::vector<logview::LineModifierPtr> LogLineModifiers() override {
    return {logview::LineModifierFunc([](const std::string& l) {
              if (l.find("InstantRaceRemote ") != std::string::npos) benchmark::DoNotOptimize(l.size());
              return l;
            }),
            logview::LineModifierFunc([](const std::string& l) {
              if (l.find("CRASH DETECTED") != std::string::npos) benchmark::DoNotOptimize(l.size());
              return l;
            })};
  }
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

void BM_ServerProcessOutput(benchmark::State& state) {
  Fixture& fx = Shared();
  fs::create_directories(fx.dir + "/install");
  StoreGame sg;
  sg.DefaultPresetData = [] { return record::Any::Of(bench::Event{}); };
  auto store = NewManagerStore(fx.dir + "/data", sg, 0);
  fakegame::FakeGame game;
  auto server = std::make_shared<CatServer>(game);
  auto viewer = std::make_shared<logview::LogViewer>(std::make_shared<logview::Broadcaster>(logview::kBroadcastQueue));

  // Ten live viewers, each read as fast as it can.
  std::atomic<bool> done{false};
  std::atomic<size_t> delivered{0};
  std::vector<std::thread> readers;
  for (int64_t i = 0; i < state.range(0); ++i) {
    auto ch = viewer->Subscribe();
    readers.emplace_back([ch, &done, &delivered] {
      while (!done) {
        if (ch->ReceiveFor(Duration::Milliseconds(10))) ++delivered;
      }
    });
  }
  auto sp = NewServerProcess(server, NewServerStore(store, 0), fx.dir + "/install", viewer, 0);
  Context ctx = audit::WithAuditExclusion(Context::Background());
  double pipe_secs = 0, secs_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    pipe_secs += PipeRun();
    state.ResumeTiming();
    Preset p = NewPreset("Bench");
    auto start = std::chrono::steady_clock::now();
    if (!sp->Start(ctx, p)) state.SkipWithError("start failed");
    while (sp->IsRunning()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    secs_total += secs;
  }
  sp->Close();
  done = true;
  for (auto& t : readers) t.join();
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fx.bytes));
  const double lines = static_cast<double>(state.iterations() * kLines);
  state.counters["pipe_lines_per_second"] = lines / pipe_secs;
  // The share of the pipe's rate that the whole output path reaches.
  state.counters["ratio_to_pipe"] = pipe_secs / secs_total;
  state.counters["viewer_msgs_per_line"] = static_cast<double>(delivered.load()) / lines;
}
// Ten live viewers is the case that counts; none shows what they cost.
BENCHMARK(BM_ServerProcessOutput)->Arg(10)->Arg(0)->ArgName("viewers")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace orvalo

BENCHMARK_MAIN();
