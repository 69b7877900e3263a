#pragma once
// A point in time with nanoseconds and the zone it is shown in. The zero value is
// 0001-01-01T00:00:00Z, as in every stored record. The text form is RFC 3339 with
// nanoseconds, trailing zeros dropped, in the value's own zone or offset.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "libs/core/duration.h"
#include "libs/core/expected.h"

namespace date {
class time_zone;
}

namespace orvalo {

// Where a time is shown: UTC, a fixed offset (from parsed text), or a named zone.
class Location {
 public:
  static Location UTC();
  // The zone the environment variable TZ names when it is set and known, else
  // the system's (/etc/localtime), else UTC; taken once.
  static Location Local();
  // The same rule for a given TZ value (nullptr: unset), read afresh.
  static Location LocalFor(const char* tz);
  static Location Fixed(std::string name, int offset_seconds);
  // A zone of the system's database; an error for an unknown name.
  static Expected<Location> Load(std::string_view name);

  // "UTC", "Local", the zone's name, or the fixed zone's name (may be empty).
  std::string Name() const;
  // The zone database's name of a named zone, the local one included
  // ("Europe/London"); empty for UTC and fixed offsets.
  std::string ZoneName() const;
  bool IsUTC() const { return kind_ == Kind::kUTC; }

  struct Info {
    int offset_seconds;
    std::string abbrev;
  };
  Info Lookup(int64_t unix_seconds) const;

  bool operator==(const Location& o) const;

 private:
  // A local location over z; UTC when no zone is known.
  static Location LocalIn(const date::time_zone* z);

  enum class Kind { kUTC, kFixed, kZone };
  Kind kind_ = Kind::kUTC;
  int offset_ = 0;
  std::string name_;
  const date::time_zone* zone_ = nullptr;
  bool local_ = false;
};

enum class Weekday { kSunday = 0, kMonday, kTuesday, kWednesday, kThursday, kFriday, kSaturday };

class Time {
 public:
  // The zero time.
  Time() = default;

  static Time Now();  // in the local zone
  static Time Unix(int64_t seconds, int64_t nanoseconds = 0);  // in the local zone
  static Time Date(int year, int month, int day, int hour, int min, int sec, int nsec,
                   const Location& loc);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_; }
  int64_t UnixNano() const { return sec_ * 1000000000 + nsec_; }
  int Nanosecond() const { return nsec_; }

  Time UTC() const { return In(Location::UTC()); }
  Time Local() const { return In(Location::Local()); }
  Time In(const Location& loc) const;
  const Location& Loc() const { return loc_; }

  // Civil fields in the value's zone.
  struct Civil {
    int year, month, day, hour, minute, second;
    Weekday weekday;
    int yearday;  // 1..366
    int offset_seconds;
    std::string abbrev;
  };
  Civil Fields() const;

  Time Add(Duration d) const;
  Duration Sub(const Time& o) const;
  Time AddDate(int years, int months, int days) const;
  bool Before(const Time& o) const { return *this < o; }
  bool After(const Time& o) const { return o < *this; }
  // Same instant, whatever the zones.
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  bool operator<(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  // Instant and zone; stored records compare this way.
  bool operator==(const Time& o) const { return Equal(o) && loc_ == o.loc_; }

  Time Truncate(Duration d) const;

  // "2006-01-02T15:04:05.999999999Z07:00" (trailing zeros and the dot dropped).
  std::string RFC3339Nano() const;
  // "2006-01-02T15:04:05Z07:00".
  std::string RFC3339() const;

 private:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  Location loc_;
};

extern const Error ErrBadTime;

// Parses RFC 3339 text with an optional fraction of up to nine digits. "Z" gives
// UTC; an offset gives a fixed zone (the local zone where the offset matches it).
Expected<Time> ParseRFC3339(std::string_view text);

}  // namespace orvalo
