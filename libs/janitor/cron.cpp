/*
 * Parses cron specs into bit sets of allowed values and searches for the next matching time.
 * ParseCronSpec splits the text, turns descriptors into five-field specs and lets ParseField fill
 * a bit vector per field, which Fill copies into the Schedule. Schedule::Next then walks the local
 * calendar from the minute after its start, skipping whole months, days and hours that do not
 * match, and Resolve turns the local minute found into an instant, which settles daylight-saving
 * changes. "@every" bypasses the walk and adds a fixed duration.
 */
#include "libs/janitor/cron.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <vector>

#include "libs/core/strings.h"

namespace orvalo::janitor {

const Error ErrInvalidCronSpec = Error::New("janitor: invalid cron spec");

namespace {

Error Invalid(std::string_view spec, std::string_view why) {
  return ErrInvalidCronSpec.Wrap(fmt::format("{} in \"{}\"", why, spec));
}

// name_base turns a table index into a field value: "jan" is index 0 plus 1, "sun" index 0 plus 0.
// names is null for fields that take numbers only.
struct Bounds {
  const char* name;
  int min, max;
  const std::array<const char*, 12>* names;  // value = index + name_base
  int name_base;
};

constexpr std::array<const char*, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
// Padded with null so that both tables share one type; ParseValue skips the nulls.
constexpr std::array<const char*, 12> kDays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat",
                                               nullptr, nullptr, nullptr, nullptr, nullptr};

bool ParseValue(std::string_view text, const Bounds& b, int* out) {
  if (text.empty()) return false;
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Four digits at most keep v far from overflow; "04" and "4" are the same value.
    if (text.size() > 4) return false;
    int v = 0;
    for (char c : text) v = v * 10 + (c - '0');
    *out = v;
    return v >= b.min && v <= b.max;
  }
  if (!b.names || text.size() != 3) return false;
  std::string lower = ToLower(text);
  for (size_t i = 0; i < b.names->size(); i++) {
    if ((*b.names)[i] && lower == (*b.names)[i]) {
      *out = static_cast<int>(i) + b.name_base;
      return true;
    }
  }
  return false;
}

