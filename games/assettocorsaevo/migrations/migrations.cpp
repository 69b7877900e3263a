/*
 * Builds the game's ordered list of data migrations and registers it with the migration runner.
 * Each migration is a plain function wrapped in a GameMigration, and many share a helper:
 * GrantByRules for permission keys, ChangeServerOptions for server options and
 * DefaultContentPreset for starter presets. A function returns its first error at once, which
 * leaves the saves made before it in place. The order matters, since the registration keys are
 * granted by championship keys that an earlier migration hands out.
 */
#include "games/assettocorsaevo/migrations/migrations.h"

#include <initializer_list>
#include <mutex>
#include <string_view>
#include <utility>

#include "games/assettocorsaevo/data/defaults/defaults.h"
#include "games/assettocorsaevo/data/event.h"
#include "games/assettocorsaevo/data/server_options.h"
#include "internal/migrations/manager_migrations.h"
#include "pkg/championships/championship.h"
#include "pkg/championships/store.h"

namespace orvalo::assettocorsaevo::migrations {

using orvalo::migrations::Migration;
using orvalo::migrations::Servers;

const Error ErrUnknownGameType = Error::New("migrations: unknown game type");

namespace {

const orvalo::MigrationType kType{"AssettoCorsaEVO"};

class GameMigration : public Migration {
 public:
  using Func = Status (*)(const Context&, ManagerStore&, GameDetails&, const Servers&);
  // f is a plain function pointer, so a migration cannot capture anything; it works with the four
  // arguments it is given.
  GameMigration(std::string name, Func f) : name_(std::move(name)), f_(f) {}
  Status Migrate(const Context& ctx, ManagerStore& store, GameDetails& game, const Servers& servers) override {
    return f_(ctx, store, game, servers);
  }
  orvalo::MigrationType MigrationType() const override { return kType; }
  std::string String() const override { return name_; }

