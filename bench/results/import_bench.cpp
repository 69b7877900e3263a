// Result-file import speed. Writes 10,000 result files of the game's format
// (the sessions of sessions.h, 4 servers) and imports each through the
// importer's own per-file path (read, decode, convert, test and store in one
// writer transaction); the same rows, converted beforehand, go through bare
// prepared inserts in one transaction. Blocks of 100 files go to one and then
// the other, so that both see the same machine. Goal: the import at least 0.5
// of the bare rate for files already stamped. Then first imports: the same
// files unstamped, each rewritten with its stamp (a synced temporary file
// renamed over it) before it is stored.
//
// RESULTS_BENCH_SESSIONS sets another file count for a quick look.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "bench/results/sessions.h"
#include "games/assettocorsaevo/results/importer.h"
#include "libs/audit/audit.h"
#include "orvalo/store_manager.h"
#include "pkg/logging/logging.h"
#include "tests/fakegame/fakegame.h"

namespace orvalo::results::bench {
namespace {

namespace fs = std::filesystem;
namespace acevo = orvalo::assettocorsaevo::results;
using Json = nlohmann::ordered_json;

const Time kStarted = Time::Date(2025, 12, 31, 23, 0, 0, 123456789, Location::UTC());

std::string FileName(const SessionResult& s, int i) {
  static const char* kKinds[] = {"Practice", "Qualify", "Race"};
  auto c = s.Date.UTC().Fields();
  return fmt::format("{}_{:04}{:02}{:02}_{:02}{:02}{:02}_{}.json", kKinds[static_cast<int>(s.Type)], c.year, c.month,
                     c.day, c.hour, c.minute, c.second, i);
}

// Session i as the dedicated server writes it, with the kept keys it always has.
std::string GameFile(const SessionResult& s, bool stamped) {
  static const char* kKinds[] = {"Practice", "Qualify", "Race"};
  Json f;
  f["server_name"] = "Bench Server";
  f["server_id"] = "srv";
  f["session_name"] = kKinds[static_cast<int>(s.Type)];
  f["session_type"] = kKinds[static_cast<int>(s.Type)];
  f["track_name"] = s.TrackID;
  f["track_layout_name"] = s.TrackLayoutID;
  f["is_completed"] = true;
  Json drivers = Json::array(), cars = Json::array(), laps = Json::array(), collisions = Json::array(),
       standings = Json::array();
  std::map<std::string, size_t> car_of;
  const auto& places = Items(s.Places);
  for (size_t p = 0; p < places.size(); p++) {
    const Place& place = places[p];
    const PlaceDriver& d = Items(place.Drivers).front();
    Json key = {{"a", fmt::format("d{}", p)}, {"b", "x"}}, car = {{"a", fmt::format("c{}", p)}, {"b", "x"}};
    car_of[d.GUID] = p;
    drivers.push_back({{"guid", key},
                       {"first_name", "Driver"},
                       {"last_name", d.Name.substr(7)},
                       {"nickname", ""},
                       {"player_id", d.GUID},
                       {"nation", "ITA"}});
    cars.push_back({{"car_id", car},
                    {"model_displayname", place.CarModelID},
                    {"model_mechanical_preset", "default"},
                    {"performance_indicator", 1.0},
                    {"race_number", 10 + p}});
    standings.push_back({{"car_id", car}, {"total_km", 75}, {"starting_position", p + 1}});
    for (const Lap& l : Items(place.Laps)) {
      Json split = Json::array();
      for (const Sector& sec : Items(l.Sectors)) split.push_back(sec.Time.Count() / 1000000);
      laps.push_back({{"car_key", car}, {"driver_key", key}, {"time", l.Time.Count() / 1000000}, {"split", split},
                      {"flags", l.Valid ? 2 : 0}});
    }
  }
  for (const Collision& c : Items(s.Collisions)) {
    size_t p = car_of.at(c.DriverGUID);
    collisions.push_back({{"local_timestamp", 1000.0},
                          {"server_timestamp", 61234.5},
                          {"car_id", {{"a", fmt::format("c{}", p)}, {"b", "x"}}},
                          {"collider", "car"},
                          {"has_damage", true},
                          {"relative_impact_kmh", c.Magnitude},
                          {"world_pos", {{"x", 1.5}, {"y", 2.5}, {"z", 3.5}}},
                          {"rel_pos", {{"x", 0.1}, {"y", 0.2}, {"z", 0.3}}},
                          {"normal", {{"x", 0}, {"y", 1}, {"z", 0}}}});
  }
  f["car_standings"] = standings;
  f["drivers"] = drivers;
  f["laps"] = laps;
  f["collisions"] = collisions;
  f["cars"] = cars;
  if (stamped) f["gridwarden"] = {{"server_start_time", kStarted.RFC3339Nano()}};
  return f.dump() + "\n";
}

// The fleet of four servers over fresh data and base folders under dir.
struct Fleet {
  explicit Fleet(const fs::path& dir) {
    fs::create_directories(dir / "base");
    store = NewManagerStore((dir / "data").string(), StoreGame{}, 0);
    fleet = std::make_shared<MultiGridwarden>(MultiGridwarden::Deps{
        NewBaseHandler(nullptr), std::make_shared<fakegame::FakeGame>(), store, (dir / "base").string()});
    if (!fleet->LoadServers()) std::abort();
    Context ctx = audit::WithInternalActor(Context::Background(), "Bench");
    for (int s = 1; s < kServers; s++) {
      if (!fleet->CreateServer(ctx, nullptr)) std::abort();
    }
  }
  ~Fleet() { fleet->Close(); }
  std::string Folder(int id) { return acevo::ResultsFolder(**fleet->FindServerByID(id)); }

