#pragma once
// Recurrence rules of schedules (RFC 5545 RRULE text). The rule as typed is read
// by libical; the rule with its start is written here, in the part order the
// stored schedules use.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/expected.h"
#include "libs/core/time.h"

namespace orvalo {

extern const Error ErrRecurrenceRule;  // "orvalo: cannot read recurrence rule"

// "DTSTART:20260415T110000Z\nRRULE:FREQ=WEEKLY;..." for a start in UTC, else
// "DTSTART;TZID=<zone>:20260415T120000\nRRULE:...": the start cut to whole
// seconds, then the typed rule's parts in the order FREQ, INTERVAL, WKST, COUNT,
// UNTIL (in UTC), BYSETPOS, BYMONTH, BYMONTHDAY, BYYEARDAY, BYWEEKNO, BYDAY,
// BYHOUR, BYMINUTE, BYSECOND; INTERVAL only when typed, WKST only when not
// Monday. A start whose zone has no database name is written in UTC.
Expected<std::string> RecurrenceRuleWithStart(std::string_view typed_rule, const Time& start);

// A stored rule read back for expansion. Occurrences are counted in the zone of
// the rule's start (its TZID, UTC for a start in UTC, else the start's own
// zone), so a weekly 20:00 stays at 20:00 local across DST changes. A local
// time that occurs twice is the first of the two; one that falls in a gap uses
// the offset before the gap.
class Recurrence {
 public:
  // RecurrenceRuleWithStart's text, or a bare rule as typed.
  static Expected<Recurrence> Parse(std::string_view text);

  // The first occurrence strictly after `after` of the rule started at `start`
  // (taken in the rule's zone, whole seconds); the zero time when none is left.
  // A zero start means the start the text names.
  Time Next(const Time& start, const Time& after) const;
  // The occurrences from `from` to `to`, both included, at most `limit`.
  std::vector<Time> Between(const Time& start, const Time& from, const Time& to, size_t limit) const;

  // The zone named by the text; none when the start's own zone counts.
  const std::optional<Location>& Zone() const { return zone_; }

 private:
  // Calls fn with each occurrence in order until it returns false or none is left.
  template <typename Fn>
  void Each(const Time& start, Fn fn) const;

  std::string rule_;            // the RRULE value
  std::optional<Location> zone_;
  std::optional<Time> dtstart_;  // the start the text names, in zone_
  Time until_;                   // zero: unbounded
};

}  // namespace orvalo
