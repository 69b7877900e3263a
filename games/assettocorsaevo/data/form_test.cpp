/*
 * Takes events through the whole path of a web edit and checks what is saved: ToForm builds the
 * form, the HTML encoder renders it, the posted values are read back out of the page, the decoder
 * fills a second form and FromForm writes the event. Smaller tests enter that path partway, with
 * forms edited in code, or look at what the selects offer and which input is refused. The fixture
 * loads the car and track content before each test, because selects and lookups read it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "games/assettocorsaevo/content/content.h"
#include "games/assettocorsaevo/data/defaults/defaults.h"
#include "games/assettocorsaevo/data/event.h"
#include "games/assettocorsaevo/forms/forms.h"
#include "libs/formulate/decoder.h"
#include "libs/formulate/encoder.h"
#include "libs/htmlutil/htmlutil.h"
#include "libs/record/json.h"
#include "pkg/formhelpers/validators/validators.h"
#include "tests/fakeserver/doubles.h"
#include "tests/posted_form.h"

namespace orvalo::assettocorsaevo::data {
namespace {

using formulate::FormValues;

// A GameDetails with plain or empty answers, for ToForm, which needs some game. It is no
// GameStoreOwner, so forms built with it list no balance-of-performance presets.
class NoGame : public GameDetails {
 public:
  bool CanInstallWithSteamAnonymousAccount() const override { return false; }
  Status Close() override { return Ok(); }
  ConfigFile DefaultPreset() const override { return {}; }
  ConfigFile DefaultServerConfig() const override { return {}; }
  std::string ExecutablePath() const override { return ""; }
  Status InitWithResolver(Resolver&) override { return Ok(); }
  Status Install(const std::string&, const std::string&) override { return Ok(); }
  std::vector<std::shared_ptr<MenuItem>> ManagerNavigation() const override { return {}; }
  void ManagerRoutes(httprouter::Router&, permissions::PermissionAccessHandler&) override {}
  orvalo::MigrationType MigrationType() const override { return {"test"}; }
  std::string Name() const override { return "test"; }
  std::shared_ptr<GameServer> NewServer() override { return nullptr; }
  Status OnReady() override { return Ok(); }
  ConfigFile QuickOptions() const override { return {}; }
  std::pair<int64_t, int64_t> SteamAppID() const override { return {0, 0}; }
  std::string SteamForcePlatformType() const override { return ""; }
};

// Plays both the game and its preset store, so a test sets what the form will list, or the error
// it will meet, on one object.
class StoreGame : public NoGame, public GameStoreOwner, public data::GameStore {
 public:
  std::vector<BalanceOfPerformancePreset> presets;
  Status fail;
  std::shared_ptr<data::GameStore> GameStore() const override {
    // The aliasing constructor over an empty shared_ptr gives a pointer that owns nothing, so
    // dropping it does not delete this object, which must outlive every copy. The const_cast is
    // needed because the method is const while the returned pointer is not to const.
    return std::shared_ptr<data::GameStore>(std::shared_ptr<data::GameStore>(), const_cast<StoreGame*>(this));
  }
  Expected<std::vector<BalanceOfPerformancePreset>> ListBalanceOfPerformancePresets() const override {
    if (!fail) return Unexpected(fail.error());
    return presets;
  }
};

class EventFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against content
    // that did not load.
    ASSERT_TRUE(content::LoadCars(testdoubles::ContentFixtureDir()));
    ASSERT_TRUE(content::LoadTracks(testdoubles::ContentFixtureDir()));
  }
};

// Returns a copy, since the form lives inside the local Any; tests can edit it freely.
forms::RaceForm FormOf(const Event& e, const GameDetails& game = NoGame()) {
  auto any = e.ToForm(game);
  EXPECT_TRUE(any);
  return *any->Get<forms::RaceForm>();
}

std::string EncodeForm(record::Ref v) {
  std::string out;
  formulate::HTMLEncoder enc(out, nullptr);
  auto st = enc.Encode(v);
  EXPECT_TRUE(st) << st.error().Message();
  return out;
}

FormValues Posted(const std::string& html) { return testing::PostedForm(html); }

// Values are taken by copy, so the caller's map stays as posted. Fields are written into f, which
// callers fill from the defaults first. The option validator refuses a value that the select does
// not offer.
Status Decode(FormValues form, forms::RaceForm& f) {
  formulate::HTTPDecoder dec(form);
  dec.SetValidationStore(std::make_shared<formulate::MemoryValidationStore>());
  dec.AddValidators({std::make_shared<formhelpers::validators::OptionValidator>()});
  return dec.Decode(f);
}

// An event with every part the form carries away from the defaults.
Event Changed() {
  Event e = defaults::Event();
  e.ServerConfig.Cycle = true;
  e.ServerConfig.TuningType = "TuningDenied";
  // In car-list order: a multiple select posts its choices in page order.
  e.ServerConfig.AllowedCarsListFull = {{"preset_s2000ap1_mech_1", 0, 0}, {"preset_rs3_mech_1", 0, 0}};
  e.EventConfig.Event = {"Monza", "GP", "GP Race", "5793"};
  e.EventConfig.GameConfig.RaceDurationType = config::kRaceDurationLaps;
  e.EventConfig.GameConfig.RaceDuration = 15;
  e.EventConfig.GameConfig.WarmupTimeOfDay = {2026, 10, 25, 2, 30, 0, 4};  // a clock hour some zones repeat
  e.EventConfig.WeatherType = "GameModeSelectionWeatherType_HEAVY_RAIN";
  e.GridwardenData = {true, false, true, true, "", std::string("")};
  e.EntryList.MaxPlayers = 8;
  e.EntryList.Enabled = true;
  // Both rows carry ballast and restrictor, because saving fills in zeros for unset ones and the
  // stored texts would then differ.
  e.EntryList.Entrants = {{"Ann", true, "Red", "76561198000000001", 20, 0.1, false},
                          {"Bob", false, "", "", 0, 0.0, false}};
  return e;
}

std::string Stored(const Event& e) { return record::Encode(e).value(); }

TEST_F(EventFormTest, FormPostedAndReadBackLeavesTheEventUnchanged) {
  for (const Event& original : {defaults::Event(), Changed()}) {
    forms::RaceForm form = FormOf(original);
    std::string html = EncodeForm(record::Ref::Of(form));
    // The target starts from the defaults, not from the original, so a changed value can get here
    // only through the posted page. The same holds for the event that takes the form.
    forms::RaceForm decoded = FormOf(defaults::Event());
    ASSERT_TRUE(Decode(Posted(html), decoded));
    Event e = defaults::Event();
    ASSERT_TRUE(e.FromForm(record::Any::Of(decoded)));
    EXPECT_EQ(Stored(e), Stored(original));
    // And once more: the second save is the first.
    forms::RaceForm again = FormOf(e);
    forms::RaceForm decoded2 = FormOf(defaults::Event());
    ASSERT_TRUE(Decode(Posted(EncodeForm(record::Ref::Of(again))), decoded2));
    Event e2 = defaults::Event();
    ASSERT_TRUE(e2.FromForm(record::Any::Of(decoded2)));
    EXPECT_EQ(Stored(e2), Stored(e));
  }
}

// Timed lengths are stored in seconds and shown in whole minutes, cut down: 1200 shows as 20 and
// 90 as 1. A race in laps passes as it is, 15 for 15, while practice is timed in either case, 600
// seconds showing as 10.
TEST_F(EventFormTest, LengthsInTheForm) {
  struct Case {
    const char* name;
    int race;
    const char* type;
    int practice;
    int shown_race;
    bool laps;
    int shown_practice;
    int saved_practice;
  } cases[] = {
      {"laps", 15, config::kRaceDurationLaps, 600, 15, true, 10, 600},
      {"time", 1200, config::kRaceDurationTime, 90, 20, false, 1, 60},
  };
  for (const Case& c : cases) {
    Event e = defaults::Event();
    e.EventConfig.GameConfig.RaceDuration = c.race;
    e.EventConfig.GameConfig.RaceDurationType = c.type;
    e.EventConfig.GameConfig.PracticeDuration = c.practice;
    forms::RaceForm f = FormOf(e);
    EXPECT_EQ(f.Sessions.SessionsTab.Race.SessionLength.Length, c.shown_race) << c.name;
    EXPECT_EQ(f.Sessions.SessionsTab.Race.SessionLength.IsLaps, c.laps) << c.name;
    EXPECT_EQ(f.Sessions.SessionsTab.Practice.Duration, c.shown_practice) << c.name;
    // Saving an untouched form can still change the event: the 90 seconds of practice shown as 1
    // minute come back as 60.
    ASSERT_TRUE(e.FromForm(record::Any::Of(f)));
    EXPECT_EQ(e.EventConfig.GameConfig.PracticeDuration, c.saved_practice) << c.name;
    EXPECT_EQ(e.EventConfig.GameConfig.RaceDuration, c.race) << c.name;
  }
}

// Each case breaks one reference to content and expects the matching error. A layout belongs to a
// game type, so switching the type to practice while the race-weekend layout stays is refused as
// an unknown track.
TEST_F(EventFormTest, UnknownContentFailsAndLeavesTheEventUnchanged) {
  struct Case {
    const char* name;
    std::function<void(forms::RaceForm&)> change;
    const Error& want;
  } cases[] = {
      {"car", [](forms::RaceForm& f) { f.Cars.Cars.push_back("preset_nope"); }, content::ErrCarNotFound},
      {"practice with a race-weekend layout",
       [](forms::RaceForm& f) { f.Track.GameType = forms::GameTypeSelect(config::kGameTypePractice); },
       content::ErrTrackNotFound},
      {"game type", [](forms::RaceForm& f) { f.Track.GameType = "GameModeType_DRIFT"; },
       content::ErrUnknownGameType},
      {"layout", [](forms::RaceForm& f) { f.Track.Layout = "{}"; }, content::ErrTrackNotFound},
  };
  for (const Case& c : cases) {
    Event e = Changed();
    forms::RaceForm f = FormOf(e);
    f.Sessions.Cycle = false;  // would change the event, were it saved
    c.change(f);
    auto st = e.FromForm(record::Any::Of(f));
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Is(c.want)) << c.name << ": " << st.error().Message();
    // Changed() has Cycle on, so if FromForm had written the form's false before it met the bad
    // reference, the texts would differ.
    EXPECT_EQ(Stored(e), Stored(Changed())) << c.name;
  }
}

TEST_F(EventFormTest, AnEnumerationValueNotOfferedIsAFieldError) {
  forms::RaceForm form = FormOf(defaults::Event());
  FormValues posted = Posted(EncodeForm(record::Ref::Of(form)));
  // Posted keys are the dotted path of the field within the form, and the same path finds its
  // errors in the store. The value keeps a familiar prefix but equals none of the options.
  posted["Conditions.WeatherType"] = {"GameModeSelectionWeatherType_\"><script>"};
  forms::RaceForm decoded = FormOf(defaults::Event());
  FormValues copy = posted;
  formulate::HTTPDecoder dec(copy);
  // Built by hand instead of through Decode, because the test must keep hold of the store: the
  // status tells that validation failed, the store tells which field and why.
  auto store = std::make_shared<formulate::MemoryValidationStore>();
  dec.SetValidationStore(store);
  dec.AddValidators({std::make_shared<formhelpers::validators::OptionValidator>()});
  auto st = dec.Decode(decoded);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(formulate::ErrFormFailedValidation));
  auto errors = store->GetValidationErrors("Conditions.WeatherType");
  ASSERT_TRUE(errors);
  ASSERT_EQ(errors->size(), 1u);
  EXPECT_EQ(errors->front().Error, formhelpers::validators::kOptionMessage);
}

TEST_F(EventFormTest, SelectsOfTracksLayoutsAndCars) {
  forms::TrackSelect tracks;
  auto options = tracks.SelectOptions();
  // Brands Hatch is in both lists: one option per list.
  int brands = 0;
  for (const auto& o : options) brands += o.Label == "Brands Hatch";
  EXPECT_EQ(brands, 2);
  // The option's value is JSON with both track and game type, which keeps the two Brands Hatch
  // options apart.
  EXPECT_EQ(formulate::ToString(options.front().Value.ref()),
            R"({"track":"Brands Hatch","game_type":"GameModeType_RACE_WEEKEND"})");
  forms::LayoutSelect layouts;
  auto lo = layouts.SelectOptions();
  ASSERT_EQ(lo.size(), content::RaceWeekendTracks()->size() + content::PracticeTracks()->size());
  EXPECT_EQ(lo.front().Label, "GP (GP Race)");
  auto attr = [](const formulate::Option& o, std::string_view k) {
    for (const auto& a : o.Attr) {
      if (a.Key == k) return a.Val;
    }
    return std::string();
  };
  // A layout carries the exact value text of its track option; any difference in the encoding,
  // even in key order, would make the two texts unequal.
  EXPECT_EQ(attr(lo.front(), "data-track"), formulate::ToString(options.front().Value.ref()));
  EXPECT_EQ(attr(lo.front(), "data-max-pit-slots"), "30");
  forms::MultiCarSelect cars;
  EXPECT_EQ(attr(cars.SelectOptions().front(), "data-performance-indicator"), "212.50000000");
  forms::SingleCarSelect one;
  EXPECT_EQ(one.SelectOptions().front().Label, "No Car");
}

TEST_F(EventFormTest, PerformanceRange) {
  auto car = [](double pi) {
    content::Car c;
    c.PerformanceIndicator = pi;
    return c;
  };
  // The range runs from the lowest indicator rounded down to the highest rounded up: 0.55 to 1.2
  // gives 0 to 2. No cars give 0 to 0. For -3.5 to -1.2 the top is 0, not the rounded -1, so the
  // upper end does not follow cars below zero.
  struct Case {
    std::vector<content::Car> cars;
    double lo, hi;
  } cases[] = {{{car(0.55), car(0.8), car(1.2)}, 0, 2}, {{car(1.5), car(2.0)}, 1, 2}, {{}, 0, 0},
               {{car(-3.5), car(-1.2)}, -4, 0}};
  for (const Case& c : cases) {
    auto r = forms::PerformanceRange(c.cars);
    EXPECT_EQ(r.MinRange, c.lo);
    EXPECT_EQ(r.MaxRange, c.hi);
    EXPECT_EQ(r.MinSelectedValue, c.lo);
    EXPECT_EQ(r.MaxSelectedValue, c.hi);
    EXPECT_DOUBLE_EQ(r.Step, 0.1);
  }
}

TEST_F(EventFormTest, BalanceOfPerformanceSelect) {
  StoreGame game;
  BalanceOfPerformancePreset zeta = NewBalanceOfPerformancePreset(), alpha = NewBalanceOfPerformancePreset();
  zeta.Name = "Zeta";
  alpha.Name = "Alpha";
  // Zeta goes in first, so Alpha ahead of it below shows that the select sorts by name, after the
  // fixed None entry.
  game.presets = {zeta, alpha};
  Event e = defaults::Event();
  forms::RaceForm f = FormOf(e, game);
  auto options = f.Cars.BalanceOfPerformancePreset.SelectOptions();
  ASSERT_EQ(options.size(), 3u);
  EXPECT_EQ(options[0].Label, "None");
  EXPECT_TRUE(*options[0].Checked);
  EXPECT_EQ(options[1].Label, "Alpha");
  EXPECT_EQ(options[2].Label, "Zeta");
  EXPECT_FALSE(*options[2].Checked);

  // Nothing posted: none chosen.
  FormValues none;
  forms::BalanceOfPerformancePresetSelect sel = f.Cars.BalanceOfPerformancePreset;
  // A choice is set first, so the empty one afterwards proves that a missing key clears the
  // selection instead of keeping the old one.
  sel.SelectedID = zeta.ID.String();
  ASSERT_TRUE(sel.DecodeFormValue(none, "Cars.BalanceOfPerformancePreset", {}));
  EXPECT_EQ(sel.SelectedID, "");
  EXPECT_TRUE(sel.Presets.empty());

  // Without a game store the select is empty; a listing error is the form's.
  EXPECT_TRUE(FormOf(e).Cars.BalanceOfPerformancePreset.Presets.empty());
  // From here each listing fails. ToForm is called directly, since FormOf expects success and
  // would report a failure of its own.
  game.fail = Unexpected(Error::New("store down"));
  EXPECT_FALSE(e.ToForm(game));
}

TEST_F(EventFormTest, EntryListFormRows) {
  EntryList list;
  list.Enabled = true;
  list.MaxPlayers = 4;
  list.Entrants = {{"Ann", true, "Red", "76561198000000001", std::nullopt, std::nullopt, false}};
  // Unset ballast and restrictor appear as 0 in the form and, once saved, are stored as 0 instead
  // of unset.
  forms::EntryList f = list.ToForm();
  ASSERT_EQ(f.Entrants.size(), 1u);
  EXPECT_EQ(f.Entrants[0].Ballast, 0);
  EXPECT_EQ(f.Entrants[0].Restrictor, 0);
  EXPECT_FALSE(f.Entrants[0].TransferExistingPointsToNewTeam);
  f.Entrants[0].TransferExistingPointsToNewTeam = true;
  // Values go by position: a form row has its second bool before the Steam ID, while a stored
  // Entrant has it last. The negative ballast must pass through unchanged.
  f.Entrants.push_back({"Bob", false, "", false, "", -5, 0.05});
  list.FromForm(f);
  ASSERT_EQ(list.Entrants.size(), 2u);
  EXPECT_EQ(list.Entrants[0].Ballast, 0);  // always present after a save
  EXPECT_EQ(list.Entrants[0].Restrictor, 0.0);
  EXPECT_TRUE(list.Entrants[0].TransferExistingPointsToNewTeam);
  EXPECT_EQ(list.Entrants[1].Ballast, -5);
  EXPECT_EQ(list.MaxPlayers, 4);

  // A bad Steam ID in a row is refused by its pattern.
  std::string html = EncodeForm(record::Ref::Of(f));
  EXPECT_NE(html.find(R"(pattern="^([0-9]{17})?$")"), std::string::npos);
  EXPECT_NE(html.find("Entrant.SteamID"), std::string::npos);
}

TEST_F(EventFormTest, QuickRaceBecomesAnEvent) {
  forms::QuickOptions q = defaults::DefaultQuickEvent();
  // The defaults name the track plainly: no option matches, the page picks one.
  forms::TrackSelect tracks;
  for (const auto& o : tracks.SelectOptions()) EXPECT_NE(formulate::ToString(o.Value.ref()), q.Track);
  EXPECT_FALSE(EventFromQuickOptions(q, defaults::Event()));

  // A layout key is built from a content entry and its game type; entry 4 of the fixture's
  // race-weekend list is a Monza layout, as the event's track then shows.
  q.Layout = content::TrackKey(content::RaceWeekendTracks()->at(4), config::kGameTypeRaceWeekend);
  q.RaceDuration = {10, true};
  q.Cars = {"preset_m2_mech_2"};
  auto e = EventFromQuickOptions(q, defaults::Event());
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->EventConfig.Event.Track, "Monza");
  EXPECT_EQ(e->EventConfig.GameConfig.RaceDuration, 10);
  EXPECT_EQ(e->EventConfig.GameConfig.RaceDurationType, config::kRaceDurationLaps);
  EXPECT_EQ(e->EventConfig.GameConfig.QualifyDuration, 600);
  EXPECT_FALSE(e->GridwardenData.PracticeEnabled);
  EXPECT_FALSE(e->GridwardenData.WarmUpEnabled);
  EXPECT_EQ(e->ServerConfig.AllowedCarsListFull.size(), 1u);
  EXPECT_EQ(e->EventConfig.WeatherBehaviour, "GameModeSelectionWeatherBehaviour_DYNAMIC");

  // A practice layout key, or an unknown car, is refused.
  forms::QuickOptions practice = q;
  practice.Layout = content::TrackKey(content::PracticeTracks()->at(0), config::kGameTypePractice);
  EXPECT_TRUE(EventFromQuickOptions(practice, defaults::Event()).error().Is(content::ErrTrackNotFound));
  forms::QuickOptions car = q;
  car.Cars = {"preset_nope"};
  EXPECT_TRUE(EventFromQuickOptions(car, defaults::Event()).error().Is(content::ErrCarNotFound));

  // The description is built from the quick options alone, not from the event made of them.
  std::string d = q.GetDescription(true);
  EXPECT_EQ(d, "Track: Monza<br>\nLayout: GP<br>\nQualifying: 10 minutes<br>\nRace: 10 laps<br>\n");
}

}  // namespace
}  // namespace orvalo::assettocorsaevo::data
