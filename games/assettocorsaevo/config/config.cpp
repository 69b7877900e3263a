/*
 * Holds the compiled part of the configuration records: the known values of the text enumerations,
 * their reading from JSON and display names, the conversions between Time and TimeOfDay, and the
 * record definitions. TextEnumFromJson checks only that a value is a string, so unknown texts pass
 * through and EnumName must cope with whatever it is given. The value lists are local statics,
 * built on the first call and then shared by reference.
 */
#include "games/assettocorsaevo/config/config.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <utf8proc.h>

namespace orvalo::assettocorsaevo::config {

namespace {

// Appends the code point r as UTF-8.
void AppendRune(std::string& out, utf8proc_int32_t r) {
  // Four bytes are the longest UTF-8 sequence. For a number that is no code point utf8proc reports
  // a length of 0, and nothing is appended.
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(r, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

}  // namespace

Status TextEnumFromJson(std::string& v, const record::Json& j) {
  // Checked before the assignment, so v keeps its old text when the JSON is of another kind.
  if (!j.is_string()) return Unexpected(record::ErrDecode.Wrap("a text enumeration wants a string"));
  v = j.get<std::string>();
  return Ok();
}

// Walks the text by code point. With its prefix, "GameModeSelectionWeatherType_HEAVY_RAIN" is cut
// to "HEAVY_RAIN"; H and R follow a word start and stay capitals, the rest is lowered, giving
// "Heavy Rain". "TuningAllowed" gives "Allowed".
std::string EnumName(std::string_view prefix, std::string_view value) {
  if (!prefix.empty() && value.substr(0, prefix.size()) == prefix) value.remove_prefix(prefix.size());
  std::string out;
  out.reserve(value.size());
  bool word_start = true;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(value.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(value.size());
  while (left > 0) {
    utf8proc_int32_t r = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &r);
    // Copies one byte and moves on by one; adding the negative n instead would step backwards and
    // the loop would not end.
    if (n <= 0) {  // not UTF-8: kept as it is
      out.push_back(static_cast<char>(*p));
      n = 1;
      word_start = false;
    } else if (r == '_' || r == ' ') {
      out.push_back(' ');
      word_start = true;
    } else {
      AppendRune(out, word_start ? utf8proc_totitle(r) : utf8proc_tolower(r));
      word_start = false;
    }
    p += n;
    left -= n;
  }
  return out;
}

const std::vector<std::string>& GameTypeTraits::Values() {
  static const std::vector<std::string> v = {kGameTypeRaceWeekend, kGameTypePractice};
  return v;
}
const std::vector<std::string>& WeatherTypeTraits::Values() {
  static const std::vector<std::string> v = {
      "GameModeSelectionWeatherType_CLEAR",         "GameModeSelectionWeatherType_SCATTERED_CLOUDS",
      "GameModeSelectionWeatherType_BROKEN_CLOUDS", "GameModeSelectionWeatherType_OVERCAST",
      "GameModeSelectionWeatherType_DRIZZLE",       "GameModeSelectionWeatherType_RAIN",
      "GameModeSelectionWeatherType_HEAVY_RAIN",    "GameModeSelectionWeatherType_DAMP"};
  return v;
}
const std::vector<std::string>& WeatherBehaviourTraits::Values() {
  static const std::vector<std::string> v = {"GameModeSelectionWeatherBehaviour_STATIC",
                                             "GameModeSelectionWeatherBehaviour_DYNAMIC"};
  return v;
}
const std::vector<std::string>& InitialGripTraits::Values() {
  static const std::vector<std::string> v = {"InitialGrip_GREEN", "InitialGrip_FAST", "InitialGrip_OPTIMUM"};
  return v;
}
const std::vector<std::string>& ServerListSessionTypeTraits::Values() {
  static const std::vector<std::string> v = {"MultiplayerServerListSessionType_RANKED",
                                             "MultiplayerServerListSessionType_UNRANKED"};
  return v;
}
const std::vector<std::string>& TuningTypeTraits::Values() {
  static const std::vector<std::string> v = {"TuningAllowed", "TuningDenied"};
  return v;
}
const std::vector<std::string>& RaceDurationTypeTraits::Values() {
  static const std::vector<std::string> v = {kRaceDurationTime, kRaceDurationLaps};
  return v;
}

// TimeMultiplier has no place in a Time, which is why the conversion back takes it as an argument.
Time TimeOfDay::AsTime() const { return Time::Date(Year, Month, Day, Hour, Minute, Second, 0, Location::Local()); }

// Fractions of a second are dropped.
TimeOfDay TimeToTimeOfDay(const Time& t, int multiplier) {
  Time::Civil c = t.Fields();
  return TimeOfDay{c.year, c.month, c.day, c.hour, c.minute, c.second, multiplier};
}

std::string Track::Name() const { return fmt::format("{} ({}) - {}", Track, Layout, EventName); }

const std::vector<std::string_view>& GameConfigOmittedWhenEmpty() {
  // These must match the Json names given to GameConfig's fields in the header, so a renamed key
  // has to change in both places. The time_of_day keys are not listed.
  static const std::vector<std::string_view> keys = {
      "practice_duration",      "practice_overtime_waiting_next_session", "practice_max_wait_to_box",
      "qualify_duration",       "qualify_overtime_waiting_next_session",  "qualify_max_wait_to_box",
      "warmup_duration",        "warmup_overtime_waiting_next_session",   "warmup_max_wait_to_box",
      "race_duration",          "race_duration_type",                     "race_overtime_waiting_next_session",
      "race_max_wait_to_box",   "min_waiting_for_players",                "max_waiting_for_players"};
  return keys;
}

// Each record declared with ORVALO_RECORD_EXTERN in the header has its definition here; a new one
// needs both lines.
ORVALO_RECORD_DEFINE(TimeOfDay);
ORVALO_RECORD_DEFINE(Car);
ORVALO_RECORD_DEFINE(Track);
ORVALO_RECORD_DEFINE(GameConfig);
ORVALO_RECORD_DEFINE(EventConfig);
ORVALO_RECORD_DEFINE(ServerConfig);
ORVALO_RECORD_DEFINE(Entrant);
ORVALO_RECORD_DEFINE(EntryList);

}  // namespace orvalo::assettocorsaevo::config
