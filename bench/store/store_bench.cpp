// Store speed: cached against uncached loads, a record write against a bare
// durable write of the same bytes, and listing 1,000 presets.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "libs/record/json.h"
#include "orvalo/presets_record.h"
#include "orvalo/store_manager.h"

namespace orvalo {
namespace bench {

// Shaped like a game's event: scalar settings, a few sessions, a car list.
struct Session {
  // Name and Type must stay the first two fields, in this order: Payload fills its sessions by
  // position, as in Session{"Practice", 1}, and leaves the rest at these defaults.
  std::string Name = "Race";
  int Type = 3;
  int64_t DurationSeconds = 1800;
  int Laps = 0;
  bool IsOpen = true;
  double TimeMultiplier = 1.0;
  int WaitTime = 60;
  std::string StartTime = "14:00";
};
ORVALO_RECORD(Session, ORVALO_FIELD(Name), ORVALO_FIELD(Type), ORVALO_FIELD(DurationSeconds), ORVALO_FIELD(Laps),
              ORVALO_FIELD(IsOpen), ORVALO_FIELD(TimeMultiplier), ORVALO_FIELD(WaitTime), ORVALO_FIELD(StartTime));
struct Payload {
  std::string Track = "monza";
  std::string Layout = "gp";
  int MaxClients = 24;
  double FuelRate = 1.0;
  double TyreWear = 1.0;
  double DamageMultiplier = 0.5;
  bool PickupMode = true;
  bool LockedEntryList = false;
  int RacePitWindowStart = 0;
  int RacePitWindowEnd = 0;
  int64_t WeatherSeed = 123456789;
  std::string Description = "A practice, a qualifying and a race of 30 minutes.";
  std::vector<Session> Sessions = {Session{"Practice", 1}, Session{"Qualifying", 2}, Session{}};
  // Cars and Ballast start empty; MakePreset grows them together, one ballast entry for each car,
  // to reach the size asked for.
  std::vector<std::string> Cars;
  std::map<std::string, double> Ballast;
};
ORVALO_RECORD(Payload, ORVALO_FIELD(Track), ORVALO_FIELD(Layout), ORVALO_FIELD(MaxClients), ORVALO_FIELD(FuelRate),
              ORVALO_FIELD(TyreWear), ORVALO_FIELD(DamageMultiplier), ORVALO_FIELD(PickupMode),
              ORVALO_FIELD(LockedEntryList), ORVALO_FIELD(RacePitWindowStart), ORVALO_FIELD(RacePitWindowEnd),
              ORVALO_FIELD(WeatherSeed), ORVALO_FIELD(Description), ORVALO_FIELD(Sessions), ORVALO_FIELD(Cars),
              ORVALO_FIELD(Ballast));

namespace fs = std::filesystem;

// mkdtemp fills in the X's in place, so the template is a writable local array; the name is copied
// into the returned string before the array goes. The caller removes the folder.
std::string TempDir() {
  char tmpl[] = "/tmp/orvalo-store-bench-XXXXXX";
  return mkdtemp(tmpl);
}

StoreGame Game() {
  StoreGame g;
  g.DefaultPresetData = [] { return record::Any::Of(Payload{}); };
  return g;
}

// A preset of about `bytes` bytes in its stored form.
Preset MakePreset(size_t bytes) {
  Preset p = NewPreset("Bench preset");
  Payload d;
  // The whole preset is encoded again on each pass to measure it, so this belongs outside timed
  // loops. It stops at the first size not below the target and may overshoot by what the last pass
  // added. A target already met by the bare preset adds no Payload at all.
  while (record::Encode(p).value().size() < bytes) {
    d.Cars.push_back("car_model_" + std::to_string(d.Cars.size()));
    // The car names are numbered by the list's length (car_model_0, car_model_1), so each is a new
    // key and the map grows on every pass; a repeated key would add nothing here.
    d.Ballast[d.Cars.back()] = 12.5;
    p.Data = record::Any::Of(d);
  }
  return p;
}

// Leaves auditing out of the timings. BM_RecordWriteAudited builds its own context without the
// exclusion.
const Context kCtx = audit::WithAuditExclusion(audit::WithInternalActor(Context::Background(), "Bench"));

// Stores one preset, then loads it over and over: with decode through FindPresetByID, which gives
// a preset, without it as the raw record from Disk(). At the same cache setting, the gap between
// the two is what turning the bytes into a preset costs.
void LoadRecord(benchmark::State& state, size_t cache, bool decode) {
  std::string dir = TempDir();
  auto store = NewManagerStore(dir, Game(), cache);
  Preset p = MakePreset(4096);
  // Has to name the file that UpsertPreset writes for this ID, since the raw read bypasses the
  // lookup by ID.
  std::string key = "presets/" + p.ID.String() + ".json";
  (void)store->UpsertPreset(kCtx, p);
  state.counters["record_bytes"] = double(record::Encode(p).value().size());
  for (auto _ : state) {
    if (decode) {
      auto got = store->FindPresetByID(p.ID.String());
      benchmark::DoNotOptimize(got);
    } else {
      auto got = store->Disk().Read(key);
      benchmark::DoNotOptimize(got);
    }
  }
  fs::remove_all(dir);
}
void BM_ReadUncached(benchmark::State& s) { LoadRecord(s, 0, false); }
void BM_ReadCached(benchmark::State& s) { LoadRecord(s, 100000000, false); }
void BM_LoadUncached(benchmark::State& s) { LoadRecord(s, 0, true); }
void BM_LoadCached(benchmark::State& s) { LoadRecord(s, 100000000, true); }
BENCHMARK(BM_ReadUncached);
BENCHMARK(BM_ReadCached);
BENCHMARK(BM_LoadUncached);
BENCHMARK(BM_LoadCached);

// Writes the same record to the same path each time, so the folder doesn't grow during the run.
// Encoding is part of the time here, while BM_BareWrite encodes once before its loop.
void BM_RecordWrite(benchmark::State& state) {
  std::string dir = TempDir();
  auto store = NewManagerStore(dir, Game(), 100000000);
  Preset p = MakePreset(4096);
  for (auto _ : state) {
    auto st = store->EncodeFile(kCtx, "presets/" + p.ID.String() + ".json", p);
    benchmark::DoNotOptimize(st);
  }
  fs::remove_all(dir);
}
// Wall time, because a durable write mostly waits for the disk and CPU time would leave that out.
BENCHMARK(BM_RecordWrite)->UseRealTime();

// Differs from BM_RecordWrite in more than auditing: it goes through UpsertPreset instead of
// EncodeFile, so the gap between the two isn't the audit's cost alone.
void BM_RecordWriteAudited(benchmark::State& state) {
  std::string dir = TempDir();
  auto store = NewManagerStore(dir, Game(), 100000000);
  Preset p = MakePreset(4096);
  Context ctx = audit::WithInternalActor(Context::Background(), "Bench");
  int n = 0;
  for (auto _ : state) {
    // A new name each time, so no write repeats the record already stored.
    p.Name = "Bench preset " + std::to_string(n++);
    auto st = store->UpsertPreset(ctx, p);
    benchmark::DoNotOptimize(st);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_RecordWriteAudited)->UseRealTime();

// The steps of a durable replace without the store: write a temporary file, sync it, rename it
// over the target, sync the folder. Syncing before the rename matters, as otherwise a crash could
// leave the new name on a file whose data never reached the disk.
void BM_BareWrite(benchmark::State& state) {
  std::string dir = TempDir();
  fs::create_directories(dir + "/presets");
  // The temporary folder is under the same directory as the target, since rename can't cross file
  // systems.
  fs::create_directories(dir + "/.temp");
  std::string data = record::Encode(MakePreset(4096)).value();
  std::string tmp = dir + "/.temp/x.tmp", dst = dir + "/presets/x.json";
  for (auto _ : state) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // This also catches a failed open: writing to descriptor -1 returns an error.
    if (::write(fd, data.data(), data.size()) < 0) state.SkipWithError("write");
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), dst.c_str());
    // The rename is a change to the folder, so the folder needs its own sync; without it a crash
    // could bring the old entry back.
    int dfd = ::open((dir + "/presets").c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(dfd);
    ::close(dfd);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_BareWrite)->UseRealTime();

// 1,000 stored presets of about 1.5 KB, made once for the listing benchmarks.
struct Presets1000 {
  // Must be declared before store, whose initializer uses it: members are set up in the order they
  // are declared.
  std::string dir = TempDir();
  std::shared_ptr<ManagerStore> store = NewManagerStore(dir, Game(), 100000000);
  Presets1000() {
    Preset base = MakePreset(1500);
    for (int i = 0; i < 1000; i++) {
      Preset p = base;
      // The copies differ only in their ID, which makes each a separate stored preset. Copying one
      // base avoids repeating MakePreset's encoding passes 1,000 times.
      p.ID = Uuid::NewV4();
      (void)store->UpsertPreset(kCtx, p);
    }
    (void)store->ListPresets();  // warm the caches
  }
  ~Presets1000() { fs::remove_all(dir); }
};
// Built on the first call, which each benchmark makes before its timed loop. The benchmarks that
// share it only read, so the count of 1,000 holds whatever order they run in.
Presets1000& Fixture() {
  static Presets1000 f;
  return f;
}

void BM_ListPresets1000(benchmark::State& state) {
  auto& store = Fixture().store;
  for (auto _ : state) {
    auto list = store->ListPresets();
    if (!list || list->size() != 1000) state.SkipWithError("listing");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListPresets1000)->Unit(benchmark::kMillisecond);

void BM_ListPresetNames1000(benchmark::State& state) {
  auto& store = Fixture().store;
  for (auto _ : state) {
    auto names = store->ListFiles("presets");
    benchmark::DoNotOptimize(names);
  }
}
BENCHMARK(BM_ListPresetNames1000)->Unit(benchmark::kMillisecond);

// One iteration looks up all 1,000 presets, so its time compares directly with BM_ListPresets1000.
// The names are listed before the loop and not timed.
void BM_FindEachPreset1000(benchmark::State& state) {
  auto& store = Fixture().store;
  auto names = store->ListFiles("presets").value();
  for (auto _ : state) {
    for (const auto& n : names) {
      auto p = store->FindPresetByID(n);
      benchmark::DoNotOptimize(p);
    }
  }
}
BENCHMARK(BM_FindEachPreset1000)->Unit(benchmark::kMillisecond);

}  // namespace bench
}  // namespace orvalo



namespace orvalo::bench {
// The decoder alone, over one 1.5 KB preset held in memory.
void BM_DecodePreset(benchmark::State& state) {
  Preset p = MakePreset(1500);
  std::string text = record::Encode(p).value();
  state.counters["record_bytes"] = double(text.size());
  for (auto _ : state) {
    Preset q = NewPreset("");
    // The data needs its type before decoding. A fresh preset each time also keeps one pass from
    // decoding into the lists the last one filled.
    q.Data = record::Any::Of(Payload{});
    auto st = record::Decode(text, q);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_DecodePreset);
// The setup that BM_DecodePreset repeats in its loop, timed alone so it can be subtracted: 12 us
// there and 2 us here leave about 10 us for decoding.
void BM_NewPreset(benchmark::State& state) {
  for (auto _ : state) {
    Preset q = NewPreset("");
    q.Data = record::Any::Of(Payload{});
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_NewPreset);
}  // namespace orvalo::bench
BENCHMARK_MAIN();
