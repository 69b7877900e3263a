#pragma once
// The championship store: one JSON file per championship,
// "championships/<uuid>.json" in the manager's data directory, joined on every
// load to the presets of its events and to the game's parts (entry list,
// sign-up options, the form each request is read into). Records are read and
// written whole; the last save wins.

#include <memory>
#include <string_view>
#include <vector>

#include "internal/migrations/migrations.h"
#include "libs/core/context.h"
#include "libs/core/expected.h"
#include "orvalo/store_collection.h"
#include "orvalo/store_manager.h"
#include "pkg/championships/bridge.h"
#include "pkg/championships/championship.h"

namespace orvalo::championships {

class Store {
 public:
  Store(std::shared_ptr<ManagerStore> manager, std::shared_ptr<PresetBridge> bridge);
  Store(const Store&) = delete;  // its collection decodes through this store
  Store& operator=(const Store&) = delete;

  ManagerStore& Manager() const { return *manager_; }
  PresetBridge& Bridge() const { return *bridge_; }

  // Every championship not deleted that loads, newest update first; one that
  // does not load is left out.
  Expected<std::vector<Championship>> ListChampionships() const;
  // The championship with its presets attached and the game's overrides applied.
  // ErrChampionshipNotFound for a missing record or an ID that is not a canonical UUID.
  Expected<Championship> FindChampionshipByID(std::string_view id) const;
  // Saves the event presets first (name and inactive flag from the championship),
  // then the record, stamped and audited as "Save championship".
  Status UpsertChampionship(const Context& ctx, Championship& c);
  // Soft deletion, audited as "Delete championship"; the event presets stay.
  Status DeleteChampionship(const Context& ctx, Championship& c);

  Status SetMeta(const Context& ctx, std::string_view name, record::Ref value) {
    return manager_->SetMeta(ctx, name, value);
  }
  // ErrValueNotSet when the record does not exist.
  Status GetMeta(std::string_view name, record::Ref value) const { return manager_->GetMeta(name, value); }

  // An empty championship with the game's parts in place, ready to decode into.
  Championship Prepared() const;
  // Prepared, with the factory each stored sign-up request is read into.
  Championship ForDecoding() const;

 private:
  // What a load adds to the decoded record: the repairs, the presets, the overrides.
  Status Complete(Championship& c) const;

  std::shared_ptr<ManagerStore> manager_;
  std::shared_ptr<PresetBridge> bridge_;
  Collection<Championship> championships_;
};

// The store as the migration framework's meta store.
class StoreMeta : public orvalo::migrations::MetaStore {
 public:
  explicit StoreMeta(Store& store) : store_(store) {}
  Status DeleteFile(const Context& ctx, std::string_view key) override { return store_.Manager().DeleteFile(ctx, key); }
  Status GetMeta(std::string_view key, record::Ref value) const override { return store_.GetMeta(key, value); }
  Status SetMeta(const Context& ctx, std::string_view key, record::Ref value) override {
    return store_.SetMeta(ctx, key, value);
  }

 private:
  Store& store_;
};

}  // namespace orvalo::championships
