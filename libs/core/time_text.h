#pragma once
// Text forms of a Time beside RFC 3339: the database's plain date and time, the
// general form with offset and zone abbreviation, RFC 1123 and the compact key
// form used in file names and URLs. Every writer prints the clock the value
// carries; nothing is converted.

#include <string>
#include <string_view>

#include "libs/core/expected.h"
#include "libs/core/time.h"

namespace orvalo {

// "2006-01-02 15:04:05".
std::string DateTimeText(const Time& t);
// "2006-01-02".
std::string DateText(const Time& t);
// "2006-01-02 15:04:05.999999999 -0700 MST": the fraction only as far as needed;
// a zone without an abbreviation prints its offset again ("+0200").
std::string GeneralTimeText(const Time& t);
// "Mon, 02 Jan 2006 15:04:05 MST".
std::string RFC1123(const Time& t);
// "2006-01-02_15-04-05".
std::string KeyTimeText(const Time& t);

// Reads KeyTimeText's form as a UTC time.
Expected<Time> ParseKeyTimeText(std::string_view text);

// Reads a time stored as text in a database column, trying in order: the general
// form; then, with one trailing "Z" removed, date and time with an optional
// fraction and an offset "+hh:mm" (space or "T" between); the same without an
// offset; date with hours and minutes; a bare date. Times without an offset are
// UTC. Fails with ErrBadTime when no form fits.
Expected<Time> ParseDatabaseTime(std::string_view text);

}  // namespace orvalo
