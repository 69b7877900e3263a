// ZIP export of results. Stores 10,000 sessions (sessions.h), then exports
// them all through the handler's own archive path into a writer that discards
// the bytes, and the same sessions loaded and encoded without an archive.
// Goals: resident memory after 10,000 entries within 2 MB of that after 1,000
// (one session held at a time: the archive keeps only the entry names), and
// at least 0.8 of the rate without an archive. The database's pages that
// SQLite's memory-mapped reads touch stay resident as page cache and grow with
// every session read, export or not; they are counted apart.
//
// RESULTS_BENCH_SESSIONS sets another session count for a quick look.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "bench/results/sessions.h"
#include "internal/results/handler.h"

namespace orvalo::results::bench {
namespace {

namespace fs = std::filesystem;

struct Spent {
  double wall_s = 0, cpu_s = 0;
  uint64_t bytes = 0;
};

struct Figures {
  Spent zip, plain;
  Resident at_1000, at_end;
};

// Times fn on this thread into s.
template <typename F>
void Timed(Spent& s, F&& fn) {
  auto start = Clock::now();
  double cpu = ThreadCpuMs();
  fn();
  s.cpu_s += (ThreadCpuMs() - cpu) / 1000;
  s.wall_s += Ms(Clock::now() - start) / 1000;
}

// One archive of every session, built chunk by chunk; each chunk is also loaded
// and encoded without the archive, in alternating order, so that both see the
// same machine and neither always finds the other's pages freshly mapped.
Figures Export(const std::string& path, const Context& ctx) {
  constexpr size_t kChunk = 500;
  auto db = NewDatabase(path, std::make_shared<IDNamer>(), nullptr).value();
  auto rows = db->FindResultsInDateRange(ctx, -1, Time(), Time::Date(2100, 1, 1, 0, 0, 0, 0, Location::UTC())).value();
  Figures fig;
  zipwriter::ZipWriter zip([&](std::string_view bytes) -> Status {
    fig.zip.bytes += bytes.size();
    return Ok();
  });
  size_t entries = 0;
  auto each = [&] {
    if (++entries == 1000) fig.at_1000 = ResidentNow(path);
    if (entries == rows.size()) fig.at_end = ResidentNow(path);
  };
  for (size_t c = 0; c < rows.size(); c += kChunk) {
    std::vector<File> chunk(rows.begin() + c, rows.begin() + std::min(rows.size(), c + kChunk));
    auto archived = [&] {
      Timed(fig.zip, [&] {
        if (!AddResultsToZip(*db, ctx, chunk, zip, each)) std::abort();
      });
    };
    auto plain = [&] {
      Timed(fig.plain, [&] {
        for (const File& f : chunk) {
          auto result = db->FindSessionResultByDateAndSessionType(nullptr, ctx, f.ServerID, f.Date, f.Type);
          if (!result) std::abort();
          auto text = IndentedJSON(*result);
          if (!text) std::abort();
          fig.plain.bytes += text->size();
        }
      });
    };
    if ((c / kChunk) % 2 == 0) {
      archived();
      plain();
    } else {
      plain();
      archived();
    }
  }
  Timed(fig.zip, [&] {
    if (!zip.Close()) std::abort();
  });
  (void)db->Close();
  return fig;
}

void BM_ZipExport(benchmark::State& state) {
  const int n = Sessions();
  char tmpl[] = "/tmp/orvalo-zip-bench-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  std::string path = (dir / "databases" / "results.db").string();
  Context ctx;
  Figures fig;
  for (auto _ : state) {
    {
      auto db = NewDatabase(path, std::make_shared<IDNamer>(), nullptr).value();
      auto stored = db->DoTx(ctx, [&](sqlite::Tx& tx) -> Status {
        for (int i = 0; i < n; i++) {
          SessionResult r = MakeSession(i);
          ORVALO_TRY(db->CreateSessionResult(&tx, ctx, r));
        }
        return Ok();
      });
      if (!stored) std::abort();
      (void)db->Close();
    }
    fig = Export(path, ctx);
  }
  const Spent &z = fig.zip, &pl = fig.plain;
  // What the export itself holds: the growth less the database's pages mapped by SQLite.
  double held = (fig.at_end.total - fig.at_end.mapped) - (fig.at_1000.total - fig.at_1000.mapped);
  state.counters["sessions"] = n;
  state.counters["zip_per_s"] = n / z.wall_s;
  state.counters["plain_per_s"] = n / pl.wall_s;
  state.counters["zip_vs_plain"] = pl.wall_s / z.wall_s;
  state.counters["zip_vs_plain_cpu"] = pl.cpu_s / z.cpu_s;
  state.counters["rss_growth_mb"] = held;
  state.counters["rss_growth_total_mb"] = fig.at_end.total - fig.at_1000.total;
  fmt::print("\nZIP export: {} sessions, file {:.0f} MB, archive {:.0f} MB\n", n,
             static_cast<double>(fs::file_size(path)) / 1e6, z.bytes / 1e6);
  fmt::print("  archive to a discarding writer: {:.2f} s wall, {:.2f} s CPU; {:.0f} sessions/s\n", z.wall_s, z.cpu_s,
             n / z.wall_s);
  fmt::print("  loading and encoding alone: {:.2f} s wall, {:.2f} s CPU; {:.0f} sessions/s\n", pl.wall_s, pl.cpu_s,
             n / pl.wall_s);
  fmt::print("  rate against no archive: {:.2f} wall, {:.2f} CPU (goal at least 0.80)\n", pl.wall_s / z.wall_s,
             pl.cpu_s / z.cpu_s);
  fmt::print("  resident after 1,000 entries {:.1f} MB (anonymous {:.1f}, results.db mapped {:.1f}), after {} {:.1f} MB"
             " (anonymous {:.1f}, results.db mapped {:.1f}): {:.1f} MB more less the mapped database (goal at most 2)\n",
             fig.at_1000.total, fig.at_1000.anon, fig.at_1000.mapped, n, fig.at_end.total, fig.at_end.anon,
             fig.at_end.mapped, held);
  fmt::print("  machine load average at the end: {:.1f}\n", LoadAverage());
  fs::remove_all(dir);
}
BENCHMARK(BM_ZipExport)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace orvalo::results::bench

BENCHMARK_MAIN();
