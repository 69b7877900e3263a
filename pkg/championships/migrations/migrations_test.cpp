/*
 * Checks the championship migrations against a real store: old-style records are written,
 * migrations run, and the records, the saved count, the audit actions and the log are read back.
 * The first two tests drive the whole list through Migrate, where the stored count decides which
 * entry runs first. The last two call one migration function directly on a championship in memory,
 * so neither the count nor the runner's log lines play a part. Log checks depend on a Capture
 * being created before the call it watches.
 */
#include "pkg/championships/migrations/migrations.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/championships/fixture_test.h"
#include "pkg/logging/testing.h"

namespace orvalo::championships {
namespace {

namespace fs = std::filesystem;

class ChampionshipMigrationTest : public fixture::StoreTest {
 protected:
  int64_t Count() {
    migrations::StoreVersions v;
    // Reads the meta record from the store instead of trusting a returned value, so a test sees
    // what the next start would see.
    EXPECT_TRUE(store_->GetMeta(migrations::kVersionsKey, record::Ref::Of(v)));
    return v.ChampionshipVersion;
  }
  void SetCount(int64_t n) {
    migrations::StoreVersions v;
    v.ChampionshipVersion = n;
    ASSERT_TRUE(store_->SetMeta(ctx_, migrations::kVersionsKey, record::Ref::Of(v)));
  }
  // A championship as an old release left it.
  Championship Old() {
    auto e = NewChampionshipEvent(fakechampionships::EventPreset({"Qualify", "Race"}));
    EXPECT_TRUE(e);
    // Zero is the value the migration is expected to replace; a fresh event would hide whether it
    // ran. The same goes for the two zeros on the championship below.
    e->ChampionshipPointsMultiplier = 0;
    Championship c = NewChampionship();
    c.Name = "Old";
    c.Points.InverseGridPointsMultiplier = 0;
    c.LoopingPracticeSessionDuration = 0;
    c.AddEvent(*e);
    EXPECT_TRUE(store_->UpsertChampionship(ctx_, c));
    return c;
  }
  Group GroupWith(std::string name, std::set<std::string> keys) {
    Group g;
    g.Name = std::move(name);
    g.Permissions.ID = NewGroupID();
    g.Permissions.Permissions = std::move(keys);
    EXPECT_TRUE(manager_->UpsertGroup(ctx_, g));
    return g;
  }
  std::set<std::string> KeysOf(const Group& g) {
    auto back = manager_->FindGroupByID(g.ID().String());
    EXPECT_TRUE(back);
    // A failed lookup has already been reported by the expectation above, so the empty set merely
    // avoids dereferencing an error.
    return back ? back->Permissions.Permissions : std::set<std::string>();
  }

