#include "orvalo/recurrence_rule.h"

#include <gtest/gtest.h>
#include <libical/ical.h>

namespace orvalo {
namespace {

Location Zone(const char* name) { return Location::Load(name).value(); }

TEST(RecurrenceRule, TextAndPartOrder) {
  Time utc = Time::Date(2027, 1, 4, 10, 0, 0, 999999999, Location::UTC());
  Time london = Time::Date(2027, 7, 15, 18, 30, 5, 0, Zone("Europe/London"));
  struct Case {
    const char* typed;
    Time start;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"FREQ=WEEKLY;BYDAY=MO", utc, "DTSTART:20270104T100000Z\nRRULE:FREQ=WEEKLY;BYDAY=MO"},
           {"FREQ=DAILY;UNTIL=20270801T000000Z;INTERVAL=2", london,
            "DTSTART;TZID=Europe/London:20270715T183005\nRRULE:FREQ=DAILY;INTERVAL=2;UNTIL=20270801T000000Z"},
           // Parts come out in one order whatever the typed one (days as libical orders them);
           // Monday as week start is left out.
           {"byday=-1fr,2mo;bymonth=3,9;wkst=MO;freq=monthly;count=4;bysetpos=1;interval=1", utc,
            "DTSTART:20270104T100000Z\nRRULE:FREQ=MONTHLY;INTERVAL=1;COUNT=4;BYSETPOS=1;BYMONTH=3,9;BYDAY=2MO,-1FR"},
           {"FREQ=YEARLY;BYSECOND=3;BYMINUTE=2;BYHOUR=1;BYWEEKNO=5;BYYEARDAY=100;BYMONTHDAY=3,-1;WKST=SU", utc,
            "DTSTART:20270104T100000Z\nRRULE:FREQ=YEARLY;WKST=SU;BYMONTHDAY=3,-1;BYYEARDAY=100;BYWEEKNO=5;BYHOUR=1;"
            "BYMINUTE=2;BYSECOND=3"},
           // UNTIL is always UTC: a date alone is its midnight, a time without zone is read as UTC.
           {"FREQ=DAILY;UNTIL=20270801", utc, "DTSTART:20270104T100000Z\nRRULE:FREQ=DAILY;UNTIL=20270801T000000Z"},
           {"FREQ=DAILY;UNTIL=20270801T120000", london,
            "DTSTART;TZID=Europe/London:20270715T183005\nRRULE:FREQ=DAILY;UNTIL=20270801T120000Z"},
           // A zone without a database name (a fixed offset) is written in UTC.
           {"FREQ=HOURLY", Time::Date(2027, 1, 4, 12, 0, 0, 0, Location::Fixed("", 7200)),
            "DTSTART:20270104T100000Z\nRRULE:FREQ=HOURLY"},
       }) {
    auto got = RecurrenceRuleWithStart(c.typed, c.start);
    ASSERT_TRUE(got) << c.typed << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.typed;
  }
}

TEST(RecurrenceRule, PartsThatCannotBeReadAreErrors) {
  Time t = Time::Date(2027, 1, 4, 10, 0, 0, 0, Location::UTC());
  for (const char* typed : {"", "INTERVAL=2", "FREQ=SOMETIMES", "FREQ=DAILY;FOO=1", "FREQ=DAILY;BYEASTER=1",
                            "FREQ=DAILY;INTERVAL=0", "FREQ=DAILY;INTERVAL=x", "FREQ=DAILY;COUNT=",
                            "FREQ=DAILY;COUNT=3;UNTIL=20270801T000000Z", "FREQ=DAILY;BYDAY=XX",
                            "RRULE:FREQ=DAILY"}) {
    auto got = RecurrenceRuleWithStart(typed, t);
    ASSERT_FALSE(got) << typed << " gave " << *got;
    EXPECT_TRUE(got.error().Is(ErrRecurrenceRule)) << typed;
  }
}

// What is written reads back: the rule through libical, the zone by its name.
TEST(RecurrenceRule, ReadsBack) {
  for (const Location& loc : {Location::Local(), Zone("America/New_York"), Location::UTC()}) {
    Time start = Time::Date(2027, 3, 28, 1, 30, 0, 0, loc);
    auto text = RecurrenceRuleWithStart("FREQ=WEEKLY;BYDAY=SU;UNTIL=20270601T000000Z", start);
    ASSERT_TRUE(text);
    size_t nl = text->find('\n');
    ASSERT_NE(nl, std::string::npos);
    std::string dtstart = text->substr(0, nl), rrule = text->substr(nl + 1);
    ASSERT_EQ(rrule.rfind("RRULE:", 0), 0u);
    icalerror_clear_errno();
    icalrecurrencetype r = icalrecurrencetype_from_string(rrule.substr(6).c_str());
    EXPECT_EQ(r.freq, ICAL_WEEKLY_RECURRENCE) << rrule;
    EXPECT_EQ(icalerrno, ICAL_NO_ERROR);
    if (size_t tz = dtstart.find(";TZID="); tz != std::string::npos) {
      std::string name = dtstart.substr(tz + 6, dtstart.find(':') - tz - 6);
      EXPECT_NE(name, "Local");
      EXPECT_TRUE(Location::Load(name)) << name;
    } else {
      EXPECT_EQ(dtstart.back(), 'Z') << dtstart;
    }
  }
}

// Occurrences as UTC text, for the table below.
std::vector<std::string> UTCTexts(const std::vector<Time>& times) {
  std::vector<std::string> out;
  for (const Time& t : times) out.push_back(t.UTC().RFC3339());
  return out;
}

