/*
 * Keeps saved filter sets in a collection over the manager's store, which does the file work,
 * while this code adds the ID of a new set and the audit action of a deletion. It also reduces the
 * manager's presets to the few fields a filter form needs.
 */
#include "internal/results/leaderboard_store.h"

#include "libs/audit/audit.h"
#include "orvalo/presets_record.h"

namespace orvalo::results {

// The collection is built from *store_, so store_ must stay declared before filters_ in the class;
// members are initialised in declaration order.
LeaderboardStore::LeaderboardStore(std::shared_ptr<ManagerStore> store)
    : store_(std::move(store)),
      filters_(*store_, {.folder = "leaderboards",
                         .noun = "saved leaderboard filters",
                         .save_action = "Save Leaderboard Filters",
                         .stamp = Stamp::kUpdated}) {}

Expected<std::vector<LeaderboardFilters>> LeaderboardStore::ListLeaderboardFilters() const { return filters_.List(); }

Expected<LeaderboardFilters> LeaderboardStore::FindLeaderboardFiltersByID(std::string_view id) const {
  return filters_.Find(id);
}

Status LeaderboardStore::UpsertLeaderboardFilters(const Context& ctx, LeaderboardFilters& f) {
  // Only a nil ID is replaced, so saving a loaded set overwrites its own file. The caller sees the
  // new ID through the reference, even if the write then fails.
  if (f.ID.IsNil()) f.ID = Uuid::NewV4();
  return filters_.Upsert(ctx, f);
}

Status LeaderboardStore::DeleteLeaderboardFilters(const Context& ctx, std::string_view id) {
  // The action is attached to a derived context, which leaves the caller's context as it was.
  return filters_.Delete(audit::WithAction(ctx, "Delete Leaderboard Filters"), id);
}

Expected<std::vector<PresetChoice>> PresetChoices(const ManagerStore& store) {
  auto presets = store.ListPresets();
  if (!presets) return Unexpected(presets.error());
  std::vector<PresetChoice> out;
  out.reserve(presets->size());
  for (const Preset& p : *presets) out.push_back({p.ID, p.Name, p.ChampionshipID, p.ChampionshipName});
  return out;
}

}  // namespace orvalo::results
