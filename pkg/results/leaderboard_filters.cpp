// Reading a leaderboard's filters from a request.
#include "libs/formulate/encoder.h"
#include "libs/httpd/http.h"
#include "pkg/formhelpers/formhelpers.h"
#include "pkg/results/leaderboard.h"

namespace orvalo::results {

namespace {

// Guards the std::stoi calls in ParseLeaderboardTime, which would throw on letters and accept a
// sign or leading blanks. An empty string does not count as digits.
bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Needs a month from 1 to 12, since month - 1 indexes the table. February has 29 days in 2024 and
// 2000 but 28 in 1900.
int DaysIn(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

// Reads the 16 characters of a value such as 2026-03-05T14:07 as UTC. Another shape, or a date
// that does not exist, gives a zero Time instead of an error.
Time ParseLeaderboardTime(std::string_view t) {
  if (t.size() != 16 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':') return Time();
  for (auto [at, n] : {std::pair{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}}) {
    if (!Digits(t.substr(at, n))) return Time();
  }
  auto num = [&](size_t at, size_t n) { return std::stoi(std::string(t.substr(at, n))); };
  int year = num(0, 4), month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2);
  // The month is tested before DaysIn runs, so the table is not read out of range; 2026-02-30 then
  // fails against 28.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59) return Time();
  return Time::Date(year, month, day, hour, minute, 0, 0, Location::UTC());
}

Expected<LeaderboardFilters> NewLeaderboardFilters(const httpd::Request& r) {
  formulate::FormValues form;
  if (r.method == "POST") {
    auto parsed = formulate::ParseRequestForm(r);
    if (!parsed) return Unexpected(parsed.error());
    form = std::move(*parsed);
  } else {
    (void)formulate::ParseQueryInto(r.raw_query, form);  // a malformed pair is skipped
  }
  auto has = [&](const char* key) { return form.count(key) > 0 && !form.at(key).empty(); };
  // A repeated key counts by its first value.
  auto first = [&](const char* key) { return has(key) ? form.at(key).front() : std::string(); };
  // Present: the form engine's reading ("on" is 1, unreadable 0); absent: -1.
  auto number = [&](const char* key) -> int64_t { return has(key) ? formhelpers::FormValueAsInt(first(key)) : -1; };

  LeaderboardFilters f;
  f.StartTime = ParseLeaderboardTime(first("start"));
  f.EndTime = ParseLeaderboardTime(first("end"));
  f.ServerID = static_cast<int>(number("server"));
  f.SessionType = static_cast<SessionType>(number("session"));
  f.CupCategory = static_cast<results::CupCategory>(number("cup-category"));
  // An empty driver counts as not chosen, -1, unlike server, session and cup-category, where an
  // empty value reads as 0.
  f.DriverID = first("driver").empty() ? -1 : formhelpers::FormValueAsInt(first("driver"));

  std::string track = first("track");
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    size_t comma = track.find(',', at);
    parts.push_back(track.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  // "spa,gp" sets both fields, "monza" the track alone, and "a,b,c" neither.
  if (parts.size() == 2) {
    f.TrackID = parts[0];
    f.TrackLayoutID = parts[1];
  } else if (parts.size() == 1) {
    f.TrackID = parts[0];
  }

  if (auto id = Uuid::Parse(first("leaderboard-filter-id"))) f.ID = *id;
  f.Name = first("leaderboard-name");
  f.ShowAllLapTimes = first("show-all-lap-times") == "1";
  f.ShowInvalidLapTimes = first("show-invalid-lap-times") == "1";
  f.Class = first("class");
  f.Description = first("leaderboard-description");
  f.PresetID = first("preset-id");
  f.ChampionshipID = first("championship-id");
  // Tested by key alone, so a missing field leaves Cars unset while cars= yields one empty string.
  if (form.count("cars")) f.Cars = form.at("cars");
  return f;
}

}  // namespace orvalo::results
