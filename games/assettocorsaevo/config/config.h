#pragma once
// The dedicated server's three configuration files as records, and what they are
// made of: server_config.json (ServerConfig), season_definition.json
// (EventConfig) and entry_list.json (EntryList). Keys are the files' own.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/time.h"
#include "libs/record/json.h"
#include "libs/record/record.h"

namespace orvalo::assettocorsaevo::config {

// The display name of an enumeration value: the prefix removed when the value
// starts with it, every "_" a blank, each word title-cased.
std::string EnumName(std::string_view prefix, std::string_view value);

// A text enumeration: stored and written as its text; texts it does not know are
// kept as they are. Values() lists the known ones in the order forms offer them.
template <typename Traits>
struct TextEnum : std::string {
  using std::string::string;
  TextEnum() = default;
  TextEnum(std::string s) : std::string(std::move(s)) {}

  static const std::vector<std::string>& Values() { return Traits::Values(); }
  std::string Name() const
    requires(Traits::kPrefix != nullptr)
  {
    return EnumName(Traits::kPrefix, *this);
  }
  bool operator==(const TextEnum& o) const {
    return static_cast<const std::string&>(*this) == static_cast<const std::string&>(o);
  }
  bool operator==(const char* o) const { return static_cast<const std::string&>(*this) == o; }
};
template <typename Traits>
Status OrvaloToJson(const TextEnum<Traits>& v, record::JsonWriter& w) {
  w.String(v);
  return Ok();
}
// Reads a text enumeration's text (out of line, so this header needs only the
// JSON declarations).
Status TextEnumFromJson(std::string& v, const record::Json& j);
template <typename Traits>
Status OrvaloFromJson(TextEnum<Traits>& v, const record::Json& j) {
  return TextEnumFromJson(v, j);
}

#define ORVALO_TEXT_ENUM(Name, prefix)                         \
  struct Name##Traits {                                        \
    static constexpr const char* kPrefix = prefix;             \
    static const std::vector<std::string>& Values();           \
  };                                                           \
  using Name = TextEnum<Name##Traits>

ORVALO_TEXT_ENUM(GameType, "GameModeType_");
ORVALO_TEXT_ENUM(WeatherType, "GameModeSelectionWeatherType_");
ORVALO_TEXT_ENUM(WeatherBehaviour, "GameModeSelectionWeatherBehaviour_");
ORVALO_TEXT_ENUM(InitialGrip, "InitialGrip_");
ORVALO_TEXT_ENUM(ServerListSessionType, "MultiplayerServerListSessionType_");
ORVALO_TEXT_ENUM(TuningType, "Tuning");
ORVALO_TEXT_ENUM(RaceDurationType, nullptr);  // no display name
#undef ORVALO_TEXT_ENUM

inline constexpr const char* kGameTypeRaceWeekend = "GameModeType_RACE_WEEKEND";
inline constexpr const char* kGameTypePractice = "GameModeType_PRACTICE";
inline constexpr const char* kRaceDurationTime = "GameModeSelectionDuration_TIME";
inline constexpr const char* kRaceDurationLaps = "GameModeSelectionDuration_LAPS";

// The in-game date and clock at which a session starts.
struct TimeOfDay {
  int Year = 0;
  int Month = 0;  // 1-12
  int Day = 0;
  int Hour = 0;  // 0-23
  int Minute = 0;
  int Second = 0;
  int TimeMultiplier = 0;  // in-game time runs this many times faster; 1 is real time

  // The moment with these fields in the host's zone.
  Time AsTime() const;
};
ORVALO_RECORD_EXTERN(TimeOfDay, ORVALO_FIELD(Year).Json("year"), ORVALO_FIELD(Month).Json("month"),
              ORVALO_FIELD(Day).Json("day"), ORVALO_FIELD(Hour).Json("hour"), ORVALO_FIELD(Minute).Json("minute"),
              ORVALO_FIELD(Second).Json("second"), ORVALO_FIELD(TimeMultiplier).Json("time_multiplier"));

// The wall-clock fields of t in its own zone, with the multiplier.
TimeOfDay TimeToTimeOfDay(const Time& t, int multiplier);

