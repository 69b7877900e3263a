// Results database speed. Stores 10,000 sessions of a real shape (20 cars of one
// driver, 15 laps of 3 sectors each, a penalty and two contacts; 2,000 GUIDs on
// 4 servers) through the existence test and CreateSessionResult, and the same
// rows through bare prepared inserts in one transaction on the same schema.
// Then loads 1,000 random results from that file, and the same ones from a copy
// without the lookup indexes. Goals: at least 0.7 of the bare rate; the last
// 1,000 stores at most 1.5 times slower than the first 1,000; each load under
// 5 ms and at least 20 times faster than without the indexes.
//
// RESULTS_BENCH_SESSIONS sets another session count for a quick look.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "bench/results/sessions.h"
#include "pkg/results/migrations/migrations.h"

namespace orvalo::results::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kLoads = 1000;

struct LoadTimes {
  std::vector<double> wall, cpu;
};

struct Figures {
  double store_s = 0, raw_s = 0, first_ms = 0, last_ms = 0;
  LoadTimes loads, bare_loads;
};

LoadTimes Loads(Database& db, const std::vector<int>& picks) {
  LoadTimes out;
  Context ctx;
  for (int i : picks) {
    SessionResult want = MakeSession(i);
    auto start = Clock::now();
    double cpu = ThreadCpuMs();
    auto r = db.FindSessionResultByDateAndSessionType(nullptr, ctx, want.ServerID, want.Date, want.Type);
    out.cpu.push_back(ThreadCpuMs() - cpu);
    out.wall.push_back(Ms(Clock::now() - start));
    if (!r || Items(r->Places).size() != kPlaces) std::abort();
  }
  return out;
}

void BM_StoreAndLoad(benchmark::State& state) {
  const int n = Sessions();
  char tmpl[] = "/tmp/orvalo-results-bench-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  Context ctx;
  Figures fig;
  for (auto _ : state) {
    auto namer = std::make_shared<IDNamer>();
    // Both files get the same schema; the bare one keeps one transaction open
    // throughout. Blocks of 100 sessions go to one and then the other, so that
    // both see the same machine.
    std::string bare_path = (dir / "bare" / "results.db").string();
    (void)NewDatabase(bare_path, namer, nullptr).value()->Close();
    std::string path = (dir / "databases" / "results.db").string();
    auto db = NewDatabase(path, namer, nullptr).value();
    Clock::duration bare_spent{}, spent{}, first{}, last{};
    {
      Bare bare(bare_path);
      bare.Exec("BEGIN");
      for (int block = 0; block < n; block += 100) {
        for (int i = block; i < std::min(n, block + 100); i++) {
          SessionResult r = MakeSession(i);
          auto start = Clock::now();
          bare.Store(r);
          bare_spent += Clock::now() - start;
        }
        for (int i = block; i < std::min(n, block + 100); i++) {
          SessionResult r = MakeSession(i);
          auto start = Clock::now();
          if (!*db->SessionResultExists(ctx, r.Date, r.Type)) {
            if (!db->CreateSessionResult(nullptr, ctx, r)) std::abort();
          }
          auto took = Clock::now() - start;
          spent += took;
          if (i < 1000) first += took;
          if (i >= n - 1000) last += took;
        }
      }
      auto start = Clock::now();
      bare.Exec("COMMIT");
      bare_spent += Clock::now() - start;
    }
    fig.raw_s = Ms(bare_spent) / 1000;
    fig.store_s = Ms(spent) / 1000;
    fig.first_ms = Ms(first);
    fig.last_ms = Ms(last);

    std::mt19937 rng(7);
    std::vector<int> picks;
    for (int i = 0; i < kLoads; i++) picks.push_back(static_cast<int>(rng() % n));
    fig.loads = Loads(*db, picks);
    (void)db->Close();

    // The same loads from a copy without the lookup indexes.
    fs::copy_file(path, dir / "databases" / "copy.db");
    auto copy = NewDatabase((dir / "databases" / "copy.db").string(), namer, nullptr).value();
    auto dropped = copy->DoTx(ctx, [&](sqlite::Tx& tx) {
      for (const auto& step : migrations::Steps()) {
        if (step.version == migrations::kLookupIndexesVersion) return tx.Exec(ctx, step.down);
      }
      return Status(Unexpected(Error::New("no index step")));
    });
    if (!dropped) std::abort();
    fig.bare_loads = Loads(*copy, picks);
    (void)copy->Close();
  }
  double ours = n / fig.store_s, raw = n / fig.raw_s;
  state.counters["sessions"] = n;
  state.counters["store_per_s"] = ours;
  state.counters["raw_per_s"] = raw;
  state.counters["store_vs_raw"] = ours / raw;
  state.counters["last_vs_first_1000"] = fig.last_ms / fig.first_ms;
  state.counters["load_mean_ms"] = Mean(fig.loads.wall);
  state.counters["load_max_ms"] = Quantile(fig.loads.wall, 1.0);
  state.counters["load_cpu_max_ms"] = Quantile(fig.loads.cpu, 1.0);
  state.counters["noindex_load_mean_ms"] = Mean(fig.bare_loads.wall);
  state.counters["index_speedup"] = Mean(fig.bare_loads.wall) / Mean(fig.loads.wall);
  fmt::print("\nresults: {} sessions, file {:.0f} MB\n", n,
             static_cast<double>(fs::file_size(dir / "databases" / "results.db")) / 1e6);
  fmt::print("  existence test + CreateSessionResult: {:.1f} s, {:.0f} sessions/s\n", fig.store_s, ours);
  fmt::print("  bare prepared inserts, one transaction: {:.1f} s, {:.0f} sessions/s\n", fig.raw_s, raw);
  fmt::print("  rate against bare: {:.2f} (goal at least 0.70)\n", ours / raw);
  fmt::print("  first 1,000: {:.0f} ms, last 1,000: {:.0f} ms, last/first {:.2f} (goal at most 1.50)\n",
             fig.first_ms, fig.last_ms, fig.last_ms / fig.first_ms);
  fmt::print("  {} loads: mean {:.2f} ms, p50 {:.2f}, p99 {:.2f}, max {:.2f} (goal under 5 ms each)\n", kLoads,
             Mean(fig.loads.wall), Quantile(fig.loads.wall, 0.5), Quantile(fig.loads.wall, 0.99),
             Quantile(fig.loads.wall, 1.0));
  fmt::print("    their CPU time: mean {:.2f} ms, p99 {:.2f}, max {:.2f}\n", Mean(fig.loads.cpu),
             Quantile(fig.loads.cpu, 0.99), Quantile(fig.loads.cpu, 1.0));
  fmt::print("  same loads without the lookup indexes: mean {:.2f} ms, p50 {:.2f}, max {:.2f}; speed-up {:.1f}"
             " (goal at least 20)\n",
             Mean(fig.bare_loads.wall), Quantile(fig.bare_loads.wall, 0.5), Quantile(fig.bare_loads.wall, 1.0),
             Mean(fig.bare_loads.wall) / Mean(fig.loads.wall));
  fmt::print("  machine load average at the end: {:.1f}\n", LoadAverage());
  fs::remove_all(dir);
}
BENCHMARK(BM_StoreAndLoad)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace orvalo::results::bench

BENCHMARK_MAIN();
