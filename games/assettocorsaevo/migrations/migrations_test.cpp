/*
 * Runs the game's migrations on a manager store in a test data directory, with a fake game and a
 * fake championship bridge. Start sends the manager's list and the game's list through the real
 * runner, which counts finished migrations in the store's meta; some tests call single migrations
 * directly to see what each one does. The results are read back through the stores or compared as
 * snapshots of the files. SetUp also installs the migration environment, whose rebuild hook
 * records when it was called.
 */
#include "games/assettocorsaevo/migrations/migrations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "games/assettocorsaevo/data/defaults/defaults.h"
#include "games/assettocorsaevo/data/event.h"
#include "games/assettocorsaevo/data/server_options.h"
#include "internal/migrations/fixture_test.h"
#include "internal/migrations/manager_migrations.h"
#include "pkg/championships/store.h"
#include "tests/fakechampionships/fakechampionships.h"

namespace orvalo::assettocorsaevo::migrations {
namespace {

using orvalo::migrations::MigrationPtr;
using orvalo::migrations::Servers;
using orvalo::migrations::StoreVersions;
using orvalo::migrations::testing::DataDir;
using Json = nlohmann::json;

const char* kTrackDay = "Nurburgring Touristenfahrten Track Day";
const char* kCota = "Formula 1 at COTA";

// Gives the fake game the same type text that GameMigration reports, so that the game and its
// migrations agree on the type.
fakegame::Answers ThisGamesAnswers() {
  fakegame::Answers a;
  a.name = "Assetto Corsa EVO";
  a.migration_type = "AssettoCorsaEVO";
  return a;
}

// This game as its migrations see it: its type and its championship store.
class ThisGame : public fakegame::FakeGame, public ChampionshipStoreOwner {
 public:
  ThisGame() : FakeGame(ThisGamesAnswers()) {}
  // This override is what AddExampleChampionship finds by its cast; the fixture fills the pointer
  // in SetUp.
  std::shared_ptr<championships::Store> GetChampionshipStore() const override { return championships; }
  std::shared_ptr<championships::Store> championships;
};

class GameMigrationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StoreGame sg;
    sg.DefaultPresetData = [] { return record::Any::Of(defaults::Event()); };
    store = NewManagerStore(dir.path(), sg, 0);
    // Two servers, 0 and 1, so the server migrations are seen to reach more than the first.
    servers = orvalo::migrations::testing::ServerStores(store, {0, 1});
    fakechampionships::Register();
    // Built on the same manager store, so the rounds' presets can be found there as well as
    // through the championship.
    game.championships = std::make_shared<championships::Store>(store, std::make_shared<fakechampionships::FakeBridge>());
    orvalo::migrations::Environment env;
    env.RebuildAllIndices = [this] {
      ++rebuilds;
      // Counted inside the hook, so a test can tell whether the presets were already saved when
      // the rebuild ran.
      presets_at_rebuild = Presets().size();
    };
    // The keys the built-in groups are made with.
    env.ListPermissions = [] {
      // No championship key and no key of this game is listed, so the built-in groups do not start
      // out with what the migrations grant.
      return std::vector<orvalo::migrations::PermissionInfo>{{"gridwarden.preset.list", 0},
                                                             {"gridwarden.preset.edit", 1},
                                                             {"gridwarden.preset.delete", 2},
                                                             {"gridwarden.server-logs.download", 3},
                                                             {"results.results.view", 0}};
    };
    orvalo::migrations::SetEnvironment(env);
  }
  // The environment's hook captures this fixture, so it has to be replaced before the fixture goes
  // away.
  void TearDown() override { orvalo::migrations::SetEnvironment({}); }

  // The manager's list, then the game's, as the program registers them.
  std::vector<MigrationPtr> Everything(std::vector<MigrationPtr> game_list = GameMigrations()) {
    // The game's list is a parameter so that a test can pass one with a failing entry.
    auto all = orvalo::migrations::ManagerMigrations();
    all.insert(all.end(), game_list.begin(), game_list.end());
    return all;
  }
  Status Start(const std::vector<MigrationPtr>& all) { return orvalo::migrations::Migrate(*store, game, servers, all); }

