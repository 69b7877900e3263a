/*
 * Generates repeatable race sessions, writes them as rows straight through SQLite, and measures
 * what that costs. MakeSession seeds its random choices from the session's index, so a benchmark
 * can build session i again instead of keeping it. Bare::Store splits a session into rows; Run
 * binds and executes each one and returns the rowid that child rows then carry as their parent.
 * Bare expects a file that already has the schema, and callers put BEGIN and COMMIT around their
 * Store calls through Exec. Clock readings are used as differences, which Mean and Quantile then
 * summarise.
 */
#pragma once
// What the results benchmarks share: sessions of a real shape (20 cars of one
// driver, 15 laps of 3 sectors each, a penalty and two contacts; 2,000 GUIDs on
// 4 servers), the bare-insert baseline, and the clocks and figures they report.
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "libs/core/time_text.h"
#include "pkg/results/database.h"
#include "pkg/results/queries.h"
#include "pkg/results/result_builder.h"

namespace orvalo::results::bench {

using Clock = std::chrono::steady_clock;

// kPlaces must not exceed kGUIDs, because each place takes its own entry from the shuffled pool of
// drivers.
inline constexpr int kPlaces = 20, kLaps = 15, kSectors = 3, kGUIDs = 2000, kServers = 4;

// The session count: 10,000, or the environment's RESULTS_BENCH_SESSIONS (at least 1,000) for a quick look.
inline int Sessions() {
  const char* env = std::getenv("RESULTS_BENCH_SESSIONS");
  // Text that is not a number becomes 0 in atoi and is raised to 1,000. The floor keeps whole
  // windows for comparing the first 1,000 stores with the last 1,000; at exactly 1,000 sessions
  // the two windows coincide.
  return env ? std::max(1000, std::atoi(env)) : 10000;
}

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Names content by its own IDs, with no lookup: track "spa" with layout "gp" becomes "spa gp".
class IDNamer : public ContentNamer {
 public:
  std::string CarName(const std::string& m) const override { return m; }
  std::string TrackName(const std::string& t, const std::string& l) const override { return t + " " + l; }
};

// Session i, the same every time it is asked for; each has a date of its own.
inline SessionResult MakeSession(int i) {
  // The multiplier is odd, so multiplication modulo 2^32 gives every index a different seed. The
  // order of draws from rng is part of the data: an extra draw changes the choices after it.
  std::mt19937 rng(static_cast<uint32_t>(i) * 2654435761u);
  static const char* kTracks[] = {"monza", "spa", "imola", "nurburgring", "paul_ricard"};
  ResultBuilder b;
  // Session 5 gets type 2 and server 1; the pairing of type and server repeats every 12 sessions.
  b.Type(static_cast<SessionType>(i % 3)).Server(i % kServers);
  // Seven minutes apart, so session 10 starts at 01:10. Distinct dates matter because the store
  // benchmark skips a session whose date and type already exist.
  b.Date(Time::Date(2026, 1, 1, 0, 0, 0, 0, Location::UTC()).Add(Duration::Minutes(7) * i));
  b.Track(kTracks[rng() % 5], "gp");
  // Shuffling the whole pool and taking its head gives 20 different drivers. Repeats would collide
  // in the maps keyed by GUID.
  std::vector<int> pool(kGUIDs);
  std::iota(pool.begin(), pool.end(), 0);
  std::shuffle(pool.begin(), pool.end(), rng);
  for (int p = 0; p < kPlaces; p++) {
    int g = pool[p];
    // Driver 42 gets the 17-digit GUID 76561190000000042. The import benchmark cuts the first
    // seven characters, "Driver ", off the name, so the prefix and that cut must change together.
    b.Car(fmt::format("7656119{:010d}", g), fmt::format("Driver {}", g), fmt::format("car_{}", g % 12));
    // Both 12 and 2 divide evenly, so a car model keeps one class: car_5 only ever comes from odd
    // numbers, hence GT3.
    b.Class(g % 2 ? "GT3" : "GT4").Laps(kLaps, kSectors);
  }
  auto& places = *b.Result().Places;
  Fill(Fill(places[rng() % kPlaces].Drivers).front().Penalties).push_back(Penalty{{}, "DriveThrough", 1, "Cutting", 3, 5, false, 0, 0, 0});
  for (int c = 0; c < 2; c++) b.Collision(places[rng() % kPlaces].DriverGUID, places[rng() % kPlaces].DriverGUID);
  return b.Build();
}

// Every row of a session (one driver a car) through bare prepared statements,
// as CreateSessionResult writes them.
class Bare {
 public:
  explicit Bare(const std::string& path) {
    // Without SQLITE_OPEN_CREATE the file must exist beforehand; the benchmarks make it with
    // NewDatabase and close it first.
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(db_, kConnectionSettings, nullptr, nullptr, nullptr);
    // A statement's position here is the number passed to Run, from 0 for the session to 8 for the
    // search row. Inserting one in the middle shifts the numbers Store uses.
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
    // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
    // ones.
    for (auto* s : stmts_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  // A copy would finalize the same statements and close the same connection a second time.
  Bare(const Bare&) = delete;
  Bare& operator=(const Bare&) = delete;
  void Exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

  // Parents are inserted before children, since each child row needs its parent's rowid. Places
  // and each place's Drivers must be present, with at least one driver.
  void Store(const SessionResult& r) {
    std::string date = DateTimeText(r.Date);
    std::vector<std::string> names, cars;
    for (const Place& p : *r.Places) {
      cars.push_back(p.CarModelID);
      for (const auto& d : *p.Drivers) names.push_back(d.Name);
    }
    // Sorting makes the stored lists independent of finishing order. Duplicates stay, unlike in
    // the search row's lists below.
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
      for (const Penalty& pen : Items(d.Penalties)) {
        Run(3, {I(session), I(place), I(driver), T(pen.Penalty), I(pen.PenaltyValue), T(pen.Reason),
                I(pen.ViolationInLap), I(pen.ClearedInLap), I(pen.PostRace)});
      }
      // The set lasts as long as the Bare object, so a GUID is inserted at its first appearance
      // only: 10,000 sessions of 20 drivers give at most 2,000 driver rows. It starts empty and
      // knows nothing of rows already in the file.
      if (guids_.insert(d.GUID).second) Run(4, {T(d.GUID)});
      for (const Lap& l : Items(p.Laps)) {
        int64_t lap = Run(5, {I(session), I(driver), I(l.Time.Count()), I(l.Valid), I(l.NumCuts),
                              I(l.RacePositionOnLap), I(l.HasPitted)});
        for (const Sector& s : Items(l.Sectors)) Run(6, {I(lap), I(s.Time.Count()), I(s.Valid), I(s.NumCuts)});
      }
      // Collisions are written after this loop, when both parties' rows are known whatever their
      // places.
      ids[d.GUID] = {place, driver};
      if (std::find(car_names.begin(), car_names.end(), p.CarModel) == car_names.end()) car_names.push_back(p.CarModel);
      if (std::find(driver_names.begin(), driver_names.end(), d.Name) == driver_names.end()) {
        driver_names.push_back(d.Name);
      }
    }
    // A contact with nobody of the session (the environment) stores -1.
    auto rows = [&](const std::string& guid) {
      auto it = ids.find(guid);
      return it == ids.end() ? std::pair<int64_t, int64_t>{-1, -1} : it->second;
    };
    for (const Collision& c : Items(r.Collisions)) {
      auto [place, driver] = rows(c.DriverGUID);
      auto [other_place, other_driver] = rows(c.OtherDriverGUID);
      Run(7, {I(session), I(place), I(driver), I(other_place), I(other_driver), F(c.Magnitude),
              T(GeneralTimeText(c.Date)), I(c.Lap), I(c.CausedDamage), T(c.Collider), F(c.World.WorldX),
              F(c.World.WorldY), F(c.World.WorldZ), F(c.Relative.RelativeX), F(c.Relative.RelativeY),
              F(c.Relative.RelativeZ), F(c.Normal.NormalX), F(c.Normal.NormalY), F(c.Normal.NormalZ)});
    }
    Run(8, {T(date), T(std::string(Name(r.Type))), T(r.TrackID + " " + r.TrackLayoutID),
            T(Join(car_names, ", ")), T(Join(driver_names, ", ")), I(session)});
  }

 private:
  // One value to bind; kind selects the field in use: 0 for i, 1 for f, 2 for t.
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
  // Binds the values to parameters 1, 2 and so on, so their order must match the statement's. Pass
  // all of them each time, since sqlite3_reset keeps old bindings and an omitted one would reuse
  // the previous row's value.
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
    // Read at once, because the next insert on this connection replaces it.
    return sqlite3_last_insert_rowid(db_);
  }

  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> stmts_;
  std::unordered_set<std::string> guids_;
};

// The thread's own CPU time, which other processes' load on the machine leaves out.
inline double ThreadCpuMs() {
  // The reading covers the calling thread alone, so both ends of a measurement must be taken on
  // the same thread.
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

inline double LoadAverage() {
  double avg[1] = {0};
  // getloadavg returns how many samples it filled in; -1 marks a load that could not be read.
  return getloadavg(avg, 1) == 1 ? avg[0] : -1;
}

// Needs at least one sample. The 0.0 start makes the sum a double; an integer 0 would truncate at
// each step.
inline double Mean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); }
// Takes the vector by value, so sorting leaves the caller's order alone. With 1,000 samples, q =
// 0.5 picks index 500, and q = 1.0 gives 1,000, which is clamped to 999, the maximum.
inline double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

