/*
 * Converts between instants, civil dates and RFC 3339 text. A Time holds seconds since 1970,
 * nanoseconds and a Location. Location::Lookup gives the offset at an instant; Fields adds it to
 * get the displayed clock, while Date searches for the instant that shows a given clock. Unix,
 * Date and Add keep the nanoseconds within 0 to 999,999,999 by rounding seconds down, which
 * comparison and formatting rely on. The local zone is found once per process and then shared.
 */
#include "libs/core/time.h"

#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <cstdlib>

namespace orvalo {

const Error ErrBadTime = Error::New("time: cannot parse time");

namespace {

// A zone of the database by the name TZ gives: an optional leading ':', and a
// file path under a zoneinfo folder names the zone below it.
const date::time_zone* ZoneOfTZ(std::string_view tz) {
  if (!tz.empty() && tz.front() == ':') tz.remove_prefix(1);
  if (!tz.empty() && tz.front() == '/') {
    // The last "/zoneinfo/" counts, and 10 is its length: "/usr/share/zoneinfo/America/New_York"
    // leaves "America/New_York". A path without it, such as "/etc/localtime", gives nullptr, so
    // ZoneForTZ goes on to the system's zone.
    auto at = tz.rfind("/zoneinfo/");
    if (at == std::string_view::npos) return nullptr;
    tz.remove_prefix(at + 10);
  }
  if (tz.empty()) return nullptr;
  try {
    // locate_zone throws for an unknown name; here that only means the caller should try its next
    // choice.
    return date::locate_zone(tz);
  } catch (const std::exception&) {
    return nullptr;
  }
}

const date::time_zone* ZoneForTZ(const char* tz) {
  if (tz) {
    if (const date::time_zone* z = ZoneOfTZ(tz)) return z;
  }
  try {
    return date::current_zone();  // /etc/localtime
  } catch (const std::exception&) {
    return nullptr;
  }
}

const date::time_zone* LocalZone() {
  // A function-local static is initialised once, even with several threads calling. Later changes
  // to TZ are therefore not seen here; LocalFor is the way to read a value afresh.
  static const date::time_zone* zone = ZoneForTZ(std::getenv("TZ"));
  return zone;
}

// Division rounded down, where C++ rounds towards zero: one is taken off when there is a remainder
// and the signs differ. FloorDiv(-1, 86400) is -1, not 0, which puts the second before 1970 in the
// previous day. b must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Location Location::UTC() { return Location(); }

Location Location::LocalIn(const date::time_zone* z) {
  Location l;
  if (!z) return l;
  l.kind_ = Kind::kZone;
  l.zone_ = z;
  l.local_ = true;
  return l;
}

Location Location::Local() { return LocalIn(LocalZone()); }

Location Location::LocalFor(const char* tz) { return LocalIn(ZoneForTZ(tz)); }

Location Location::Fixed(std::string name, int offset_seconds) {
  Location l;
  l.kind_ = Kind::kFixed;
  l.name_ = std::move(name);
  l.offset_ = offset_seconds;
  return l;
}

Expected<Location> Location::Load(std::string_view name) {
  // These names are settled before the database is asked, so "Local" gives the process's zone and
  // an empty name is UTC, not an error.
  if (name.empty() || name == "UTC") return UTC();
  if (name == "Local") return Local();
  try {
    Location l;
    l.kind_ = Kind::kZone;
    l.zone_ = date::locate_zone(name);
    return l;
  } catch (const std::exception&) {
    return Unexpected(Error::Format("unknown time zone {}", name));
  }
}

std::string Location::Name() const {
  switch (kind_) {
    case Kind::kUTC: return "UTC";
    case Kind::kFixed: return name_;
    case Kind::kZone: return local_ ? "Local" : std::string(zone_->name());
  }
  return "UTC";
}

Location::Info Location::Lookup(int64_t unix_seconds) const {
  switch (kind_) {
    case Kind::kUTC: return {0, "UTC"};
    case Kind::kFixed: return {offset_, name_};
    case Kind::kZone: {
      // The offset of a named zone depends on the instant, so the argument must be true UTC
      // seconds; Date passes a local clock only as a first guess.
      auto info = zone_->get_info(date::sys_seconds{std::chrono::seconds{unix_seconds}});
      return {static_cast<int>(info.offset.count()), info.abbrev};
    }
  }
  return {0, "UTC"};
}

std::string Location::ZoneName() const {
  return kind_ == Kind::kZone ? std::string(zone_->name()) : std::string();
}

bool Location::operator==(const Location& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::kUTC: return true;
    case Kind::kFixed: return offset_ == o.offset_ && name_ == o.name_;
    // The local flag counts too: the host's zone from Local() and the same zone from Load() are
    // unequal, as they also differ in Name().
    case Kind::kZone: return zone_ == o.zone_ && local_ == o.local_;
  }
  return false;
}

Time Time::Now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return Unix(FloorDiv(ns, 1000000000), ns - FloorDiv(ns, 1000000000) * 1000000000);
}