  // The stored presets but the default one and the championships' events.
  std::vector<Preset> Presets() {
    auto p = store->ListPresets();
    EXPECT_TRUE(p);
    std::vector<Preset> out;
    for (Preset& x : *p) {
      // Leaves out the three rounds' presets, so a count of 2 means the two starter presets.
      if (!x.IsDefaultPreset() && x.ChampionshipID.IsNil()) out.push_back(std::move(x));
    }
    return out;
  }
  std::vector<championships::Championship> Championships() {
    auto c = game.championships->ListChampionships();
    EXPECT_TRUE(c);
    return c ? *c : std::vector<championships::Championship>{};
  }
  StoreVersions Versions() {
    StoreVersions v;
    EXPECT_TRUE(store->GetMeta(orvalo::migrations::kVersionsKey, v));
    return v;
  }

  // Declared first and so destroyed last, after the stores that work in it.
  DataDir dir;
  std::shared_ptr<ManagerStore> store;
  Servers servers;
  ThisGame game;
  int rebuilds = 0;
  size_t presets_at_rebuild = 0;
};

TEST_F(GameMigrationsTest, DefaultContentIsIndexedOnceSaved) {
  Context ctx = audit::WithInternalActor(Context::Background(), "Migration");
  // Called directly and not through the runner, so the test puts the internal actor into the
  // context itself.
  ASSERT_TRUE(GameMigrations()[0]->Migrate(ctx, *store, game, servers));
  EXPECT_EQ(rebuilds, 1);
  // 2 shows that both presets were stored before the rebuild; a rebuild between the saves would
  // have recorded 1.
  EXPECT_EQ(presets_at_rebuild, 2u);
}

TEST_F(GameMigrationsTest, ListInOrder) {
  std::vector<std::string> names;
  for (const MigrationPtr& m : GameMigrations()) {
    EXPECT_EQ(m->MigrationType().String(), "AssettoCorsaEVO");
    names.push_back(m->String());
  }
  // Written out in full, because a store's count refers to these positions: a moved or inserted
  // entry must fail here.
  EXPECT_EQ(names, (std::vector<std::string>{"Add Default Content", "Add Championship Permissions",
                                             "Add Example Championship", "Add Server List Session Type",
                                             "Enable Restart Current Event on Server Crash",
                                             "Add Balance of Performance Preset Permissions",
                                             "Add Championship Registration Permissions",
                                             "Add Manage AutoFill Entrants Permission", "Add Tuning Type Option",
                                             "Add Car List Permission", "Add Crash Dumps Permissions"}));
  // Registered once, behind the manager's list.
  RegisterGameMigrations();
  // The second call must add nothing, or the size below would be 22 instead of 11.
  RegisterGameMigrations();
  auto registered = orvalo::migrations::GetMigrations(orvalo::MigrationType{"AssettoCorsaEVO"});
  ASSERT_EQ(registered.size(), names.size());
  for (size_t i = 0; i < names.size(); i++) EXPECT_EQ(registered[i]->String(), names[i]);
}

