// Deleting, ordering and duplicating championships and their events.

#include <gtest/gtest.h>

#include <cmath>

#include "pkg/championships/manager.h"
#include "pkg/championships/manager_fixture_test.h"

namespace orvalo::championships {
namespace {

using results::SessionType;

// Exercises the manager's delete, reorder, duplicate and preset-listing operations against
// championships that the fixture writes as JSON files under dir_. Checks read the record back
// through Load or LoadEvent, because the object a test holds does not follow later saves. Where an
// operation must change nothing, the raw file text from before and after is compared. A preset
// carries the same ID as its event, so the event IDs also serve to ask the store whether a preset
// still exists.
class ChampionshipManagerHousekeepingTest : public fixture::ManagerTest {
 protected:
  std::vector<std::string> EventIDs(const Championship& c) {
    std::vector<std::string> out;
    Championship loaded = Load(c);
    for (const ChampionshipEvent& e : Items(loaded.Events)) out.push_back(e.ID.String());
    return out;
  }
  bool PresetLive(const std::string& id) { return static_cast<bool>(store_->FindPresetByID(id)); }
};

// Each event gets times, results and an enabled schedule one hour ahead first, so every field the
// copy must reset holds something to lose.
TEST_F(ChampionshipManagerHousekeepingTest, DuplicateStartsAfresh) {
  Championship c = Stored({{"Practice", "Race"}, {"Race"}}, [](Championship& c) {
    for (ChampionshipEvent& e : *c.Events) {
      e.StartedTime = e.CompletedTime = Time::Date(2026, 3, 5, 14, 0, 0, 0, Location::UTC());
      for (ChampionshipSession& s : *e.Sessions) {
        s.Results = results::SessionResult();
        s.CompletedTime = e.CompletedTime;
      }
      e.Preset->ScheduleEnabled = true;
      e.Preset->Schedules[0].ScheduledTime = Time::Now().Add(Duration::Hours(1));
    }
  });
  auto copy = manager_->DuplicateChampionshipByID(ctx_, c.ID.String());
  ASSERT_TRUE(copy) << copy.error().Message();
  EXPECT_NE(copy->ID, c.ID);

  Championship got = Load(*copy);
  EXPECT_EQ(got.Name, "Cup Duplicate");
  ASSERT_EQ(got.Events->size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    const ChampionshipEvent& e = (*got.Events)[i];
    EXPECT_NE(e.ID, (*c.Events)[i].ID);
    // OnBeforeStart looks an event up by the ID of the starting preset, so a copied preset that
    // kept its old ID would not lead to the copied event.
    EXPECT_EQ(e.Preset->ID, e.ID);
    EXPECT_EQ(e.Preset->ChampionshipID, copy->ID);
    EXPECT_FALSE(e.Preset->ScheduleEnabled);
    EXPECT_TRUE(e.Preset->Schedules.empty());
    EXPECT_TRUE(e.StartedTime.IsZero());
    EXPECT_FALSE(e.Completed());
    EXPECT_FALSE(e.HasResults());
    EXPECT_EQ(e.Sessions->size(), (*c.Events)[i].Sessions->size());
  }
  // The original is untouched.
  EXPECT_TRUE(LoadEvent(c).Completed());
  EXPECT_TRUE(LoadEvent(c).Preset->ScheduleEnabled);
}

TEST_F(ChampionshipManagerHousekeepingTest, Reorder) {
  Championship c = Stored({{"Race"}, {"Race"}, {"Race"}});
  std::vector<std::string> ids = EventIDs(c);
  // Comparing the file's text also catches a refused call that saved a partly reordered list.
  std::string before = orvalo::fixture::ReadFile(dir_ + "/data/championships/" + c.ID.String() + ".json");

  // One event twice would count twice; an unknown one is no event.
  EXPECT_TRUE(manager_->ReorderChampionshipEvents(ctx_, c.ID.String(), {ids[2], ids[0], ids[2]})
                  .error()
                  .Is(ErrEventListedTwice));
  EXPECT_TRUE(manager_->ReorderChampionshipEvents(ctx_, c.ID.String(), {ids[2], Uuid::NewV4().String()})
                  .error()
                  .Is(ErrEventNotFound));
  EXPECT_EQ(orvalo::fixture::ReadFile(dir_ + "/data/championships/" + c.ID.String() + ".json"), before);

  // Left out leaves the championship; its preset stays.
  ASSERT_TRUE(manager_->ReorderChampionshipEvents(ctx_, c.ID.String(), {ids[2], ids[0]}));
  // With stored events A, B, C, the request {C, A} leaves C, A in that order and drops B.
  EXPECT_EQ(EventIDs(c), (std::vector<std::string>{ids[2], ids[0]}));
  EXPECT_TRUE(PresetLive(ids[1]));
}

// The steps build on each other: the leaderboard goes first, then one of two events, then the
// championship with the event that remains.
TEST_F(ChampionshipManagerHousekeepingTest, Deletes) {
  Championship c = Stored({{"Race"}, {"Race"}}, [](Championship& c) {
    ChampionshipLeaderboard l;
    l.LeaderboardID = Uuid::NewV4();
    Fill(c.Leaderboards).push_back(l);
  });
  std::vector<std::string> ids = EventIDs(c);

  ASSERT_TRUE(manager_->DeleteChampionshipLeaderboardByID(ctx_, c.ID.String(),
                                                          c.Leaderboards->front().LeaderboardID.String()));
  EXPECT_TRUE(Items(Load(c).Leaderboards).empty());

  ASSERT_TRUE(manager_->DeleteChampionshipEventByID(ctx_, c.ID.String(), ids[0]));
  EXPECT_EQ(EventIDs(c), (std::vector<std::string>{ids[1]}));
  // Unlike leaving an event out of a reorder, deleting it takes its preset along.
  EXPECT_FALSE(PresetLive(ids[0]));

  ASSERT_TRUE(manager_->DeleteChampionshipByID(ctx_, c.ID.String()));
  EXPECT_FALSE(PresetLive(ids[1]));
  // The record still loads after the delete and only reports itself deleted, which is why a second
  // delete can succeed while an ID that was never stored gives ErrChampionshipNotFound.
  EXPECT_TRUE(Load(c).IsDeleted());
  // Again: nothing left to delete, nothing changes.
  std::string before = orvalo::fixture::ReadFile(dir_ + "/data/championships/" + c.ID.String() + ".json");
  EXPECT_TRUE(manager_->DeleteChampionshipByID(ctx_, c.ID.String()));
  EXPECT_EQ(orvalo::fixture::ReadFile(dir_ + "/data/championships/" + c.ID.String() + ".json"), before);

  EXPECT_TRUE(manager_->DeleteChampionshipByID(ctx_, Uuid::NewV4().String()).error().Is(ErrChampionshipNotFound));
}

TEST_F(ChampionshipManagerHousekeepingTest, PresetsForEventImportByChampionship) {
  Championship cup = Stored({{"Race"}});
  Championship gone = Stored({{"Race"}});
  Preset plain = NewPreset("Plain");
  plain.Data = record::Any::Of(fakechampionships::FakeEvent());
  ASSERT_TRUE(store_->UpsertPreset(ctx_, plain));
  // A preset whose championship file is gone is left out.
  std::filesystem::remove(dir_ + "/data/championships/" + gone.ID.String() + ".json");

  auto groups = manager_->ListPresetsForEventImport();
  ASSERT_TRUE(groups) << groups.error().Message();
  ASSERT_EQ(groups->size(), 2u);
  // The plain preset belongs to no championship, so it falls under the fixed key "Presets"; the
  // others are grouped by championship name.
  ASSERT_EQ(groups->at("Presets").size(), 1u);
  EXPECT_EQ(groups->at("Presets")[0].ID, plain.ID);
  ASSERT_EQ(groups->at("Cup").size(), 1u);
  EXPECT_EQ(groups->at("Cup")[0].ID, cup.Events->front().ID);
}

TEST(ChampionshipManagerMultiplier, ReadsFiniteNumbersOnly) {
  // Text must be a number as a whole, so "2x" gives 0 rather than 2. "1e400" is beyond the range
  // of a double and gives 0 too, while a negative number such as "-1" is kept.
  const std::pair<std::string, double> cases[] = {
      {"1.5", 1.5}, {"2", 2}, {"-1", -1}, {"", 0}, {"abc", 0}, {"2x", 0}, {"NaN", 0}, {"inf", 0}, {"1e400", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParsePointsMultiplier(text), want) << text;
}

}  // namespace
}  // namespace orvalo::championships
