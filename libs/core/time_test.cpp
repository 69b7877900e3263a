/*
 * Exercises instants, zones, civil fields and RFC 3339 text through the public interface, chiefly
 * by building a time with Date or ParseRFC3339 and comparing what it prints. Expected clocks are
 * pinned to UTC, an offset in the text or a named zone, so they do not vary with the host. Checks
 * on the host's own zone compare it with itself. The named zones must exist in the time zone
 * database where the tests run.
 */
#include "libs/core/time.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvalo {
namespace {

TEST(Time, ZeroValue) {
  Time t;
  EXPECT_TRUE(t.IsZero());
  EXPECT_EQ(t.RFC3339Nano(), "0001-01-01T00:00:00Z");
  auto p = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(p);
  // The parsed text must reach the same second as the default constructor, which ties the parser
  // to the stored zero value.
  EXPECT_TRUE(p->IsZero());
}

TEST(Time, FormatsNanosecondsWithoutTrailingZeros) {
  auto utc = Location::UTC();
  EXPECT_EQ(Time::Date(2026, 3, 3, 21, 5, 0, 0, utc).RFC3339Nano(), "2026-03-03T21:05:00Z");
  EXPECT_EQ(Time::Date(2026, 3, 3, 21, 5, 0, 120000000, utc).RFC3339Nano(), "2026-03-03T21:05:00.12Z");
  // A single nanosecond needs all nine digits, so leading zeros must survive while trailing ones
  // go.
  EXPECT_EQ(Time::Date(2026, 3, 3, 21, 5, 0, 1, utc).RFC3339Nano(), "2026-03-03T21:05:00.000000001Z");
  EXPECT_EQ(Time::Date(2026, 3, 3, 21, 5, 0, 1, utc).RFC3339(), "2026-03-03T21:05:00Z");
}

TEST(Time, CarriesItsZone) {
  auto paris = Location::Load("Europe/Paris");
  ASSERT_TRUE(paris);
  // The same clock in January and July shows that Date picks the offset by season, not one per
  // zone.
  Time winter = Time::Date(2026, 1, 10, 12, 0, 0, 0, *paris);
  Time summer = Time::Date(2026, 7, 10, 12, 0, 0, 0, *paris);
  EXPECT_EQ(winter.RFC3339Nano(), "2026-01-10T12:00:00+01:00");
  EXPECT_EQ(summer.RFC3339Nano(), "2026-07-10T12:00:00+02:00");
  EXPECT_EQ(winter.Fields().abbrev, "CET");
  EXPECT_EQ(winter.UTC().RFC3339Nano(), "2026-01-10T11:00:00Z");
  auto ny = Location::Load("America/New_York");
  ASSERT_TRUE(ny);
  // 12:00 at +01:00 is 11:00 UTC, which is 06:00 at -05:00.
  EXPECT_EQ(winter.In(*ny).RFC3339Nano(), "2026-01-10T06:00:00-05:00");
  EXPECT_FALSE(Location::Load("Nowhere/Atlantis"));
  EXPECT_EQ(paris->ZoneName(), "Europe/Paris");
  EXPECT_EQ(Location::UTC().ZoneName(), "");
  EXPECT_EQ(Location::Fixed("X", 3600).ZoneName(), "");
  // The host's zone goes by "Local" but keeps its database name.
  if (!Location::Local().IsUTC()) {
    EXPECT_EQ(Location::Local().Name(), "Local");
    EXPECT_FALSE(Location::Local().ZoneName().empty());
    // The database name can be handed back to Load, which the name "Local" does not show by
    // itself.
    EXPECT_TRUE(Location::Load(Location::Local().ZoneName()));
  }
}

// The local zone: TZ when it names a known zone, else the system's, else UTC.
TEST(Time, LocalZoneFollowsTZ) {
  // A January instant, so New York is on standard time: -18000 is five hours, while in summer it
  // would be four.
  const int64_t winter = Time::Date(2026, 1, 10, 12, 0, 0, 0, Location::UTC()).UnixSeconds();
  const Location system = Location::LocalFor(nullptr);
  // This needs a host whose system zone can be found; without one LocalFor returns UTC, whose name
  // differs.
  EXPECT_EQ(system.Name(), "Local");
  struct Case {
    const char* tz;
    int offset;  // -1: the system's zone
  };
  // The last four values fall back in different ways: an unknown name, empty text, text that is
  // empty once the colon is removed, and a path with no zoneinfo folder.
  for (const Case& c : std::vector<Case>{
           {"Asia/Kolkata", 19800},
           {":Asia/Kolkata", 19800},
           {"/usr/share/zoneinfo/America/New_York", -18000},
           {"UTC", 0},
           {"Nowhere/Atlantis", -1},
           {"", -1},
           {":", -1},
           {"/etc/localtime", -1},
       }) {
    SCOPED_TRACE(c.tz);
    Location l = Location::LocalFor(c.tz);
    EXPECT_EQ(l.Name(), "Local");
    // None of the listed zones has an offset of -1 second, so the value is free to serve as a
    // marker.
    if (c.offset == -1) {
      EXPECT_EQ(l, system);
    } else {
      EXPECT_EQ(l.Lookup(winter).offset_seconds, c.offset);
    }
  }
  Time t = Time::Date(2026, 1, 10, 4, 0, 0, 0, Location::LocalFor("Asia/Kolkata"));
  EXPECT_EQ(t.RFC3339(), "2026-01-10T04:00:00+05:30");
  EXPECT_EQ(t.Fields().abbrev, "IST");
}

TEST(Time, ParseKeepsOffsetAndRoundTrips) {
  // These hold on any host: the parser swaps in the local zone only where its offset at that
  // instant equals the one in the text, so the printed form is unchanged.
  for (const char* text : {"2026-12-21T22:52:51.5+05:30", "2026-12-21T22:52:51-07:00", "2000-02-29T00:00:00Z",
                           "1999-12-31T23:59:59.999999999Z"}) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(t->RFC3339Nano(), text);
  }
  auto t = ParseRFC3339("2026-12-21T22:52:51.123456789123Z");
  ASSERT_TRUE(t);
  // The digits after the ninth are dropped, not rounded.
  EXPECT_EQ(t->Nanosecond(), 123456789);
}