// Runs both lists on a new data directory and follows the created content into the stores. It then
// starts a second time and compares the files.
TEST_F(GameMigrationsTest, FreshDataDirectoryGetsStarterContentAndRankedServersWithCrashRestart) {
  // Server 1 ran a preset before: its last preset gains the tuning option too.
  Preset last = NewPreset("Last");
  last.Data = record::Any::Of(defaults::Event());
  ASSERT_TRUE(servers[1]->UpsertLastPreset(Context::Background(), last));

  ASSERT_TRUE(Start(Everything()));
  // The count equals the length of the game's list, so no entry was left to run.
  EXPECT_EQ(Versions().GameVersion, 11);

  auto presets = Presets();
  std::map<std::string, data::Event> by_name;
  for (Preset& p : presets) by_name[p.Name] = *p.Data.Get<data::Event>();
  ASSERT_EQ(by_name.size(), 2u);
  const data::Event& day = by_name.at(kTrackDay);
  EXPECT_TRUE(day.ServerConfig.Cycle);
  std::vector<std::string> cars;
  for (const auto& c : day.ServerConfig.AllowedCarsListFull) {
    cars.push_back(c.CarName);
    EXPECT_EQ(c.Ballast, 0);
    EXPECT_EQ(c.Restrictor, 0);
  }
  EXPECT_EQ(cars, (std::vector<std::string>{"preset_a290b_mech_1", "preset_rs3_mech_1", "preset_m2_mech_2",
                                            "preset_s2000ap1_mech_1", "preset_sto_mech_1", "preset_emira_mech_2"}));
  EXPECT_EQ(day.EventConfig.GameType, "GameModeType_PRACTICE");
  EXPECT_EQ(day.EventConfig.Event.Track, "Nurburgring");
  EXPECT_EQ(day.EventConfig.Event.Layout, "Touristenfahrten");
  EXPECT_EQ(day.EventConfig.Event.EventName, "Touristenfahrten Time Attack");
  EXPECT_EQ(day.EventConfig.Event.TrackLength, "19300");
  EXPECT_EQ(day.EventConfig.WeatherBehaviour, "GameModeSelectionWeatherBehaviour_DYNAMIC");
  EXPECT_TRUE(day.GridwardenData.PracticeEnabled);
  EXPECT_FALSE(day.GridwardenData.QualifyEnabled || day.GridwardenData.WarmUpEnabled || day.GridwardenData.RaceEnabled);
  EXPECT_EQ(day.EventConfig.GameConfig.PracticeDuration, 7200);
  EXPECT_FALSE(day.GridwardenData.ServerPasswordOverride.has_value());

  const data::Event& cota = by_name.at(kCota);
  // Compared with the current defaults and not with fixed values, as the migration leaves these
  // fields alone.
  const data::Event plain = defaults::Event();
  ASSERT_EQ(cota.ServerConfig.AllowedCarsListFull.size(), 1u);
  EXPECT_EQ(cota.ServerConfig.AllowedCarsListFull[0].CarName, "preset_sf25_mech_1");
  EXPECT_EQ(cota.EventConfig.Event.Track, "Circuit Of The Americas");
  EXPECT_EQ(cota.EventConfig.Event.Layout, "GP");
  EXPECT_EQ(cota.EventConfig.Event.EventName, "GP Race");
  EXPECT_EQ(cota.EventConfig.Event.TrackLength, "5515");
  EXPECT_EQ(cota.EventConfig.GameType, plain.EventConfig.GameType);
  EXPECT_EQ(cota.GridwardenData.RaceEnabled, plain.GridwardenData.RaceEnabled);

  for (const auto& [name, e] : by_name) EXPECT_EQ(e.ServerConfig.TuningType, "TuningAllowed") << name;

  // The example championship, read back through the game's store with its event presets.
  auto cups = Championships();
  ASSERT_EQ(cups.size(), 1u);
  const championships::Championship& cup = cups[0];
  EXPECT_EQ(cup.Name, "Example GT3 Championship");
  EXPECT_EQ(cup.Description,
            "This is an example Championship included with the Assetto Corsa EVO Gridwarden. Please feel free to "
            "explore this Championship to get used to how they work before making your own.");
  EXPECT_EQ(cup.LoopingPracticeSessionDuration, 120);  // the new championship's defaults
  ASSERT_TRUE(cup.Events);
  struct Round {
    std::string name, track, length;
  };
  const std::vector<Round> rounds = {{"Event 1", "Red Bull Ring", "4088"},
                                     {"Event 2", "Monza", "5793"},
                                     {"Event 3", "Sebring International Raceway", "5954"}};
  ASSERT_EQ(cup.Events->size(), rounds.size());
  for (size_t i = 0; i < rounds.size(); i++) {
    SCOPED_TRACE(rounds[i].name);
    const championships::ChampionshipEvent& ev = (*cup.Events)[i];
    ASSERT_TRUE(ev.Preset);
    // An event and its preset share one ID.
    EXPECT_EQ(ev.ID, ev.Preset->ID);
    EXPECT_EQ(ev.Preset->Name, rounds[i].name);
    EXPECT_EQ(ev.Preset->ChampionshipID, cup.ID);
    EXPECT_EQ(ev.Preset->ChampionshipName, cup.Name);
    ASSERT_TRUE(ev.Sessions);
    EXPECT_EQ(ev.Sessions->size(), 2u);  // the default event's qualifying and race
    const data::Event* e = ev.Preset->Data.Get<data::Event>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->EventConfig.Event.Track, rounds[i].track);
    EXPECT_EQ(e->EventConfig.Event.TrackLength, rounds[i].length);
    EXPECT_EQ(e->EventConfig.Event.Layout, "GP");
    EXPECT_EQ(e->EventConfig.Event.EventName, "GP Race");
    std::vector<std::string> gt3;
    for (const auto& c : e->ServerConfig.AllowedCarsListFull) gt3.push_back(c.CarName);
    EXPECT_EQ(gt3, (std::vector<std::string>{"preset_m4gt3_mech_1", "preset_296gt3_mech_1", "preset_msggt3_mech_1"}));
    EXPECT_EQ(e->ServerConfig.TuningType, "TuningAllowed");  // a later migration walks these presets too
    EXPECT_EQ(e->GridwardenData.RaceEnabled, plain.GridwardenData.RaceEnabled);
  }

  // A second start changes nothing.
  const auto stored = dir.Snapshot("championships"), stored_presets = dir.Snapshot("presets");
  // The stored count is already 11, so no migration runs and the files must stay identical.
  ASSERT_TRUE(Start(Everything()));
  EXPECT_EQ(dir.Snapshot("championships"), stored);
  EXPECT_EQ(dir.Snapshot("presets"), stored_presets);
  // Server 1's last preset was saved before the list ran and is not among the stored presets
  // checked above, so this shows that it is visited separately.
  auto last_after = servers[1]->LoadLastPreset();
  ASSERT_TRUE(last_after);
  EXPECT_EQ(last_after->Data.Get<data::Event>()->ServerConfig.TuningType, "TuningAllowed");

  for (const auto& server : servers) {
    SCOPED_TRACE(server->ServerID());
    data::ServerOptions o;
    ASSERT_TRUE(server->LoadServerOptions(o));
    EXPECT_EQ(o.ServerConfig.Type, "MultiplayerServerListSessionType_RANKED");
    EXPECT_TRUE(o.GridwardenServerOptions.RestartCurrentEventOnServerCrash);
    // The rest are the game's defaults.
    EXPECT_EQ(o.ServerConfig.ServerHTTPPort, defaults::ServerOptions().ServerConfig.ServerHTTPPort);
  }
}