Time Time::Unix(int64_t seconds, int64_t nanoseconds) {
  Time t;
  // The carry must be added before the next line reduces nanoseconds, since both work from the
  // original value. Unix(5, -1) becomes 4 seconds and 999,999,999 nanoseconds.
  seconds += FloorDiv(nanoseconds, 1000000000);
  nanoseconds -= FloorDiv(nanoseconds, 1000000000) * 1000000000;
  t.sec_ = seconds;
  t.nsec_ = static_cast<int32_t>(nanoseconds);
  t.loc_ = Location::Local();
  return t;
}

Time Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec,
                const Location& loc) {
  // Normalise month overflow like the civil calendar does.
  int64_t m0 = static_cast<int64_t>(month) - 1;
  // Month 14 gives m0 = 13, so one year is added and m0 becomes 1, February. Month 0 gives m0 =
  // -1, which is December of the year before.
  int64_t y = year + FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  // 64-bit before the multiplication below: days since 1970 times 86,400
  // leaves 32 bits in January 2038.
  int64_t days = int64_t{date::sys_days(date::year{static_cast<int>(y)} / date::month{static_cast<unsigned>(m0 + 1)} /
                                        date::day{1})
                             .time_since_epoch()
                             .count()} +
                 (int64_t{day} - 1);
  // The days were counted from the first of the month, so a day past its end rolls over, and
  // hours, minutes and seconds outside their ranges carry the same way.
  int64_t local = days * 86400 + int64_t(hour) * 3600 + int64_t(min) * 60 + sec;
  local += FloorDiv(nsec, 1000000000);
  int64_t ns = nsec - FloorDiv(nsec, 1000000000) * 1000000000;
  // Find the offset in force at that local time: try the offset at the guess twice.
  int off = loc.Lookup(local).offset_seconds;
  // The first offset was looked up as if the local clock were UTC, so near a change of offset it
  // may be the wrong one; the lookup at the resulting instant checks it.
  int64_t unix = local - off;
  int off2 = loc.Lookup(unix).offset_seconds;
  // In Paris on 2026-03-29 the clock jumps from 02:00 to 03:00. For 01:30 the first guess is +2 h,
  // the second +1 h, and +1 h holds at the new instant, so it is taken. For 02:30, which does not
  // exist, +1 h fails that test, so the first result stays and shows as 01:30.
  if (off2 != off) {
    int64_t unix2 = local - off2;
    if (loc.Lookup(unix2).offset_seconds == off2) unix = unix2;
  }
  Time t;
  t.sec_ = unix;
  t.nsec_ = static_cast<int32_t>(ns);
  t.loc_ = loc;
  return t;
}

// Only the zone shown changes; the instant stays the same.
Time Time::In(const Location& loc) const {
  Time t = *this;
  t.loc_ = loc;
  return t;
}

Time::Civil Time::Fields() const {
  Location::Info info = loc_.Lookup(sec_);
  int64_t local = sec_ + info.offset_seconds;
  // Rounding down keeps secs within 0 to 86,399 before 1970 as well: local = -1 is day -1 at
  // 23:59:59.
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  date::sys_days sd{date::days{days}};
  date::year_month_day ymd{sd};
  date::weekday wd{sd};
  auto jan1 = date::sys_days(ymd.year() / date::January / 1);
  Civil c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  // c_encoding counts from Sunday as 0, which is how Weekday is numbered; the cast depends on
  // that.
  c.weekday = static_cast<Weekday>(wd.c_encoding());
  c.yearday = static_cast<int>((sd - jan1).count()) + 1;
  c.offset_seconds = info.offset_seconds;
  c.abbrev = info.abbrev;
  return c;
}

Time Time::Add(Duration d) const {
  Time t = *this;
  int64_t ns = d.Count();
  t.sec_ += ns / 1000000000;
  // The remainder has the sign of d, so n lies between -999,999,999 and 1,999,999,998 and one
  // carry or borrow is enough. 200,000,000 plus -300,000,000 borrows a second and leaves
  // 900,000,000.
  int64_t n = t.nsec_ + ns % 1000000000;
  if (n >= 1000000000) {
    t.sec_++;
    n -= 1000000000;
  } else if (n < 0) {
    t.sec_--;
    n += 1000000000;
  }
  t.nsec_ = static_cast<int32_t>(n);
  return t;
}

