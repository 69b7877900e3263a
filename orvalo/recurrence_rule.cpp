/*
 * Turns typed recurrence rules into stored text, and stored text into instants.
 * RecurrenceRuleWithStart parses with libical and rebuilds the rule from the parsed struct;
 * Recurrence::Parse splits such text into zone, start, rule and UNTIL, which Next and Between
 * expand through Each. There libical steps in wall-clock time only, while zone offsets and the
 * UNTIL limit are applied here. Parse failures come back through icalerrno, which stays set until
 * cleared, so it is reset around the libical calls.
 */
#include "orvalo/recurrence_rule.h"

#include <fmt/format.h>
#include <libical/ical.h>

#include <algorithm>
#include <cstdlib>

#include "libs/core/strings.h"
#include "orvalo/ical_time.h"

namespace orvalo {

const Error ErrRecurrenceRule = Error::New("orvalo: cannot read recurrence rule");

namespace {

// Whether the typed rule names the part.
bool HasPart(std::string_view rule, std::string_view name) {
  // Only the rule is folded to upper case, so name must already be in it. The whole text before
  // '=' is compared: XINTERVAL=2 does not count as INTERVAL.
  std::string upper = ToUpper(rule);
  for (std::string_view part : Split(upper, ';')) {
    if (part.substr(0, part.find('=')) == name) return true;
  }
  return false;
}

// The fields are those of t's own zone and carry no zone mark; the caller adds "Z" or a TZID.
std::string Stamp(const Time& t) {
  Time::Civil c = t.Fields();
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

template <size_t N>
std::string Numbers(const short (&values)[N]) {
  std::string out;
  // libical ends a list with ICAL_RECURRENCE_ARRAY_MAX, but a full array has no end mark, hence
  // both tests. An empty result means the part is absent.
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
    // The value may carry a leap-month flag beside the month, so it cannot be printed directly.
    out += std::to_string(icalrecurrencetype_month_month(values[i]));
  }
  return out;
}

std::string Days(const short (&values)[ICAL_BY_DAY_SIZE]) {
  static constexpr const char* kDays[] = {"", "SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  std::string out;
  for (size_t i = 0; i < ICAL_BY_DAY_SIZE && values[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    if (!out.empty()) out += ',';
    // Position and weekday are packed as sign * (8 * position + weekday), with Sunday as 1. -1FR
    // is -14, which unpacks to position -1 and weekday 6. Position 0 means every such weekday and
    // prints no number.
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
  // An error left by an earlier libical call would otherwise reject a good rule.
  icalerror_clear_errno();
  icalrecurrencetype r = icalrecurrencetype_from_string(typed.c_str());
  if (icalerrno != ICAL_NO_ERROR || r.freq == ICAL_NO_RECURRENCE) {
    icalerror_clear_errno();
    return Unexpected(ErrRecurrenceRule.Wrapf("{:?}", typed));
  }

  std::vector<std::string> parts;
  parts.push_back(std::string("FREQ=") + icalrecur_freq_to_string(r.freq));
  // libical sets the interval to 1 when none is typed, so only the text tells INTERVAL=1 from no
  // INTERVAL.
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
  // Without a zone name a local stamp would lose its offset, so 12:00 at a nameless +02:00 is
  // written as 100000Z.
  if (at.Loc().IsUTC() || zone.empty()) {
    dtstart = "DTSTART:" + Stamp(at.UTC()) + "Z";
  } else {
    dtstart = fmt::format("DTSTART;TZID={}:{}", zone, Stamp(at));
  }
  return fmt::format("{}\nRRULE:{}", dtstart, fmt::join(parts, ";"));
}

}  // namespace orvalo

// ---- Expansion ----

namespace orvalo {

namespace {

// Bounds the walk of a rule that produces occurrences without end far apart
// from the window asked for (a secondly rule from years ago).
constexpr size_t kMaxOccurrences = 1000000;

// Lines are split at '\n', so a CRLF text leaves a '\r' here. The result is a view into s.
std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// "YYYYMMDDTHHMMSS", an optional "Z" already removed.
bool ParseStamp(std::string_view s, Time::Civil& c) {
  // The length is tested first because the code below indexes up to s[14].
  if (s.size() != 15 || (s[8] != 'T' && s[8] != 't')) return false;
  auto num = [&](size_t at, size_t n, int& out) {
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  return num(0, 4, c.year) && num(4, 2, c.month) && num(6, 2, c.day) && num(9, 2, c.hour) && num(11, 2, c.minute) &&
         num(13, 2, c.second) && c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= 31 && c.hour <= 23 &&
         c.minute <= 59 && c.second <= 60;
}

// A wall-clock time in loc as an instant: of two, the first; in a gap, the
// offset in force before it.
Time LocalToInstant(int year, int month, int day, int hour, int minute, int second, const Location& loc) {
  // The wall-clock fields counted as if they were UTC. Subtracting a zone offset gives the
  // instant; the offsets a day before and a day after are the two candidates around a clock
  // change.
  int64_t local = Time::Date(year, month, day, hour, minute, second, 0, Location::UTC()).UnixSeconds();
  int before = loc.Lookup(local - 86400).offset_seconds;
  int after = loc.Lookup(local + 86400).offset_seconds;
  int64_t u1 = local - before, u2 = local - after;
  // A candidate holds only if its offset is really in force at the instant it yields. For London
  // at 01:30 on 28 March 2027 the offsets are 0 and 3600; neither holds, so u1 stands and gives
  // 01:30 UTC.
  bool ok1 = loc.Lookup(u1).offset_seconds == before;
  bool ok2 = loc.Lookup(u2).offset_seconds == after;
  int64_t u = u1;
  // Both hold when the time occurs twice, or when the offsets are equal and u1 is u2. London 01:30
  // on 31 October 2027 gives 00:30 and 01:30 UTC, and the earlier wins.
  if (ok1 && ok2) {
    u = std::min(u1, u2);
  } else if (ok2) {
    u = u2;
  }
  return Time::Unix(u).In(loc);
}

// On success the caller owns rscale, a heap string when the rule names one, and must free it as
// Parse and Each do. On failure it is freed here.
Expected<icalrecurrencetype> ReadRule(const std::string& value) {
  icalerror_clear_errno();
  icalrecurrencetype r = icalrecurrencetype_from_string(value.c_str());
  bool bad = icalerrno != ICAL_NO_ERROR || r.freq == ICAL_NO_RECURRENCE;
  icalerror_clear_errno();
  if (bad) {
    if (r.rscale) std::free(r.rscale);
    return Unexpected(ErrRecurrenceRule.Wrapf("{:?}", value));
  }
  return r;
}

// Follows the same reading as Until above; if the two differed, an expansion would end at another
// instant than the stored text says.
Time UntilInstant(const icaltimetype& u) {
  if (icaltime_is_null_time(u)) return Time();
  if (u.is_date) return Time::Date(u.year, u.month, u.day, 0, 0, 0, 0, Location::UTC());
  icaltimetype utc = u.zone ? icaltime_convert_to_zone(u, icaltimezone_get_utc_timezone()) : u;
  return Time::Date(utc.year, utc.month, utc.day, utc.hour, utc.minute, utc.second, 0, Location::UTC());
}

}  // namespace

Expected<Recurrence> Recurrence::Parse(std::string_view text) {
  Recurrence out;
  std::optional<Time::Civil> stamp;
  bool have_rule = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = TrimLine(text.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                                      : end - start));
    // The last line moves start past the end, which stops the loop; a final newline just adds one
    // empty line, skipped below.
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (line.empty()) continue;
    if (StartsWithNoCase(line, "DTSTART")) {
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return Unexpected(ErrRecurrenceRule.Wrapf("{:?}", line));
      std::string_view params = line.substr(7, colon - 7), value = line.substr(colon + 1);
      Time::Civil c{};
      bool utc = !value.empty() && (value.back() == 'Z' || value.back() == 'z');
      if (utc) value.remove_suffix(1);
      if (!ParseStamp(value, c)) return Unexpected(ErrRecurrenceRule.Wrapf("{:?}", line));
      // A trailing Z wins over any TZID. With neither, zone_ stays unset and Each counts in the
      // zone of its start.
      if (utc) {
        out.zone_ = Location::UTC();
      } else if (StartsWithNoCase(params, ";TZID=")) {
        auto loc = Location::Load(params.substr(6));
        if (!loc) return Unexpected(ErrRecurrenceRule.Wrapf("{}", loc.error().Message()));
        out.zone_ = *loc;
      }
      stamp = c;
      continue;
    }
    // Any line other than DTSTART is taken as the rule, with or without the prefix.
    if (StartsWithNoCase(line, "RRULE:")) line.remove_prefix(6);
    if (have_rule) return Unexpected(ErrRecurrenceRule.Wrapf("more than one rule in {:?}", text));
    out.rule_ = std::string(line);
    have_rule = true;
  }
  if (!have_rule) return Unexpected(ErrRecurrenceRule.Wrapf("no rule in {:?}", text));
  // Parsed here to reject a bad rule early and to get UNTIL. Only the text is kept, and Each
  // parses it again for every expansion.
  auto r = ReadRule(out.rule_);
  if (!r) return Unexpected(r.error());
  out.until_ = UntilInstant(r->until);
  if (r->rscale) std::free(r->rscale);
  if (stamp) {
    Location loc = out.zone_ ? *out.zone_ : Location::UTC();
    out.dtstart_ = LocalToInstant(stamp->year, stamp->month, stamp->day, stamp->hour, stamp->minute, stamp->second, loc);
  }
  return out;
}

template <typename Fn>
void Recurrence::Each(const Time& start, Fn fn) const {
  Time from = start;
  if (from.IsZero()) {
    if (!dtstart_) return;
    from = *dtstart_;
  }
  // The text's zone outranks that of the start passed in, so the same instant given in another
  // zone yields the same occurrences.
  const Location loc = zone_ ? *zone_ : from.Loc();
  auto r = ReadRule(rule_);
  if (!r) return;
  // UNTIL is an instant; libical would compare it with the wall-clock times.
  r->until = icaltime_null_time();
  icaltimetype dt = ICalWallClock(from, loc);
  icalrecur_iterator* it = icalrecur_iterator_new(*r, dt);
  if (it) {
    // Occurrences the callback skips count toward the bound too: a plain secondly rule reaches it
    // about 11.6 days after its start.
    for (size_t n = 0; n < kMaxOccurrences; ++n) {
      icaltimetype o = icalrecur_iterator_next(it);
      if (icaltime_is_null_time(o)) break;
      Time t = LocalToInstant(o.year, o.month, o.day, o.hour, o.minute, o.second, loc);
      // After is strict, so an occurrence exactly at UNTIL still counts.
      if (!until_.IsZero() && t.After(until_)) break;
      if (!fn(t)) break;
    }
    icalrecur_iterator_free(it);
  }
  icalerror_clear_errno();
  if (r->rscale) std::free(r->rscale);
}

Time Recurrence::Next(const Time& start, const Time& after) const {
  Time out;
  Each(start, [&](const Time& t) {
    // Returning true continues the walk. Skipping t equal to after lets a caller pass each result
    // back in to get the following one.
    if (!t.After(after)) return true;
    out = t;
    return false;
  });
  return out;
}

std::vector<Time> Recurrence::Between(const Time& start, const Time& from, const Time& to, size_t limit) const {
  std::vector<Time> out;
  // The limit is tested after the push below, so a limit of 0 could otherwise still return one
  // occurrence.
  if (limit == 0) return out;
  Each(start, [&](const Time& t) {
    // Occurrences come in order, so the first one past the window ends the walk, which a rule
    // without end needs.
    if (t.After(to)) return false;
    if (!t.Before(from)) out.push_back(t);
    return out.size() < limit;
  });
  return out;
}

}  // namespace orvalo