TEST_F(GameMigrationsTest, ServerOptionsKeepWhatWasStored) {
  data::ServerOptions stored = defaults::ServerOptions();
  stored.ServerConfig.ServerName = "Kept";
  // An explicit other choice, to show that the migration overwrites the type while the name beside
  // it is kept.
  stored.ServerConfig.Type = config::ServerListSessionType("MultiplayerServerListSessionType_UNRANKED");
  ASSERT_TRUE(servers[0]->UpsertServerOptions(Context::Background(), stored));
  ASSERT_TRUE(Start(Everything()));
  data::ServerOptions o;
  ASSERT_TRUE(servers[0]->LoadServerOptions(o));
  EXPECT_EQ(o.ServerConfig.ServerName, "Kept");
  EXPECT_EQ(o.ServerConfig.Type, "MultiplayerServerListSessionType_RANKED");
}

// Groups of the test, by a name, with the keys they hold.
struct GroupCase {
  std::string name;
  std::vector<std::string> held;
  // Just the keys added by the whole list; the held ones are joined to them before the comparison.
  std::set<std::string> gained;
};

TEST_F(GameMigrationsTest, PermissionGroupsGainTheKeysOfWhatTheyHold) {
  const std::vector<GroupCase> cases = {
      {"editor",
       {"gridwarden.preset.edit"},
       {"championships.championship.edit", "championships.championship.import",
        "championships.championship.manage-penalties", "assetto-corsa-evo.balance-of-performance.edit",
        "autofill-entrants.autofill-entrants.manage", "assetto-corsa-evo.car-list.view",
        // migration 7 then sees the championship edit key migration 2 gave
        "championships.championship.manage-registrations"}},
      {"deleter",
       {"gridwarden.preset.delete"},
       {"championships.championship.delete", "assetto-corsa-evo.balance-of-performance.delete"}},
      {"viewer",
       {"results.results.view"},
       {"championships.championship.view", "championships.championship.api-standings",
        "championships.championship.register"}},
      {"exporter", {"results.results.export"}, {"championships.championship.export"}},
      {"logs", {"gridwarden.server-logs.download"}, {"assetto-corsa-evo.crash-dumps.view"}},
      {"nothing", {"gridwarden.preset.list"}, {}},
  };
  std::map<std::string, GroupID> ids;
  for (const GroupCase& c : cases) {
    Group g;
    g.Permissions.ID = NewGroupID();
    g.Name = c.name;
    for (const auto& k : c.held) g.Permissions.Permissions.insert(k);
    ASSERT_TRUE(store->UpsertGroup(Context::Background(), g));
    ids[c.name] = g.ID();
  }
  Group admin;
  // Stored without any keys, and yet expected below among the groups that each grant migration
  // saves, since the permission check lets the admin group through.
  admin.Permissions.ID = orvalo::migrations::AdminGroupID;
  admin.Name = "Admin";
  ASSERT_TRUE(store->UpsertGroup(Context::Background(), admin));

  // Which groups each migration saves: the second every group, the others the ones they change.
  auto game_list = GameMigrations();
  std::vector<std::map<std::string, std::string>> stamps;  // group name -> Updated, after each migration
  auto stamp = [&] {
    std::map<std::string, std::string> s;
    // Read from the file and not through the store, because the Updated stamp is used as proof of
    // a save.
    for (const auto& [name, id] : ids) s[name] = dir.ReadJSON("groups/" + id.String() + ".json")["Updated"];
    s["Admin"] = dir.ReadJSON("groups/" + orvalo::migrations::AdminGroupID.String() + ".json")["Updated"];
    return s;
  };
  stamps.push_back(stamp());
  Context ctx = audit::WithInternalActor(Context::Background(), "Migration");
  for (const MigrationPtr& m : game_list) {
    // Run one by one without the runner, so the stamps can be taken between two migrations.
    ASSERT_TRUE(m->Migrate(ctx, *store, game, servers)) << m->String();
    stamps.push_back(stamp());
  }
  auto saved = [&](size_t number) {  // numbered from 1 in the list above
    std::set<std::string> out;
    for (const auto& [name, updated] : stamps[number]) {
      // stamps[0] was taken before the first migration, so stamps[6] against stamps[5] shows what
      // the sixth one saved.
      if (updated != stamps[number - 1].at(name)) out.insert(name);
    }
    return out;
  };
  const std::set<std::string> every = {"Admin", "editor", "deleter", "viewer", "exporter", "logs", "nothing"};
  EXPECT_EQ(saved(2), every);                                                  // championship keys
  // Editor and deleter hold the two preset keys of the rules; the viewer holds neither and is not
  // written.
  EXPECT_EQ(saved(6), (std::set<std::string>{"Admin", "editor", "deleter"}));   // balance of performance
  EXPECT_EQ(saved(7), (std::set<std::string>{"Admin", "editor", "viewer"}));    // registrations
  EXPECT_EQ(saved(8), (std::set<std::string>{"Admin", "editor"}));              // auto-fill
  EXPECT_EQ(saved(10), (std::set<std::string>{"Admin", "editor"}));             // car list
  EXPECT_EQ(saved(11), (std::set<std::string>{"Admin", "logs"}));               // crash dumps
  // The example championship, the two server option migrations and the tuning option leave the
  // groups alone.
  EXPECT_TRUE(saved(3).empty() && saved(4).empty() && saved(5).empty() && saved(9).empty());

  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = store->FindGroupByID(ids[c.name].String());
    ASSERT_TRUE(g);
    // The whole set is compared, so a key granted to the wrong group fails as much as a missing
    // one.
    std::set<std::string> want(c.held.begin(), c.held.end());
    want.insert(c.gained.begin(), c.gained.end());
    EXPECT_EQ(g->Permissions.Permissions, want);
  }
}