// One car allowed on the server.
struct Car {
  std::string CarName;  // a car's "name" in the content list
  int Ballast = 0;      // kilograms added; negative removes weight
  double Restrictor = 0;
};
ORVALO_RECORD_EXTERN(Car, ORVALO_FIELD(CarName).Json("car_name"), ORVALO_FIELD(Ballast).Json("ballast"),
              ORVALO_FIELD(Restrictor).Json("restrictor"));

// Where the event is raced.
struct Track {
  std::string Track;
  std::string Layout;
  std::string EventName;
  std::string TrackLength;  // the content list's length in decimal

  // "track (layout) - event name"
  std::string Name() const;
};
ORVALO_RECORD_EXTERN(Track, ORVALO_FIELD(Track).Json("track"), ORVALO_FIELD(Layout).Json("layout"),
              ORVALO_FIELD(EventName).Json("event_name"), ORVALO_FIELD(TrackLength).Json("track_length"));

// The sessions. Durations and waits in seconds (the race's in laps when its
// duration type says so).
struct GameConfig {
  int PracticeDuration = 0;
  TimeOfDay PracticeTimeOfDay;
  int PracticeOvertimeWaitingNextSession = 0;
  int PracticeMaxWaitToBox = 0;
  int QualifyDuration = 0;
  TimeOfDay QualifyTimeOfDay;
  int QualifyOvertimeWaitingNextSession = 0;
  int QualifyMaxWaitToBox = 0;
  int WarmupDuration = 0;
  TimeOfDay WarmupTimeOfDay;
  int WarmupOvertimeWaitingNextSession = 0;
  int WarmupMaxWaitToBox = 0;
  int RaceDuration = 0;
  config::RaceDurationType RaceDurationType;
  TimeOfDay RaceTimeOfDay;
  int RaceOvertimeWaitingNextSession = 0;
  int RaceMaxWaitToBox = 0;
  int MinWaitingForPlayers = 0;  // seconds on the grid at least before the race starts
  int MaxWaitingForPlayers = 0;  // and at most
};
ORVALO_RECORD_EXTERN(GameConfig, ORVALO_FIELD(PracticeDuration).Json("practice_duration"),
              ORVALO_FIELD(PracticeTimeOfDay).Json("practice_time_of_day"),
              ORVALO_FIELD(PracticeOvertimeWaitingNextSession).Json("practice_overtime_waiting_next_session"),
              ORVALO_FIELD(PracticeMaxWaitToBox).Json("practice_max_wait_to_box"),
              ORVALO_FIELD(QualifyDuration).Json("qualify_duration"),
              ORVALO_FIELD(QualifyTimeOfDay).Json("qualify_time_of_day"),
              ORVALO_FIELD(QualifyOvertimeWaitingNextSession).Json("qualify_overtime_waiting_next_session"),
              ORVALO_FIELD(QualifyMaxWaitToBox).Json("qualify_max_wait_to_box"),
              ORVALO_FIELD(WarmupDuration).Json("warmup_duration"),
              ORVALO_FIELD(WarmupTimeOfDay).Json("warmup_time_of_day"),
              ORVALO_FIELD(WarmupOvertimeWaitingNextSession).Json("warmup_overtime_waiting_next_session"),
              ORVALO_FIELD(WarmupMaxWaitToBox).Json("warmup_max_wait_to_box"),
              ORVALO_FIELD(RaceDuration).Json("race_duration"),
              ORVALO_FIELD(RaceDurationType).Json("race_duration_type"),
              ORVALO_FIELD(RaceTimeOfDay).Json("race_time_of_day"),
              ORVALO_FIELD(RaceOvertimeWaitingNextSession).Json("race_overtime_waiting_next_session"),
              ORVALO_FIELD(RaceMaxWaitToBox).Json("race_max_wait_to_box"),
              ORVALO_FIELD(MinWaitingForPlayers).Json("min_waiting_for_players"),
              ORVALO_FIELD(MaxWaitingForPlayers).Json("max_waiting_for_players"));

