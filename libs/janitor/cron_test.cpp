/*
 * Checks Schedule through a table of specs, start times and expected next runs, and checks that
 * malformed specs are refused with an error that names them. Zone and At turn the table's texts
 * into a Location and a Time; each row then goes through ParseCronSpec and a single call of Next.
 * The rows do not depend on each other, so a new case is just another line. Offsets are written
 * out in the times, which tells the two passes of a repeated hour apart: in Paris 02:30+02:00 is
 * the first, 02:30+01:00 the second.
 */
#include "libs/janitor/cron.h"

#include <gtest/gtest.h>

namespace orvalo::janitor {
namespace {

// A zone that cannot be loaded marks the test failed and falls back to UTC, so the caller can go
// on without an empty result.
Location Zone(const char* name) {
  auto loc = Location::Load(name);
  EXPECT_TRUE(loc.has_value()) << name;
  return loc ? *loc : Location::UTC();
}

Time At(const char* rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? *t : Time();
}

TEST(Cron, NextRun) {
  struct Case {
    const char* spec;
    const char* zone;
    const char* after;
    const char* want;  // nullptr: never
  } cases[] = {
      // Plain fields.
      {"00 04 * * *", "UTC", "2024-05-10T03:59:00Z", "2024-05-10T04:00:00Z"},
      {"00 04 * * *", "UTC", "2024-05-10T04:00:00Z", "2024-05-11T04:00:00Z"},
      {"00 04 * * *", "UTC", "2024-05-10T04:00:30.5Z", "2024-05-11T04:00:00Z"},
      {"00 04 * * *", "UTC", "2024-12-31T05:00:00Z", "2025-01-01T04:00:00Z"},
      {"*/15 * * * *", "UTC", "2024-05-10T10:07:00Z", "2024-05-10T10:15:00Z"},
      {"*/15 * * * *", "UTC", "2024-05-10T23:59:00Z", "2024-05-11T00:00:00Z"},
      {"5,10 0 * * *", "UTC", "2024-05-10T00:05:00Z", "2024-05-10T00:10:00Z"},
      {"0 9-17/4 * * *", "UTC", "2024-05-10T10:00:00Z", "2024-05-10T13:00:00Z"},
      {"0 9-17/4 * * *", "UTC", "2024-05-10T17:00:00Z", "2024-05-11T09:00:00Z"},
      {"30 20/2 * * *", "UTC", "2024-05-10T21:00:00Z", "2024-05-10T22:30:00Z"},
      {"0 0 31 * *", "UTC", "2024-04-01T00:00:00Z", "2024-05-31T00:00:00Z"},
      // Names, any case; weekday 7 is Sunday.
      {"0 0 * * MON", "UTC", "2024-05-12T12:00:00Z", "2024-05-13T00:00:00Z"},
      {"0 0 * * mon-wed", "UTC", "2024-05-16T00:00:00Z", "2024-05-20T00:00:00Z"},
      {"0 0 * * 7", "UTC", "2024-05-13T00:00:00Z", "2024-05-19T00:00:00Z"},
      {"0 0 * * 5-7", "UTC", "2024-05-18T01:00:00Z", "2024-05-19T00:00:00Z"},
      {"0 0 1 jan *", "UTC", "2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z"},
      {"0 0 1 Jun-Aug/2 *", "UTC", "2024-06-02T00:00:00Z", "2024-08-01T00:00:00Z"},
      // Both day fields restricted: either matches. One of them "*": only the other.
      {"0 12 13 * FRI", "UTC", "2024-09-01T00:00:00Z", "2024-09-06T12:00:00Z"},
      {"0 12 13 * FRI", "UTC", "2024-09-10T00:00:00Z", "2024-09-13T12:00:00Z"},
      {"0 0 */10 * *", "UTC", "2024-05-21T00:00:00Z", "2024-05-31T00:00:00Z"},
      {"0 0 ? * SUN", "UTC", "2024-05-13T00:00:00Z", "2024-05-19T00:00:00Z"},
      // Leap days and impossible dates.
      {"0 0 29 2 *", "UTC", "2024-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"0 0 29 2 *", "UTC", "2097-01-01T00:00:00Z", "2104-02-29T00:00:00Z"},
      {"0 0 30 2 *", "UTC", "2024-01-01T00:00:00Z", nullptr},
      // Descriptors.
      {"@daily", "UTC", "2024-05-10T10:00:00Z", "2024-05-11T00:00:00Z"},
      {"@midnight", "UTC", "2024-05-10T10:00:00Z", "2024-05-11T00:00:00Z"},
      {"@hourly", "UTC", "2024-05-10T10:00:00Z", "2024-05-10T11:00:00Z"},
      {"@weekly", "UTC", "2024-05-10T10:00:00Z", "2024-05-12T00:00:00Z"},
      {"@monthly", "UTC", "2024-05-10T10:00:00Z", "2024-06-01T00:00:00Z"},
      {"@yearly", "UTC", "2024-05-10T10:00:00Z", "2025-01-01T00:00:00Z"},
      {"@annually", "UTC", "2024-05-10T10:00:00Z", "2025-01-01T00:00:00Z"},
      {"@every 90m", "UTC", "2024-05-10T10:00:30.5Z", "2024-05-10T11:30:30Z"},
      {"@every 1.5s", "UTC", "2024-05-10T10:00:00Z", "2024-05-10T10:00:01Z"},
      // Local time zones.
      {"00 04 * * *", "America/New_York", "2024-05-10T03:59:00-04:00", "2024-05-10T04:00:00-04:00"},
      {"00 04 * * *", "Europe/Paris", "2024-05-10T04:00:00Z", "2024-05-11T04:00:00+02:00"},
      // Paris, spring forward on 2024-03-31: 02:00 CET becomes 03:00 CEST.
      // A skipped time runs at the end of the gap, once.
      {"30 2 * * *", "Europe/Paris", "2024-03-31T01:00:00+01:00", "2024-03-31T03:00:00+02:00"},
      {"30 2 * * *", "Europe/Paris", "2024-03-31T03:00:00+02:00", "2024-04-01T02:30:00+02:00"},
      {"*/15 2 * * *", "Europe/Paris", "2024-03-31T01:50:00+01:00", "2024-03-31T03:00:00+02:00"},
      {"*/15 2 * * *", "Europe/Paris", "2024-03-31T03:00:00+02:00", "2024-04-01T02:00:00+02:00"},
      {"0 * * * *", "Europe/Paris", "2024-03-31T01:00:00+01:00", "2024-03-31T03:00:00+02:00"},
      {"0 * * * *", "Europe/Paris", "2024-03-31T03:00:00+02:00", "2024-03-31T04:00:00+02:00"},
      {"00 04 * * *", "Europe/Paris", "2024-03-30T04:00:00+01:00", "2024-03-31T04:00:00+02:00"},
      // Paris, fall back on 2024-10-27: 03:00 CEST becomes 02:00 CET; 02:xx happens twice
      // and runs once, at the first pass.
      {"30 2 * * *", "Europe/Paris", "2024-10-27T00:00:00+02:00", "2024-10-27T02:30:00+02:00"},
      {"30 2 * * *", "Europe/Paris", "2024-10-27T02:30:00+02:00", "2024-10-28T02:30:00+01:00"},
      {"*/30 * * * *", "Europe/Paris", "2024-10-27T02:30:00+02:00", "2024-10-27T03:00:00+01:00"},
      {"00 04 * * *", "Europe/Paris", "2024-10-26T04:00:00+02:00", "2024-10-27T04:00:00+01:00"},
      // Started during the second pass: the rest of that hour still runs.
      {"*/30 * * * *", "Europe/Paris", "2024-10-27T02:10:00+01:00", "2024-10-27T02:30:00+01:00"},
      // New York, both directions.
      {"30 2 * * *", "America/New_York", "2024-03-10T01:59:00-05:00", "2024-03-10T03:00:00-04:00"},
      {"30 2 * * *", "America/New_York", "2024-03-10T03:00:00-04:00", "2024-03-11T02:30:00-04:00"},
      {"30 1 * * *", "America/New_York", "2024-11-03T00:00:00-04:00", "2024-11-03T01:30:00-04:00"},
      {"30 1 * * *", "America/New_York", "2024-11-03T01:30:00-04:00", "2024-11-04T01:30:00-05:00"},
      {"@hourly", "America/New_York", "2024-11-03T01:00:00-04:00", "2024-11-03T02:00:00-05:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.spec << " in " << c.zone << " after " << c.after);
    auto schedule = ParseCronSpec(c.spec);
    // Fatal, since the next lines dereference schedule; it ends the whole table and not just this
    // row.
    ASSERT_TRUE(schedule.has_value()) << schedule.error().Message();
    Location loc = Zone(c.zone);
    Time got = schedule->Next(At(c.after), loc);
    // For "0 0 30 2 *" Next looks from 2024 to the end of 2033, nine years on, finds no 30
    // February and returns the zero time.
    if (!c.want) {
      EXPECT_TRUE(got.IsZero()) << got.RFC3339();
      continue;
    }
    EXPECT_TRUE(got.Equal(At(c.want))) << "got " << got.RFC3339();
    // The wanted texts carry offsets and no zone names, so the zone is compared apart: Next must
    // return its time in the zone it was given.
    EXPECT_TRUE(got.Loc() == loc);
  }
}

TEST(Cron, InvalidSpecs) {
  // Among the rules broken here: "1,,2" and "1-" leave an empty value, "5-1" runs backwards,
  // "MONDAY" is longer than the three letters a name may have, MON is no month, "?" is refused
  // outside the day fields, and "@every 10ms" is under one second.
  const char* specs[] = {
      "",           "   ",          "* * * *",       "* * * * * *",   "60 * * * *",  "* 24 * * *",
      "* * 0 * *",  "* * 32 * *",   "* * * 0 *",     "* * * 13 *",    "* * * * 8",   "*/0 * * * *",
      "5-1 * * * *", "a * * * *",   "1,,2 * * * *",  "1- * * * *",    "1-2-3 * * * *", "*/5/2 * * * *",
      "? * * * *",  "* * * JANUARY *", "* * * * MONDAY", "* * * MON *", "-1 * * * *",  "*/ * * * *",
      "@reboot",    "@every",       "@every 10ms",   "@every soon",   "@daily 5",    "@every 1h 2h",
  };
  for (const char* spec : specs) {
    auto s = ParseCronSpec(spec);
    ASSERT_FALSE(s.has_value()) << "\"" << spec << "\" parsed";
    // Each reason is wrapped in the same error, so callers can test for that one whatever went
    // wrong.
    EXPECT_TRUE(s.error().Is(ErrInvalidCronSpec)) << spec;
  }
}

TEST(Cron, ErrorNamesTheSpec) {
  // "61" passes the digit check but lies above 59, so ParseField reports a bad minute value with
  // the allowed range 0-59, and Invalid adds the whole spec in quotes. Both parts must reach the
  // message.
  auto s = ParseCronSpec("61 4 * * *");
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Message().find("\"61 4 * * *\""), std::string::npos) << s.error().Message();
  EXPECT_NE(s.error().Message().find("minute"), std::string::npos) << s.error().Message();
}

}  // namespace
}  // namespace orvalo::janitor
