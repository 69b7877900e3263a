// Writes presets and their audit entries into the data directory given as the
// first argument, for ever, until it is killed.
#include <cstdio>
#include <random>

#include "orvalo/presets_record.h"
#include "orvalo/store_manager.h"

int main(int argc, char** argv) {
  using namespace orvalo;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <data directory>\n", argv[0]);
    return 2;
  }
  auto store = NewManagerStore(argv[1], StoreGame{}, 0);
  Context ctx = audit::WithInternalActor(Context::Background(), "Crash Test");
  std::mt19937 rng(std::random_device{}());
  std::vector<Preset> presets;
  for (int i = 0; i < 8; i++) presets.push_back(NewPreset("preset"));
  for (uint64_t n = 0;; n++) {
    if (n == 1) {
      // One write done: from here on the test may kill it at any moment.
      std::fputs("ready\n", stdout);
      std::fflush(stdout);
    }
    Preset& p = presets[rng() % presets.size()];
    p.Name = std::string(rng() % 6000, 'a' + char(n % 26));
    p.Schedules[int(n % 4)].RecurrenceRule = std::to_string(n);
    if (!store->UpsertPreset(ctx, p)) return 1;
  }
}
