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
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numeric>
#include <random>
#include <unordered_set>

#include "libs/core/time_text.h"
#include "pkg/results/database.h"
#include "pkg/results/migrations/migrations.h"
#include "pkg/results/queries.h"
#include "pkg/results/result_builder.h"

namespace orvalo::results::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPlaces = 20, kLaps = 15, kSectors = 3, kGUIDs = 2000, kServers = 4, kLoads = 1000;

int Sessions() {
  const char* env = std::getenv("RESULTS_BENCH_SESSIONS");
  return env ? std::max(1000, std::atoi(env)) : 10000;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class IDNamer : public ContentNamer {
 public:
  std::string CarName(const std::string& m) const override { return m; }
  std::string TrackName(const std::string& t, const std::string& l) const override { return t + " " + l; }
};

// Session i, the same every time it is asked for.
SessionResult MakeSession(int i) {
  std::mt19937 rng(static_cast<uint32_t>(i) * 2654435761u);
  static const char* kTracks[] = {"monza", "spa", "imola", "nurburgring", "paul_ricard"};
  ResultBuilder b;
  b.Type(static_cast<SessionType>(i % 3)).Server(i % kServers);
  b.Date(Time::Date(2026, 1, 1, 0, 0, 0, 0, Location::UTC()).Add(Duration::Minutes(7) * i));
  b.Track(kTracks[rng() % 5], "gp");
  std::vector<int> pool(kGUIDs);
  std::iota(pool.begin(), pool.end(), 0);
  std::shuffle(pool.begin(), pool.end(), rng);
  for (int p = 0; p < kPlaces; p++) {
    int g = pool[p];
    b.Car(fmt::format("7656119{:010d}", g), fmt::format("Driver {}", g), fmt::format("car_{}", g % 12));
    b.Class(g % 2 ? "GT3" : "GT4").Laps(kLaps, kSectors);
  }
  auto& places = *b.Result().Places;
  Fill(Fill(places[rng() % kPlaces].Drivers).front().Penalties).push_back(Penalty{{}, "DriveThrough", 1, "Cutting", 3, 5, false, 0, 0, 0});
  for (int c = 0; c < 2; c++) b.Collision(places[rng() % kPlaces].DriverGUID, places[rng() % kPlaces].DriverGUID);
  return b.Build();
}

struct LoadTimes {
  std::vector<double> wall, cpu;
};

struct Figures {
  double store_s = 0, raw_s = 0, first_ms = 0, last_ms = 0;
  LoadTimes loads, bare_loads;
};

// Every row of the session through bare prepared statements, as CreateSessionResult writes them.
class Bare {
 public:
  explicit Bare(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(db_, kConnectionSettings, nullptr, nullptr, nullptr);
    const char* sql[] = {queries::kInsertSession,    queries::kInsertPlace,  queries::kInsertPlaceDriver,
                         queries::kInsertPenalty,    queries::kInsertDriver, queries::kInsertLap,
                         queries::kInsertSector,     queries::kInsertCollision, queries::kInsertSearchRow};
    for (const char* s : sql) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db_, s, -1, &st, nullptr);
      stmts_.push_back(st);
    }
  }
  ~Bare() {
    for (auto* s : stmts_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  void Exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

  void Store(const SessionResult& r) {
    std::string date = DateTimeText(r.Date);
    std::vector<std::string> names, cars;
    for (const Place& p : *r.Places) {
      cars.push_back(p.CarModelID);
      for (const auto& d : *p.Drivers) names.push_back(d.Name);
    }
    std::sort(names.begin(), names.end());
    std::sort(cars.begin(), cars.end());
    int64_t session = Run(0, {T(DateTimeText(Time::Now().UTC())), I(int64_t(r.Type)), T(date), I(r.ServerID),
                              T(r.TrackID), T(r.TrackLayoutID), T(r.ChampionshipID), T(r.PresetID),
                              T(r.OriginalFileName), I(r.IsWetSession), T(Join(names, ", ")), T(Join(cars, ",")),
                              T(r.CollisionMagnitudeMetric)});
    std::map<std::string, std::pair<int64_t, int64_t>> ids;  // GUID: place and driver rows
    std::vector<std::string> car_names, driver_names;
    for (const Place& p : *r.Places) {
      int64_t place = Run(1, {I(session), T(p.ID.String()), T(p.Team), T(p.CarModelID), T(p.CarModel), T(p.Class),
                              I(int64_t(p.CupCategory)), I(p.RaceNumber), I(p.Position), I(p.TotalRaceTime.Count()),
                              I(p.TimePenalty.Count()), I(p.Disqualified), I(p.Ballast)});
      const PlaceDriver& d = p.Drivers->front();
      int64_t driver = Run(2, {I(session), I(place), T(d.GUID), T(d.Name), I(d.IsPlayer)});
      for (const Penalty& pen : *d.Penalties) {
        Run(3, {I(session), I(place), I(driver), T(pen.Penalty), I(pen.PenaltyValue), T(pen.Reason),
                I(pen.ViolationInLap), I(pen.ClearedInLap), I(pen.PostRace)});
      }
      if (guids_.insert(d.GUID).second) Run(4, {T(d.GUID)});
      for (const Lap& l : *p.Laps) {
        int64_t lap = Run(5, {I(session), I(driver), I(l.Time.Count()), I(l.Valid), I(l.NumCuts),
                              I(l.RacePositionOnLap), I(l.HasPitted)});
        for (const Sector& s : *l.Sectors) Run(6, {I(lap), I(s.Time.Count()), I(s.Valid), I(s.NumCuts)});
      }
      ids[d.GUID] = {place, driver};
      if (std::find(car_names.begin(), car_names.end(), p.CarModel) == car_names.end()) car_names.push_back(p.CarModel);
      if (std::find(driver_names.begin(), driver_names.end(), d.Name) == driver_names.end()) {
        driver_names.push_back(d.Name);
      }
    }
    for (const Collision& c : *r.Collisions) {
      auto [place, driver] = ids.at(c.DriverGUID);
      auto [other_place, other_driver] = ids.at(c.OtherDriverGUID);
      Run(7, {I(session), I(place), I(driver), I(other_place), I(other_driver), F(c.Magnitude),
              T(GeneralTimeText(c.Date)), I(c.Lap), I(c.CausedDamage), T(c.Collider), F(c.World.WorldX),
              F(c.World.WorldY), F(c.World.WorldZ), F(c.Relative.RelativeX), F(c.Relative.RelativeY),
              F(c.Relative.RelativeZ), F(c.Normal.NormalX), F(c.Normal.NormalY), F(c.Normal.NormalZ)});
    }
    Run(8, {T(date), T(std::string(Name(r.Type))), T(r.TrackID + " " + r.TrackLayoutID),
            T(Join(car_names, ", ")), T(Join(driver_names, ", ")), I(session)});
  }

 private:
  struct V {
    int kind;
    int64_t i;
    double f;
    std::string t;
  };
  static V I(int64_t v) { return {0, v, 0, {}}; }
  static V F(double v) { return {1, 0, v, {}}; }
  static V T(std::string v) { return {2, 0, 0, std::move(v)}; }
  static std::string Join(const std::vector<std::string>& v, const char* sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); i++) out += (i ? sep : "") + v[i];
    return out;
  }
  int64_t Run(int k, std::initializer_list<V> values) {
    sqlite3_stmt* st = stmts_[k];
    int i = 1;
    for (const V& v : values) {
      if (v.kind == 0) sqlite3_bind_int64(st, i, v.i);
      if (v.kind == 1) sqlite3_bind_double(st, i, v.f);
      if (v.kind == 2) sqlite3_bind_text(st, i, v.t.data(), static_cast<int>(v.t.size()), SQLITE_TRANSIENT);
      i++;
    }
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    sqlite3_reset(st);
    return sqlite3_last_insert_rowid(db_);
  }

  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> stmts_;
  std::unordered_set<std::string> guids_;
};

// The thread's own CPU time, which other processes' load on the machine leaves out.
double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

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

double LoadAverage() {
  double avg[1] = {0};
  return getloadavg(avg, 1) == 1 ? avg[0] : -1;
}

double Mean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); }
double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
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