  std::shared_ptr<ManagerStore> store;
  std::shared_ptr<MultiGridwarden> fleet;
};

struct Rates {
  double wall_s = 0, cpu_s = 0;
};

struct Run {
  Rates import, bare;
  double file_mb = 0;
};

// Writes every file, then imports them block by block beside the bare inserts of the same rows.
Run ImportAgainstBare(const fs::path& dir, int n, bool stamped) {
  Fleet fleet(dir);
  for (int s = 0; s < kServers; s++) fs::create_directories(fleet.Folder(s));
  std::vector<std::pair<int, std::string>> files;  // server and name
  Run run;
  for (int i = 0; i < n; i++) {
    SessionResult s = MakeSession(i);
    std::string name = FileName(s, i), text = GameFile(s, stamped);
    run.file_mb += text.size() / 1e6;
    std::ofstream(fleet.Folder(s.ServerID) + "/" + name, std::ios::binary) << text;
    files.emplace_back(s.ServerID, name);
  }

  auto namer = std::make_shared<IDNamer>();
  std::string bare_path = (dir / "bare" / "results.db").string();
  (void)NewDatabase(bare_path, namer, nullptr).value()->Close();
  auto db = NewDatabase((dir / "data" / "databases" / "results.db").string(), namer, nullptr).value();
  acevo::Manager::Deps deps;
  deps.fleet = fleet.fleet;
  deps.db = db;
  deps.running = [stamped](const Server&) { return acevo::RunningEvent{nullptr, stamped ? Time() : kStarted}; };
  auto importer = std::make_shared<acevo::Manager>(std::move(deps));

  Clock::duration import_wall{}, bare_wall{};
  double import_cpu = 0, bare_cpu = 0;
  {
    Bare bare(bare_path);
    bare.Exec("BEGIN");
    for (int block = 0; block < n; block += 100) {
      int end = std::min(n, block + 100);
      std::vector<SessionResult> converted;
      for (int i = block; i < end; i++) {
        auto [server, name] = files[i];
        std::ifstream in(fleet.Folder(server) + "/" + name, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        converted.push_back(acevo::SessionResultFromResult(*acevo::ParseResult(text), name, server,
                                                           "00000000-0000-0000-0000-000000000000"));
      }
      auto start = Clock::now();
      double cpu = ThreadCpuMs();
      for (const auto& s : converted) bare.Store(s);
      bare_cpu += ThreadCpuMs() - cpu;
      bare_wall += Clock::now() - start;

      start = Clock::now();
      cpu = ThreadCpuMs();
      for (int i = block; i < end; i++) {
        if (auto st = importer->SaveResultToResultsDatabase(files[i].first, files[i].second, false); !st) {
          fmt::print(stderr, "import of {}: {}\n", files[i].second, st.error().Message());
          std::abort();
        }
      }
      import_cpu += ThreadCpuMs() - cpu;
      import_wall += Clock::now() - start;
    }
    auto start = Clock::now();
    double cpu = ThreadCpuMs();
    bare.Exec("COMMIT");
    bare_cpu += ThreadCpuMs() - cpu;
    bare_wall += Clock::now() - start;
  }
  auto stored = db->ListAllResults(Context());
  if (!stored || static_cast<int>(stored->size()) != n) std::abort();
  (void)db->Close();
  run.import = {Ms(import_wall) / 1000, import_cpu / 1000};
  run.bare = {Ms(bare_wall) / 1000, bare_cpu / 1000};
  return run;
}

void Report(benchmark::State& state, const char* what, const Run& r, int n, bool goal) {
  double wall = r.import.wall_s > 0 ? (n / r.import.wall_s) / (n / r.bare.wall_s) : 0;
  double cpu = r.import.cpu_s > 0 ? (n / r.import.cpu_s) / (n / r.bare.cpu_s) : 0;
  state.counters["files"] = n;
  state.counters["import_per_s"] = n / r.import.wall_s;
  state.counters["raw_per_s"] = n / r.bare.wall_s;
  state.counters["import_vs_raw"] = wall;
  state.counters["import_vs_raw_cpu"] = cpu;
  fmt::print("\n{}: {} files, {:.0f} MB of JSON\n", what, n, r.file_mb);
  fmt::print("  import (read, decode, convert, test and store): {:.1f} s wall, {:.1f} s CPU; {:.0f} files/s\n",
             r.import.wall_s, r.import.cpu_s, n / r.import.wall_s);
  fmt::print("  bare prepared inserts of the same rows, one transaction: {:.1f} s wall, {:.1f} s CPU; {:.0f}/s\n",
             r.bare.wall_s, r.bare.cpu_s, n / r.bare.wall_s);
  fmt::print("  rate against bare: {:.2f} wall, {:.2f} CPU{}\n", wall, cpu, goal ? " (goal at least 0.50)" : "");
  fmt::print("  machine load average at the end: {:.1f}\n", LoadAverage());
}

// stamped=1: files the manager stamped before; stamped=0: first imports.
void BM_Import(benchmark::State& state) {
  // Each store logs a line, as in the program; here it is made and dropped.
  logging::SetSinks({[](logging::Level, std::string_view) {}});
  const int n = Sessions();
  const bool stamped = state.range(0) == 1;
  char tmpl[] = "/tmp/orvalo-import-bench-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  Run r;
  for (auto _ : state) r = ImportAgainstBare(dir, n, stamped);
  fs::remove_all(dir);
  Report(state, stamped ? "stamped result files" : "first imports (each file stamped and rewritten)", r, n, stamped);
}
BENCHMARK(BM_Import)->ArgName("stamped")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace orvalo::results::bench

BENCHMARK_MAIN();
