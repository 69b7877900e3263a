/*
 * Supplies one record type and one filled value of it, so a test can meet a base, nested and
 * optional records, a list, an enum, a choice and tagged fields in a single pass. Fixture derives
 * from Base and holds the other types, and a macro after each record's definition lists its fields
 * with their tags. TrackChoice brings its own JSON pair instead of a field list. Filled starts
 * from the defaults and overwrites them, and the defaulted comparisons let a test check a whole
 * round trip with one ==.
 */
#pragma once
// A described record with every shape the engine handles, shared by the tests.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "libs/formulate/field.h"

namespace orvalo::formulate::fixture {

// The values skip 1, so position and number differ: kRain comes second but is stored as 2.
enum class WeatherKind : int32_t { kSunny = 0, kRain = 2 };

struct NetworkSettings {
  int32_t Port = 0;
  std::string Host;
  bool operator==(const NetworkSettings&) const = default;
};
ORVALO_RECORD(NetworkSettings, ORVALO_FIELD(Port).Tag(R"(min:"1" max:"65535")"), ORVALO_FIELD(Host));

struct Base {
  bool Enabled = false;
  bool operator==(const Base&) const = default;
};
ORVALO_RECORD(Base, ORVALO_FIELD(Enabled).Tag(R"(help:"Turn the server on")"));

// A choice of tracks, grouped by country.
struct TrackChoice : std::string, Select {
  using std::string::string;
  TrackChoice() = default;
  bool SelectMultiple() const override { return false; }
  std::vector<Option> SelectOptions() const override {
    auto o = [](std::string v, std::string l, std::optional<std::string> g) {
      Option x = Option::Of(std::move(v), std::move(l));
      x.Group = std::move(g);
      return x;
    };
    // The two Italian tracks are not neighbours: the ungrouped "spa" stands between them, so code
    // that merges adjacent groups alone would show Italy twice.
    return {o("monza", "Monza", "Italy"), o("spa", "Spa", std::nullopt), o("imola", "Imola", "Italy")};
  }
  std::vector<std::string> SelectedValues() const override { return {*this}; }
  // The cast selects the string comparison; writing *this == o here would call this operator again
  // without end.
  bool operator==(const TrackChoice& o) const { return static_cast<const std::string&>(*this) == o; }
};
inline Status OrvaloToJson(const TrackChoice& v, record::JsonWriter& w) {
  w.String(v);
  return Ok();
}
// The type check comes first because get<std::string>() throws on any other JSON type. A rejected
// value leaves v as it was.
inline Status OrvaloFromJson(TrackChoice& v, const record::Json& j) {
  if (!j.is_string()) return Unexpected(record::ErrDecode);
  v = TrackChoice(j.get<std::string>().c_str());
  return Ok();
}
ORVALO_FORM_ELEMENT(TrackChoice);

struct Fixture : Base {
  std::string ServerName;
  Password AdminPassword;
  std::string Description;
  int8_t MaxClients = 0;
  double Ballast = 0;
  WeatherKind Weather = WeatherKind::kSunny;
  Time StartTime;
  Duration Timeout;
  std::vector<std::string> Cars;
  TrackChoice Track;
  NetworkSettings Network;
  std::optional<NetworkSettings> Backup;
  std::string Token;
  std::string Internal = "kept";
  bool operator==(const Fixture&) const = default;
};
ORVALO_RECORD(Fixture, ORVALO_BASE(Base),
              ORVALO_FIELD(ServerName).Tag(R"(name:"Server Name" help:"Shown in the lobby" required:"true" placeholder:"My <server>")"),
              ORVALO_FIELD(AdminPassword),
              ORVALO_FIELD(Description).Tag(R"(elem:"textarea" max:"200")"),
              ORVALO_FIELD(MaxClients).Tag(R"(min:"1" max:"100" attrs:"class=narrow,data-x=1")"),
              ORVALO_FIELD(Ballast),
              ORVALO_FIELD(Weather),
              ORVALO_FIELD(StartTime),
              ORVALO_FIELD(Timeout),
              ORVALO_FIELD(Cars),
              ORVALO_FIELD(Track),
              ORVALO_FIELD(Network).Tag(R"(name:"Network Settings")"),
              ORVALO_FIELD(Backup).Tag(R"(show:"contents")"),
              ORVALO_FIELD(Token).Tag(R"(type:"hidden")"),
              ORVALO_FIELD(Internal).Tag(R"(show:"-")"));

// Internal is not assigned, so it keeps its default "kept".
inline Fixture Filled() {
  Fixture f;
  f.Enabled = true;
  // The ampersand and angle brackets must be escaped in HTML, so missing escaping shows up in the
  // output.
  f.ServerName = "Race & <Night>";
  f.AdminPassword = Password("s3cret");
  // HTML parsers drop a newline directly after a textarea's start tag, so the leading one is lost
  // unless the encoder allows for it.
  f.Description = "\nfirst line kept\n";
  f.MaxClients = 24;
  f.Ballast = 12.5;
  f.Weather = WeatherKind::kRain;
  f.StartTime = Time::Date(2024, 3, 9, 19, 30, 0, 0, Location::UTC());
  f.Timeout = Duration::Seconds(90);
  f.Cars = {"ferrari_296", "bmw_m4"};
  f.Track = TrackChoice("imola");
  f.Network = {9600, "0.0.0.0"};
  f.Backup = NetworkSettings{9700, "backup"};
  f.Token = "t0k";
  return f;
}

}  // namespace orvalo::formulate::fixture
