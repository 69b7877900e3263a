// Page 0 of a query (a word, a field term and a wildcard) over 10,000 presets
// typed as the game's events, from the index on disk, against listing the same
// presets from the store and matching them in memory. The counter "vs_list" is
// the listing's time divided by the search's: the search is that many times faster.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "games/assettocorsaevo/data/defaults/defaults.h"
#include "orvalo/config_record.h"
#include "orvalo/presets_record.h"
#include "orvalo/store_manager.h"
#include "pkg/search/document.h"
#include "pkg/search/search.h"

namespace orvalo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Every preset name holds the word "preset", so each of the 10,000 matches at least one term of
// the query. BM_SearchPage0Of10000 relies on this and takes another total as a failure.
constexpr int kPresets = 10000;
constexpr int kPage = 25;
constexpr const char* kQuery = "bench Name:preset Name:99*";

StoreGame EventGame() {
  StoreGame g;
  g.DefaultPresetData = [] { return record::Any::Of(assettocorsaevo::defaults::Event()); };
  return g;
}

// Odd numbers become "Bench preset", even ones "Sprint preset", so the query's first word
// separates the halves while "preset" is in both. Two drivers share a team: d / 2 puts drivers 6
// and 7 in team 3.
Preset MakePreset(int i) {
  assettocorsaevo::data::Event e = assettocorsaevo::defaults::Event();
  e.EntryList.Enabled = true;
  for (int d = 0; d < 20; ++d) {
    assettocorsaevo::data::Entrant x;
    x.Name = "Driver " + std::to_string(d);
    x.Team = "Team " + std::to_string(d / 2);
    x.SteamID = std::to_string(76561198000000000 + d);
    e.EntryList.Entrants.push_back(x);
  }
  Preset p = NewPreset((i % 2 ? "Bench preset " : "Sprint preset ") + std::to_string(i));
  // One second apart, so no two presets tie when sorted by Updated; preset 9999 is the newest.
  p.Created = p.Updated = Time::Unix(1700000000 + i);
  p.Data = record::Any::Of(e);
  return p;
}

// Feeds the index from the same store that ListAndMatch reads, so both sides of the comparison
// work on the same presets. A listing error goes back to the caller without any items.
class StoreSource : public search::IndexableDataSource {
 public:
  explicit StoreSource(std::shared_ptr<ManagerStore> store) : store_(std::move(store)) {}
  Expected<std::vector<search::IndexableItem>> ListIndexableItems() override {
    auto presets = store_->ListPresets();
    if (!presets) return Unexpected(presets.error());
    std::vector<search::IndexableItem> out;
    for (const Preset& p : *presets) out.push_back({p.IndexID(), record::Any::Of(p)});
    return out;
  }
  // Nothing to pass on: the presets stay as the fixture wrote them.
  Status WatcherCaughtChange(const std::string&, search::ChangeOp) override { return Ok(); }

 private:
  std::shared_ptr<ManagerStore> store_;
};

// The same query without an index: every preset listed, its name's words matched.
std::vector<std::string> ListAndMatch(ManagerStore& store) {
  // The hits point into this list, so it must outlive them until their IDs are collected at the
  // end.
  auto presets = store.ListPresets();
  if (!presets) std::abort();
  struct Hit {
    const Preset* p;
    int matched;
  };
  std::vector<Hit> hits;
  for (const Preset& p : *presets) {
    // A count rather than a yes or no, since it ranks the hits: "Sprint preset 8" gets 1, "Sprint
    // preset 9900" gets 2 because its number starts with 99.
    int matched = 0;
    for (const std::string& w : search::Words(p.Name)) {
      matched += w == "bench";
      matched += w == "preset";
      matched += w.rfind("99", 0) == 0;
    }
    if (matched) hits.push_back({&p, matched});
  }
  // More matched words come first, then the later Updated. All hits are sorted before the page is
  // cut, as the best may stand anywhere in the listing.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.matched != b.matched) return a.matched > b.matched;
    return b.p->Updated < a.p->Updated;
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < hits.size() && i < kPage; ++i) out.push_back(hits[i].p->IndexID());
  return out;
}

struct Fixture {
  std::string dir;
  std::shared_ptr<ManagerStore> store;
  std::unique_ptr<StoreSource> source;
  std::shared_ptr<search::Index> index;
  double list_seconds = 0;  // the best of three

  Fixture() {
    char tmpl[] = "/tmp/orvalo-search-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::create_directories(dir + "/presets");
    for (int i = 0; i < kPresets; ++i) {
      Preset p = MakePreset(i);
      // Written straight into the store's folder, named by ID, which spares 10,000 store writes.
      // The files must be there before Init below, which indexes what the source lists.
      std::ofstream(dir + "/presets/" + p.ID.String() + ".json", std::ios::binary) << record::Encode(p).value();
    }
    store = NewManagerStore(dir, EventGame(), 0);
    source = std::make_unique<StoreSource>(store);
    index = search::NewSearchIndex(dir + "/index", "presets");
    if (!index->Init(*source)) std::abort();
    for (int run = 0; run < 3; ++run) {
      auto start = Clock::now();
      if (ListAndMatch(*store).size() != kPage) std::abort();
      double s = std::chrono::duration<double>(Clock::now() - start).count();
      // The first run sets the value; a minimum taken with the initial 0 would stay 0.
      list_seconds = run == 0 ? s : std::min(list_seconds, s);
    }
  }
  ~Fixture() {
    // The index goes first because its files lie under the folder removed next.
    index.reset();
    fs::remove_all(dir);
  }
};

Fixture& Presets() {
  static Fixture f;
  return f;
}

void BM_SearchPage0Of10000(benchmark::State& state) {
  Fixture& f = Presets();
  double best = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto r = f.index->Search(Context::Background(), kQuery, 0, kPage, "", "-Updated");
    // The page's presets are loaded from the store, as the list page does.
    size_t loaded = 0;
    if (r) {
      for (const std::string& id : r->Hits) loaded += f.store->FindPresetByID(id).has_value();
    }
    // The clock stops before the checks. A failed search loads nothing, and testing r first keeps
    // its missing value from being read.
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    best = best == 0 ? s : std::min(best, s);
    if (!r || r->Total != kPresets || loaded != kPage) state.SkipWithError("search");
  }
  // Best against best: a listing of 300 ms and a search of 3 ms give 100.
  state.counters["vs_list"] = f.list_seconds / best;
  state.counters["list_ms"] = f.list_seconds * 1000;
  state.counters["best_ms"] = best * 1000;
}
BENCHMARK(BM_SearchPage0Of10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListAndMatch10000(benchmark::State& state) {
  Fixture& f = Presets();
  for (auto _ : state) benchmark::DoNotOptimize(ListAndMatch(*f.store));
}
BENCHMARK(BM_ListAndMatch10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvalo

BENCHMARK_MAIN();