TEST_F(GameMigrationsTest, StoredCountOfTheWholeListRunsNone) {
  // Marks both lists as done: the manager's count comes from its list, and 11 is the length of the
  // game's.
  ASSERT_TRUE(store->SetMeta(Context::Background(), orvalo::migrations::kVersionsKey,
                             StoreVersions{int64_t(orvalo::migrations::ManagerMigrations().size()), 11, 0}));
  // Taken after the count is written and before the start, so any server file the start changes
  // shows up.
  auto before = dir.Snapshot("servers");
  ASSERT_TRUE(Start(Everything()));
  EXPECT_TRUE(Presets().empty());
  EXPECT_TRUE(Championships().empty());
  EXPECT_EQ(dir.Snapshot("servers"), before);
  // The rebuild belongs to the game's first migration, so 0 confirms that it did not run either.
  EXPECT_EQ(rebuilds, 0);
}

TEST_F(GameMigrationsTest, FailureLaterInTheListDoesNotAddTheStarterContentTwice) {
  auto failing = GameMigrations();
  bool fail = true;
  // The seventh (registrations) fails on the first start only.
  const size_t registrations = 6;
  // Kept aside before its slot is overwritten; otherwise the replacement would call itself.
  MigrationPtr real = failing[registrations];
  failing[registrations] = std::make_shared<orvalo::migrations::FuncMigration>(
      real->MigrationType(), real->String(),
      [&](const Context& ctx, ManagerStore& s, GameDetails& g, const Servers& sv) -> Status {
        // fail is captured by reference, so the same list fails on the first start and passes
        // through to the real migration on the second.
        if (fail) return Unexpected(Error::New("disk full"));
        return real->Migrate(ctx, s, g, sv);
      });

  auto first = Start(Everything(failing));
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Message().find("disk full") != std::string::npos);
  // Six entries came before the failure and stay counted; the failed one is not, so the next start
  // begins with it.
  EXPECT_EQ(Versions().GameVersion, int64_t(registrations));
  EXPECT_EQ(Presets().size(), 2u);
  EXPECT_EQ(Championships().size(), 1u);

  fail = false;
  // Resumes at the seventh entry: the first and the third, which create content, are not run
  // again.
  ASSERT_TRUE(Start(Everything(failing)));
  EXPECT_EQ(Versions().GameVersion, 11);
  // A multiset keeps a second preset of the same name, which a set would hide.
  std::multiset<std::string> names;
  for (const Preset& p : Presets()) names.insert(p.Name);
  EXPECT_EQ(names, (std::multiset<std::string>{kCota, kTrackDay}));
  EXPECT_EQ(Championships().size(), 1u);
  auto all = store->ListPresets();
  ASSERT_TRUE(all);
  // One preset for each of the three rounds; a second example championship would bring the number
  // to 6.
  EXPECT_EQ(std::count_if(all->begin(), all->end(), [](const Preset& p) { return !p.ChampionshipID.IsNil(); }), 3);
}

