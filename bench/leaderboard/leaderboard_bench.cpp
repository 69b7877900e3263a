// Leaderboard speed over a file of about 1,000,000 laps (3,400 sessions of 20
// cars and 15 laps of 3 sectors; 2,000 GUIDs, 10 tracks, 20 cars) made through
// CreateSessionResult. The default view and one track at a time come from the
// best-lap summary; the same pages run the full query on a copy that keeps only
// the tables and indexes of the older schema. Goals: each first page under
// 50 ms, with its filter choices under 100 ms, at least 20 times faster than
// the copy; a date range (the full query with the lookup indexes) and a class
// (the per-class summary) under 300 ms. The 10,000-line export page and the driver and statistics
// queries are reported.
//
// LEADERBOARD_BENCH_SESSIONS sets another session count for a quick look.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <random>

#include "pkg/results/database.h"
#include "pkg/results/migrations/migrations.h"
#include "pkg/results/result_builder.h"

namespace orvalo::results::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Fills a fresh database with reproducible sessions, times its pages and statistics as medians,
// then closes it and times two of the same pages on a copy of the file. The copy is first stepped
// back through the migrations' down scripts. Any failed query or empty page aborts the run, so no
// figure comes from a query that found nothing.
constexpr int kPlaces = 20, kLaps = 15, kSectors = 3, kGUIDs = 2000, kTracks = 10, kCars = 20, kRuns = 5;

// The default gives 3,400 x 20 x 15 = 1,020,000 laps. A value that is not a number reads as 0 and
// is raised to 100 sessions.
int Sessions() {
  const char* env = std::getenv("LEADERBOARD_BENCH_SESSIONS");
  return env ? std::max(100, std::atoi(env)) : 3400;
}

class IDNamer : public ContentNamer {
 public:
  std::string CarName(const std::string& m) const override { return m; }
  std::string TrackName(const std::string& t, const std::string& l) const override { return t + " " + l; }
};

std::string Track(int t) { return fmt::format("track_{}", t); }

