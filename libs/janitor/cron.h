#pragma once
// Cron expressions: five fields (minute, hour, day of month, month, day of week)
// read in one time zone, plus the descriptors @yearly, @annually, @monthly,
// @weekly, @daily, @midnight, @hourly and "@every <duration>".
//
// Field syntax: "*", "?" (day fields only), a value, a range "a-b", a step "/n"
// after any of these ("a/n" runs from a to the field's end), and comma lists.
// Months and weekdays also take three-letter English names (JAN, MON), any case;
// weekday 7 is Sunday like 0. When both day fields are restricted, a day matches
// either of them; when one of them is "*" only the other applies.
//
// Daylight-saving changes: a local time skipped by a change runs at the first
// instant after the gap; a local time that occurs twice runs at its first
// occurrence only, so a repeated hour runs once.

#include <bitset>
#include <string>
#include <string_view>

#include "libs/core/duration.h"
#include "libs/core/expected.h"
#include "libs/core/time.h"

namespace orvalo::janitor {

extern const Error ErrInvalidCronSpec;  // "janitor: invalid cron spec"

class Schedule {
 public:
  // The earliest run strictly after `after`, in `loc`. The zero time when the
  // expression can never match (for example "0 0 30 2 *").
  Time Next(const Time& after, const Location& loc) const;

  bool IsEvery() const { return every_.Count() > 0; }

 private:
  friend Expected<Schedule> ParseCronSpec(std::string_view spec);
  bool MatchesDay(int day, int weekday) const;

  std::bitset<60> minute_;
  std::bitset<24> hour_;
  std::bitset<32> dom_;    // 1..31
  std::bitset<13> month_;  // 1..12
  std::bitset<7> dow_;     // 0..6, Sunday first
  bool dom_star_ = false;
  bool dow_star_ = false;
  Duration every_;  // set for "@every"; the fields are unused then
};

// Parses a spec; errors wrap ErrInvalidCronSpec and name the offending part.
Expected<Schedule> ParseCronSpec(std::string_view spec);

}  // namespace orvalo::janitor
