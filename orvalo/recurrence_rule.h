#pragma once
// Recurrence rules of schedules (RFC 5545 RRULE text). The rule as typed is read
// by libical; the rule with its start is written here, in the part order the
// stored schedules use.

#include <string>
#include <string_view>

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

}  // namespace orvalo
