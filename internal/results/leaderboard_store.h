#pragma once
// Saved leaderboards: one filter set per file, "leaderboards/<uuid>.json" in the
// manager's data directory, written and deleted through its store (so every
// change is audited).

#include <memory>
#include <string_view>
#include <vector>

#include "libs/core/context.h"
#include "libs/core/expected.h"
#include "orvalo/store_collection.h"
#include "orvalo/store_manager.h"
#include "pkg/results/leaderboard.h"

namespace orvalo::results {

class LeaderboardStore {
 public:
  explicit LeaderboardStore(std::shared_ptr<ManagerStore> store);

  ManagerStore& Store() const { return *store_; }

  // Every saved set in file-name order; a file that does not decode is logged
  // and left out, so one broken file does not take the others with it.
  Expected<std::vector<LeaderboardFilters>> ListLeaderboardFilters() const;
  // ErrFileNotFound when there is no such set, or the ID is not a UUID (which
  // then never reaches a path).
  Expected<LeaderboardFilters> FindLeaderboardFiltersByID(std::string_view id) const;
  // Sets Updated, and a new ID for a set not saved before; audited.
  Status UpsertLeaderboardFilters(const Context& ctx, LeaderboardFilters& f);
  // Deleting a set that does not exist is an error; lap times are never touched.
  Status DeleteLeaderboardFilters(const Context& ctx, std::string_view id);

 private:
  std::shared_ptr<ManagerStore> store_;
  Collection<LeaderboardFilters> filters_;
};

// The presets a filter form offers, newest first, deleted ones left out.
Expected<std::vector<PresetChoice>> PresetChoices(const ManagerStore& store);

}  // namespace orvalo::results