TEST_F(GameMigrationsTest, ExampleChampionshipNeedsThisGamesChampionshipStore) {
  Context ctx = audit::WithInternalActor(Context::Background(), "Migration");
  // Index 2 is the third entry; the name check guards the index against a changed list.
  const MigrationPtr example = GameMigrations()[2];
  ASSERT_EQ(example->String(), "Add Example Championship");

  fakegame::FakeGame other(ThisGamesAnswers());  // the right type text, but another game's details
  // FakeGame does not derive from ChampionshipStoreOwner, so the cast in the migration gives null.
  auto st = example->Migrate(ctx, *store, other, servers);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrUnknownGameType));
  EXPECT_EQ(st.error().Message(), "migrations: unknown game type");

  // On a start it stops the list there, the two before it counted.
  EXPECT_FALSE(orvalo::migrations::Migrate(*store, other, servers, Everything()));
  // The default content and the championship permissions ran and were counted; the third entry
  // failed, so the count stays at 2.
  EXPECT_EQ(Versions().GameVersion, 2);
  EXPECT_EQ(Presets().size(), 2u);
  // The game is checked before anything is built, so the failure leaves no trace of a
  // championship.
  EXPECT_FALSE(dir.Exists("championships"));
}

}  // namespace
}  // namespace orvalo::assettocorsaevo::migrations