// Sets the bits of one field (values min..max) in bits; false with why on error.
bool ParseField(std::string_view field, const Bounds& b, bool allow_question, std::vector<bool>* bits,
                std::string* why) {
  bits->assign(b.max + 1, false);
  for (std::string_view part : Split(field, ',')) {
    std::vector<std::string_view> step_parts = Split(part, '/');
    if (step_parts.size() > 2) {
      *why = fmt::format("too many slashes in {} field \"{}\"", b.name, part);
      return false;
    }
    std::string_view range = step_parts[0];
    int lo = 0, hi = 0, step = 1;
    bool star = range == "*" || (allow_question && range == "?");
    if (star) {
      lo = b.min;
      hi = b.max;
    } else {
      std::vector<std::string_view> ends = Split(range, '-');
      if (ends.size() > 2 || !ParseValue(ends[0], b, &lo) ||
          (ends.size() == 2 && !ParseValue(ends[1], b, &hi))) {
        *why = fmt::format("bad {} value \"{}\" (allowed {}-{})", b.name, range, b.min, b.max);
        return false;
      }
      // A lone "5" ends at itself, while "20/2" in the hour field runs on to 23 and sets 20 and
      // 22.
      if (ends.size() == 1) hi = step_parts.size() == 2 ? b.max : lo;
      if (lo > hi) {
        *why = fmt::format("{} range \"{}\" runs backwards", b.name, range);
        return false;
      }
    }
    if (step_parts.size() == 2) {
      int s = 0;
      std::string_view st = step_parts[1];
      if (st.empty() || st.size() > 4 ||
          !std::all_of(st.begin(), st.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        *why = fmt::format("bad {} step \"{}\"", b.name, st);
        return false;
      }
      for (char c : st) s = s * 10 + (c - '0');
      if (s == 0) {
        *why = fmt::format("{} step must be positive", b.name);
        return false;
      }
      step = s;
    }
    // The parts of a list add up, and a value set twice does no harm; "9-17/4" sets 9, 13 and 17.
    for (int v = lo; v <= hi; v += step) (*bits)[v] = true;
  }
  return true;
}

template <size_t N>
void Fill(std::bitset<N>* set, const std::vector<bool>& bits) {
  for (size_t i = 0; i < N && i < bits.size(); i++) set->set(i, bits[i]);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counts January and February to the year before, so the leap day falls at the year's end.
  // 1970-01-01 becomes year 1969 with era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 +
  // 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int DaysInMonth(int64_t y, int m) {
  static constexpr int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kLen[m - 1];
}

// The instant at which the local wall time `local` (seconds as if UTC) comes to
// pass after `after`: its first occurrence, its second when the first is not
// after `after`, or the end of the gap when a change skips it. Returns false when
// nothing qualifies.
bool Resolve(int64_t local, const Location& loc, int64_t after, int64_t* out) {
  // local is not a true instant, but a day's margin each way is more than any zone offset, so the
  // lookups fall on both sides of a change near it.
  int before_off = loc.Lookup(local - 86400).offset_seconds;
  int after_off = loc.Lookup(local + 86400).offset_seconds;
  std::array<int64_t, 2> cands{local - before_off, local - after_off};
  std::sort(cands.begin(), cands.end());
  bool any_valid = false;
  for (size_t i = 0; i < cands.size(); i++) {
    if (i == 1 && cands[1] == cands[0]) break;
    int64_t u = cands[i];
    // A candidate counts only if the offset in force at u leads back to local. In Paris on
    // 2024-03-31, 02:30 gives 00:30 and 01:30 UTC; the change is at 01:00 UTC, so both fail and
    // the search below finds 01:00 UTC, which is 03:00 local.
    if (local - loc.Lookup(u).offset_seconds != u) continue;
    any_valid = true;
    if (u > after) {
      *out = u;
      return true;
    }
  }
  if (any_valid || before_off == after_off) return false;
  // In a gap: the first instant whose offset is the later one.
  int64_t lo = cands[0], hi = cands[1];
  int first = loc.Lookup(lo).offset_seconds;
  // lo keeps the old offset and hi the new one, until they are a second apart and hi is the change
  // itself.
  while (hi - lo > 1) {
    int64_t mid = lo + (hi - lo) / 2;
    if (loc.Lookup(mid).offset_seconds == first) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  if (hi <= after) return false;
  *out = hi;
  return true;
}

}  // namespace

Expected<Schedule> ParseCronSpec(std::string_view spec) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < spec.size()) {
    while (i < spec.size() && std::isspace(static_cast<unsigned char>(spec[i]))) i++;
    size_t start = i;
    while (i < spec.size() && !std::isspace(static_cast<unsigned char>(spec[i]))) i++;
    if (i > start) fields.push_back(spec.substr(start, i - start));
  }
  if (fields.empty()) return Unexpected(Invalid(spec, "empty spec"));

  static const std::pair<const char*, const char*> kDescriptors[] = {
      {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},
      {"@weekly", "0 0 * * 0"}, {"@daily", "0 0 * * *"},    {"@midnight", "0 0 * * *"},
      {"@hourly", "0 * * * *"},
  };
  if (fields[0].front() == '@') {
    if (fields[0] == "@every") {
      if (fields.size() != 2) return Unexpected(Invalid(spec, "@every takes one duration"));
      auto d = ParseDuration(fields[1]);
      if (!d) return Unexpected(Invalid(spec, "bad @every duration"));
      // IsEvery tells an interval by a value above zero, so one that would be cut to 0 seconds
      // below must not pass.
      if (*d < Duration::Seconds(1)) return Unexpected(Invalid(spec, "@every needs at least 1s"));
      Schedule s;
      s.every_ = Duration::Seconds(d->WholeSeconds());
      return s;
    }
    for (const auto& [name, expansion] : kDescriptors) {
      if (fields[0] == name) {
        if (fields.size() != 1) return Unexpected(Invalid(spec, "a descriptor stands alone"));
        return ParseCronSpec(expansion);
      }
    }
    return Unexpected(Invalid(spec, fmt::format("unknown descriptor {}", fields[0])));
  }
  if (fields.size() != 5) {
    return Unexpected(Invalid(spec, fmt::format("expected exactly 5 fields, found {}", fields.size())));
  }

  static const Bounds kMinute{"minute", 0, 59, nullptr, 0};
  static const Bounds kHour{"hour", 0, 23, nullptr, 0};
  static const Bounds kDom{"day of month", 1, 31, nullptr, 0};
  static const Bounds kMonth{"month", 1, 12, &kMonths, 1};
  static const Bounds kDow{"day of week", 0, 7, &kDays, 0};

  Schedule s;
  std::vector<bool> bits;
  std::string why;
  if (!ParseField(fields[0], kMinute, false, &bits, &why)) return Unexpected(Invalid(spec, why));
  Fill(&s.minute_, bits);
  if (!ParseField(fields[1], kHour, false, &bits, &why)) return Unexpected(Invalid(spec, why));
  Fill(&s.hour_, bits);
  if (!ParseField(fields[2], kDom, true, &bits, &why)) return Unexpected(Invalid(spec, why));
  Fill(&s.dom_, bits);
  if (!ParseField(fields[3], kMonth, false, &bits, &why)) return Unexpected(Invalid(spec, why));
  Fill(&s.month_, bits);
  if (!ParseField(fields[4], kDow, true, &bits, &why)) return Unexpected(Invalid(spec, why));
  // Must come before Fill, which drops entry 7 because dow_ has seven bits; "5-7" ends as 0, 5 and
  // 6.
  if (bits[7]) bits[0] = true;  // 7 is Sunday too
  Fill(&s.dow_, bits);
  s.dom_star_ = fields[2].front() == '*' || fields[2].front() == '?';
  s.dow_star_ = fields[4].front() == '*' || fields[4].front() == '?';
  return s;
}

