/*
 * Pins down how events and server options are stored, what is displayed for them, and that their
 * passwords stay out of audit entries. Most cases start from the defaults and change a few values,
 * because decoding works the same way: it fills in an existing object and leaves absent keys
 * alone. Expected texts are written out in full, so renaming a stored key, reordering fields or
 * rewording a description fails here. The description cases also need the car content loaded
 * first, as car names come from it.
 */
#include <gtest/gtest.h>

#include "games/assettocorsaevo/content/content.h"
#include "games/assettocorsaevo/data/defaults/defaults.h"
#include "games/assettocorsaevo/data/event.h"
#include "games/assettocorsaevo/data/server_options.h"
#include "libs/audit/audit.h"
#include "libs/record/json.h"
#include "orvalo/preset_data.h"
#include "orvalo/server_status.h"
#include "tests/fakeserver/doubles.h"

namespace orvalo::assettocorsaevo::data {
namespace {

using Json = nlohmann::ordered_json;

// Comparing stored texts covers key order and nulls as well as values, but cannot see fields that
// are not stored.
std::string Stored(const Event& e) { return record::Encode(e).value(); }

// An event with every part changed from the defaults.
Event Changed() {
  Event e = defaults::Event();
  e.ServerConfig.Cycle = true;
  e.ServerConfig.TuningType = "TuningDenied";
  e.ServerConfig.AllowedCarsListFull = {{"preset_rs3_mech_1", -5, 0.125}, {"preset_m2_mech_2", 10, 0}};
  e.EventConfig.GameType = config::kGameTypePractice;
  e.EventConfig.Event = {"Monza", "GP", "GP Time Attack", "5793"};
  e.EventConfig.GameConfig.PracticeDuration = 0;
  e.EventConfig.GameConfig.RaceDurationType = config::kRaceDurationLaps;
  e.EventConfig.GameConfig.RaceDuration = 15;
  e.EventConfig.WeatherType = "GameModeSelectionWeatherType_HEAVY_RAIN";
  // The password override is present but empty, which is stored as "" and must stay distinct from
  // no override, stored as null.
  e.GridwardenData = {true, false, true, false, "6e0c5b8e-7c47-4d8e-9a53-2d52f1b0f0aa", std::string()};
  e.EntryList.MaxPlayers = 8;
  e.EntryList.Enabled = true;
  // Ann has a ballast and no restrictor, Bob the reverse, so each optional value is seen both set
  // and absent. Ann's last value, whether to move her points, is set although it is never stored.
  e.EntryList.Entrants = {{"Ann", true, "Red", "76561198000000001", 20, std::nullopt, true},
                          {"Bob", false, "", "", std::nullopt, 0.05, false}};
  return e;
}

TEST(EventRecord, StoredLoadedTypedAndStoredAgainUnchanged) {
  for (const Event& e : {defaults::Event(), Changed()}) {
    std::string text = Stored(e);
    // Starting from the defaults makes a lost field visible: it would keep its default and differ
    // from the changed event's text.
    Event loaded = defaults::Event();
    ASSERT_TRUE(record::Decode(text, loaded));
    EXPECT_EQ(Stored(loaded), text);
  }
  // Through the configuration-data side, as the store hands typed payloads out.
  Event loaded = defaults::Event();
  ASSERT_TRUE(loaded.FromJSON(Changed().ToJSON()));
  EXPECT_EQ(Stored(loaded), Stored(Changed()));
  record::Any any = loaded.ToAny();
  // Get gives a pointer only for the type that is held, so this shows the event kept its type.
  ASSERT_NE(any.Get<Event>(), nullptr);
  EXPECT_EQ(any.Get<Event>()->EventConfig.Event.Track, "Monza");
}

TEST(EventRecord, StoredKeys) {
  // The ordered JSON type keeps keys as they were written, so the list below checks their order
  // too.
  Json j = Json::parse(Stored(Changed()));
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ServerConfig", "EventConfig", "GridwardenData", "EntryList"}));
  EXPECT_EQ(j["GridwardenData"], Json::parse(R"({"PracticeEnabled": true, "QualifyEnabled": false,
      "WarmUpEnabled": true, "RaceEnabled": false,
      "BalanceOfPerformancePresetID": "6e0c5b8e-7c47-4d8e-9a53-2d52f1b0f0aa", "ServerPasswordOverride": ""})"));
  // Not stored: whether to move points; absent optional values are null.
  EXPECT_EQ(j["EntryList"], Json::parse(R"({"MaxPlayers": 8, "Enabled": true, "Entrants": [
      {"Name": "Ann", "OverwriteNameInResultsFiles": true, "Team": "Red", "SteamID": "76561198000000001",
       "Ballast": 20, "Restrictor": null},
      {"Name": "Bob", "OverwriteNameInResultsFiles": false, "Team": "", "SteamID": "", "Ballast": null,
       "Restrictor": 0.05}]})"));
  // The defaults have no override at all, hence null here and not the empty text seen above.
  EXPECT_TRUE(Json::parse(Stored(defaults::Event()))["GridwardenData"]["ServerPasswordOverride"].is_null());
}

TEST(EventRecord, DecodesOverTheDefaultsAndKeepsUnknownTexts) {
  Event e = defaults::Event();
  // Each level is partial: keys missing inside "event" or "GridwardenData" keep their defaults
  // just as missing sections do.
  ASSERT_TRUE(record::Decode(R"({"EventConfig": {"game_type": "GameModeType_DRIFT", "event": {"track": "Monza"},
      "weather_type": "Snow"}, "GridwardenData": {"ServerPasswordOverride": "pw"}})",
                             e));
  EXPECT_EQ(e.EventConfig.GameType, "GameModeType_DRIFT");
  // Neither text is a listed choice, yet both get a display name: the prefix comes off
  // "GameModeType_DRIFT", and "Snow" has none to lose.
  EXPECT_EQ(e.EventConfig.GameType.Name(), "Drift");
  EXPECT_EQ(e.EventConfig.WeatherType.Name(), "Snow");
  EXPECT_EQ(e.EventConfig.Event.Track, "Monza");
  EXPECT_EQ(e.EventConfig.Event.Layout, "GP");  // absent: the default stays
  EXPECT_EQ(e.EventConfig.GameConfig.RaceDuration, 1200);
  EXPECT_TRUE(e.GridwardenData.QualifyEnabled);
  EXPECT_EQ(e.GridwardenData.ServerPasswordOverride, "pw");
  // An unlisted text is written back as it was read, so loading and saving does not alter it.
  EXPECT_NE(Stored(e).find(R"("game_type":"GameModeType_DRIFT")"), std::string::npos);
  // Unknown texts are accepted, but a value of the wrong JSON type is an error.
  EXPECT_FALSE(record::Decode(R"({"EventConfig": {"game_type": 3}})", e));
}

