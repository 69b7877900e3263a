/*
 * Checks the migration runner against real files in temporary-style data directories, and the
 * preset helper against stored and last presets. The runner tests build explicit lists whose
 * entries log their tag and write one small file, then compare the run order, the stored counts
 * and the audit entries. One test uses the process-wide registry instead and leaves an entry
 * behind in it. The preset tests seed JSON files, run a change through the typed wrapper and read
 * the files back.
 */
#include "internal/migrations/migrations.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/migrations/fixture_test.h"

namespace orvalo::migrations {
namespace {

using testing::AuditFor;
using testing::DataDir;
using testing::LogCapture;
using testing::OpenStore;
using testing::ServerStores;

// Has to equal the type that FakeGame reports, because Migrate picks the game's list by that
// value.
const orvalo::MigrationType kGame{"FakeGame"};

struct Note {
  std::string value;
};
ORVALO_RECORD(Note, ORVALO_FIELD(value));

// Lists of migrations that record their runs and write one file each.
class Lists {
 public:
  // A migration named "<prefix><n>" (or unnamed) that writes touched/<prefix><n>.json.
  void Add(const orvalo::MigrationType& type, std::string tag, bool named = true) {
    // The function keeps a pointer to this Lists object, so the object must stay in place while
    // its migrations can run.
    all.push_back(std::make_shared<FuncMigration>(
        type, named ? tag : "", [this, tag](const Context& ctx, ManagerStore& store, GameDetails&, const Servers&) -> Status {
          // Recorded before the failure check, so a migration that fails still shows up as the
          // last run.
          runs.push_back(tag);
          if (failing == tag) return Unexpected(Error::New("broken migration"));
          // Passing on the received ctx is what lets the tests find the migration's actor and
          // action in the audit entry of this file.
          return store.EncodeFile(ctx, "touched/" + tag + ".json", Note{tag});
        }));
  }
  void AddMany(const orvalo::MigrationType& type, const std::string& prefix, int n) {
    for (int i = 1; i <= n; i++) Add(type, prefix + std::to_string(i));
  }

