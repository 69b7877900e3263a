/*
 * Writes a Time in several text forms, and reads the key form and times stored as database text.
 * Writers take the clock from Time::Fields, so they show the value's own zone. Readers move a
 * Cursor from left to right over the text and fill a Parts; Build then checks ranges and calendar
 * and makes the Time. A failed attempt may leave its Cursor part way, so each form tried starts
 * with a fresh Cursor and Parts.
 */
#include "libs/core/time_text.h"

#include <date/date.h>

#include <optional>

namespace orvalo {

namespace {

// Indexed by the Weekday value, so Sunday must stay first; kMonths is indexed by month minus one.
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "+0200" for a zone that has no abbreviation of its own.
std::string ZoneText(const Time::Civil& c) {
  if (!c.abbrev.empty()) return c.abbrev;
  // Works in whole minutes with the sign set aside: -19800 seconds is -330 minutes and prints as
  // "-0530".
  int off = c.offset_seconds / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{:02d}{:02d}", sign, off / 60, off % 60);
}

// What was read, not yet checked. Fields a form does not have stay zero, and the two flags tell
// Build which kind of zone to make.
struct Parts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nsec = 0;
  bool has_offset = false;
  int offset = 0;  // seconds east of UTC
  std::string abbrev;
  bool has_abbrev = false;
};

// A reader over text it does not own, so the text must outlive it. Each step returns false on a
// mismatch and writes its output only on success. Lit and Digits stay in place when they fail;
// Fraction, Offset and Abbrev may already have moved.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool End() const { return i_ == s_.size(); }
  bool Lit(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    i_++;
    return true;
  }
  bool Digits(size_t n, int* out) {
    if (i_ + n > s_.size()) return false;
    int v = 0;
    for (size_t k = 0; k < n; k++) {
      char ch = s_[i_ + k];
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
    }
    i_ += n;
    *out = v;
    return true;
  }
  // An optional "." and one or more digits; only the first nine count.
  bool Fraction(int* nsec) {
    // No dot counts as success and leaves nsec untouched; a dot with no digit after it fails.
    if (!Lit('.')) return true;
    int digits = 0, v = 0;
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      if (digits < 9) {
        v = v * 10 + (s_[i_] - '0');
        digits++;
      }
      i_++;
    }
    if (i_ == start) return false;
    for (; digits < 9; digits++) v *= 10;
    *nsec = v;
    return true;
  }
  // "+hh:mm" with a colon, or "+hhmm" without.
  bool Offset(bool colon, int* out) {
    if (i_ >= s_.size() || (s_[i_] != '+' && s_[i_] != '-')) return false;
    int sign = s_[i_] == '-' ? -1 : 1;
    i_++;
    int h, m;
    // The colon is read only when asked for, so without it "+05:30" fails at the minutes.
    if (!Digits(2, &h) || (colon && !Lit(':')) || !Digits(2, &m) || h > 23 || m > 59) return false;
    *out = sign * (h * 3600 + m * 60);
    return true;
  }
  // The rest of the text as a zone abbreviation ("UTC", "CEST", "+03").
  bool Abbrev(std::string* out) {
    size_t start = i_;
    while (i_ < s_.size()) {
      char ch = s_[i_];
      bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' ||
                ch == '-';
      // Since this reads to the end and a space is refused, an abbreviation can only be the last
      // item of a form.
      if (!ok) return false;
      i_++;
    }
    if (i_ == start) return false;
    *out = std::string(s_.substr(start));
    return true;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

bool DatePart(Cursor& c, Parts& p) {
  return c.Digits(4, &p.year) && c.Lit('-') && c.Digits(2, &p.month) && c.Lit('-') && c.Digits(2, &p.day);
}

enum class Clock { kSeconds, kMinutes };

bool ClockPart(Cursor& c, Parts& p, Clock clock) {
  if (!c.Digits(2, &p.hour) || !c.Lit(':') || !c.Digits(2, &p.minute)) return false;
  // Seconds stay 0. In "12:30:15" the ":15" is left unread, which makes Form fail at its End
  // check.
  if (clock == Clock::kMinutes) return true;
  return c.Lit(':') && c.Digits(2, &p.second) && c.Fraction(&p.nsec);
}

std::optional<Time> Build(const Parts& p) {
  // Digits guarantees only the number of digits, so the ranges are checked here. Too large a day
  // for its month is caught by ymd.ok() below.
  if (p.month < 1 || p.month > 12 || p.day < 1 || p.hour > 23 || p.minute > 59 || p.second > 59) {
    return std::nullopt;
  }
  auto ymd = date::year{p.year} / date::month{static_cast<unsigned>(p.month)} / date::day{static_cast<unsigned>(p.day)};
  if (!ymd.ok()) return std::nullopt;
  Location loc = Location::UTC();
  if (p.has_abbrev) {
    // "+0000 UTC" becomes plain UTC, but "+0000 GMT" becomes a fixed zone so that its abbreviation
    // is kept for printing.
    if (p.offset != 0 || p.abbrev != "UTC") loc = Location::Fixed(p.abbrev, p.offset);
  } else if (p.has_offset && p.offset != 0) {
    // A zero offset without abbreviation stays UTC, unlike in ParseRFC3339, where "+00:00" gives a
    // fixed zone.
    loc = Location::Fixed("", p.offset);
  }
  return Time::Date(p.year, p.month, p.day, p.hour, p.minute, p.second, p.nsec, loc);
}

// Date, separator, clock, then what the form wants after it.
enum class Tail { kNone, kOffset, kGeneral };

std::optional<Time> Form(std::string_view text, char sep, Clock clock, Tail tail) {
  Cursor c(text);
  Parts p;
  if (!DatePart(c, p) || !c.Lit(sep) || !ClockPart(c, p, clock)) return std::nullopt;
  switch (tail) {
    case Tail::kNone: break;
    case Tail::kOffset:
      if (!c.Offset(true, &p.offset)) return std::nullopt;
      p.has_offset = true;
      break;
    case Tail::kGeneral:
      if (!c.Lit(' ') || !c.Offset(false, &p.offset) || !c.Lit(' ') || !c.Abbrev(&p.abbrev)) return std::nullopt;
      p.has_offset = p.has_abbrev = true;
      break;
  }
  // Without this check a form with no tail would accept text with an offset after the clock and
  // silently ignore it.
  if (!c.End()) return std::nullopt;
  return Build(p);
}

std::optional<Time> BareDate(std::string_view text) {
  Cursor c(text);
  Parts p;
  if (!DatePart(c, p) || !c.End()) return std::nullopt;
  return Build(p);
}

}  // namespace

