// The three files of a start: the merge of options and event, encoded as the
// dedicated server reads them, against small golden documents (key order
// included, numbers by value).
#include <gtest/gtest.h>

#include <functional>

#include "games/assettocorsaevo/config/encoder.h"
#include "games/assettocorsaevo/data/defaults/defaults.h"
#include "games/assettocorsaevo/data/merge.h"

namespace orvalo::assettocorsaevo::data {
namespace {

using Json = nlohmann::ordered_json;

// Ballast and restrictor left out stay absent, which is different from a given 0 in the record
// even though an absent one is written as 0.
Entrant Driver(std::string name, std::string team, std::string steam_id, std::optional<int> ballast = {},
               std::optional<double> restrictor = {}) {
  Entrant e;
  e.Name = std::move(name);
  e.Team = std::move(team);
  e.SteamID = std::move(steam_id);
  e.Ballast = ballast;
  e.Restrictor = restrictor;
  return e;
}

// Two views of the same files: the text for layout and escapes, the parsed form for content.
struct Written {
  std::map<std::string, std::string> text;  // file name → content
  std::map<std::string, Json> json;
};

// Event and options are taken by value because the merge changes what it is given, so the caller's
// objects stay as they were. Without a preset, null is passed on to the merge.
Written Write(Event event, ServerOptions options, const BalanceOfPerformancePreset* bop = nullptr) {
  MergedConfig m = MergeServerConfigWithEvent(event, options, bop);
  Written w;
  auto add = [&](const std::string& name, record::Ref v) {
    auto text = config::EncodeFile(v);
    if (!text) {
      // A failed encoding marks the test as failed but lets the other files be written; the failed
      // name gets no entry in either map.
      ADD_FAILURE() << name << ": " << text.error().Message();
      return;
    }
    w.text[name] = *text;
    // Comparing ordered JSON objects takes the order of keys into account, which is how the
    // goldens check it, while 0 and 0.0 still count as equal.
    w.json[name] = Json::parse(*text);
  };
  add("server_config.json", record::Ref::Of(m.ServerConfig));
  add("season_definition.json", record::Ref::Of(m.EventConfig));
  add("entry_list.json", record::Ref::Of(m.EntryList));
  return w;
}

// The members only, without the outer braces, which GameConfig adds before parsing. The minutes 0,
// 10, 20 and 30 match the starts in the default event.
const char* kTimes = R"(
  "practice_time_of_day": {"year": 2026, "month": 4, "day": 15, "hour": 11, "minute": 0, "second": 0, "time_multiplier": 1},
  "qualify_time_of_day": {"year": 2026, "month": 4, "day": 15, "hour": 11, "minute": 10, "second": 0, "time_multiplier": 1},
  "warmup_time_of_day": {"year": 2026, "month": 4, "day": 15, "hour": 11, "minute": 20, "second": 0, "time_multiplier": 1},
  "race_time_of_day": {"year": 2026, "month": 4, "day": 15, "hour": 11, "minute": 30, "second": 0, "time_multiplier": 1})";

// The game_config of the default event with the given sessions on.
std::string GameConfig(bool practice, bool qualify, bool warmup, bool race) {
  Json times = Json::parse(std::string("{") + kTimes + "}");
  Json gc = Json::object();
  // Keys are added in the order the file must have. A session that is off loses only its duration
  // key; its clock, overtime and wait are still written.
  auto session = [&](const char* name, bool on, int duration) {
    if (on) gc[std::string(name) + "_duration"] = duration;
    gc[std::string(name) + "_time_of_day"] = times[std::string(name) + "_time_of_day"];
    gc[std::string(name) + "_overtime_waiting_next_session"] = 30;
    gc[std::string(name) + "_max_wait_to_box"] = 60;
  };
  session("practice", practice, 600);
  session("qualify", qualify, 600);
  session("warmup", warmup, 300);
  // The race does not go through the helper because its duration type sits between the length and
  // the clock, and key order counts.
  if (race) gc["race_duration"] = 1200;
  gc["race_duration_type"] = "GameModeSelectionDuration_TIME";
  gc["race_time_of_day"] = times["race_time_of_day"];
  gc["race_overtime_waiting_next_session"] = 30;
  gc["race_max_wait_to_box"] = 60;
  gc["min_waiting_for_players"] = 30;
  gc["max_waiting_for_players"] = 60;
  // Returned as text so that it can be joined into a larger golden or parsed alone.
  return gc.dump();
}

TEST(Files, DefaultEventAndOptions) {
  Written w = Write(defaults::Event(), defaults::ServerOptions());
  // Compares the whole file, so a missing, extra or misplaced key fails. False and empty texts are
  // written out here, unlike the duration of a session that is off.
  EXPECT_EQ(w.json["server_config.json"], Json::parse(R"({
    "server_name": "Assetto Corsa EVO Server",
    "server_tcp_listener_port": 9800, "server_udp_listener_port": 9800,
    "server_tcp_internal_port": 9800, "server_udp_internal_port": 9800, "server_http_port": 9801,
    "max_players": 16, "cycle": false,
    "allowed_cars_list_full": [{"car_name": "preset_s2000ap1_mech_1", "ballast": 0, "restrictor": 0}],
    "driver_password": "", "spectator_password": "", "admin_password": "",
    "type": "MultiplayerServerListSessionType_RANKED",
    "entry_list_path": "", "results_path": "", "tuning_type": "TuningAllowed"})"));
  // The switches match the default event, where only qualifying and race are on, so the golden has
  // no practice or warm-up duration.
  EXPECT_EQ(w.json["season_definition.json"], Json::parse(std::string(R"({
    "game_type": "GameModeType_RACE_WEEKEND",
    "event": {"track": "Brands Hatch", "layout": "GP", "event_name": "GP Race", "track_length": "1944"},
    "export_json": true,
    "game_config": )") + GameConfig(false, true, false, true) + R"(,
    "weather_type": "GameModeSelectionWeatherType_CLEAR",
    "weather_behaviour": "GameModeSelectionWeatherBehaviour_STATIC",
    "initial_grip": "InitialGrip_OPTIMUM"})"));
  // The layout of the text itself: two spaces a level, a line feed at the end.
  EXPECT_EQ(w.text["entry_list.json"],
            "{\n  \"steamid_whitelist\": null,\n  \"steamid_blacklist\": null,\n  \"entrylist\": null\n}\n");
  // With a start position of 0, rfind can match only at the very beginning, which makes this a
  // test of how the text starts.
  EXPECT_EQ(w.text["server_config.json"].rfind("{\n  \"server_name\": \"Assetto Corsa EVO Server\",\n  \"", 0), 0u);
  EXPECT_NE(w.text["server_config.json"].find(
                "  \"allowed_cars_list_full\": [\n    {\n      \"car_name\": \"preset_s2000ap1_mech_1\",\n"),
            std::string::npos);
}

// Each case changes a default event and default options, writes the files and compares one part of
// one file with its golden. A new rule of the merge can be covered by adding a row.
TEST(Files, MergeCases) {
  const std::string kA = "76561198000000001", kB = "76561198000000002";
  BalanceOfPerformancePreset bop;
  // The second car appears twice with different values so that the cases show which entry counts;
  // the first car is not in any event here.
  bop.Cars = {{"preset_m2_mech_2", 10, 0.05}, {"preset_s2000ap1_mech_1", 25, 0.1}, {"preset_s2000ap1_mech_1", 99, 0.2}};
  struct Case {
    const char* name;
    std::function<void(Event&, ServerOptions&)> change;
    const BalanceOfPerformancePreset* bop;
    const char* file;
    std::string pointer;  // the part of the file the golden shows
    std::string golden;
  };
  // The inner lambda is called after this one has returned, so it must copy the flags; references
  // to the parameters would dangle.
  auto sessions = [](bool p, bool q, bool w, bool r) {
    return [=](Event& e, ServerOptions&) {
      e.GridwardenData.PracticeEnabled = p;
      e.GridwardenData.QualifyEnabled = q;
      e.GridwardenData.WarmUpEnabled = w;
      e.GridwardenData.RaceEnabled = r;
    };
  };
  // Sets three distinct server passwords, so a golden shows which one was replaced. Absent keeps
  // "drive", an empty text gives "", and "event" gives "event"; the other two passwords do not
  // change.
  auto passwords = [](std::optional<std::string> override_) {
    return [=](Event& e, ServerOptions& o) {
      o.ServerConfig.DriverPassword = "drive";
      o.ServerConfig.SpectatorPassword = "watch";
      o.ServerConfig.AdminPassword = "admin";
      e.GridwardenData.ServerPasswordOverride = override_;
    };
  };
  // 0 leaves the server's own 16 in place, while 8 replaces it.
  auto max_players = [](int n) { return [=](Event& e, ServerOptions&) { e.EntryList.MaxPlayers = n; }; };
  const std::vector<Case> cases = {
      {"race only", sessions(false, false, false, true), nullptr, "season_definition.json", "/game_config",
       GameConfig(false, false, false, true)},
      {"all sessions", sessions(true, true, true, true), nullptr, "season_definition.json", "/game_config",
       GameConfig(true, true, true, true)},
      {"entry list off, blocked drivers only",
       [&](Event& e, ServerOptions& o) {
         // The list is left disabled, so driver A appears nowhere, while the server's blocked
         // driver is still written.
         e.EntryList.Entrants = {Driver("A", "", kA)};
         o.GridwardenServerOptions.BlockListedSteamIDs = {{"Blocked", kB, "spam"}};
       },
       nullptr, "entry_list.json", "",
       R"({"steamid_whitelist": null, "steamid_blacklist": [")" + kB + R"("], "entrylist": null})"},
      {"entrants A and B",
       [&](Event& e, ServerOptions&) {
         // B has no Steam ID and is left out of both the whitelist and the entry list. A gives no
         // ballast or restrictor, and both are written as 0.
         e.EntryList.Enabled = true;
         e.EntryList.Entrants = {Driver("A", "Team A", kA), Driver("B", "Team B", "")};
       },
       nullptr, "entry_list.json", "",
       R"({"steamid_whitelist": [")" + kA + R"("], "steamid_blacklist": null,
           "entrylist": [{"steamid": ")" + kA + R"(", "ballast": 0, "restrictor": 0}]})"},
      {"an entrant's own ballast and restrictor",
       [&](Event& e, ServerOptions&) {
         // The entrant's 15 and 0.15 are written as given, although a preset is passed as well;
         // the preset's values belong to cars.
         e.EntryList.Enabled = true;
         e.EntryList.Entrants = {Driver("A", "", kA, 15, 0.15)};
       },
       &bop, "entry_list.json", "/entrylist", R"([{"steamid": ")" + kA + R"(", "ballast": 15, "restrictor": 0.15}])"},
      {"enabled list without Steam IDs",
       [&](Event& e, ServerOptions&) {
         // Enabled, but with nobody to name: the lists are written as null and not as empty
         // arrays.
         e.EntryList.Enabled = true;
         e.EntryList.Entrants = {Driver("B", "", "")};
       },
       nullptr, "entry_list.json", "", R"({"steamid_whitelist": null, "steamid_blacklist": null, "entrylist": null})"},
      {"blank blocklist Steam ID",
       [&](Event&, ServerOptions& o) {
         // The blank IDs stand before and after the real one, so the golden shows that they are
         // skipped wherever they occur and only kB is left.
         o.GridwardenServerOptions.BlockListedSteamIDs = {{"No ID", "", ""}, {"Blocked", kB, ""}, {"", "", "x"}};
       },
       nullptr, "entry_list.json", "/steamid_blacklist", R"([")" + kB + R"("])"},
      {"empty password override", passwords(std::string()), nullptr, "server_config.json", "",
       R"({"driver_password": "", "spectator_password": "watch", "admin_password": "admin"})"},
      {"absent password override", passwords(std::nullopt), nullptr, "server_config.json", "",
       R"({"driver_password": "drive", "spectator_password": "watch", "admin_password": "admin"})"},
      {"password override", passwords(std::string("event")), nullptr, "server_config.json", "",
       R"({"driver_password": "event", "spectator_password": "watch", "admin_password": "admin"})"},
      {"maximum 0", max_players(0), nullptr, "server_config.json", "/max_players", "16"},
      {"maximum 8", max_players(8), nullptr, "server_config.json", "/max_players", "8"},
      {"balance of performance naming a car twice",
       [](Event& e, ServerOptions&) {
         // The first car takes 25 and 0.1 from the first matching preset entry, not 99 and 0.2
         // from the second. The other car is not in the preset and keeps its own 5 and 0.02.
         e.ServerConfig.AllowedCarsListFull = {{"preset_s2000ap1_mech_1", 1, 0.01}, {"preset_rs3_mech_1", 5, 0.02}};
       },
       &bop, "server_config.json", "/allowed_cars_list_full",
       R"([{"car_name": "preset_s2000ap1_mech_1", "ballast": 25, "restrictor": 0.1},
           {"car_name": "preset_rs3_mech_1", "ballast": 5, "restrictor": 0.02}])"},
      {"the event's cycle and tuning, not the options'",
       [](Event& e, ServerOptions& o) {
         // Both records carry a tuning type and a server name, so the golden shows which side
         // wins: tuning and cycle come from the event, the name from the options.
         e.ServerConfig.Cycle = true;
         e.ServerConfig.TuningType = "TuningDenied";
         e.ServerConfig.ServerName = "ignored";
         o.ServerConfig.TuningType = "TuningAllowed";
       },
       nullptr, "server_config.json", "",
       R"({"server_name": "Assetto Corsa EVO Server", "cycle": true, "tuning_type": "TuningDenied"})"},
      {"A&B", [](Event&, ServerOptions& o) { o.ServerConfig.ServerName = "A&B <x>"; }, nullptr, "server_config.json",
       "/server_name", R"("A&B <x>")"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one row's changes cannot reach the next.
    Event e = defaults::Event();
    ServerOptions o = defaults::ServerOptions();
    c.change(e, o);
    Written w = Write(e, o, c.bop);
    Json want = Json::parse(c.golden);
    // An empty pointer selects the whole document. A pointer that matches nothing throws, which
    // fails the test.
    Json got = w.json[c.file].at(Json::json_pointer(c.pointer));
    if (c.pointer.empty() && std::string(c.file) == "server_config.json") {
      // Only the golden's own keys of the whole file, in the file's order.
      Json part = Json::object();
      // Walks the file's keys and not the golden's, so their relative order is still compared. A
      // golden key that the file lacks stays missing from the part and fails the comparison.
      for (auto& [k, v] : got.items()) {
        if (want.contains(k)) part[k] = v;
      }
      got = part;
    }
    EXPECT_EQ(got, want) << c.name << "\n" << w.text[c.file];
  }
}

TEST(Files, TextsAreEscapedForTheServer) {
  ServerOptions o = defaults::ServerOptions();
  o.ServerConfig.ServerName = "A&B <x>";
  Written w = Write(defaults::Event(), o);
  EXPECT_NE(w.text["server_config.json"].find(R"("server_name": "A\u0026B \u003cx\u003e",)"), std::string::npos)
      << w.text["server_config.json"];
}

// The merge changes the records it is given: the caller's event loses the
// durations of its disabled sessions and its cars take the preset's values.
TEST(Files, MergeChangesTheEventAndTheOptions) {
  // Calls the merge directly and not through Write, whose copies would hide the changes being
  // tested.
  Event e = defaults::Event();
  ServerOptions o = defaults::ServerOptions();
  BalanceOfPerformancePreset bop;
  bop.Cars = {{"preset_s2000ap1_mech_1", 30, 0.1}};
  MergedConfig m = MergeServerConfigWithEvent(e, o, &bop);
  // Practice is off in the default event, so its 600 drops to 0; qualifying is on and keeps its
  // 600.
  EXPECT_EQ(e.EventConfig.GameConfig.PracticeDuration, 0);
  EXPECT_EQ(e.EventConfig.GameConfig.QualifyDuration, 600);
  EXPECT_EQ(e.ServerConfig.AllowedCarsListFull.at(0).Ballast, 30);
  // The default options start with no cars, so this entry can only have come from the event during
  // the merge, with the preset's ballast of 30 in place of 0.
  EXPECT_EQ(o.ServerConfig.AllowedCarsListFull.at(0).Ballast, 30);
  EXPECT_EQ(m.ServerConfig.AllowedCarsListFull.at(0).Restrictor, 0.1);
}

}  // namespace
}  // namespace orvalo::assettocorsaevo::data