TEST(ServerOptionsRecord, StoredLoadedAndStoredAgain) {
  ServerOptions o = defaults::ServerOptions();
  o.ServerConfig.ServerName = "Mine";
  o.ServerConfig.AdminPassword = "secret";
  o.ServerFlags.NoLobby = true;
  o.GridwardenServerOptions = {true, {{"X", "76561198000000009", "r"}, {"Y", "", ""}}};
  Json stored = o.ToJSON();
  ServerOptions loaded = defaults::ServerOptions();
  ASSERT_TRUE(loaded.FromJSON(stored));
  EXPECT_EQ(loaded.ToJSON(), stored);
  // Y has no SteamID and is left out of the list of IDs, though the stored record below still
  // keeps the entry.
  EXPECT_EQ(SteamIDs(loaded.GridwardenServerOptions.BlockListedSteamIDs),
            std::vector<std::string>{"76561198000000009"});

  Json keys = Json::parse(record::Encode(o).value());
  EXPECT_EQ(keys["GridwardenServerOptions"], Json::parse(R"({"RestartCurrentEventOnServerCrash": true,
      "BlockListedSteamIDs": [{"Name": "X", "SteamID": "76561198000000009", "Reason": "r"},
                              {"Name": "Y", "SteamID": "", "Reason": ""}]})"));

  ServerOptions partial = defaults::ServerOptions();
  // The nested braces build a JSON object with one section and one key, so the port checked below
  // can only come from the defaults.
  ASSERT_TRUE(partial.FromJSON({{"ServerConfig", {{"type", "MultiplayerServerListSessionType_CASUAL"}}}}));
  EXPECT_EQ(partial.ServerConfig.Type, "MultiplayerServerListSessionType_CASUAL");
  EXPECT_EQ(partial.ServerConfig.ServerHTTPPort, 9801);
  EXPECT_FALSE(partial.FromJSON({{"ServerConfig", {{"max_players", "many"}}}}));

  // Works on the object itself. This case sets none of the three passwords, and each still ends up
  // as the mask.
  partial.RedactPlainTextPasswords("***");
  EXPECT_EQ(partial.ServerConfig.DriverPassword, "***");
  EXPECT_EQ(partial.ServerConfig.SpectatorPassword, "***");
  EXPECT_EQ(partial.ServerConfig.AdminPassword, "***");
}