TEST(Recurrence, OccurrencesKeepTheirLocalTime) {
  const Location london = Zone("Europe/London");
  // 2027: clocks go forward on 28 March at 01:00 UTC and back on 31 October at 01:00 UTC.
  struct Case {
    const char* name;
    const char* typed;
    Time start;
    bool stored;  // the stored form with its start, else the rule as typed
    std::vector<std::string> want;  // the first occurrences, at most four
  } cases[] = {
      {"weekly 20:00 into summer time", "FREQ=WEEKLY", Time::Date(2027, 3, 21, 20, 0, 0, 0, london), true,
       {"2027-03-21T20:00:00Z", "2027-03-28T19:00:00Z", "2027-04-04T19:00:00Z", "2027-04-11T19:00:00Z"}},
      {"weekly 20:00 out of summer time", "FREQ=WEEKLY", Time::Date(2027, 10, 24, 20, 0, 0, 0, london), true,
       {"2027-10-24T19:00:00Z", "2027-10-31T20:00:00Z", "2027-11-07T20:00:00Z", "2027-11-14T20:00:00Z"}},
      // 01:30 does not exist on 28 March: the offset before the gap, so 02:30 summer time.
      {"a time in the gap", "FREQ=DAILY", Time::Date(2027, 3, 27, 1, 30, 0, 0, london), true,
       {"2027-03-27T01:30:00Z", "2027-03-28T01:30:00Z", "2027-03-29T00:30:00Z", "2027-03-30T00:30:00Z"}},
      // 01:30 happens twice on 31 October: the first of the two.
      {"a time that occurs twice", "FREQ=DAILY", Time::Date(2027, 10, 30, 1, 30, 0, 0, london), true,
       {"2027-10-30T00:30:00Z", "2027-10-31T00:30:00Z", "2027-11-01T01:30:00Z", "2027-11-02T01:30:00Z"}},
      // UNTIL is an instant: the occurrence at it counts, none after.
      {"until", "FREQ=DAILY;UNTIL=20270329T190000Z", Time::Date(2027, 3, 27, 20, 0, 0, 0, london), true,
       {"2027-03-27T20:00:00Z", "2027-03-28T19:00:00Z", "2027-03-29T19:00:00Z"}},
      {"count", "FREQ=WEEKLY;COUNT=2", Time::Date(2027, 3, 21, 20, 0, 0, 0, london), true,
       {"2027-03-21T20:00:00Z", "2027-03-28T19:00:00Z"}},
      {"a rule in UTC keeps UTC", "FREQ=WEEKLY", Time::Date(2027, 3, 21, 20, 0, 0, 0, Location::UTC()), true,
       {"2027-03-21T20:00:00Z", "2027-03-28T20:00:00Z", "2027-04-04T20:00:00Z", "2027-04-11T20:00:00Z"}},
      {"a typed rule counts in the start's zone", "FREQ=WEEKLY;BYDAY=SU,WE",
       Time::Date(2027, 3, 24, 20, 0, 0, 0, london), false,
       {"2027-03-24T20:00:00Z", "2027-03-28T19:00:00Z", "2027-03-31T19:00:00Z", "2027-04-04T19:00:00Z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.typed;
    if (c.stored) text = RecurrenceRuleWithStart(c.typed, c.start).value();
    auto rule = Recurrence::Parse(text);
    ASSERT_TRUE(rule) << rule.error().Message();
    Time end = c.start.AddDate(1, 0, 0);
    EXPECT_EQ(UTCTexts(rule->Between(c.start, c.start, end, 4)), c.want);
    // Next walks the same occurrences, strictly after the time it is given.
    Time at = c.start.Add(-Duration::Seconds(1));
    std::vector<Time> walked;
    for (size_t i = 0; i < 5; ++i) {
      at = rule->Next(c.start, at);
      if (at.IsZero()) break;
      walked.push_back(at);
    }
    for (const Time& t : walked) EXPECT_EQ(t.Loc(), c.start.Loc());
    walked.resize(std::min(walked.size(), c.want.size()));
    EXPECT_EQ(UTCTexts(walked), c.want);
  }
}

TEST(Recurrence, TheStoredStartIsUsedWhenNoneIsGiven) {
  auto rule = Recurrence::Parse("DTSTART;TZID=Europe/London:20270321T200000\nRRULE:FREQ=WEEKLY");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->Next(Time(), Time::Date(2027, 3, 22, 0, 0, 0, 0, Location::UTC())).UTC().RFC3339(),
            "2027-03-28T19:00:00Z");
  EXPECT_EQ(rule->Zone()->ZoneName(), "Europe/London");
}

TEST(Recurrence, TextsThatCannotBeRead) {
  for (const char* text : {"", "DTSTART:20270321T200000Z", "DTSTART:20270321T200000Z\nRRULE:FREQ=SOMETIMES",
                           "DTSTART;TZID=Nowhere/Atlantis:20270321T200000\nRRULE:FREQ=DAILY",
                           "DTSTART:2027-03-21\nRRULE:FREQ=DAILY", "RRULE:FREQ=DAILY\nRRULE:FREQ=WEEKLY"}) {
    auto rule = Recurrence::Parse(text);
    ASSERT_FALSE(rule) << text;
    EXPECT_TRUE(rule.error().Is(ErrRecurrenceRule)) << text;
  }
}

}  // namespace
}  // namespace orvalo
