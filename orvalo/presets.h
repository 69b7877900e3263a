#pragma once
// PresetManager: every preset operation above the file store: saving from the
// edit form, upserting with search-index and auto-fill upkeep, soft delete,
// clone, import, star, the default preset, and the paged list from the index.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/context.h"
#include "libs/core/expected.h"
#include "libs/formulate/field.h"
#include "libs/httpd/http.h"
#include "orvalo/game.h"
#include "orvalo/presets_record.h"
#include "orvalo/scheduler.h"
#include "orvalo/store_manager.h"
#include "pkg/search/search.h"

namespace orvalo {

extern const Error ErrInvalidPreset;           // "orvalo: invalid preset"
extern const Error ErrPresetPageNotFound;      // "orvalo: preset page not found"
extern const Error ErrScheduleValuesMissing;   // "orvalo: posted schedule values are missing"

inline constexpr int kPresetsPerPage = 25;

// One page of the preset list.
struct PresetPage {
  search::SearchResult Result;
  std::vector<Preset> Presets;  // the hits that could be loaded, in hit order
  std::vector<int> Pages;       // 0 to the number of pages minus 1
};

class PresetManager : public search::IndexableDataSource {
 public:
  PresetManager(std::shared_ptr<ManagerStore> store, std::shared_ptr<GameDetails> game,
                std::shared_ptr<PresetScheduler> scheduler, std::shared_ptr<search::Index> index);

  // Opens (or creates) the index with this manager as its data source, then
  // watches the store's presets folder.
  Status Init();

  // Every live preset of no championship but the default one, as the index
  // takes them, newest Updated first.
  Expected<std::vector<search::IndexableItem>> ListIndexableItems() override;
  // Changes behind the manager's back reach the index only through a rebuild.
  Status WatcherCaughtChange(const std::string&, search::ChangeOp) override { return Ok(); }

  // Page page (from 0) of 25: newest first for an empty query or the sort key
  // "date", else by relevance.
  Expected<PresetPage> SearchPresets(const Context& ctx, int page, std::string_view query, std::string_view sort);

  // One preset from exported JSON. It must carry an ID other than the nil one
  // and its event data must decode into the game's event; it is stored as it came.
  Status ImportPreset(const Context& ctx, std::string_view json);

  // The stored default preset's data, or the game's default event when that cannot be loaded.
  record::Any LoadDefaultPresetData() const;

  // Creates or updates a preset from the posted edit form (request's context and
  // account); championship_id is nil for plain presets.
  Expected<Preset> SavePreset(httpd::Request& r, httpd::ResponseWriter& w, std::string_view id,
                              const Uuid& championship_id);

  Expected<Preset> FindPresetByID(std::string_view id) const { return store_->FindPresetByID(id); }
  // Saves with the index and the auto-fill list kept up.
  Status UpsertPreset(const Context& ctx, Preset& p);
  // Unschedules, de-indexes, then soft-deletes.
  Status DeletePreset(const Context& ctx, std::string_view id);
  Status ToggleStarPreset(const Context& ctx, std::string_view id);
  // A deep copy, the ID included.
  Expected<Preset> ClonePreset(const Preset& p) const;

  const std::shared_ptr<search::Index>& Index() const { return index_; }

 private:
  // The game's default event as preset data.
  record::Any DefaultData() const;
  Status ReadSchedules(const formulate::FormValues& form, Preset& p) const;
  Status DecodeEventForm(httpd::Request& r, httpd::ResponseWriter& w, Preset& p) const;

  std::shared_ptr<ManagerStore> store_;
  std::shared_ptr<GameDetails> game_;
  std::shared_ptr<PresetScheduler> scheduler_;
  std::shared_ptr<search::Index> index_;
};

// The manager over the index "presets" in the base installation's
// _manager/search-indices/presets.
std::shared_ptr<PresetManager> NewPresetManager(std::shared_ptr<ManagerStore> store, std::shared_ptr<GameDetails> game,
                                                std::shared_ptr<PresetScheduler> scheduler);

}  // namespace orvalo