// The keys of "game_config" that season_definition.json leaves out when their
// value is 0 or empty (a disabled session has no duration).
const std::vector<std::string_view>& GameConfigOmittedWhenEmpty();

// season_definition.json.
struct EventConfig {
  config::GameType GameType;
  Track Event;
  bool ExportJSON = false;  // the server writes JSON result files
  config::GameConfig GameConfig;
  config::WeatherType WeatherType;
  config::WeatherBehaviour WeatherBehaviour;
  config::InitialGrip InitialGrip;
};
ORVALO_RECORD_EXTERN(EventConfig, ORVALO_FIELD(GameType).Json("game_type"), ORVALO_FIELD(Event).Json("event"),
              ORVALO_FIELD(ExportJSON).Json("export_json"), ORVALO_FIELD(GameConfig).Json("game_config"),
              ORVALO_FIELD(WeatherType).Json("weather_type"),
              ORVALO_FIELD(WeatherBehaviour).Json("weather_behaviour"),
              ORVALO_FIELD(InitialGrip).Json("initial_grip"));

// server_config.json. The passwords are empty for none.
struct ServerConfig {
  std::string ServerName;
  int ServerTCPListenerPort = 0;
  int ServerUDPListenerPort = 0;
  int ServerTCPInternalPort = 0;
  int ServerUDPInternalPort = 0;
  int ServerHTTPPort = 0;
  int MaxPlayers = 0;
  bool Cycle = false;  // the sessions start again once all are over
  std::vector<Car> AllowedCarsListFull;
  std::string DriverPassword;
  std::string SpectatorPassword;
  std::string AdminPassword;
  ServerListSessionType Type;
  std::string EntryListPath;
  std::string ResultsPath;
  config::TuningType TuningType;
};
ORVALO_RECORD_EXTERN(ServerConfig, ORVALO_FIELD(ServerName).Json("server_name"),
              ORVALO_FIELD(ServerTCPListenerPort).Json("server_tcp_listener_port"),
              ORVALO_FIELD(ServerUDPListenerPort).Json("server_udp_listener_port"),
              ORVALO_FIELD(ServerTCPInternalPort).Json("server_tcp_internal_port"),
              ORVALO_FIELD(ServerUDPInternalPort).Json("server_udp_internal_port"),
              ORVALO_FIELD(ServerHTTPPort).Json("server_http_port"), ORVALO_FIELD(MaxPlayers).Json("max_players"),
              ORVALO_FIELD(Cycle).Json("cycle"), ORVALO_FIELD(AllowedCarsListFull).Json("allowed_cars_list_full"),
              ORVALO_FIELD(DriverPassword).Json("driver_password").Secret(),
              ORVALO_FIELD(SpectatorPassword).Json("spectator_password").Secret(),
              ORVALO_FIELD(AdminPassword).Json("admin_password").Secret(), ORVALO_FIELD(Type).Json("type"),
              ORVALO_FIELD(EntryListPath).Json("entry_list_path"), ORVALO_FIELD(ResultsPath).Json("results_path"),
              ORVALO_FIELD(TuningType).Json("tuning_type"));

// One locked place of entry_list.json.
struct Entrant {
  std::string SteamID;  // a SteamID64
  int Ballast = 0;
  double Restrictor = 0;
};
ORVALO_RECORD_EXTERN(Entrant, ORVALO_FIELD(SteamID).Json("steamid"), ORVALO_FIELD(Ballast).Json("ballast"),
              ORVALO_FIELD(Restrictor).Json("restrictor"));

// entry_list.json. A list that was never filled is written as null.
struct EntryList {
  std::optional<std::vector<std::string>> SteamIDWhiteList;
  std::optional<std::vector<std::string>> SteamIDBlackList;
  std::optional<std::vector<Entrant>> EntryList;
};
ORVALO_RECORD_EXTERN(EntryList, ORVALO_FIELD(SteamIDWhiteList).Json("steamid_whitelist"),
              ORVALO_FIELD(SteamIDBlackList).Json("steamid_blacklist"), ORVALO_FIELD(EntryList).Json("entrylist"));

}  // namespace orvalo::assettocorsaevo::config