// Audit entries of saved options and events never show the passwords, whatever they hold.
TEST(Secrets, AuditDiffsMaskThePasswords) {
  // These are stored keys, not member names. A new password field needs its key in this set and in
  // this list.
  for (const char* key : {"driver_password", "spectator_password", "admin_password", "ServerPasswordOverride"}) {
    EXPECT_TRUE(record::SecretKeys().count(key)) << key;
  }
  ServerOptions before = defaults::ServerOptions(), after = before;
  // The quote is stored escaped, as dr\"ive. Masking that stopped at the first quote would leave
  // "ive" in the diff, which is why that piece is searched for below.
  after.ServerConfig.DriverPassword = R"(dr"ive)";
  after.ServerConfig.SpectatorPassword = "spectate-pw";
  after.ServerConfig.AdminPassword = "admin-pw";
  after.ServerConfig.ServerName = "Renamed";
  std::string diff = audit::DiffJSON(record::Encode(before).value(), record::Encode(after).value(), "serverOptions.json");
  // Shows that the diff has content, since an empty one would pass all the searches for secrets.
  EXPECT_NE(diff.find("Renamed"), std::string::npos) << diff;
  // "password" is in the list because the keys of the masked fields must not appear either.
  for (const char* secret : {"ive", "spectate-pw", "admin-pw", "password"}) {
    EXPECT_EQ(diff.find(secret), std::string::npos) << secret << "\n" << diff;
  }
  Event e = defaults::Event(), f = e;
  f.GridwardenData.ServerPasswordOverride = R"(over"ride)";
  f.EventConfig.Event.Track = "Monza";
  diff = audit::DiffJSON(record::Encode(e).value(), record::Encode(f).value(), "presets/x.json");
  EXPECT_NE(diff.find("Monza"), std::string::npos) << diff;
  // The key ServerPasswordOverride also ends in "ride", so this fails if either the key or the
  // rest of the password after its quote shows up.
  EXPECT_EQ(diff.find("ride"), std::string::npos) << diff;
}

TEST(Enumerations, DisplayNames) {
  struct Case {
    std::string prefix, value, want;
  };
  // The prefix is dropped if present, underscores become spaces, and each word keeps one capital:
  // SCATTERED_CLOUDS gives "Scattered Clouds". A text without the prefix is treated whole, and
  // accented letters change case too.
  for (const Case& c : std::vector<Case>{
           {"GameModeSelectionWeatherType_", "GameModeSelectionWeatherType_SCATTERED_CLOUDS", "Scattered Clouds"},
           {"Tuning", "TuningDenied", "Denied"},
           {"GameModeType_", "GameModeType_RACE_WEEKEND", "Race Weekend"},
           {"GameModeType_", "OTHER_TYPE", "Other Type"},
           {"InitialGrip_", "InitialGrip_ÉTÉ_ÇA", "Été Ça"},
           {"InitialGrip_", "", ""},
       }) {
    EXPECT_EQ(config::EnumName(c.prefix, c.value), c.want) << c.value;
  }
  // Turns each listed value into its type and collects the names, so the expected lists fix both
  // the choices and their order.
  auto names = [](const auto& values, auto make) {
    std::vector<std::string> out;
    for (const std::string& v : values) out.push_back(make(v).Name());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(config::GameType::Values(), [](auto v) { return config::GameType(v); }), (V{"Race Weekend", "Practice"}));
  EXPECT_EQ(names(config::WeatherType::Values(), [](auto v) { return config::WeatherType(v); }),
            (V{"Clear", "Scattered Clouds", "Broken Clouds", "Overcast", "Drizzle", "Rain", "Heavy Rain", "Damp"}));
  EXPECT_EQ(names(config::WeatherBehaviour::Values(), [](auto v) { return config::WeatherBehaviour(v); }),
            (V{"Static", "Dynamic"}));
  EXPECT_EQ(names(config::InitialGrip::Values(), [](auto v) { return config::InitialGrip(v); }),
            (V{"Green", "Fast", "Optimum"}));
  EXPECT_EQ(names(config::ServerListSessionType::Values(), [](auto v) { return config::ServerListSessionType(v); }),
            (V{"Ranked", "Unranked"}));
  EXPECT_EQ(names(config::TuningType::Values(), [](auto v) { return config::TuningType(v); }), (V{"Allowed", "Denied"}));
}

