// ZIP export of results. Stores 10,000 sessions (sessions.h), then exports
// them all through the handler's own archive path into a writer that discards
// the bytes, and the same sessions loaded and encoded without an archive.
// Goals: resident memory after 10,000 entries within 2 MB of that after 1,000
// (one session held at a time: the archive keeps only the entry names), and
// at least 0.8 of the rate without an archive. The database's pages that
// SQLite's memory-mapped reads touch stay resident as page cache and grow with
// every session read, export or not; they are counted apart. Each export runs on a freshly
// opened database, so neither finds the other's pages already mapped.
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

struct Pass {
  double wall_s = 0, cpu_s = 0;
  uint64_t bytes = 0;
  Resident at_1000, at_end;
};

Expected<std::vector<File>> AllRows(Database& db, const Context& ctx) {
  return db.FindResultsInDateRange(ctx, -1, Time(), Time::Date(2100, 1, 1, 0, 0, 0, 0, Location::UTC()));
}

Pass Archive(const std::string& path, const Context& ctx) {
  auto db = NewDatabase(path, std::make_shared<IDNamer>(), nullptr).value();
  auto rows = AllRows(*db, ctx).value();
  Pass p;
  zipwriter::ZipWriter zip([&](std::string_view bytes) -> Status {
    p.bytes += bytes.size();
    return Ok();
  });
  size_t entries = 0;
  auto start = Clock::now();
  double cpu = ThreadCpuMs();
  auto st = AddResultsToZip(*db, ctx, rows, zip, [&] {
    if (++entries == 1000) p.at_1000 = ResidentNow(path);
    if (entries == rows.size()) p.at_end = ResidentNow(path);
  });
  if (!st || !zip.Close()) std::abort();
  p.cpu_s = (ThreadCpuMs() - cpu) / 1000;
  p.wall_s = Ms(Clock::now() - start) / 1000;
  (void)db->Close();
  return p;
}

// The same loads and encodings, the text dropped.
Pass Plain(const std::string& path, const Context& ctx) {
  auto db = NewDatabase(path, std::make_shared<IDNamer>(), nullptr).value();
  auto rows = AllRows(*db, ctx).value();
  Pass p;
  auto start = Clock::now();
  double cpu = ThreadCpuMs();
  for (const File& f : rows) {
    auto result = db->FindSessionResultByDateAndSessionType(nullptr, ctx, f.ServerID, f.Date, f.Type);
    if (!result) std::abort();
    auto text = IndentedJSON(*result);
    if (!text) std::abort();
    p.bytes += text->size();
  }
  p.cpu_s = (ThreadCpuMs() - cpu) / 1000;
  p.wall_s = Ms(Clock::now() - start) / 1000;
  (void)db->Close();
  return p;
}

void BM_ZipExport(benchmark::State& state) {
  const int n = Sessions();
  char tmpl[] = "/tmp/orvalo-zip-bench-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  std::string path = (dir / "databases" / "results.db").string();
  Context ctx;
  Pass zip, plain, zip2, plain2;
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
    // Twice each, alternating, so that both see the same machine; the better of each counts.
    zip = Archive(path, ctx);
    plain = Plain(path, ctx);
    zip2 = Archive(path, ctx);
    plain2 = Plain(path, ctx);
  }
  auto best = [](const Pass& a, const Pass& b) { return a.wall_s < b.wall_s ? a : b; };
  Pass z = best(zip, zip2), pl = best(plain, plain2);
  // What the export itself holds: the growth less the database's pages mapped by SQLite.
  auto held = [](const Pass& p) {
    return (p.at_end.total - p.at_end.mapped) - (p.at_1000.total - p.at_1000.mapped);
  };
  double growth = held(zip);
  state.counters["sessions"] = n;
  state.counters["zip_per_s"] = n / z.wall_s;
  state.counters["plain_per_s"] = n / pl.wall_s;
  state.counters["zip_vs_plain"] = pl.wall_s / z.wall_s;
  state.counters["zip_vs_plain_cpu"] = pl.cpu_s / z.cpu_s;
  state.counters["rss_growth_mb"] = growth;
  state.counters["rss_growth_total_mb"] = zip.at_end.total - zip.at_1000.total;
  fmt::print("\nZIP export: {} sessions, file {:.0f} MB, archive {:.0f} MB\n", n,
             static_cast<double>(fs::file_size(path)) / 1e6, z.bytes / 1e6);
  fmt::print("  archive to a discarding writer: {:.2f} s wall, {:.2f} s CPU; {:.0f} sessions/s\n", z.wall_s, z.cpu_s,
             n / z.wall_s);
  fmt::print("  loading and encoding alone: {:.2f} s wall, {:.2f} s CPU; {:.0f} sessions/s\n", pl.wall_s, pl.cpu_s,
             n / pl.wall_s);
  fmt::print("  rate against no archive: {:.2f} wall, {:.2f} CPU (goal at least 0.80)\n", pl.wall_s / z.wall_s,
             pl.cpu_s / z.cpu_s);
  for (const Pass* p : {&zip, &zip2}) {
    fmt::print("  resident after 1,000 entries {:.1f} MB (anonymous {:.1f}, results.db mapped {:.1f}), after {}"
               " {:.1f} MB (anonymous {:.1f}, results.db mapped {:.1f}): growth {:.1f} MB, {:.1f} MB less the"
               " mapped database{}\n",
               p->at_1000.total, p->at_1000.anon, p->at_1000.mapped, n, p->at_end.total, p->at_end.anon,
               p->at_end.mapped, p->at_end.total - p->at_1000.total, held(*p),
               p == &zip ? " (goal at most 2)" : "");
  }
  fmt::print("  machine load average at the end: {:.1f}\n", LoadAverage());
  fs::remove_all(dir);
}
BENCHMARK(BM_ZipExport)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace orvalo::results::bench

BENCHMARK_MAIN();