  std::vector<MigrationPtr> all;
  std::vector<std::string> runs;
  // Read when a migration runs, not when it is added, so a test can clear it and run the same list
  // again.
  std::string failing;
};

// A failed read marks the test as failed but still returns a record, so the caller's comparison
// goes on.
StoreVersions Stored(ManagerStore& store) {
  StoreVersions v;
  EXPECT_TRUE(store.GetMeta(kVersionsKey, v));
  return v;
}

class MigrateTest : public ::testing::Test {
 protected:
  // Declared before store, which is opened on it: members are built in this order and destroyed in
  // reverse.
  DataDir dir;
  std::shared_ptr<ManagerStore> store = OpenStore(dir);
  fakegame::FakeGame game;
  Lists lists;
};

TEST_F(MigrateTest, EmptyDirectoryRunsEveryListInOrderAsTheMigrationActor) {
  lists.AddMany(kManagerMigrationType, "m", 3);
  lists.AddMany(kGame, "g", 2);
  // Neither the manager's type nor the game's, so x1 and x2 must not appear in the runs or the
  // counts.
  lists.AddMany(orvalo::MigrationType{"OtherGame"}, "x", 2);
  LogCapture logs;
  ASSERT_TRUE(Migrate(*store, game, {}, lists.all));

  EXPECT_EQ(lists.runs, (std::vector<std::string>{"m1", "m2", "m3", "g1", "g2"}));
  EXPECT_EQ(Stored(*store), (StoreVersions{3, 2, 0}));
  // The move runs even in an empty directory, because the combined record is absent there too.
  EXPECT_TRUE(logs.Has("Running Migration: Move migration version to one file"));
  EXPECT_TRUE(logs.Has("Running Manager Migration: m2"));
  EXPECT_TRUE(logs.Has("Running Game Migration: g1"));

  auto entries = AuditFor(*store, "touched/m2.json");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "Migration: m2");
  ASSERT_TRUE(entries[0].Actor);
  EXPECT_EQ(entries[0].Actor->Name, "Migration");
  EXPECT_TRUE(entries[0].Actor->Internal);
  auto saved = AuditFor(*store, "meta/manager_versions.json");
  ASSERT_FALSE(saved.empty());
  // The counts are saved several times during a run, so the last entry is taken. Its action is the
  // store's own text, not a migration's name.
  EXPECT_EQ(saved.back().Action, "Save meta key: manager_versions");
}

TEST_F(MigrateTest, CountsAtTheListLengthsRunNothingAndAddNoAuditEntry) {
  lists.AddMany(kManagerMigrationType, "m", 2);
  lists.AddMany(kGame, "g", 1);
  // The counts 2 and 1 match the list lengths, so no migration is pending. Migrate still saves the
  // record at its end, and the empty audit directory shows that this unchanged save leaves no
  // entry. The 8 must come through untouched.
  dir.Write("meta/manager_versions.json", R"({"StoreVersion":2,"GameVersion":1,"ChampionshipVersion":8})" "\n");
  ASSERT_TRUE(Migrate(*store, game, {}, lists.all));
  EXPECT_TRUE(lists.runs.empty());
  EXPECT_EQ(Stored(*store), (StoreVersions{2, 1, 8}));
  EXPECT_TRUE(dir.Files("audit").empty());
}

TEST_F(MigrateTest, LegacyCountsAreCombinedAndTheirFilesRemoved) {
  lists.AddMany(kManagerMigrationType, "m", 7);
  lists.AddMany(kGame, "g", 3);
  dir.Write("meta/version.json", "5\n");
  dir.Write("meta/game_migration_version.json", "2\n");
  dir.Write("meta/championship_migration_version.json", "4\n");
  ASSERT_TRUE(Migrate(*store, game, {}, lists.all));
  // With 5 of 7 and 2 of 3 already applied, m6, m7 and g3 are left; the championship count of 4 is
  // carried over as it is.
  EXPECT_EQ(lists.runs, (std::vector<std::string>{"m6", "m7", "g3"}));
  EXPECT_EQ(Stored(*store), (StoreVersions{7, 3, 4}));
  EXPECT_FALSE(dir.Exists("meta/version.json"));
  EXPECT_FALSE(dir.Exists("meta/game_migration_version.json"));
  EXPECT_FALSE(dir.Exists("meta/championship_migration_version.json"));
}

TEST_F(MigrateTest, UnreadableCountsFailTheRun) {
  struct Case {
    const char* file;
    const char* text;
  };
  // The first file fails the direct read of the combined record. The second is reached through the
  // move of the legacy values, as its directory has no combined record, and holds a string where a
  // number is expected. Both errors come before any list starts.
  for (const Case& c : {Case{"meta/manager_versions.json", "{not json"}, Case{"meta/version.json", "\"five\""}}) {
    SCOPED_TRACE(c.file);
    DataDir d;
    auto s = OpenStore(d);
    d.Write(c.file, c.text);
    Lists l;
    l.AddMany(kManagerMigrationType, "m", 1);
    EXPECT_FALSE(Migrate(*s, game, {}, l.all));
    EXPECT_TRUE(l.runs.empty());
  }
}

TEST_F(MigrateTest, UnnamedMigrationLogsNothingAndKeepsTheStoreAction) {
  lists.Add(kManagerMigrationType, "quiet", false);
  LogCapture logs;
  ASSERT_TRUE(Migrate(*store, game, {}, lists.all));
  EXPECT_EQ(lists.runs, std::vector<std::string>{"quiet"});
  for (const std::string& l : logs.Lines()) EXPECT_EQ(l.find("Running Manager Migration"), std::string::npos) << l;
  auto entries = AuditFor(*store, "touched/quiet.json");
  ASSERT_EQ(entries.size(), 1u);
  // Without a name no action is put on the context, while the actor, set once for the whole run,
  // is still there.
  EXPECT_EQ(entries[0].Action, "");
  EXPECT_EQ(entries[0].Actor->Name, "Migration");
}

TEST_F(MigrateTest, FailureKeepsEveryCompletedMigrationCounted) {
  struct Case {
    std::string failing;
    StoreVersions after_failure;
    std::vector<std::string> next_start;
  };
  // With m10 failing, nine migrations are counted and the next start begins at m10. With g2
  // failing, all eleven of the manager's and g1 are counted, so g2 alone is left. With m1 failing,
  // the zeros can still be read back, since the move writes a record before the first migration.
  const Case cases[] = {
      {"m1", {0, 0, 0}, {"m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9", "m10", "m11", "g1", "g2"}},
      {"m10", {9, 0, 0}, {"m10", "m11", "g1", "g2"}},
      {"g2", {11, 1, 0}, {"g2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    DataDir d;
    auto s = OpenStore(d);
    Lists l;
    l.AddMany(kManagerMigrationType, "m", 11);
    l.AddMany(kGame, "g", 2);
    l.failing = c.failing;
    auto st = Migrate(*s, game, {}, l.all);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "broken migration");
    EXPECT_EQ(l.runs.back(), c.failing);
    EXPECT_EQ(Stored(*s), c.after_failure);

    // Same lists and directory, with the failure removed, stand for the next start; runs is
    // emptied so that it shows this second pass alone.
    l.failing.clear();
    l.runs.clear();
    ASSERT_TRUE(Migrate(*s, game, {}, l.all));
    EXPECT_EQ(l.runs, c.next_start);
    EXPECT_EQ(Stored(*s), (StoreVersions{11, 2, 0}));
  }
}

TEST_F(MigrateTest, CountAboveTheListLengthIsLowered) {
  lists.AddMany(kManagerMigrationType, "m", 2);
  // 30 is lowered to the 2 migrations in the list, and 4 to 0 because no game migration was given.
  // Starting at index 30 of a list of 2, the loop runs nothing.
  dir.Write("meta/manager_versions.json", R"({"StoreVersion":30,"GameVersion":4,"ChampionshipVersion":1})" "\n");
  ASSERT_TRUE(Migrate(*store, game, {}, lists.all));
  EXPECT_TRUE(lists.runs.empty());
  EXPECT_EQ(Stored(*store), (StoreVersions{2, 0, 1}));
}

TEST(RegistryTest, ManagerListComesFirstAndGamesAppend) {
  auto before = RegisteredMigrations();
  // The registry lives as long as the process and has no removal, so this needs a process in which
  // nothing else has registered before.
  ASSERT_EQ(before.size(), 28u);
  EXPECT_EQ(before[0]->String(), "Add Admin Account");
  EXPECT_EQ(before[27]->String(), "Add Permission For Results Statistics Page");
  const orvalo::MigrationType registry_game{"RegistryGame"};
  // A type of its own keeps this entry out of other games' lists. The null function is no
  // obstacle, as the test reads just the name and FuncMigration returns Ok for it.
  RegisterMigration(std::make_shared<FuncMigration>(registry_game, "Game One", nullptr));
  EXPECT_EQ(GetMigrations(kManagerMigrationType).size(), 28u);
  auto own = GetMigrations(registry_game);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0]->String(), "Game One");
  EXPECT_EQ(RegisteredMigrations().size(), 29u);
}