bool Schedule::MatchesDay(int day, int weekday) const {
  bool dom = dom_[day];
  bool dow = dow_[weekday];
  if (dom_star_ || dow_star_) return dom && dow;
  return dom || dow;
}

Time Schedule::Next(const Time& after, const Location& loc) const {
  if (IsEvery()) {
    // Cuts the start to whole seconds: 10:00:30.5 plus 90m gives 11:30:30.
    return Time::Unix(after.UnixSeconds()).Add(every_).In(loc);
  }
  Time::Civil c = after.In(loc).Fields();
  int64_t y = c.year;
  // Starting one minute on keeps the result later than the start, whatever its seconds; a 60 is
  // carried in the loop.
  int mo = c.month, d = c.day, h = c.hour, mi = c.minute + 1;
  const int64_t last_year = y + 9;  // covers 29 February across a skipped leap year
  const int64_t after_unix = after.UnixSeconds();
  // Each miss raises one field and resets the smaller ones, and the carries run from minute up to
  // year before the next test. "30 20/2 * * *" after 21:00 tries 21:01, jumps to 22:00, then steps
  // minute by minute to 22:30.
  for (;;) {
    if (mi > 59) {
      mi = 0;
      h++;
    }
    if (h > 23) {
      h = 0;
      d++;
    }
    // mo can be 13 here, for which DaysInMonth has no entry.
    if (mo <= 12 && d > DaysInMonth(y, mo)) {
      d = 1;
      mo++;
    }
    if (mo > 12) {
      mo = 1;
      y++;
    }
    if (y > last_year) return Time();
    if (!month_[mo]) {
      mo++;
      d = 1;
      h = 0;
      mi = 0;
      continue;
    }
    int64_t days = DaysFromCivil(y, mo, d);
    // days % 7 can be negative before 1970, so 11 is added first; day 0 gives 11 % 7 = 4, Thursday
    // with Sunday as 0.
    int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    if (!MatchesDay(d, weekday)) {
      d++;
      h = 0;
      mi = 0;
      continue;
    }
    if (!hour_[h]) {
      h++;
      mi = 0;
      continue;
    }
    if (!minute_[mi]) {
      mi++;
      continue;
    }
    int64_t unix;
    if (Resolve(days * 86400 + h * 3600 + mi * 60, loc, after_unix, &unix)) return Time::Unix(unix).In(loc);
    mi++;
  }
}

}  // namespace orvalo::janitor
