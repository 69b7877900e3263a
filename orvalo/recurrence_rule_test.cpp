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

}  // namespace
}  // namespace orvalo
