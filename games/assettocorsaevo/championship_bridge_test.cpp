// The game's side of championships: overrides, the looping practice, the entry
// list as championships see it and the sign-up form.

#include "games/assettocorsaevo/championship_bridge.h"

#include <gtest/gtest.h>

#include "games/assettocorsaevo/data/defaults/defaults.h"
#include "games/assettocorsaevo/data/event.h"
#include "games/assettocorsaevo/data/registration.h"
#include "games/assettocorsaevo/game.h"
#include "orvalo/fixture_test.h"
#include "orvalo/preset_data.h"
#include "pkg/championships/manager.h"

namespace orvalo::assettocorsaevo {
namespace {

// Leaves Ballast and Restrictor unset, which the sign-up cases below print as "-" for the ballast.
data::Entrant MakeEntrant(std::string name, std::string steam_id, std::string team = "") {
  data::Entrant e;
  e.Name = std::move(name);
  e.SteamID = std::move(steam_id);
  e.Team = std::move(team);
  return e;
}

using championships::Championship;
using championships::ChampionshipEvent;
using data::Entrant;
using data::EntryList;

// A described record that is not a data::Event, used as the payload the bridge has to refuse.
struct Plain {
  int Laps = 0;
};
ORVALO_RECORD(Plain, ORVALO_FIELD(Laps));

// Gives each test its own temporary directory, store, game and bridge. SetUp builds them in order
// of need: the store lies in the directory, the preset manager takes the store and the game, and
// the bridge takes the preset manager.
class ChampionshipBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::NewTempDir("acevo-bridge");
    store_ = fixture::StoreFor(dir_, kGameName);
    game_ = NewGame();
    presets_ = std::make_shared<PresetManager>(store_, game_, nullptr, nullptr);
    // No results database is passed, so tests on this fixture must keep to the operations that do
    // not read results.
    bridge_ = std::make_shared<ChampionshipBridge>(nullptr, presets_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Wraps event data in a new preset and that in a championship event. The ID is copied before the
  // preset is moved away.
  ChampionshipEvent Event(data::Event e = defaults::Event()) {
    Preset p = NewPreset("Round 1");
    p.Data = record::Any::Of(std::move(e));
    ChampionshipEvent out;
    out.ID = p.ID;
    out.Preset = std::move(p);
    return out;
  }
  // Returns a reference into the event's own payload, so it shows what the bridge changed in
  // place. The pointer is not checked: use it only on events whose payload is a data::Event.
  static data::Event& Data(ChampionshipEvent& e) { return *PresetDataAs<data::Event>(e.Preset->Data); }

  std::string dir_;
  std::shared_ptr<ManagerStore> store_;
  std::shared_ptr<Game> game_;
  std::shared_ptr<PresetManager> presets_;
  std::shared_ptr<ChampionshipBridge> bridge_;
};

TEST_F(ChampionshipBridgeTest, OverridesMakeARaceWeekendOfTheChampionship) {
  Championship c = championships::NewChampionship();
  c.ServerPasswordOverride = formulate::Password("secret");
  c.EntryList = bridge_->NewEntryList();
  // The pointer leads into c.EntryList itself, so the edits below are what the bridge later copies
  // into the event.
  EntryList* list = championships::PartAs<EntryList>(c.EntryList);
  ASSERT_NE(list, nullptr);
  list->Enabled = true;
  list->MaxPlayers = 12;
  list->Entrants = {MakeEntrant("Ann", "76561190000000001")};

  // Starts as a looping practice, so the game type and the cycle flag both have to change for the
  // expectations to hold.
  data::Event practice = defaults::Event();
  practice.EventConfig.GameType = config::kGameTypePractice;
  practice.ServerConfig.Cycle = true;
  ChampionshipEvent e = Event(practice);
  ASSERT_TRUE(bridge_->ApplyChampionshipEventOverrides(c, e));
  const data::Event& got = Data(e);
  EXPECT_EQ(got.EventConfig.GameType, config::kGameTypeRaceWeekend);
  EXPECT_FALSE(got.ServerConfig.Cycle);
  EXPECT_EQ(got.GridwardenData.ServerPasswordOverride, "secret");
  EXPECT_EQ(got.EntryList.MaxPlayers, 12);
  ASSERT_EQ(got.EntryList.Entrants.size(), 1u);
  EXPECT_EQ(got.EntryList.Entrants[0].Name, "Ann");

  // No override: the server's own password again.
  c.ServerPasswordOverride = {};
  // The second call uses the event that already carries "secret", which proves that an absent
  // override is cleared and not merely skipped.
  ASSERT_TRUE(bridge_->ApplyChampionshipEventOverrides(c, e));
  EXPECT_FALSE(Data(e).GridwardenData.ServerPasswordOverride);

  // Another payload is refused and left as it was; so is an event without a preset.
  ChampionshipEvent other = Event();
  // Laps is 7 and not the default 0, so a payload that was reset would be noticed as well as one
  // that was replaced.
  other.Preset->Data = record::Any::Of(Plain{7});
  EXPECT_TRUE(bridge_->ApplyChampionshipEventOverrides(c, other).error().Is(championships::ErrPresetIncompatible));
  EXPECT_EQ(other.Preset->Data.Get<Plain>()->Laps, 7);
  // The method takes a non-const reference, to which a plain temporary cannot bind; dereferencing
  // the pointer gives an object that lives until the end of the statement.
  EXPECT_FALSE(bridge_->ApplyChampionshipEventOverrides(c, *std::make_unique<ChampionshipEvent>()));
}

TEST_F(ChampionshipBridgeTest, PracticeLoopsItsPracticeAlone) {
  Championship c = championships::NewChampionship();
  c.LoopingPracticeSessionDuration = 45;
  data::Event weekend = defaults::Event();
  // Turns on the sessions that the practice must switch off, so the result cannot come from the
  // defaults.
  weekend.GridwardenData.QualifyEnabled = weekend.GridwardenData.RaceEnabled = weekend.GridwardenData.WarmUpEnabled =
      true;
  ChampionshipEvent e = Event(weekend);
  auto p = bridge_->GeneratePreChampionshipPractice(c, e);
  ASSERT_TRUE(p) << p.error().Message();
  // The same ID shows that the practice is a copy of the event's preset and not a new one.
  EXPECT_EQ(p->ID, e.Preset->ID);
  const data::Event* got = PresetDataAs<data::Event>(p->Data);
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(got->ServerConfig.Cycle);
  EXPECT_TRUE(got->GridwardenData.PracticeEnabled);
  EXPECT_FALSE(got->GridwardenData.QualifyEnabled || got->GridwardenData.WarmUpEnabled ||
               got->GridwardenData.RaceEnabled);
  EXPECT_EQ(got->EventConfig.GameConfig.PracticeDuration, 45 * 60);
  // The event's own preset is untouched.
  EXPECT_TRUE(Data(e).GridwardenData.RaceEnabled);
}

// Qualifying is off, so three sessions remain, in the order practice, warm-up, race. The
// practice's 600 seconds come back as 10 minutes, while the race's 12 is a number of laps because
// its duration type says so.
TEST_F(ChampionshipBridgeTest, TheEventsSessions) {
  data::Event e = defaults::Event();
  e.GridwardenData.PracticeEnabled = true;
  e.GridwardenData.QualifyEnabled = false;
  e.GridwardenData.WarmUpEnabled = true;
  e.GridwardenData.RaceEnabled = true;
  e.EventConfig.GameConfig.PracticeDuration = 600;
  e.EventConfig.GameConfig.WarmupDuration = 300;
  e.EventConfig.GameConfig.RaceDuration = 12;
  e.EventConfig.GameConfig.RaceDurationType = config::kRaceDurationLaps;
  const record::Any payload = record::Any::Of(e);
  // Asks for the championships' own type instead of data::Event, so the lookup by that type is
  // tested along with the sessions.
  const championships::ChampionshipPreset* data = PresetDataAs<championships::ChampionshipPreset>(payload);
  ASSERT_NE(data, nullptr);
  auto sessions = data->ChampionshipSessions();
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0].ID, "Practice");
  EXPECT_EQ(sessions[0].Duration, Duration::Minutes(10));
  EXPECT_EQ(sessions[1].ID, "WarmUp");
  EXPECT_EQ(sessions[1].Type, orvalo::results::SessionType::kWarmUp);
  EXPECT_EQ(sessions[1].Name, "Warm Up");
  EXPECT_EQ(sessions[2].ID, "Race");
  EXPECT_FALSE(sessions[2].IsTimed);
  EXPECT_EQ(sessions[2].NumLaps, 12);
  EXPECT_EQ(data->ChampionshipNumClasses(), 1);
  EXPECT_FALSE(data->CanRunInverseGridRace());
}

