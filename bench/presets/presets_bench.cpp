// Listing 10,000 stored presets typed as the game's events, against reading and
// parsing the same files with nlohmann-json alone. The counter "vs_json" is the
// plain parse's time divided by the listing's: 1 is as fast, 0.5 twice as slow.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "games/assettocorsaevo/data/defaults/defaults.h"
#include "orvalo/config_record.h"
#include "orvalo/presets_record.h"
#include "orvalo/store_manager.h"

namespace orvalo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPresets = 10000;

StoreGame EventGame() {
  StoreGame g;
  g.DefaultPresetData = [] { return record::Any::Of(assettocorsaevo::defaults::Event()); };
  return g;
}

// Events of the size users make: a few cars, a locked entry list of 20.
Preset MakePreset(int i) {
  assettocorsaevo::data::Event e = assettocorsaevo::defaults::Event();
  e.ServerConfig.AllowedCarsListFull = {{"preset_m4gt3_mech_1", 0, 0}, {"preset_296gt3_mech_1", 5, 0.05},
                                        {"preset_msggt3_mech_1", 10, 0.1}};
  e.EntryList.Enabled = true;
  for (int d = 0; d < 20; ++d) {
    assettocorsaevo::data::Entrant x;
    x.Name = "Driver " + std::to_string(d);
    x.Team = "Team " + std::to_string(d / 2);
    x.SteamID = std::to_string(76561198000000000 + d);
    x.Ballast = d;
    e.EntryList.Entrants.push_back(x);
  }
  Preset p = NewPreset("Bench preset " + std::to_string(i));
  p.Created = p.Updated = Time::Unix(1700000000 + i);
  p.Data = record::Any::Of(e);
  return p;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every preset file read and parsed, newest first: what the listing does, with nothing typed.
size_t ParseAllWithJSON(const fs::path& folder) {
  std::vector<nlohmann::json> all;
  all.reserve(kPresets);
  for (const auto& entry : fs::directory_iterator(folder)) all.push_back(nlohmann::json::parse(ReadFile(entry.path())));
  std::stable_sort(all.begin(), all.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return b["Updated"].get_ref<const std::string&>() < a["Updated"].get_ref<const std::string&>();
  });
  return all.size();
}

struct Fixture {
  std::string dir;
  double json_seconds = 0;  // the best of three plain parses
  size_t bytes = 0;

  Fixture() {
    char tmpl[] = "/tmp/orvalo-presets-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::create_directories(dir + "/presets");
    // Written straight to the files: the bytes the store writes, without 10,000 fsyncs.
    for (int i = 0; i < kPresets; ++i) {
      Preset p = MakePreset(i);
      std::string text = record::Encode(p).value();
      bytes += text.size();
      std::ofstream(dir + "/presets/" + p.ID.String() + ".json", std::ios::binary) << text;
    }
    for (int run = 0; run < 3; ++run) {
      auto start = Clock::now();
      if (ParseAllWithJSON(dir + "/presets") != kPresets) std::abort();
      double s = std::chrono::duration<double>(Clock::now() - start).count();
      json_seconds = run == 0 ? s : std::min(json_seconds, s);
    }
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& Files() {
  static Fixture f;
  return f;
}

void ListPresets(benchmark::State& state, size_t cache_bytes) {
  Fixture& f = Files();
  auto store = NewManagerStore(f.dir, EventGame(), cache_bytes);
  (void)store->ListPresets();  // fills the cache when there is one
  double best = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto list = store->ListPresets();
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    best = best == 0 ? s : std::min(best, s);
    if (!list || list->size() != static_cast<size_t>(kPresets) ||
        list->front().Data.Get<assettocorsaevo::data::Event>() == nullptr) {
      state.SkipWithError("listing");
    }
    benchmark::DoNotOptimize(list);
  }
  state.counters["vs_json"] = f.json_seconds / best;
  state.counters["json_ms"] = f.json_seconds * 1000;
  state.counters["MB"] = double(f.bytes) / 1e6;
}

void BM_ListPresets10000(benchmark::State& s) { ListPresets(s, 0); }
void BM_ListPresets10000Cached(benchmark::State& s) { ListPresets(s, 100000000); }
BENCHMARK(BM_ListPresets10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListPresets10000Cached)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseWithJSON10000(benchmark::State& state) {
  Fixture& f = Files();
  for (auto _ : state) benchmark::DoNotOptimize(ParseAllWithJSON(f.dir + "/presets"));
}
BENCHMARK(BM_ParseWithJSON10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvalo

BENCHMARK_MAIN();