// ---- MigrateAllPresets ----

struct Payload {
  // Differs from the "oval" in the seeded file, so a payload reset to its defaults would be
  // noticed.
  std::string track = "ring";
  int laps = 0;
};
ORVALO_RECORD(Payload, ORVALO_FIELD(track), ORVALO_FIELD(laps));

class AllPresetsTest : public ::testing::Test {
 protected:
  DataDir dir;
  // The factory gives the store a Payload to decode preset data into, which is what lets
  // Get<Payload> find it later.
  std::shared_ptr<ManagerStore> store = OpenStore(dir, StoreGame{[] { return record::Any::Of(Payload{}); }, nullptr});
  // Server 1 gets no last preset in SetUp and covers the case of a missing file.
  Servers servers = ServerStores(store, {0, 1, 2});
  Context ctx = audit::WithInternalActor(Context::Background(), "Migration");

  void SetUp() override {
    dir.WriteJSON("presets/11111111-1111-4111-8111-111111111111.json",
                  {{"ID", "11111111-1111-4111-8111-111111111111"}, {"Name", "A"}, {"Data", {{"laps", 3}}}});
    dir.WriteJSON("presets/00000000-0000-0000-0000-000000000000.json",
                  {{"ID", "00000000-0000-0000-0000-000000000000"}, {"Name", "Default"}, {"Data", {{"track", "oval"}}}});
    dir.WriteJSON("presets/22222222-2222-4222-8222-222222222222.json",
                  {{"ID", "22222222-2222-4222-8222-222222222222"}, {"Name", "Gone"},
                   {"Deleted", "2020-01-01T00:00:00Z"}, {"Data", {{"laps", 1}}}});
    dir.WriteJSON("servers/server_0/last_event_preset.json", {{"Name", "Last"}, {"Data", {{"laps", 7}}}});
    dir.WriteJSON("servers/server_2/last_event_preset.json", {{"Name", "Last2"}, {"Data", {{"laps", 9}}}});
  }
};