  Context ctx_ = Context::Background();
};

TEST_F(ChampionshipMigrationTest, AFirstRunBringsEveryRecordForward) {
  Championship c = Old();
  Group api = GroupWith("api", {"championships.championship.api-standings"});
  Group editors = GroupWith("editors", {"championships.championship.edit"});
  // A group without keys must stay without keys: permissions are added beside a related one, not
  // handed to everybody.
  Group plain = GroupWith("plain", {});

  logging::Capture log;
  ASSERT_TRUE(Migrate(Context::Background(), *store_));
  // Eight is the length of the full list, so the count equals the number of migrations done.
  EXPECT_EQ(Count(), 8);
  EXPECT_TRUE(orvalo::fixture::Has(log.All(), "Running Championship Migration: Add Championship Points Multiplier"));
  EXPECT_TRUE(orvalo::fixture::Has(log.All(), "Running Championship Migration: Add Permission To View Inactive Championships"));

  auto back = store_->FindChampionshipByID(c.ID.String());
  ASSERT_TRUE(back);
  EXPECT_EQ((*back->Events)[0].ChampionshipPointsMultiplier, 1);
  EXPECT_EQ(back->Points.InverseGridPointsMultiplier, 1);
  EXPECT_EQ(back->LoopingPracticeSessionDuration, 120);
  EXPECT_TRUE(KeysOf(api).count("championships.championship.api-list"));
  EXPECT_TRUE(KeysOf(editors).count("championships.championship.view-inactive"));
  EXPECT_TRUE(KeysOf(plain).empty());

  auto actions = orvalo::fixture::AuditActions(*manager_);
  // The audit line joins the migration's name and the record it wrote, which shows the save ran
  // under that migration's action.
  EXPECT_NE(std::find(actions.begin(), actions.end(),
                      "Migration: Add Inverse Grid Points Multiplier -> championships/" + c.ID.String() + ".json"),
            actions.end());

  // Nothing is pending afterwards.
  logging::Capture again;
  // The count now equals the list's length, so this call finds no entry left to run.
  ASSERT_TRUE(Migrate(Context::Background(), *store_));
  EXPECT_FALSE(orvalo::fixture::Has(again.All(), "Running Championship Migration"));
}

TEST_F(ChampionshipMigrationTest, AFailureKeepsTheOldCountAndTheNextStartRunsFromIt) {
  Championship c = Old();
  // A count of 2 skips indexes 0 and 1, so the run begins with the third migration.
  SetCount(2);
  std::vector<MigrationPtr> failing = ChampionshipMigrations();
  class FailingWrite : public Migration {
   public:
    Status Migrate(const Context&, Store&) override { return Unexpected(Error::New("disk full")); }
    orvalo::MigrationType MigrationType() const override { return kChampionshipMigrationType; }
    std::string String() const override { return "Add Default Looping Practice Session Length"; }
  };
  // Index 4 is the fifth migration. Starting from 2, indexes 2 and 3 succeed and write records
  // before this one fails.
  failing[4] = std::make_shared<FailingWrite>();

  Status st = Migrate(Context::Background(), *store_, failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk full");
  // The count stays at 2 although two migrations finished, since it is saved after the last one.
  EXPECT_EQ(Count(), 2);
  auto mid = store_->FindChampionshipByID(c.ID.String());
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->Points.InverseGridPointsMultiplier, 1) << "migration 3 ran";
  EXPECT_EQ((*mid->Events)[0].ChampionshipPointsMultiplier, 0) << "migrations before the count did not";

  logging::Capture log;
  // Uses the real list, so indexes 2 and 3 run a second time over records they already changed.
  ASSERT_TRUE(Migrate(Context::Background(), *store_));
  EXPECT_EQ(Count(), 8);
  EXPECT_FALSE(orvalo::fixture::Has(log.All(), "Add Session IDs To All Championships"));
  EXPECT_TRUE(orvalo::fixture::Has(log.All(), "Running Championship Migration: Add Inverse Grid Points Multiplier"))
      << "the migrations after the old count run again";
  EXPECT_EQ(store_->FindChampionshipByID(c.ID.String())->LoopingPracticeSessionDuration, 120);
}

TEST_F(ChampionshipMigrationTest, SessionIDsComeFromThePresetWhenTheCountsAgree) {
  auto e = NewChampionshipEvent(fakechampionships::EventPreset({"Practice", "Qualify", "Race"}));
  ASSERT_TRUE(e);
  for (auto& s : *e->Sessions) s.ID.clear();
  Championship c = NewChampionship();
  c.AddEvent(*e);

  // The preset now runs four sessions: nothing changes.
  ChampionshipEvent& ev = (*c.Events)[0];
  // Changes the preset in place: four preset sessions now face the event's three, so positions can
  // no longer be matched.
  ev.Preset->Data.Get<fakechampionships::FakeEvent>()->Sessions =
      fakechampionships::Sessions({"Practice", "Qualify", "WarmUp", "Race"});
  {
    logging::Capture log;
    ASSERT_TRUE(MigrateChampionshipAddSessionIDs(ctx_, *store_, c));
    EXPECT_TRUE(orvalo::fixture::Has(log.All(), "session length was unexpected (4 vs 3)"));
    for (const auto& s : *ev.Sessions) EXPECT_EQ(s.ID, "");
    // A skipped event must not have its preset written to disk either.
    EXPECT_FALSE(fs::exists(dir_ + "/presets/" + ev.ID.String() + ".json"));
  }

  ev.Preset->Data.Get<fakechampionships::FakeEvent>()->Sessions =
      fakechampionships::Sessions({"P", "Q", "R"});
  ASSERT_TRUE(MigrateChampionshipAddSessionIDs(ctx_, *store_, c));
  // IDs are taken by position: the third preset session is "R", so the event's third session
  // becomes "R".
  EXPECT_EQ((*ev.Sessions)[2].ID, "R");
  EXPECT_TRUE(fs::exists(dir_ + "/presets/" + ev.ID.String() + ".json"));

  // Preset data without the championship operations is skipped.
  ev.Sessions->at(0).ID.clear();
  ev.Preset->Data = record::Any::Of(fakechampionships::PlainEvent());
  logging::Capture log;
  ASSERT_TRUE(MigrateChampionshipAddSessionIDs(ctx_, *store_, c));
  EXPECT_TRUE(orvalo::fixture::Has(log.All(), "Attempted to migrate championship"));
  EXPECT_EQ(ev.Sessions->at(0).ID, "");
}

TEST_F(ChampionshipMigrationTest, PlaceDriversAreFilledIn) {
  ChampionshipEvent e;
  // Teams are keyed by driver GUID; this entry is where the place of driver "7" gets "Alpha".
  Fill(e.Teams)["7"] = "Alpha";
  ChampionshipSession s;
  s.CompletedTime = Time::Now();
  results::SessionResult r;
  results::Place p;
  p.DriverGUID = "7";
  p.DriverName = "Ann";
  p.IsPlayer = true;
  // One lap has no driver and one names Ben. The first must inherit the place's driver, the second
  // must keep its own.
  results::Lap lap, named;
  named.DriverGUID = "8";
  named.DriverName = "Ben";
  p.Laps = std::vector<results::Lap>{lap, named};
  // This place already has an ID, a team and a driver, so the migration must leave those alone.
  results::Place kept;
  kept.ID = Uuid::NewV4();
  kept.Team = "Own";
  kept.Drivers = std::vector<results::PlaceDriver>{results::PlaceDriver()};
  r.Places = std::vector<results::Place>{p, kept};
  s.Results = r;
  Fill(e.Sessions).push_back(s);
  Championship c;
  c.AddEvent(e);

  // Takes no store: it changes the championship in memory, and the result is read from c itself.
  MigrateChampionshipAddResultsPlaceDrivers(ctx_, c);
  const auto& places = *(*c.Events)[0].Sessions->at(0).Results->Places;
  EXPECT_FALSE(places[0].ID.IsNil());
  EXPECT_EQ(places[0].Team, "Alpha");
  ASSERT_EQ(Items(places[0].Drivers).size(), 1u);
  EXPECT_EQ(places[0].Drivers->at(0).Name, "Ann");
  EXPECT_TRUE(places[0].Drivers->at(0).IsPlayer);
  EXPECT_EQ(places[0].Laps->at(0).DriverGUID, "7");
  EXPECT_EQ(places[0].Laps->at(1).DriverName, "Ben");
  EXPECT_EQ(places[1].ID, kept.ID);
  EXPECT_EQ(places[1].Team, "Own");
  EXPECT_EQ(Items(places[1].Drivers).size(), 1u);
}

}  // namespace
}  // namespace orvalo::championships