TEST(Time, ParseRejects) {
  // The cases fail at different steps: "2026-12-21T22:52:51" is one character short for a zone, 30
  // February passes the range checks but not the calendar, and "+0100" lacks its colon.
  for (const char* bad : {"", "2026-12-21", "2026-12-21T22:52:51", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
                          "2026-12-21T24:00:00Z", "2026-12-21T22:52:51.Z", "2026-12-21T22:52:51+0100",
                          "2026-12-21T22:52:51Zjunk"}) {
    auto t = ParseRFC3339(bad);
    EXPECT_FALSE(t) << bad;
    if (!t) {
      // The error carries the rejected text, yet must still be recognised as ErrBadTime.
      EXPECT_TRUE(t.error().Is(ErrBadTime));
    }
  }
}

TEST(Time, Arithmetic) {
  auto utc = Location::UTC();
  Time a = Time::Date(2026, 12, 31, 23, 59, 59, 900000000, utc);
  // 900 ms plus 200 ms carries into the next second, which here also turns the year.
  Time b = a.Add(Duration::Milliseconds(200));
  EXPECT_EQ(b.RFC3339Nano(), "2027-01-01T00:00:00.1Z");
  EXPECT_EQ(b.Sub(a), Duration::Milliseconds(200));
  EXPECT_TRUE(a.Before(b));
  EXPECT_EQ(a.Add(Duration::Seconds(-60)).RFC3339Nano(), "2026-12-31T23:58:59.9Z");
  // 31 February counts on from 1 February by 30 days, which is 3 March in a year with 28 days in
  // February.
  EXPECT_EQ(Time::Date(2026, 1, 31, 0, 0, 0, 0, utc).AddDate(0, 1, 0).RFC3339(), "2026-03-03T00:00:00Z");
  EXPECT_EQ(b.Truncate(Duration::Seconds(1)).RFC3339Nano(), "2027-01-01T00:00:00Z");
}

TEST(Time, DatesOnBothSidesOf2038) {
  auto utc = Location::UTC();
  // The first two lie on either side of the 32-bit limit: 03:14:07 is 2^31 - 1 seconds and
  // 03:14:08 is 2^31.
  for (const char* text : {"2038-01-19T03:14:07Z", "2038-01-19T03:14:08Z", "2040-02-29T12:00:00Z",
                           "3921-10-31T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(t->RFC3339(), text);
    auto c = t->Fields();
    // Takes the fields apart and rebuilds the time, so Date is tested at these years as well as
    // the parser.
    EXPECT_EQ(Time::Date(c.year, c.month, c.day, c.hour, c.minute, c.second, 0, utc).RFC3339(), text);
  }
  EXPECT_EQ(Time::Date(2038, 1, 19, 3, 14, 8, 0, utc).UnixSeconds(), int64_t{1} << 31);
}

TEST(Time, CivilFields) {
  auto c = Time::Date(2026, 3, 3, 21, 5, 7, 0, Location::UTC()).Fields();
  EXPECT_EQ(c.weekday, Weekday::kTuesday);
  // 31 days of January, 28 of February and 3 of March.
  EXPECT_EQ(c.yearday, 62);
  EXPECT_EQ(c.hour, 21);
  EXPECT_EQ(c.second, 7);
}

}  // namespace
}  // namespace orvalo