TEST(EventCapabilities, NamesAndResultsTypes) {
  struct Case {
    const char* name;
    std::function<void(Event&)> change;
    std::string want;
  };
  // A name is made of track, layout in brackets, event and game type, with "Looping" added when
  // Cycle is set. An unlisted game type is left out here, although its own Name() would give
  // "Drift".
  for (const Case& c : std::vector<Case>{
           {"default", [](Event&) {}, "Brands Hatch (GP) - GP Race - Race Weekend"},
           {"cycle", [](Event& e) { e.ServerConfig.Cycle = true; }, "Brands Hatch (GP) - GP Race - Race Weekend - Looping"},
           {"practice", [](Event& e) { e.EventConfig.GameType = config::kGameTypePractice; },
            "Brands Hatch (GP) - GP Race - Practice"},
           {"other game type", [](Event& e) { e.EventConfig.GameType = "GameModeType_DRIFT"; },
            "Brands Hatch (GP) - GP Race"},
       }) {
    Event e = defaults::Event();
    c.change(e);
    EXPECT_EQ(e.PresetName(), c.want) << c.name;
  }
  Event e = defaults::Event();
  EXPECT_EQ(e.TrackName(), "Brands Hatch (GP) - GP Race");
  EXPECT_EQ(e.TrackID(), "Brands Hatch");
  EXPECT_EQ(e.TrackLayoutID(), "GP");

  // The text must match exactly, including case; anything else gives -1. "Qualify" is the
  // session's text, so the display form "Qualifying" is not recognised.
  for (auto [text, want] : std::vector<std::pair<const char*, int>>{
           {"Practice", 0}, {"Qualify", 1}, {"Race", 2}, {"WarmUp", 4}, {"Qualifying", -1}, {"race", -1}, {"", -1}}) {
    EXPECT_EQ(AsResultsType(SessionType(text)), want) << text;
  }
}

// Presets reach the event's capabilities through its described type.
TEST(EventCapabilities, FoundThroughThePresetData) {
  Event e = Changed();
  record::Any data = record::Any::Of(e);
  // The caller has only a record::Any and asks for an interface; nullptr means the data does not
  // offer it.
  ASSERT_NE(PresetDataAs<PresetNamer>(data), nullptr);
  // "Practice" comes from the game type, not from the practice session being enabled, and
  // "Looping" from Cycle.
  EXPECT_EQ(PresetDataAs<PresetNamer>(data)->PresetName(), "Monza (GP) - GP Time Attack - Practice - Looping");
  EXPECT_NE(PresetDataAs<PresetDescription>(data), nullptr);
  EXPECT_NE(PresetDataAs<PresetFormOverride>(data), nullptr);
  EXPECT_EQ(TrackNameOf(data), "Monza (GP) - GP Time Attack");
  auto* with = PresetDataAs<PresetWithEntrants>(data);
  ASSERT_NE(with, nullptr);
  auto entrants = with->AutoFillEntrants();
  // Bob is included despite having no SteamID.
  ASSERT_EQ(entrants.size(), 2u);
  EXPECT_EQ(entrants[0].Name, "Ann");
  EXPECT_EQ(entrants[0].Team, "Red");
  EXPECT_EQ(entrants[0].SteamID, "76561198000000001");
  EXPECT_EQ(entrants[1].SteamID, "");
  // The event's entrants carry no ID of their own, so it arrives nil.
  EXPECT_TRUE(entrants[0].ID.IsNil());
  // Plain JSON and an empty value both give nullptr, so callers have to check before use.
  EXPECT_EQ(PresetDataAs<PresetNamer>(record::Any::Of(record::Json::object())), nullptr);
  EXPECT_EQ(PresetDataAs<PresetNamer>(record::Any()), nullptr);
}

