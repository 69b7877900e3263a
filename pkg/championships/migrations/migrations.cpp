/*
 * Brings stored championships up to date by running the steps of an ordered list that the store
 * has not had yet. The stored version is the number of steps done, so a step is known by its
 * place: new ones go at the end, and inserting or removing one would shift the rest. Most steps
 * load, change and save each championship, and the last two extend the permissions of groups. The
 * version is written only after the last step, so after a failure the next run repeats the steps
 * that had already succeeded.
 */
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
  // Stable, so championships with the same update time keep the order in which the store listed
  // them.
  std::stable_sort(list->begin(), list->end(),
                   [](const Championship& a, const Championship& b) { return a.Updated < b.Updated; });
  for (Championship& c : *list) {
    // A failed change returns before its championship is saved, but those saved earlier in the
    // loop stay changed.
    ORVALO_TRY(change(c));
    ORVALO_TRY(store.UpsertChampionship(ctx, c));
  }
  return Ok();
}

MigrationPtr ChangeEach(std::string name, std::function<Status(const Context&, Store&, Championship&)> change) {
  // Captures change by value, since the migration runs long after this function has returned. The
  // inner lambda can use references because it is done before the call ends.
  return std::make_shared<FuncMigration>(std::move(name), [change](const Context& ctx, Store& store) {
    return ForEachChampionship(ctx, store, [&](Championship& c) { return change(ctx, store, c); });
  });
}

MigrationPtr Grant(std::string name, std::string_view held, std::string_view gained, bool save_every_group) {
  // Copies the string views but not their text, so callers must pass text that lives as long as
  // the migration, as the literals below do.
  return std::make_shared<FuncMigration>(std::move(name), [=](const Context& ctx, Store& store) {
    return migrations::GrantToGroupsHolding(ctx, store.Manager(), {held}, {gained}, save_every_group);
  });
}

}  // namespace

const std::vector<MigrationPtr>& ChampionshipMigrations() {
  // Built at the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<MigrationPtr> all = {
      ChangeEach("Add Championship Points Multiplier",
                 [](const Context&, Store&, Championship& c) {
                   // A championship may have no event list at all; it is then saved without a
                   // change.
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
  // Everything the steps save is recorded under the migrations' own actor, whoever the caller was.
  Context ctx = audit::WithInternalActor(parent, std::string(migrations::kInternalActor));
  StoreMeta meta(store);
  auto versions = migrations::GetMigrationVersions(ctx, meta);
  if (!versions) return Unexpected(versions.error());
  // A negative version counts as 0. With the eight steps above, a stored version of 6 runs indexes
  // 6 and 7, the two grants, and then stores 8.
  for (size_t i = std::max<int64_t>(versions->ChampionshipVersion, 0); i < all.size(); i++) {
    const MigrationPtr& m = all[i];
    std::string name = m->String();
    // Starts from ctx for each step, so the action name of one step does not carry over to the
    // next. A step without a name runs unlogged and without an action.
    Context run = ctx;
    if (!name.empty()) {
      logging::Infof("Running Championship Migration: {}", name);
      run = audit::WithAction(ctx, "Migration: " + name);
    }
    ORVALO_TRY(m->Migrate(run, store));
  }
  // Changes one field of the record that was loaded and writes the whole record back, so its other
  // contents are kept.
  versions->ChampionshipVersion = static_cast<int64_t>(all.size());
  return store.SetMeta(ctx, migrations::kVersionsKey, record::Ref::Of(*versions));
}

}  // namespace orvalo::championships
