#include "pkg/championships/migrations/migrations.h"

#include <algorithm>
#include <functional>

#include "internal/migrations/grants.h"
#include "libs/audit/audit.h"
#include "pkg/logging/logging.h"

namespace orvalo::championships {

namespace {

class FuncMigration : public Migration {
 public:
  using Func = std::function<Status(const Context&, Store&)>;
  FuncMigration(std::string name, Func f) : name_(std::move(name)), f_(std::move(f)) {}
  Status Migrate(const Context& ctx, Store& store) override { return f_(ctx, store); }
  orvalo::MigrationType MigrationType() const override { return kChampionshipMigrationType; }
  std::string String() const override { return name_; }

 private:
  std::string name_;
  Func f_;
};

// Changes and saves every championship, the least recently updated first.
Status ForEachChampionship(const Context& ctx, Store& store, const std::function<Status(Championship&)>& change) {
  auto list = store.ListChampionships();
  if (!list) return Unexpected(list.error());
  std::stable_sort(list->begin(), list->end(),
                   [](const Championship& a, const Championship& b) { return a.Updated < b.Updated; });
  for (Championship& c : *list) {
    ORVALO_TRY(change(c));
    ORVALO_TRY(store.UpsertChampionship(ctx, c));
  }
  return Ok();
}

MigrationPtr ChangeEach(std::string name, std::function<Status(const Context&, Store&, Championship&)> change) {
  return std::make_shared<FuncMigration>(std::move(name), [change](const Context& ctx, Store& store) {
    return ForEachChampionship(ctx, store, [&](Championship& c) { return change(ctx, store, c); });
  });
}

MigrationPtr Grant(std::string name, std::string_view held, std::string_view gained, bool save_every_group) {
  return std::make_shared<FuncMigration>(std::move(name), [=](const Context& ctx, Store& store) {
    return migrations::GrantToGroupsHolding(ctx, store.Manager(), {held}, {gained}, save_every_group);
  });
}

}  // namespace

const std::vector<MigrationPtr>& ChampionshipMigrations() {
  static const std::vector<MigrationPtr> all = {
      ChangeEach("Add Championship Points Multiplier",
                 [](const Context&, Store&, Championship& c) {
                   if (c.Events) {
                     for (ChampionshipEvent& e : *c.Events) e.ChampionshipPointsMultiplier = 1;
                   }
                   return Ok();
                 }),
      ChangeEach("Add Session IDs To All Championships",
                 [](const Context& ctx, Store& store, Championship& c) {
                   return MigrateChampionshipAddSessionIDs(ctx, store, c);
                 }),
      ChangeEach("Add Inverse Grid Points Multiplier",
                 [](const Context&, Store&, Championship& c) {
                   c.Points.InverseGridPointsMultiplier = 1;
                   return Ok();
                 }),
      ChangeEach("Add Results Place Drivers",
                 [](const Context& ctx, Store&, Championship& c) {
                   MigrateChampionshipAddResultsPlaceDrivers(ctx, c);
                   return Ok();
                 }),
      ChangeEach("Add Default Looping Practice Session Length",
                 [](const Context&, Store&, Championship& c) {
                   c.LoopingPracticeSessionDuration = 120;
                   return Ok();
                 }),
      // The save writes the name and inactive flag into the event presets.
      ChangeEach("Add Championship Name to Championship Presets",
                 [](const Context&, Store&, Championship&) { return Ok(); }),
      Grant("Add Championship API List Permission", "championships.championship.api-standings",
            "championships.championship.api-list", false),
      Grant("Add Permission To View Inactive Championships", "championships.championship.edit",
            "championships.championship.view-inactive", true),
  };
  return all;
}

Status Migrate(const Context& ctx, Store& store) { return Migrate(ctx, store, ChampionshipMigrations()); }

Status Migrate(const Context& parent, Store& store, const std::vector<MigrationPtr>& all) {
  Context ctx = audit::WithInternalActor(parent, std::string(migrations::kInternalActor));
  StoreMeta meta(store);
  auto versions = migrations::GetMigrationVersions(ctx, meta);
  if (!versions) return Unexpected(versions.error());
  for (size_t i = std::max<int64_t>(versions->ChampionshipVersion, 0); i < all.size(); i++) {
    const MigrationPtr& m = all[i];
    std::string name = m->String();
    Context run = ctx;
    if (!name.empty()) {
      logging::Infof("Running Championship Migration: {}", name);
      run = audit::WithAction(ctx, "Migration: " + name);
    }
    ORVALO_TRY(m->Migrate(run, store));
  }
  versions->ChampionshipVersion = static_cast<int64_t>(all.size());
  return store.SetMeta(ctx, migrations::kVersionsKey, record::Ref::Of(*versions));
}

Status MigrateChampionshipAddSessionIDs(const Context& ctx, Store& store, Championship& c) {
  if (!c.Events) return Ok();
  for (ChampionshipEvent& e : *c.Events) {
    if (e.Completed() || !e.Sessions) continue;
    auto& sessions = *e.Sessions;
    bool missing = std::any_of(sessions.begin(), sessions.end(), [](const ChampionshipSession& s) { return s.ID.empty(); });
    if (!missing) continue;
    const ChampionshipPreset* data = e.Preset ? ChampionshipPresetOf(*e.Preset) : nullptr;
    if (!data) {
      logging::Warnf("Attempted to migrate championship: {}, event: {} to have session IDs, but its preset has no "
                     "championship sessions",
                     c.ID.String(), e.ID.String());
      continue;
    }
    auto listed = data->ChampionshipSessions();
    if (listed.size() != sessions.size()) {
      logging::Warnf(
          "Attempted to migrate championship: {}, event: {} to have session IDs, but session length was unexpected "
          "({} vs {})",
          c.ID.String(), e.ID.String(), listed.size(), sessions.size());
      continue;
    }
    for (size_t i = 0; i < sessions.size(); i++) sessions[i].ID = listed[i].ID;
    ORVALO_TRY(store.Manager().UpsertPreset(ctx, *e.Preset));
  }
  return Ok();
}

void MigrateChampionshipAddResultsPlaceDrivers(const Context&, Championship& c) {
  if (!c.Events) return;
  for (ChampionshipEvent& e : *c.Events) {
    const auto& teams = Entries(e.Teams);
    if (!e.Sessions) continue;
    for (ChampionshipSession& s : *e.Sessions) {
      if (!s.Completed() || !s.Results || !s.Results->Places) continue;
      for (results::Place& p : *s.Results->Places) {
        if (p.ID.IsNil()) p.ID = Uuid::NewV4();
        if (p.Team.empty()) {
          if (auto it = teams.find(p.DriverGUID); it != teams.end()) p.Team = it->second;
        }
        if (Items(p.Drivers).empty()) {
          results::PlaceDriver d;
          d.GUID = p.DriverGUID;
          d.Name = p.DriverName;
          d.IsPlayer = p.IsPlayer;
          p.Drivers = std::vector<results::PlaceDriver>{d};
        }
        if (!p.Laps) continue;
        for (results::Lap& l : *p.Laps) {
          if (l.DriverGUID.empty() || l.DriverName.empty()) {
            l.DriverGUID = p.DriverGUID;
            l.DriverName = p.DriverName;
          }
        }
      }
    }
  }
}

}  // namespace orvalo::championships
