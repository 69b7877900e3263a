// What one championship page asks of standings, on a championship of 40
// drivers in 20 teams over 20 completed events (practice, qualifying and race,
// 40 places each, so 30 drivers sit level on 0 in every race's own table) and
// one leaderboard round: the per-class tables, the overall table, the team
// table, the 20 single-event tables and the 800 overview cells. The baseline is
// one pass over the same places summing the points of each place per driver,
// timed between the page runs; it is also reported back to back, warm in the
// caches. Goals: the page under 10 ms, and within 50 times the baseline.
//
// The second benchmark renders that championship's page through its handler
// (loaded from the store on a data directory, the standings, the template, to
// the HTML bytes), timed between runs of the standings alone. Goals: under
// 50 ms, and at most 5 times the standings. The store runs as the program's
// does by default, with its read cache, so a view after the first copies the
// kept record; the page from a store without the cache (decoded on every
// view, as the first view after a change is) is timed beside it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>

#include <filesystem>

#include "embedded/orvalo_views_embedded.h"
#include "libs/httprouter/testing.h"
#include "orvalo/accounts.h"
#include "orvalo/base_handler.h"
#include "orvalo/config.h"
#include "orvalo/manager_options_record.h"
#include "orvalo/store_manager.h"
#include "pkg/championships/handler.h"
#include "pkg/championships/standings.h"
#include "tests/fakechampionships/fakechampionships.h"