Duration Time::Sub(const Time& o) const {
  return Duration((sec_ - o.sec_) * 1000000000 + (nsec_ - o.nsec_));
}

Time Time::AddDate(int years, int months, int days) const {
  Civil c = Fields();
  // Works on the displayed clock, not on elapsed time, so a day added across a change of offset
  // keeps the hour. Date rolls over what does not fit: 31 January plus one month is 31 February,
  // which becomes 3 March in 2026.
  return Date(c.year + years, c.month + months, c.day + days, c.hour, c.minute, c.second, nsec_, loc_);
}

Time Time::Truncate(Duration d) const {
  // This also keeps a zero step from reaching the remainder below.
  if (d.Count() <= 0) return *this;
  // Relative to the zero time, as stored times are.
  __int128 since = (static_cast<__int128>(sec_ - kZeroUnix) * 1000000000) + nsec_;
  // 128 bits are needed because the nanoseconds from year 1 to 2026 are about 6.4e19, beyond a
  // 64-bit integer. The zone plays no part, so a 24-hour step cuts at midnight UTC, not at local
  // midnight.
  since -= since % d.Count();
  Time t;
  t.loc_ = loc_;
  t.sec_ = kZeroUnix + static_cast<int64_t>(since / 1000000000);
  t.nsec_ = static_cast<int32_t>(since % 1000000000);
  return t;
}

namespace {

std::string Format(const Time& t, bool nanos) {
  Time::Civil c = t.Fields();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                                c.minute, c.second);
  if (nanos && t.Nanosecond() != 0) {
    // The padding to nine digits must come before zeros are dropped: 120000000 ends as "12", and 1
    // stays "000000001".
    std::string frac = fmt::format("{:09d}", t.Nanosecond());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (c.offset_seconds == 0) {  // "Z07:00" writes Z for every zero offset
    out += 'Z';
    return out;
  }
  int off = c.offset_seconds;
  char sign = off < 0 ? '-' : '+';
  // The sign comes off first, or both hours and minutes could print a minus. -5400 gives "-01:30";
  // seconds in an offset are dropped.
  if (off < 0) off = -off;
  out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
  return out;
}

// Reads exactly n digits at pos, with no sign or space allowed. It checks the bounds itself and
// writes out only on success.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    char ch = s[pos + i];
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string Time::RFC3339Nano() const { return Format(*this, true); }
std::string Time::RFC3339() const { return Format(*this, false); }

Expected<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Unexpected(ErrBadTime.Wrap(fmt::format("\"{}\"", s))); };
  int y, mo, d, h, mi, se;
  // The length test must come before the direct indexing. 20 is the 19 characters of date and
  // clock plus at least one for the zone.
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) || s[7] != '-' ||
      !Digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, &h) || s[13] != ':' ||
      !Digits(s, 14, 2, &mi) || s[16] != ':' || !Digits(s, 17, 2, &se)) {
    return bad();
  }
  // A leap second (60) is refused. The upper limit of the day is left to ymd.ok(), which knows
  // month lengths and leap years.
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59) return bad();
  auto ymd = date::year{y} / date::month{static_cast<unsigned>(mo)} / date::day{static_cast<unsigned>(d)};
  if (!ymd.ok()) return bad();
  size_t pos = 19;
  int nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are skipped without rounding. Fewer are scaled up after the loop, so
      // ".5" becomes 500,000,000.
      if (digits < 9) {
        nsec = nsec * 10 + (s[pos] - '0');
        digits++;
      }
      pos++;
    }
    if (pos == start) return bad();
    for (; digits < 9; digits++) nsec *= 10;
  }
  if (pos >= s.size()) return bad();
  Location loc = Location::UTC();
  int off = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    pos++;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // pos stays on the sign until the whole "+hh:mm" has been checked, hence the step of 6
    // afterwards.
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, &om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    off = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
    // "+00:00" also lands here and gives a fixed zone of offset 0, which operator== tells apart
    // from the UTC of "Z".
    loc = Location::Fixed("", off);
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t days = date::sys_days(ymd).time_since_epoch().count();
  // A clock east of UTC runs ahead, so its positive offset is subtracted to reach the instant.
  int64_t unix = days * 86400 + h * 3600 + mi * 60 + se - off;
  if (off != 0) {
    Location local = Location::Local();
    // The offset is compared at this very instant, so in a zone with summer time the same text
    // offset may match in July and not in January.
    if (local.Lookup(unix).offset_seconds == off) loc = local;
  }
  return Time::Unix(unix, nsec).In(loc);
}

}  // namespace orvalo