std::string DateTimeText(const Time& t) {
  Time::Civil c = t.Fields();
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string DateText(const Time& t) {
  Time::Civil c = t.Fields();
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

std::string GeneralTimeText(const Time& t) {
  Time::Civil c = t.Fields();
  std::string out = DateTimeText(t);
  if (t.Nanosecond() != 0) {
    // The value is not zero here, so dropping trailing zeros stops at some digit and frac cannot
    // run empty.
    std::string frac = fmt::format("{:09d}", t.Nanosecond());
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  int off = c.offset_seconds / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format(" {}{:02d}{:02d} {}", sign, off / 60, off % 60, ZoneText(c));
  return out;
}

std::string RFC1123(const Time& t) {
  Time::Civil c = t.Fields();
  // The zone is the value's own, so a UTC time ends in "UTC", not the "GMT" that HTTP dates use.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}", kWeekdays[static_cast<int>(c.weekday)], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second, ZoneText(c));
}

std::string KeyTimeText(const Time& t) {
  Time::Civil c = t.Fields();
  // Neither zone nor fraction is written. ParseKeyTimeText reads the clock as UTC, so only a time
  // shown in UTC with whole seconds comes back as the same instant.
  return fmt::format("{:04d}-{:02d}-{:02d}_{:02d}-{:02d}-{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

Expected<Time> ParseKeyTimeText(std::string_view text) {
  Cursor c(text);
  Parts p;
  bool ok = DatePart(c, p) && c.Lit('_') && c.Digits(2, &p.hour) && c.Lit('-') && c.Digits(2, &p.minute) &&
            c.Lit('-') && c.Digits(2, &p.second) && c.End();
  // Build runs only when the whole text matched; a bad shape and an impossible date end in the
  // same error.
  std::optional<Time> t = ok ? Build(p) : std::nullopt;
  if (!t) return Unexpected(ErrBadTime.Wrap(fmt::format("\"{}\"", text)));
  return *t;
}

Expected<Time> ParseDatabaseTime(std::string_view text) {
  // Tried on the untouched text, because an abbreviation may itself end in "Z" and would lose it
  // below.
  if (auto t = Form(text, ' ', Clock::kSeconds, Tail::kGeneral)) return *t;
  std::string_view s = text;
  // "2026-03-03T21:05:07Z" loses its "Z" and then fits the form without an offset, which Build
  // reads as UTC.
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  for (Tail tail : {Tail::kOffset, Tail::kNone}) {
    for (char sep : {' ', 'T'}) {
      if (auto t = Form(s, sep, Clock::kSeconds, tail)) return *t;
    }
  }
  // "2026-03-03 21:05" failed above for want of seconds and is taken here. No offset is tried with
  // this short clock, so "2026-03-03 21:05+01:00" ends in the error.
  for (char sep : {' ', 'T'}) {
    if (auto t = Form(s, sep, Clock::kMinutes, Tail::kNone)) return *t;
  }
  if (auto t = BareDate(s)) return *t;
  // Quotes the original text, including a "Z" that was removed from s.
  return Unexpected(ErrBadTime.Wrap(fmt::format("\"{}\"", text)));
}

}  // namespace orvalo