// A sign-up or a withdrawal of one Steam ID over an entry list.
TEST_F(ChampionshipBridgeTest, EntryListSignUps) {
  // Ann has a ballast and a restrictor that the form below never sets. The first case expects
  // "New/Blue/1/10": name and team are replaced and the ballast of 10 survives.
  const Entrant ann{.Name = "Ann", .Team = "Red", .SteamID = "1", .Ballast = 10, .Restrictor = 0.1};
  const Entrant bob = MakeEntrant("Bob", "2");
  struct Case {
    const char* name;
    bool enabled;
    std::vector<Entrant> before;
    bool withdraw;
    std::string steam_id;
    std::vector<std::string> want;  // "name/team/steam id/ballast"
  } cases[] = {
      {"a known driver is updated in place", false, {ann, bob}, false, "1", {"New/Blue/1/10", "Bob//2/-"}},
      {"a new driver goes last", false, {ann}, false, "3", {"Ann/Red/1/10", "New/Blue/3/-"}},
      {"a withdrawal removes every entry of the driver", true, {ann, bob, ann}, true, "1", {"Bob//2/-"}},
      {"the last withdrawal leaves an empty list", true, {bob}, true, "2", {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    championships::RegistrationOptions options;
    options.GameRegistrationFormOptions = bridge_->RegistrationFormOptions();
    EntryList list;
    list.Enabled = tc.enabled;
    list.Entrants = tc.before;
    // The form lives inside any, and the pointer taken from it is valid only as long as any is.
    record::Any any = list.NewRegistrationForm(options);
    auto* form = championships::PartAs<data::ChampionshipRegistrationForm>(any);
    ASSERT_NE(form, nullptr);
    // Filled in for withdrawals too. As "New" and "Blue" match no entrant, the removals can only
    // have gone by the Steam ID.
    form->Name = "New";
    form->Team = "Blue";
    form->Base.SteamID = tc.steam_id;
    ASSERT_TRUE(tc.withdraw ? list.RemoveEntrantFromRegistrationForm(*form, options)
                            : list.UpsertEntrantFromRegistrationForm(*form, options));
    std::vector<std::string> got;
    for (const Entrant& e : list.Entrants) {
      got.push_back(e.Name + "/" + e.Team + "/" + e.SteamID + "/" + (e.Ballast ? std::to_string(*e.Ballast) : "-"));
    }
    EXPECT_EQ(got, tc.want);
    // Holds in all four cases: a sign-up enables a list that was disabled, and the last withdrawal
    // empties the list without disabling it.
    EXPECT_TRUE(list.Enabled);
  }
}

TEST_F(ChampionshipBridgeTest, ASignUpOfAnotherGamesFormChangesNothing) {
  EntryList list;
  championships::RegistrationOptions options;  // no game options
  data::ChampionshipRegistrationForm form;
  // Without the game's options the sign-up fails before the list is enabled or gains an entrant.
  EXPECT_TRUE(list.UpsertEntrantFromRegistrationForm(form, options).error().Is(championships::ErrPresetIncompatible));
  EXPECT_FALSE(list.Enabled);
  EXPECT_TRUE(list.Entrants.empty());
}

TEST_F(ChampionshipBridgeTest, ADisabledListHasNoChampionshipEntrantsButAutoFillsThem) {
  EntryList list;
  list.Entrants = {MakeEntrant("Ann", "1", "Red")};
  // The same entrant is hidden from the championship but offered for auto-fill while the list is
  // disabled; enabling the list is the only change before the second look.
  EXPECT_TRUE(list.ChampionshipEntrants().empty());
  EXPECT_EQ(list.AutoFillEntrants().size(), 1u);
  list.Enabled = true;
  auto entrants = list.ChampionshipEntrants();
  ASSERT_EQ(entrants.size(), 1u);
  EXPECT_EQ(entrants[0].Team, "Red");
  // An entry list entrant has no race number, and -1 is what the championship sees for it.
  EXPECT_EQ(entrants[0].Number, -1);
  ASSERT_EQ(entrants[0].Drivers.size(), 1u);
  EXPECT_EQ(entrants[0].Drivers[0].GUID, "1");
  EXPECT_EQ(entrants[0].Drivers[0].Name, "Ann");
}

TEST_F(ChampionshipBridgeTest, TheTeamFieldShowsWhenTheOptionsAskForIt) {
  for (bool ask : {false, true}) {
    data::ChampionshipRegistrationFormOptions o;
    o.AskForTeam = ask;
    auto conditions = o.ShowConditions();
    // The condition must be present for both settings; only its answer follows AskForTeam.
    // Checking the count first also keeps at() from throwing on a missing key.
    ASSERT_EQ(conditions.count("championships.AskForTeam"), 1u);
    EXPECT_EQ(conditions.at("championships.AskForTeam")(formulate::StructField{}), ask);
  }
}

}  // namespace
}  // namespace orvalo::assettocorsaevo