// Resident memory in MB: the whole and its anonymous part (/proc/self/status),
// and the pages of one file mapped into the process (/proc/self/smaps), which
// SQLite's memory-mapped reads leave there as page cache the kernel may reclaim.
struct Resident {
  double total = 0, anon = 0, mapped = 0;
};
inline Resident ResidentNow(const std::string& mapped_file = "") {
  Resident r;
  std::ifstream status("/proc/self/status");
  std::string key;
  double kb = 0;
  while (status >> key) {
    // The number is read only after its key matches; other words, units included, pass through the
    // loop as keys.
    if (key == "VmRSS:" && status >> kb) r.total = kb / 1024;
    if (key == "RssAnon:" && status >> kb) r.anon = kb / 1024;
  }
  if (mapped_file.empty()) return r;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool in_file = false;
  while (std::getline(smaps, line)) {
    // A mapping's header line starts with its address range; its last field is the path.
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      // Matches by the end of the line, so a trailing part of the path is enough. The flag holds
      // until the next header.
      in_file = line.size() >= mapped_file.size() &&
                line.compare(line.size() - mapped_file.size(), mapped_file.size(), mapped_file) == 0;
    } else if (in_file && line.rfind("Rss:", 0) == 0) {
      // A file may have several mappings, so their sizes add up: "Rss: 2048 kB" contributes 2 MB.
      r.mapped += std::atof(line.c_str() + 4) / 1024;
    }
  }
  return r;
}

}  // namespace orvalo::results::bench