SessionResult MakeSession(int i) {
  // The seed depends on the index alone, so the same i gives the same session again; the date
  // range below relies on that. The product wraps at 32 bits, and the odd multiplier keeps seeds
  // distinct.
  std::mt19937 rng(static_cast<uint32_t>(i) * 2654435761u + 3);
  ResultBuilder b;
  b.Type(static_cast<SessionType>(i % 3)).Server(i % 4);
  // Sessions start 90 minutes apart, so session 16 falls one day after session 0 and 3,400 of them
  // span about 212 days.
  b.Date(Time::Date(2026, 1, 1, 0, 0, 0, 0, Location::UTC()).Add(Duration::Minutes(90) * i));
  b.Track(Track(i % kTracks), "gp");
  std::vector<int> pool(kGUIDs);
  std::iota(pool.begin(), pool.end(), 0);
  // Taking the first 20 of a shuffled pool keeps the drivers of one session distinct; separate
  // random draws could repeat one.
  std::shuffle(pool.begin(), pool.end(), rng);
  for (int p = 0; p < kPlaces; p++) {
    int g = pool[p];
    int car = static_cast<int>(rng() % kCars);
    b.Car(fmt::format("7656119{:010d}", g), fmt::format("Driver {}", g), fmt::format("car_{:02d}", car));
    // The class follows the car number's parity, so a car has the same class in every session:
    // car_07 is GT3.
    b.Class(car % 2 ? "GT3" : "GT4");
    for (int l = 0; l < kLaps; l++) {
      int64_t ms = 85000 + static_cast<int64_t>(rng() % 15000);
      Duration t = Duration::Milliseconds(ms);
      // Whole-number division, so the three sectors can add up to as much as two counts less than
      // the lap.
      std::vector<Duration> sectors(kSectors, Duration(t.Count() / kSectors));
      b.Lap(t, sectors, "", rng() % 10 != 0);
    }
  }
  return b.Build();
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The median of kRuns runs of fn, in milliseconds.
template <typename F>
double Median(F&& fn) {
  std::vector<double> v;
  for (int i = 0; i < kRuns; i++) {
    auto start = Clock::now();
    fn();
    v.push_back(Ms(Clock::now() - start));
  }
  std::sort(v.begin(), v.end());
  // The third of five sorted times, so one slow run, such as a first one with cold caches, does
  // not set the figure.
  return v[v.size() / 2];
}

// Moves the value out of a result, or prints the error and aborts.
template <typename T>
T Must(Expected<T> v) {
  if (!v) {
    fmt::print(stderr, "leaderboard bench: {}\n", v.error().Message());
    std::abort();
  }
  return std::move(*v);
}

void BM_Leaderboard(benchmark::State& state) {
  const int n = Sessions();
  char tmpl[] = "/tmp/orvalo-leaderboard-bench-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  Context ctx;
  auto namer = std::make_shared<IDNamer>();
  std::string path = (dir / "databases" / "results.db").string();
  for (auto _ : state) {
    auto db = Must(NewDatabase(path, namer, nullptr));
    auto made = Clock::now();
    for (int i = 0; i < n; i++) {
      SessionResult r = MakeSession(i);
      (void)Must<bool>(db->CreateSessionResult(nullptr, ctx, r).transform([] { return true; }));
    }
    // Includes the time spent building the sessions, not just storing them.
    double store_s = Ms(Clock::now() - made) / 1000;
    int64_t laps = 0;
    (void)db->DoTx(ctx, [&](sqlite::Tx& tx) -> Status {
      auto st = tx.Prepare(ctx, "SELECT count(*) FROM session_lap");
      if (st && *st->Step()) laps = st->Int(0);
      return Ok();
    });

    LeaderboardFilters any;
    // An empty page aborts because a filter that matched nothing would look fast. This also makes
    // reading Results[0] below valid.
    auto page = [&](Database& d, const LeaderboardFilters& f, int size = 50) {
      auto p = Must(d.Leaderboard(ctx, f, size, 0));
      if (p.Results.empty()) std::abort();
      return p;
    };
    double first = Median([&] { page(*db, any); });
    std::vector<double> tracks;
    for (int t = 0; t < kTracks; t++) {
      LeaderboardFilters f;
      f.TrackID = Track(t);
      tracks.push_back(Median([&] { page(*db, f); }));
    }
    double whole = Median([&] {
      page(*db, any);
      (void)Must(db->LeaderboardFilters(ctx, nullptr));
    });
    LeaderboardFilters range;
    // Starts a third of the way in: with 3,400 sessions that is session 1133, about 71 days after
    // the first. Fourteen days at 90-minute steps then cover about 224 sessions.
    range.StartTime = MakeSession(n / 3).Date;
    range.EndTime = range.StartTime.Add(Duration::Hours(24 * 14));
    double dates = Median([&] { page(*db, range); });
    LeaderboardFilters cls;
    cls.Class = "GT3";
    double klass = Median([&] { page(*db, cls); });
    double csv = Median([&] { page(*db, any, 10000); });
    int total = page(*db, any).Total;
    int64_t driver_id = page(*db, any).Results[0].DriverID;
    double driver = Median([&] { (void)Must(db->Driver(ctx, driver_id)); });
    double stats = Median([&] { (void)Must(db->OverallStats(ctx)); });
    (void)db->Close();
    db.reset();

    // The copy keeps only the older schema: no lookup indexes, no summary.
    std::string copy_path = (dir / "databases" / "copy.db").string();
    // Only the main database file is copied, so the source has to be closed first: anything not
    // yet written back to it would be absent from the copy.
    fs::copy_file(path, copy_path);
    DatabaseOptions full;
    full.best_laps = false;
    auto copy = Must(NewDatabase(copy_path, namer, nullptr, full));
    if (!copy->DoTx(ctx, [&](sqlite::Tx& tx) -> Status {
          const auto& steps = migrations::Steps();
          // Walks the list backwards, so that a later step is undone before the earlier ones it
          // may build on, down to and including kLookupIndexesVersion. One transaction covers them
          // all.
          for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
            if (step->version >= migrations::kLookupIndexesVersion) ORVALO_TRY(tx.Exec(ctx, step->down));
          }
          return Ok();
        })) {
      std::abort();
    }
    // A single run, not a median, so the copy's figures include whatever its first read of the
    // file costs.
    auto once = [&](const LeaderboardFilters& f) {
      auto start = Clock::now();
      page(*copy, f);
      return Ms(Clock::now() - start);
    };
    double old_first = once(any);
    LeaderboardFilters one;
    one.TrackID = Track(0);
    double old_track = once(one);
    (void)copy->Close();

    double worst_track = *std::max_element(tracks.begin(), tracks.end());
    state.counters["laps"] = static_cast<double>(laps);
    state.counters["first_page_ms"] = first;
    state.counters["track_page_max_ms"] = worst_track;
    state.counters["page_with_choices_ms"] = whole;
    state.counters["speedup_first"] = old_first / first;
    // Track 0 against track 0, the one the copy was asked for, and not the slowest track.
    state.counters["speedup_track"] = old_track / tracks[0];
    state.counters["date_range_ms"] = dates;
    state.counters["class_ms"] = klass;
    fmt::print("\nleaderboard: {} sessions, {} laps, {} lines, file {:.0f} MB, stored in {:.1f} s\n", n, laps, total,
               static_cast<double>(fs::file_size(path)) / 1e6, store_s);
    fmt::print("  first page (summary): {:.2f} ms (goal under 50)\n", first);
    fmt::print("  first page of each track: max {:.2f} ms, min {:.2f} ms (goal under 50)\n", worst_track,
               *std::min_element(tracks.begin(), tracks.end()));
    fmt::print("  first page and its filter choices: {:.2f} ms (goal under 100)\n", whole);
    fmt::print("  the full query on the older schema: first page {:.0f} ms, one track {:.0f} ms;"
               " speed-up {:.0f} and {:.0f} (goal at least 20)\n",
               old_first, old_track, old_first / first, old_track / tracks[0]);
    fmt::print("  two weeks (full query with the lookup indexes) {:.2f} ms, one class (its summary) {:.2f} ms"
               " (goal under 300)\n",
               dates, klass);
    fmt::print("  export page of 10,000 lines: {:.2f} ms\n", csv);
    fmt::print("  driver statistics: {:.2f} ms; overall statistics: {:.2f} ms\n", driver, stats);
  }
  fs::remove_all(dir);
}
// One iteration only: the paths are fixed within the directory, and copy_file throws if its target
// already exists.
BENCHMARK(BM_Leaderboard)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace orvalo::results::bench

BENCHMARK_MAIN();