TEST(EventCapabilities, Description) {
  // Without the loaded cars, "Roadster AP1" would appear as its raw ID, as "mystery_car" does
  // below.
  ASSERT_TRUE(content::LoadCars(testdoubles::ContentFixtureDir()));
  struct Case {
    const char* name;
    std::function<void(Event&)> change;
    std::vector<std::string> has, lacks;
  };
  for (const Case& c : std::vector<Case>{
           {"default",
            [](Event&) {},
            {R"(<div class="row event-description">)", "<dd>Race Weekend</dd>", "<dd>Brands Hatch (GP) - GP Race</dd>",
             R"(<ul class="list-unstyled car-list">)", "<li>Roadster AP1</li>", "<li>Qualify - 10 minutes</li>",
             "<li>Race - 20 minutes</li>", "Unlocked Entry List", "<li>Clear</li>", "<li>Static</li>"},
            {"Practice -", "Warmup -", "Max Players", "Locked Entry List"}},
           {"all sessions, laps, locked list",
            [](Event& e) {
              e.GridwardenData = {true, true, true, true, "", std::nullopt};
              e.EventConfig.GameConfig.RaceDurationType = config::kRaceDurationLaps;
              e.EventConfig.GameConfig.RaceDuration = 15;
              // Minutes are whole and rounded down: 7199 seconds is one short of two hours and
              // shows as 119.
              e.EventConfig.GameConfig.PracticeDuration = 7199;
              e.EntryList.Enabled = true;
              // Three blank entrants are enough, as a locked list shows only how many there are.
              e.EntryList.Entrants.resize(3);
            },
            {"<li>Practice - 119 minutes</li>", "<li>Qualify - 10 minutes</li>", "<li>Warmup - 5 minutes</li>",
             "<li>Race - 15 laps</li>", "Locked Entry List", "<li>3 entrants</li>"},
            {"Unlocked"}},
           {"maximum of players, unknown car",
            [](Event& e) {
              e.EntryList.MaxPlayers = 12;
              // A car missing from the content is listed by its ID and not dropped.
              e.ServerConfig.AllowedCarsListFull.push_back({"mystery_car", 0, 0});
            },
            {"<li>Max Players: 12</li>", "<li>Roadster AP1</li>", "<li>mystery_car</li>"},
            {}},
           {"texts are escaped",
            [](Event& e) {
              // Track, layout, event, car and weather all hold markup characters. The
              // description's own markup must not use <i> or <b>, or the search for raw tags would
              // match it.
              e.EventConfig.Event = {"A&B", "<i>GP</i>", R"("Race")", "1"};
              e.ServerConfig.AllowedCarsListFull = {{"<script>alert(1)</script>", 0, 0}};
              e.EventConfig.WeatherType = "GameModeSelectionWeatherType_<b>";
            },
            {"A&amp;B (&lt;i&gt;GP&lt;/i&gt;) - &#34;Race&#34;", "&lt;script&gt;alert(1)&lt;/script&gt;", "&lt;b&gt;"},
            {"<script>", "<i>", "<b>"}},
       }) {
    Event e = defaults::Event();
    c.change(e);
    std::string html = e.GetDescription(false);
    for (const auto& s : c.has) EXPECT_NE(html.find(s), std::string::npos) << c.name << ": " << s << "\n" << html;
    for (const auto& s : c.lacks) EXPECT_EQ(html.find(s), std::string::npos) << c.name << ": " << s << "\n" << html;
  }
}

TEST(TimeOfDayRecord, ToAndFromMoments) {
  // London is an hour ahead of UTC in April, so reading the moment in UTC would give 22 as the
  // hour and fail below.
  Time t = Time::Date(2026, 4, 15, 23, 59, 58, 500, Location::Load("Europe/London").value());
  config::TimeOfDay d = config::TimeToTimeOfDay(t, 3);
  EXPECT_EQ(d.Year, 2026);
  EXPECT_EQ(d.Month, 4);
  EXPECT_EQ(d.Day, 15);
  EXPECT_EQ(d.Hour, 23);
  EXPECT_EQ(d.Minute, 59);
  EXPECT_EQ(d.Second, 58);
  EXPECT_EQ(d.TimeMultiplier, 3);
  Time back = d.AsTime();
  // The record stores a clock reading without a zone. Turned back into a moment, it is the same
  // reading in the host's zone, which is why the fields are compared and not the two moments.
  EXPECT_EQ(back.Loc(), Location::Local());
  Time::Civil c = back.Fields();
  EXPECT_EQ(std::vector<int>({c.year, c.month, c.day, c.hour, c.minute, c.second}),
            std::vector<int>({2026, 4, 15, 23, 59, 58}));
  // The record goes down to seconds, so the 500 nanoseconds of t are lost.
  EXPECT_EQ(back.Nanosecond(), 0);
  // The default sessions start at the same clock whatever the host's zone.
  config::TimeOfDay race = defaults::Event().EventConfig.GameConfig.RaceTimeOfDay;
  EXPECT_EQ(std::vector<int>({race.Year, race.Month, race.Day, race.Hour, race.Minute, race.Second, race.TimeMultiplier}),
            std::vector<int>({2026, 4, 15, 11, 30, 0, 1}));
}

}  // namespace
}  // namespace orvalo::assettocorsaevo::data