 private:
  std::string name_;
  Func f_;
};

// A group holding `held` gains every key of `gained`.
struct Grant {
  std::string_view held;
  // Only refers to the array written in the call, so a Grant must not be kept after that call
  // returns.
  std::initializer_list<std::string_view> gained;
};

// One pass over the stored groups; saves the groups a rule matched, or every group.
Status GrantByRules(const Context& ctx, ManagerStore& store, std::initializer_list<Grant> rules,
                    bool save_every_group) {
  auto groups = store.ListGroups();
  if (!groups) return Unexpected(groups.error());
  for (Group& g : *groups) {
    bool matched = false;
    for (const Grant& rule : rules) {
      // Asked of the group as already changed, so a key gained from one rule can satisfy a later
      // rule in the same list.
      if (!orvalo::migrations::GroupHasPermission(g, rule.held)) continue;
      matched = true;
      for (std::string_view k : rule.gained) g.Permissions.Permissions.insert(std::string(k));
    }
    // A matched group is saved even if it already held every gained key. A failed save stops the
    // pass with the earlier groups already stored.
    if (matched || save_every_group) ORVALO_TRY(store.UpsertGroup(ctx, g));
  }
  return Ok();
}

Preset DefaultContentPreset(std::string name, std::vector<std::string> cars, std::string track, std::string layout,
                            std::string event_name, std::string length) {
  // Starts from the game's default event, so whatever is not set here keeps its default; the
  // default cars are dropped first to leave just the given ones.
  data::Event e = defaults::Event();
  e.ServerConfig.Cycle = true;
  e.ServerConfig.AllowedCarsListFull.clear();
  for (std::string& c : cars) e.ServerConfig.AllowedCarsListFull.push_back({std::move(c), 0, 0});
  e.EventConfig.Event.Track = std::move(track);
  e.EventConfig.Event.Layout = std::move(layout);
  e.EventConfig.Event.EventName = std::move(event_name);
  e.EventConfig.Event.TrackLength = std::move(length);
  e.EventConfig.WeatherBehaviour = config::WeatherBehaviour("GameModeSelectionWeatherBehaviour_DYNAMIC");
  Preset p = NewPreset(std::move(name));
  p.Data = record::Any::Of(std::move(e));
  return p;
}

Status AddDefaultContent(const Context& ctx, ManagerStore& store, GameDetails&, const Servers&) {
  Preset track_day = DefaultContentPreset(
      "Nurburgring Touristenfahrten Track Day",
      {"preset_a290b_mech_1", "preset_rs3_mech_1", "preset_m2_mech_2", "preset_s2000ap1_mech_1", "preset_sto_mech_1",
       "preset_emira_mech_2"},
      "Nurburgring", "Touristenfahrten", "Touristenfahrten Time Attack", "19300");
  // Refers to the event inside the preset, so the changes below are part of what is saved. The
  // pointer needs no check because DefaultContentPreset has just stored a data::Event.
  data::Event& e = *track_day.Data.Get<data::Event>();
  e.EventConfig.GameType = config::GameType("GameModeType_PRACTICE");
  e.GridwardenData.PracticeEnabled = true;
  e.GridwardenData.QualifyEnabled = false;
  e.GridwardenData.WarmUpEnabled = false;
  e.GridwardenData.RaceEnabled = false;
  e.GridwardenData.BalanceOfPerformancePresetID.clear();
  e.GridwardenData.ServerPasswordOverride.reset();
  e.EventConfig.GameConfig.PracticeDuration = 7200;
  ORVALO_TRY(store.UpsertPreset(ctx, track_day));

  // Takes the default event's game mode and session switches as they are, unlike the track day.
  Preset cota = DefaultContentPreset("Formula 1 at COTA", {"preset_sf25_mech_1"}, "Circuit Of The Americas", "GP",
                                     "GP Race", "5515");
  ORVALO_TRY(store.UpsertPreset(ctx, cota));

  // Comes after both saves, so that the rebuilt indices can include the new presets; a failed save
  // returns before this.
  orvalo::migrations::CurrentEnvironment().RebuildAllIndices();
  return Ok();
}

Status AddExampleChampionship(const Context& ctx, ManagerStore&, GameDetails& game, const Servers&) {
  // The cast looks for the interface on the actual game object; a game that lacks it gives null
  // and fails with ErrUnknownGameType, even if its type text matches.
  const auto* owner = dynamic_cast<const ChampionshipStoreOwner*>(&game);
  if (owner == nullptr) return Unexpected(ErrUnknownGameType);
  std::shared_ptr<championships::Store> store = owner->GetChampionshipStore();
  if (!store) return Unexpected(Error::New("migrations: the game's championship store is not open"));

  championships::Championship c = championships::NewChampionship();
  // The game's parts, as a championship made in its editor gets them.
  championships::Championship parts = store->Prepared();
  // Only the entry list and the game's registration options are taken over; the ID and the other
  // defaults stay those of c.
  c.EntryList = std::move(parts.EntryList);
  c.RegistrationForm.GameRegistrationFormOptions = std::move(parts.RegistrationForm.GameRegistrationFormOptions);
  c.Name = "Example GT3 Championship";
  c.Description =
      "This is an example Championship included with the Assetto Corsa EVO Gridwarden. Please feel free to explore "
      "this Championship to get used to how they work before making your own.";

  struct Round {
    const char* name;
    const char* track;
    const char* length;
  };
  for (const Round& round : {Round{"Event 1", "Red Bull Ring", "4088"}, Round{"Event 2", "Monza", "5793"},
                             Round{"Event 3", "Sebring International Raceway", "5954"}}) {
    data::Event e = defaults::Event();
    // Each round allows the same three cars, in place of the default event's list.
    e.ServerConfig.AllowedCarsListFull.clear();
    for (const char* car : {"preset_m4gt3_mech_1", "preset_296gt3_mech_1", "preset_msggt3_mech_1"}) {
      e.ServerConfig.AllowedCarsListFull.push_back({car, 0, 0});
    }
    e.EventConfig.Event.Track = round.track;
    e.EventConfig.Event.Layout = "GP";
    e.EventConfig.Event.EventName = "GP Race";
    e.EventConfig.Event.TrackLength = round.length;
    Preset p = NewPreset(round.name);
    p.Data = record::Any::Of(std::move(e));
    // Has to be set before the event is made, because the preset is moved into it on the next
    // line.
    p.ChampionshipID = c.ID;
    auto event = championships::NewChampionshipEvent(std::move(p));
    if (!event) return Unexpected(event.error());
    c.AddEvent(std::move(*event));
  }
  // The one save of this migration: an error in the loop above leaves no half-built championship
  // behind.
  return store->UpsertChampionship(ctx, c);
}

Status AddChampionshipPermissions(const Context& ctx, ManagerStore& store, GameDetails&, const Servers&) {
  // The final true saves every group, also one that no rule matched. A group holding
  // gridwarden.preset.edit, for example, gains the edit, import and manage-penalties keys.
  return GrantByRules(ctx, store,
                      {{"results.results.view",
                        {"championships.championship.view", "championships.championship.api-standings"}},
                       {"gridwarden.preset.edit",
                        {"championships.championship.edit", "championships.championship.import",
                         "championships.championship.manage-penalties"}},
                       {"results.results.export", {"championships.championship.export"}},
                       {"gridwarden.preset.delete", {"championships.championship.delete"}}},
                      true);
}

// Loads each server's options over the game's defaults, changes them and saves them.
template <typename Change>
Status ChangeServerOptions(const Context& ctx, const Servers& servers, Change change) {
  for (const auto& server : servers) {
    // Starting from the defaults gives a server without stored options a full set, while stored
    // values such as the server name are kept.
    data::ServerOptions options = defaults::ServerOptions();
    ORVALO_TRY(server->LoadServerOptions(options));
    change(options);
    // An error ends the loop with the earlier servers already saved; running the migration again
    // sets the same values on them.
    ORVALO_TRY(server->UpsertServerOptions(ctx, options));
  }
  return Ok();
}

Status AddServerListSessionType(const Context& ctx, ManagerStore&, GameDetails&, const Servers& servers) {
  return ChangeServerOptions(ctx, servers, [](data::ServerOptions& o) {
    // Overwrites a stored choice too: a server saved as UNRANKED becomes RANKED.
    o.ServerConfig.Type = config::ServerListSessionType("MultiplayerServerListSessionType_RANKED");
  });
}

Status EnableRestartCurrentEventOnServerCrash(const Context& ctx, ManagerStore&, GameDetails&,
                                              const Servers& servers) {
  return ChangeServerOptions(ctx, servers,
                             [](data::ServerOptions& o) { o.GridwardenServerOptions.RestartCurrentEventOnServerCrash = true; });
}

Status AddBalanceOfPerformancePresetPermissions(const Context& ctx, ManagerStore& store, GameDetails&, const Servers&) {
  return GrantByRules(ctx, store,
                      {{"gridwarden.preset.edit", {"assetto-corsa-evo.balance-of-performance.edit"}},
                       {"gridwarden.preset.delete", {"assetto-corsa-evo.balance-of-performance.delete"}}},
                      false);
}

Status AddChampionshipRegistrationPermissions(const Context& ctx, ManagerStore& store, GameDetails&, const Servers&) {
  // Relies on championship keys granted earlier in the list: a group with gridwarden.preset.edit
  // got championships.championship.edit there and now gains manage-registrations as well.
  return GrantByRules(ctx, store,
                      {{"championships.championship.edit", {"championships.championship.manage-registrations"}},
                       {"championships.championship.view", {"championships.championship.register"}}},
                      false);
}

Status AddManageAutoFillEntrantsPermission(const Context& ctx, ManagerStore& store, GameDetails&, const Servers&) {
  return GrantByRules(ctx, store, {{"gridwarden.preset.edit", {"autofill-entrants.autofill-entrants.manage"}}}, false);
}

Status AddTuningTypeOption(const Context& ctx, ManagerStore& store, GameDetails&, const Servers& servers) {
  return orvalo::migrations::MigrateAllPresets<data::Event>(ctx, store, servers, [](Preset&, data::Event& e) -> Status {
    // Reaches the events in a server's last preset and in championship rounds too, not just those
    // in the ordinary stored presets.
    e.ServerConfig.TuningType = config::TuningType("TuningAllowed");
    return Ok();
  });
}

Status AddCarListPermission(const Context& ctx, ManagerStore& store, GameDetails&, const Servers&) {
  return GrantByRules(ctx, store, {{"gridwarden.preset.edit", {"assetto-corsa-evo.car-list.view"}}}, false);
}

Status AddCrashDumpsPermissions(const Context& ctx, ManagerStore& store, GameDetails&, const Servers&) {
  return GrantByRules(ctx, store, {{"gridwarden.server-logs.download", {"assetto-corsa-evo.crash-dumps.view"}}},
                      false);
}

}  // namespace

std::vector<MigrationPtr> GameMigrations() {
  auto m = [](std::string name, GameMigration::Func f) -> MigrationPtr {
    return std::make_shared<GameMigration>(std::move(name), f);
  };
  // The position is what gets counted: with a stored count of 6 the next start resumes at the
  // seventh entry, the registration permissions. Moving or inserting an entry would make an
  // existing store skip one or run one twice.
  return {
      m("Add Default Content", AddDefaultContent),
      m("Add Championship Permissions", AddChampionshipPermissions),
      m("Add Example Championship", AddExampleChampionship),
      m("Add Server List Session Type", AddServerListSessionType),
      m("Enable Restart Current Event on Server Crash", EnableRestartCurrentEventOnServerCrash),
      m("Add Balance of Performance Preset Permissions", AddBalanceOfPerformancePresetPermissions),
      m("Add Championship Registration Permissions", AddChampionshipRegistrationPermissions),
      m("Add Manage AutoFill Entrants Permission", AddManageAutoFillEntrantsPermission),
      m("Add Tuning Type Option", AddTuningTypeOption),
      m("Add Car List Permission", AddCarListPermission),
      m("Add Crash Dumps Permissions", AddCrashDumpsPermissions),
  };
}

void RegisterGameMigrations() {
  static std::once_flag once;
  // Guards against a second call, also from another thread, which would put all eleven into the
  // registry again.
  std::call_once(once, [] {
    for (MigrationPtr& m : GameMigrations()) orvalo::migrations::RegisterMigration(std::move(m));
  });
}

}  // namespace orvalo::assettocorsaevo::migrations
