#pragma once
// The game's own records in the data directory: balance-of-performance presets,
// one file per preset in "assetto_corsa_evo/balance_of_performance/<id>.json".
// Deletion only stamps the preset, so events naming it fall back to none.
// Writes are audited as "Save Balance of Performance Preset" (deletes as
// "Delete Balance of Performance Preset") unless the caller named the action.

#include <memory>
#include <string_view>
#include <vector>

#include "games/assettocorsaevo/data/balance_of_performance.h"
#include "games/assettocorsaevo/data/event.h"
#include "libs/core/context.h"
#include "libs/core/expected.h"
#include "orvalo/store_collection.h"
#include "orvalo/store_manager.h"

namespace orvalo::assettocorsaevo {

inline constexpr std::string_view kBalanceOfPerformanceFolder = "assetto_corsa_evo/balance_of_performance";

class Store : public data::GameStore {
 public:
  explicit Store(std::shared_ptr<ManagerStore> store);

  ManagerStore& Manager() const { return *store_; }

  // Every live preset in file-name order; one that cannot be read fails the list.
  Expected<std::vector<data::BalanceOfPerformancePreset>> ListBalanceOfPerformancePresets() const override;
  // ErrPresetDeleted for a deleted preset; ErrFileNotFound when there is none, or
  // when id is not a UUID (which then never reaches a path).
  Expected<data::BalanceOfPerformancePreset> FindBalanceOfPerformancePresetByID(std::string_view id) const;
  // Stamps Created (once) and Updated, then writes the whole preset, audited.
  Status UpsertBalanceOfPerformancePreset(const Context& ctx, data::BalanceOfPerformancePreset& p);
  // Stamps Deleted; a missing or already deleted preset fails as in Find.
  Status DeleteBalanceOfPerformancePreset(const Context& ctx, std::string_view id);

 private:
  std::shared_ptr<ManagerStore> store_;
  Collection<data::BalanceOfPerformancePreset> presets_;
};

}  // namespace orvalo::assettocorsaevo