TEST_F(AllPresetsTest, ChangesStoredAndLastPresetsButNotDeletedOnes) {
  std::vector<std::string> seen;
  ASSERT_TRUE(MigrateAllPresets<Payload>(ctx, *store, servers, [&](Preset& p, Payload& d) -> Status {
    seen.push_back(p.Name);
    d.laps += 100;
    return Ok();
  }));
  // Sorted so that the test does not depend on the order in which presets are listed.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "Default", "Last", "Last2"}));
  EXPECT_EQ(dir.ReadJSON("presets/11111111-1111-4111-8111-111111111111.json")["Data"]["laps"], 103);
  // This preset's file has no laps, so the count starts from the default 0 and ends at 100.
  EXPECT_EQ(dir.ReadJSON("presets/00000000-0000-0000-0000-000000000000.json")["Data"]["laps"], 100);
  EXPECT_EQ(dir.ReadJSON("presets/00000000-0000-0000-0000-000000000000.json")["Data"]["track"], "oval");
  EXPECT_EQ(dir.ReadJSON("presets/22222222-2222-4222-8222-222222222222.json")["Data"]["laps"], 1);
  EXPECT_EQ(dir.ReadJSON("servers/server_0/last_event_preset.json")["Data"]["laps"], 107);
  EXPECT_EQ(dir.ReadJSON("servers/server_2/last_event_preset.json")["Data"]["laps"], 109);
  // Skipping a server without a last preset must not create the file.
  EXPECT_FALSE(dir.Exists("servers/server_1/last_event_preset.json"));
}

TEST_F(AllPresetsTest, ChangeErrorStopsAtOnce) {
  int calls = 0;
  auto st = MigrateAllPresets<Payload>(ctx, *store, servers, [&](Preset&, Payload&) -> Status {
    calls++;
    return Unexpected(Error::New("bad payload"));
  });
  ASSERT_FALSE(st);
  // Four presets could be visited, so a single call shows that the first error ends the loop.
  EXPECT_EQ(calls, 1);
}

TEST_F(AllPresetsTest, PayloadOfAnotherTypeIsSkipped) {
  auto untyped = OpenStore(dir);  // payloads decode as raw JSON here
  int calls = 0;
  ASSERT_TRUE(MigrateAllPresets<Payload>(ctx, *untyped, ServerStores(untyped, {0}), [&](Preset&, Payload&) -> Status {
    calls++;
    return Ok();
  }));
  EXPECT_EQ(calls, 0);
  // Without a Payload the wrapper reports false and nothing is saved. The data is still exactly
  // {"laps": 3}, with neither a changed count nor an added track.
  EXPECT_EQ(dir.ReadJSON("presets/11111111-1111-4111-8111-111111111111.json")["Data"], (nlohmann::json{{"laps", 3}}));
}

}  // namespace
}  // namespace orvalo::migrations