namespace orvalo::championships::bench {
namespace {

using Clock = std::chrono::steady_clock;
using results::SessionType;

constexpr int kDrivers = 40, kEvents = 20, kRuns = 21;

std::string GUID(int d) { return fmt::format("7656119800000{:04d}", d); }

ChampionshipSession Session(SessionType type, std::mt19937& rng, const Time& date) {
  std::vector<int> order(kDrivers);
  for (int d = 0; d < kDrivers; d++) order[d] = d;
  std::shuffle(order.begin(), order.end(), rng);
  results::SessionResult r;
  r.Type = type;
  r.Date = date;
  auto& places = Fill(r.Places);
  for (size_t i = 0; i < order.size(); i++) {
    int d = order[i];
    results::Place p;
    p.ID = Uuid::NewV4();
    p.DriverGUID = GUID(d);
    p.DriverName = fmt::format("Driver {}", d);
    p.CarModel = "GT3 Car";
    p.Team = fmt::format("Team {}", d / 2);
    p.RaceNumber = d + 1;
    p.Position = static_cast<int64_t>(i) + 1;
    p.TotalRaceTime = Duration::Seconds(3600 + 5 * static_cast<int64_t>(i));
    results::PlaceDriver driver;
    driver.GUID = p.DriverGUID;
    driver.Name = p.DriverName;
    driver.IsPlayer = true;
    p.Drivers = std::vector<results::PlaceDriver>{driver};
    results::Lap lap;
    lap.Time = Duration::Seconds(100) + Duration::Nanoseconds(static_cast<int64_t>(rng() % 1000000000));
    lap.Valid = true;
    lap.DriverGUID = p.DriverGUID;
    lap.DriverName = p.DriverName;
    p.Laps = std::vector<results::Lap>{lap};
    places.push_back(std::move(p));
  }
  ChampionshipSession s;
  s.ID = std::string(results::Name(type));
  s.Type = type;
  s.Name = s.ID;
  s.CompletedTime = date;
  s.Results = std::move(r);
  return s;
}

Championship MakeChampionship() {
  std::mt19937 rng(27);
  Championship c;
  c.ID = Uuid::NewV4();
  c.Name = "Bench Series";
  c.Points = DefaultChampionshipPoints;
  c.IgnoreXWorstEvents = 2;
  for (int e = 0; e < kEvents; e++) {
    ChampionshipEvent ev;
    ev.ID = Uuid::NewV4();
    ev.ChampionshipPointsMultiplier = 1;
    Time date = Time::Date(2026, 1, 1 + e, 20, 0, 0, 0, Location::UTC());
    ev.Sessions = std::vector<ChampionshipSession>{Session(SessionType::kPractice, rng, date),
                                                   Session(SessionType::kQualifying, rng, date),
                                                   Session(SessionType::kRace, rng, date)};
    ev.CompletedTime = date;
    c.AddEvent(std::move(ev));
  }
  ChampionshipLeaderboard l;
  l.LeaderboardID = Uuid::NewV4();
  for (int d = 0; d < kDrivers; d++) {
    results::LeaderboardLine line;
    line.GUID = GUID((d * 7) % kDrivers);
    line.Name = fmt::format("Driver {}", (d * 7) % kDrivers);
    line.LapTime = Duration::Seconds(100 + d);
    Fill(l.Leaderboard).push_back(line);
  }
  Fill(c.Leaderboards).push_back(l);
  return c;
}

// Everything the page computes; the sum keeps the work from being dropped.
double Page(Championship& c) {
  EventList events = AllEvents(c);
  LeaderboardList boards = AllLeaderboards(c);
  double sum = 0;
  // The per-class tables, computed once for the overall and team tables too.
  ClassStandings by_class = DriverStandings(c, events, boards, true);
  for (const results::Class& cls : ClassesInAverageFinishingPositionOrder(c)) {
    for (const auto& s : by_class[cls]) sum += s.Points;
  }
  auto overall = DriverStandingsIgnoreClass(events, boards, by_class);
  for (const auto& s : overall) sum += s.Points;
  if (HasTeams(c)) {
    for (const auto& [cls, teams] : TeamStandings(c, events, by_class, true)) {
      for (const auto& t : teams) sum += t.Points;
    }
  }
  for (ChampionshipEvent* e : events) {
    SingleEventTable single = NewSingleEventTable(c, e, nullptr);
    for (const auto& s : overall) {
      auto cell = StandingsForEntrantAtEvent(e, nullptr, s, single);
      sum += cell.Points + static_cast<double>(cell.BackgroundColour.size());
    }
  }
  return sum;
}

double Baseline(const Championship& c) {
  std::map<std::string, double> points;
  for (const ChampionshipEvent& e : Items(c.Events)) {
    for (const ChampionshipSession& s : Items(e.Sessions)) {
      const auto& places = Items(s.Results->Places);
      for (size_t i = 0; i < places.size(); i++) points[places[i].DriverGUID] += c.PointsForPlace(static_cast<int>(i) + 1);
    }
  }
  double sum = 0;
  for (const auto& [guid, p] : points) sum += p;
  return sum;
}

template <typename F>
double Millis(F f) {
  auto start = Clock::now();
  benchmark::DoNotOptimize(f());
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_ChampionshipPage(benchmark::State& state) {
  Championship c = MakeChampionship();
  std::vector<double> page, baseline;
  for (auto _ : state) {
    // Interleaved, so that a busy machine slows both alike.
    for (int i = 0; i < kRuns; i++) {
      page.push_back(Millis([&] { return Page(c); }));
      double ten = Millis([&] {
        double x = 0;
        for (int k = 0; k < 10; k++) x += Baseline(c);
        return x;
      });
      baseline.push_back(ten / 10);
    }
  }
  // The baseline again, back to back with its data warm in the caches.
  std::vector<double> warm;
  for (int i = 0; i < kRuns * 10; i++) warm.push_back(Millis([&] { return Baseline(c); }));
  double page_ms = Median(page), baseline_ms = Median(baseline), warm_ms = Median(warm);
  double ratio = page_ms / baseline_ms;
  state.counters["warm_baseline_ms"] = warm_ms;
  state.counters["page_ms"] = page_ms;
  state.counters["baseline_ms"] = baseline_ms;
  state.counters["ratio"] = ratio;
  fmt::print("championship page (median of {}): {:.3f} ms, best {:.3f} ms (goal under 10)\n", kRuns, page_ms,
             *std::min_element(page.begin(), page.end()));
  fmt::print("baseline, one pass summing points per driver: {:.4f} ms\n", baseline_ms);
  fmt::print("page / baseline: {:.1f} (goal within 50)\n", ratio);
  fmt::print("warm baseline, back to back: {:.4f} ms; page / warm baseline: {:.1f}\n", warm_ms, page_ms / warm_ms);
}
BENCHMARK(BM_ChampionshipPage)->Iterations(1)->Unit(benchmark::kMillisecond);

class NoNames : public results::ContentNamer {
 public:
  std::string CarName(const std::string& m) const override { return m; }
  std::string TrackName(const std::string& t, const std::string&) const override { return t; }
};

// The bench championship stored on a data directory of its own, its events
// backed by presets and its round by a saved (locked) leaderboard.
struct StoredPage {
  std::string dir;
  std::shared_ptr<ManagerStore> manager;
  std::shared_ptr<Store> store;
  std::shared_ptr<results::Database> db;
  std::shared_ptr<ChampionshipHandler> handler;
  Uuid id;

  explicit StoredPage(size_t cache_bytes) {
    fakechampionships::Register();
    char tmpl[] = "/tmp/orvalo-champpage-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    StoreGame game;
    game.NewManagerOptions = [] { return NewManagerOptions("Bench Game"); };
    game.DefaultPresetData = [] { return record::Any::Of(fakechampionships::FakeEvent()); };
    manager = NewManagerStore(dir, game, cache_bytes);
    auto bridge = std::make_shared<fakechampionships::FakeBridge>();
    store = std::make_shared<Store>(manager, bridge);
    db = *results::NewDatabase(dir + "/databases/results.db", std::make_shared<NoNames>(),
                               [](const Context&, const audit::LogEntry&) { return Ok(); });
    auto renderer = ViewRenderer::New(views::EmbeddedFiles(embed::ViewsFS()), false, manager.get(), nullptr, {});
    handler = BuildChampionshipHandler(nullptr, store, nullptr, NewBaseHandler(std::move(*renderer)), nullptr, bridge,
                                       manager, std::make_shared<NoNames>(), db, nullptr);

    Championship c = MakeChampionship();
    c.EntryList = bridge->NewEntryList();
    for (ChampionshipEvent& e : Fill(c.Events)) {
      Preset p = fakechampionships::EventPreset({"Practice", "Qualify", "Race"});
      p.ID = e.ID;
      e.Preset = std::move(p);
    }
    results::LeaderboardStore boards(manager);
    results::LeaderboardFilters f;
    f.Name = "Hot Laps";
    (void)boards.UpsertLeaderboardFilters(Context::Background(), f);
    ChampionshipLeaderboard& round = Fill(c.Leaderboards).front();
    round.LeaderboardID = f.ID;
    round.Locked = true;
    (void)store->UpsertChampionship(Context::Background(), c);
    id = c.ID;
  }
  ~StoredPage() {
    handler.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }

  size_t Render() {
    httpd::Request r = httprouter::NewRequest("GET", "/championship/" + id.String());
    r.params["championshipID"] = id.String();
    httprouter::Recorder w;
    handler->View(w, r);
    if (w.status != 200) fmt::print("page answered {}: {}\n", w.status, w.body.substr(0, 200));
    return w.body.size();
  }
};

void BM_RenderedChampionshipPage(benchmark::State& state) {
  StoredPage stored(static_cast<size_t>(StoreConfig{}.CacheSizeBytes()));
  StoredPage uncached(0);
  Championship c = MakeChampionship();
  std::vector<double> page, standings, decoded;
  size_t bytes = stored.Render();
  for (auto _ : state) {
    for (int i = 0; i < kRuns; i++) {
      page.push_back(Millis([&] { return stored.Render(); }));
      standings.push_back(Millis([&] { return Page(c); }));
      decoded.push_back(Millis([&] { return uncached.Render(); }));
    }
  }
  double page_ms = Median(page), standings_ms = Median(standings), decoded_ms = Median(decoded);
  state.counters["page_ms"] = page_ms;
  state.counters["standings_ms"] = standings_ms;
  state.counters["ratio"] = page_ms / standings_ms;
  state.counters["decoded_ms"] = decoded_ms;
  fmt::print("rendered championship page, {} bytes (median of {}): {:.3f} ms (goal under 50)\n", bytes, kRuns, page_ms);
  fmt::print("standings alone: {:.3f} ms; page / standings: {:.1f} (goal at most 5)\n", standings_ms,
             page_ms / standings_ms);
  fmt::print("decoded on every view (no read cache): {:.3f} ms; / standings: {:.1f}\n", decoded_ms,
             decoded_ms / standings_ms);
}
BENCHMARK(BM_RenderedChampionshipPage)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvalo::championships::bench

BENCHMARK_MAIN();
