#include "orvalo/recurrence_rule.h"

#include <fmt/format.h>
#include <libical/ical.h>

#include <algorithm>

#include "libs/core/strings.h"

namespace orvalo {

const Error ErrRecurrenceRule = Error::New("orvalo: cannot read recurrence rule");

namespace {

// Whether the typed rule names the part.
bool HasPart(std::string_view rule, std::string_view name) {
  std::string upper = ToUpper(rule);
  for (std::string_view part : Split(upper, ';')) {
    if (part.substr(0, part.find('=')) == name) return true;
  }
  return false;
}

std::string Stamp(const Time& t) {
  Time::Civil c = t.Fields();
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

template <size_t N>
std::string Numbers(const short (&values)[N]) {
  std::string out;
  for (size_t i = 0; i < N && values[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    if (!out.empty()) out += ',';
    out += std::to_string(values[i]);
  }
  return out;
}

std::string Months(const short (&values)[ICAL_BY_MONTH_SIZE]) {
  std::string out;
  for (size_t i = 0; i < ICAL_BY_MONTH_SIZE && values[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    if (!out.empty()) out += ',';
    out += std::to_string(icalrecurrencetype_month_month(values[i]));
  }
  return out;
}

std::string Days(const short (&values)[ICAL_BY_DAY_SIZE]) {
  static constexpr const char* kDays[] = {"", "SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  std::string out;
  for (size_t i = 0; i < ICAL_BY_DAY_SIZE && values[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    if (!out.empty()) out += ',';
    int pos = icalrecurrencetype_day_position(values[i]);
    if (pos != 0) out += std::to_string(pos);
    out += kDays[std::clamp(static_cast<int>(icalrecurrencetype_day_day_of_week(values[i])), 0, 7)];
  }
  return out;
}

std::string Until(const icaltimetype& u) {
  if (u.is_date) return fmt::format("{:04d}{:02d}{:02d}T000000Z", u.year, u.month, u.day);
  // Local and floating times become UTC; a time without a zone is read as UTC.
  icaltimetype utc = u.zone ? icaltime_convert_to_zone(u, icaltimezone_get_utc_timezone()) : u;
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", utc.year, utc.month, utc.day, utc.hour, utc.minute,
                     utc.second);
}

}  // namespace

Expected<std::string> RecurrenceRuleWithStart(std::string_view typed_rule, const Time& start) {
  std::string typed(typed_rule);
  icalerror_clear_errno();
  icalrecurrencetype r = icalrecurrencetype_from_string(typed.c_str());
  if (icalerrno != ICAL_NO_ERROR || r.freq == ICAL_NO_RECURRENCE) {
    icalerror_clear_errno();
    return Unexpected(ErrRecurrenceRule.Wrapf("{:?}", typed));
  }

  std::vector<std::string> parts;
  parts.push_back(std::string("FREQ=") + icalrecur_freq_to_string(r.freq));
  if (HasPart(typed, "INTERVAL")) parts.push_back(fmt::format("INTERVAL={}", r.interval));
  if (r.week_start != ICAL_MONDAY_WEEKDAY && r.week_start != ICAL_NO_WEEKDAY) {
    parts.push_back(std::string("WKST=") + icalrecur_weekday_to_string(r.week_start));
  }
  if (r.count > 0) parts.push_back(fmt::format("COUNT={}", r.count));
  if (!icaltime_is_null_time(r.until)) parts.push_back("UNTIL=" + Until(r.until));
  for (auto [name, list] : std::initializer_list<std::pair<const char*, std::string>>{
           {"BYSETPOS", Numbers(r.by_set_pos)}, {"BYMONTH", Months(r.by_month)},
           {"BYMONTHDAY", Numbers(r.by_month_day)}, {"BYYEARDAY", Numbers(r.by_year_day)},
           {"BYWEEKNO", Numbers(r.by_week_no)}, {"BYDAY", Days(r.by_day)}, {"BYHOUR", Numbers(r.by_hour)},
           {"BYMINUTE", Numbers(r.by_minute)}, {"BYSECOND", Numbers(r.by_second)}}) {
    if (!list.empty()) parts.push_back(fmt::format("{}={}", name, list));
  }

  Time at = start.Truncate(Duration::Seconds(1));
  std::string zone = at.Loc().ZoneName();
  std::string dtstart;
  if (at.Loc().IsUTC() || zone.empty()) {
    dtstart = "DTSTART:" + Stamp(at.UTC()) + "Z";
  } else {
    dtstart = fmt::format("DTSTART;TZID={}:{}", zone, Stamp(at));
  }
  return fmt::format("{}\nRRULE:{}", dtstart, fmt::join(parts, ";"));
}

}  // namespace orvalo
