/*
 * Keeps balance-of-performance presets by passing each call to one generic collection, which is
 * set up in the constructor with folder, wording and error for this kind of record.
 */
#include "games/assettocorsaevo/store/store.h"

#include <string>

#include "libs/audit/audit.h"

namespace orvalo::assettocorsaevo {

// The collection is built from *store_, so store_ must stay declared before presets_ in the class.
Store::Store(std::shared_ptr<ManagerStore> store)
    : store_(std::move(store)),
      presets_(*store_, {.folder = std::string(kBalanceOfPerformanceFolder),
                         .noun = "balance of performance preset",
                         .save_action = "Save Balance of Performance Preset",
                         .deleted = &ErrPresetDeleted,
                         .skip_unreadable = false}) {}

Expected<std::vector<data::BalanceOfPerformancePreset>> Store::ListBalanceOfPerformancePresets() const {
  return presets_.List();
}

Expected<data::BalanceOfPerformancePreset> Store::FindBalanceOfPerformancePresetByID(std::string_view id) const {
  return presets_.Find(id);
}

Status Store::UpsertBalanceOfPerformancePreset(const Context& ctx, data::BalanceOfPerformancePreset& p) {
  return presets_.Upsert(ctx, p);
}

Status Store::DeleteBalanceOfPerformancePreset(const Context& ctx, std::string_view id) {
  // The collection is configured only with the save action, so deletes name theirs through the
  // context.
  return presets_.SoftDelete(audit::WithAction(ctx, "Delete Balance of Performance Preset"), id);
}

}  // namespace orvalo::assettocorsaevo
