// The calendar's events and feed over a real store, the fleet of the test game
// and the scheduler on a clock of the test's own.
#include "orvalo/calendar_handler.h"

#include <gtest/gtest.h>
#include <libical/ical.h>

#include <filesystem>

#include "libs/audit/audit.h"
#include "libs/httprouter/testing.h"
#include "orvalo/config.h"
#include "orvalo/fixture_test.h"
#include "orvalo/multiserver.h"
#include "orvalo/recurrence_rule.h"
#include "pkg/logging/testing.h"
#include "tests/fakegame/fakegame.h"

namespace orvalo {
namespace {

namespace fs = std::filesystem;

Location Zone(const char* name) { return Location::Load(name).value(); }

// Puts a store in a temporary folder, a fleet and a scheduler over it, and the handler on top.
// Tests enter presets with Add, read them back through Get or Events, and move time by assigning
// now_. Googletest builds a fresh fixture object for each TEST_F, so nothing carries over between
// tests.
class CalendarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::NewTempDir("calendar");
    fs::create_directories(dir_ + "/base");
    store_ = NewManagerStore(dir_ + "/data", StoreGame{}, 0);
    MultiGridwarden::Deps deps{NewBaseHandler(nullptr), std::make_shared<fakegame::FakeGame>(), store_, dir_ + "/base"};
    fleet_ = std::make_shared<MultiGridwarden>(deps);
    ASSERT_TRUE(fleet_->LoadServers());
    // Three servers on top of what LoadServers gives, so the tests can use the numbers 0 to 3.
    for (int i = 1; i < 4; ++i) ASSERT_TRUE(fleet_->CreateServer(ctx_, nullptr));
    Scheduler::Options options;
    // Reads now_ at the time of the call, so a test that assigns now_ moves the scheduler's clock
    // too.
    options.now = [this] { return now_; };
    options.loop = false;
    scheduler_ = NewScheduler(store_, fleet_, options);
    calendar_ = std::make_shared<CalendarManager>(fleet_);
    handler_ = std::make_shared<CalendarHandler>(CalendarHandler::Deps{nullptr, calendar_, scheduler_, store_});
  }
  void TearDown() override {
    scheduler_.reset();
    // The fleet closes before dir_ is removed, since its base folder lies inside.
    fleet_->Close();
    fs::remove_all(dir_);
  }

  // A stored, scheduled preset: each schedule first entered at first and next due at next.
  struct Slot {
    int server;
    Time first;
    Time next;
    std::string rule = "";
  };
  // Builds the preset from the slots, lets change alter it, then saves it and hands it to the
  // scheduler. Because change runs after the slots are applied, it can overwrite what they set, as
  // the case with the unreadable rule does. The returned copy carries the ids from which tests
  // build the expected event ids and links.
  Preset Add(const std::string& name, const std::vector<Slot>& slots, std::function<void(Preset&)> change = {}) {
    Preset p = NewPreset(name);
    p.ScheduleEnabled = true;
    for (const Slot& slot : slots) {
      PresetSchedule s;
      s.InitialScheduledTime = slot.first;
      s.ScheduledTime = slot.next;
      if (!slot.rule.empty()) {
        s.RecurrenceEnabled = true;
        s.RecurrenceRuleBase = slot.rule;
        if (auto text = RecurrenceRuleWithStart(slot.rule, slot.first)) s.RecurrenceRule = *text;
      }
      // Keyed by server number, so two slots for the same server would leave just the later one.
      p.Schedules[slot.server] = s;
    }
    if (change) change(p);
    EXPECT_TRUE(store_->UpsertPreset(ctx_, p));
    EXPECT_TRUE(scheduler_->AddToSchedule(ctx_, p));
    return p;
  }

  // Calls the endpoint through a member pointer, without a router, so the routes and their
  // permission checks take no part here.
  httprouter::Recorder Get(void (CalendarHandler::*endpoint)(httpd::ResponseWriter&, httpd::Request&),
                           const std::string& target) {
    httpd::Request r = httprouter::NewRequest("GET", target);
    httprouter::Recorder w;
    ((*handler_).*endpoint)(w, r);
    return w;
  }
  // The events of a window as (title, start) pairs.
  std::vector<std::pair<std::string, std::string>> Events(const Time& from, const Time& to) {
    // Both bounds are turned to UTC so that they end in Z. A London time in April would end in
    // +01:00, and a plus sign in a query string decodes to a space.
    auto w = Get(&CalendarHandler::EventsAPI,
                 "/calendar/events.json?start=" + from.UTC().RFC3339() + "&end=" + to.UTC().RFC3339());
    EXPECT_EQ(w.status, 200) << w.body;
    std::vector<std::pair<std::string, std::string>> out;
    auto j = nlohmann::json::parse(w.body);
    // With nothing to show, the endpoint answers JSON null instead of an empty array.
    if (j.is_null()) return out;
    for (const auto& e : j) out.emplace_back(e["title"].get<std::string>(), e["start"].get<std::string>());
    // Sorting as text gives time order, because the starts share one form, in UTC with a trailing
    // Z. Events with equal starts come in no fixed order.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return out;
  }

  std::string dir_;
  Context ctx_ = audit::WithInternalActor(Context::Background(), "Test");
  // Noon on 5 January 2026: a weekly schedule first entered on the 1st has started once and is
  // next due on the 8th.
  Time now_ = Time::Date(2026, 1, 5, 12, 0, 0, 0, Location::UTC());
  std::shared_ptr<ManagerStore> store_;
  std::shared_ptr<MultiGridwarden> fleet_;
  std::shared_ptr<Scheduler> scheduler_;
  std::shared_ptr<CalendarManager> calendar_;
  std::shared_ptr<CalendarHandler> handler_;
};

Time UTC(int month, int day, int hour) { return Time::Date(2026, month, day, hour, 0, 0, 0, Location::UTC()); }

using EventList = std::vector<std::pair<std::string, std::string>>;

// The cases run in order on one fixture and share its fleet, so what one does to the servers holds
// for those after it.
TEST_F(CalendarTest, EdgeCases) {
  std::string server0 = fleet_->GetServerStatus().at(0).ServerName;
  struct Case {
    const char* name;
    std::function<void()> run;
  } cases[] = {
      {"no scheduled presets answers null",
       [&] {
         auto w = Get(&CalendarHandler::EventsAPI, "/calendar/events.json?start=2026-01-01T00:00:00Z&end=2026-02-01T00:00:00Z");
         EXPECT_EQ(w.status, 200);
         EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
         EXPECT_EQ(w.body, "null\n");
       }},
      {"a weekly schedule already started once shows every January week from its first start",
       [&] {
         // Expansion begins at the first start, not at the next one due, so 1 January appears
         // although the schedule is already due on the 8th. The weeks give 1, 8, 15, 22 and 29
         // January; 5 February lies past the end.
         Add("Weekly", {{0, UTC(1, 1, 20), UTC(1, 8, 20), "FREQ=WEEKLY"}});
         EXPECT_EQ(Events(UTC(1, 1, 0), UTC(2, 1, 0)),
                   (EventList{{server0 + ": Weekly", "2026-01-01T20:00:00Z"},
                           {server0 + ": Weekly", "2026-01-08T20:00:00Z"},
                           {server0 + ": Weekly", "2026-01-15T20:00:00Z"},
                           {server0 + ": Weekly", "2026-01-22T20:00:00Z"},
                           {server0 + ": Weekly", "2026-01-29T20:00:00Z"}}));
       }},
      {"a window without an occurrence still shows the next start; one without recurrence its own",
       [&] {
         // COUNT=2 allows 1 and 8 January, so a window in March holds no occurrence and the
         // schedule itself is shown at its ScheduledTime, the 8th. An event can therefore lie
         // outside the window that was asked for.
         Add("Weekly", {{0, UTC(1, 1, 20), UTC(1, 8, 20), "FREQ=WEEKLY;COUNT=2"}});
         Add("Once", {{1, UTC(1, 9, 20), UTC(1, 9, 20)}});
         auto events = Events(UTC(3, 1, 0), UTC(3, 2, 0));
         ASSERT_EQ(events.size(), 2u);
         EXPECT_EQ(events[0].second, "2026-01-08T20:00:00Z");
         EXPECT_EQ(events[1].second, "2026-01-09T20:00:00Z");
       }},
      {"an inactive championship event is neither on the page nor in the feed",
       [&] {
         Add("Inactive", {{0, UTC(1, 9, 20), UTC(1, 9, 20)}}, [](Preset& p) {
           p.ChampionshipID = Uuid::NewV4();
           p.Inactive = true;
         });
         EXPECT_EQ(Events(UTC(1, 1, 0), UTC(2, 1, 0)), EventList{});
         EXPECT_FALSE(fixture::Has(Get(&CalendarHandler::ICSFeed, "/calendar.ics").body, "BEGIN:VEVENT"));
       }},
      {"a deleted server's entries stay, titled by its number",
       [&] {
         Add("Two", {{0, UTC(1, 9, 20), UTC(1, 9, 20)}, {3, UTC(1, 10, 20), UTC(1, 10, 20)}});
         // Server 3 is gone for the rest of the table, so cases added below must not count on it.
         ASSERT_TRUE(fleet_->DeleteServer(ctx_, 3));
         EXPECT_EQ(Events(UTC(1, 1, 0), UTC(2, 1, 0)),
                   (EventList{{server0 + ": Two", "2026-01-09T20:00:00Z"}, {"Server 3: Two", "2026-01-10T20:00:00Z"}}));
       }},
      {"a rule that does not read shows the next start with a warning",
       [&] {
         logging::Capture log;
         // Add first builds a valid rule, then change replaces both the base rule and the full
         // text, so neither can be read. What remains is the next start on 8 January, not the
         // first one on the 1st.
         Add("Bad", {{0, UTC(1, 1, 20), UTC(1, 8, 20), "FREQ=WEEKLY"}}, [](Preset& p) {
           p.Schedules[0].RecurrenceRuleBase = "FREQ=SOMETIMES";
           p.Schedules[0].RecurrenceRule = "FREQ=SOMETIMES";
         });
         EXPECT_EQ(Events(UTC(1, 1, 0), UTC(2, 1, 0)), (EventList{{server0 + ": Bad", "2026-01-08T20:00:00Z"}}));
         EXPECT_TRUE(log.Has("Recurrence rule (FREQ=SOMETIMES) for scheduled event is invalid, recurrence "
                             "instances will not be displayed on calendar."));
         std::string feed = Get(&CalendarHandler::ICSFeed, "/calendar.ics").body;
         EXPECT_TRUE(fixture::Has(feed, "BEGIN:VEVENT"));
         EXPECT_FALSE(fixture::Has(feed, "RRULE"));
       }},
      {"start or end without an offset, or missing, answers 500",
       [&] {
         // In turn: start lacks an offset, end lacks one, end is missing, both are missing.
         for (const char* query : {"start=2026-01-01T00:00:00&end=2026-02-01T00:00:00Z",
                                   "start=2026-01-01T00:00:00Z&end=2026-02-01T00:00:00", "start=2026-01-01T00:00:00Z",
                                   ""}) {
           logging::Capture log;
           auto w = Get(&CalendarHandler::EventsAPI, std::string("/calendar/events.json?") + query);
           EXPECT_EQ(w.status, 500) << query;
           EXPECT_EQ(w.body, "Internal Server Error") << query;
           EXPECT_TRUE(log.Has("Couldn't load schedule")) << query;
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the schedule, because the cases compare whole event lists and would otherwise see
    // presets of the case before.
    for (const ScheduledPreset& e : scheduler_->CalendarEntries()) scheduler_->RemoveFromSchedule(ctx_, e.PresetID.String(), -1);
    c.run();
  }
}

// Compares the whole JSON text of one event, so key order, nulls and empty strings count as well
// as the values. Both sides are ordered_json for that reason: plain nlohmann::json would sort the
// keys.
TEST_F(CalendarTest, EventsCarryTheObjectFormat) {
  Preset champ = Add("Round 1", {{1, UTC(1, 9, 20), UTC(1, 9, 20)}}, [](Preset& p) { p.ChampionshipID = Uuid::NewV4(); });
  auto w = Get(&CalendarHandler::EventsAPI, "/calendar/events.json?start=2026-01-01T00:00:00Z&end=2026-02-01T00:00:00Z");
  auto j = nlohmann::ordered_json::parse(w.body);
  ASSERT_EQ(j.size(), 1u);
  // Server number and preset id together, so one preset on two servers gives two distinct ids. The
  // feed's UIDs have the same form.
  std::string id = "server_1:" + champ.ID.String();
  EXPECT_EQ(j[0].dump(), nlohmann::ordered_json({
                                                    {"id", id},
                                                    {"groupId", id},
                                                    {"allDay", false},
                                                    {"start", "2026-01-09T20:00:00Z"},
                                                    {"end", "2026-01-09T21:00:00Z"},
                                                    {"title", fleet_->GetServerStatus().at(1).ServerName + ": Round 1"},
                                                    {"description", "Championship Event. No description specified. "
                                                                    "Event duration estimated at 1hr"},
                                                    {"url", "/championship/" + champ.ChampionshipID.String()},
                                                    {"classNames", nullptr},
                                                    {"editable", false},
                                                    {"startEditable", false},
                                                    {"durationEditable", false},
                                                    {"resourceEditable", false},
                                                    {"rendering", ""},
                                                    {"overlap", true},
                                                    {"constraint", ""},
                                                    {"backgroundColor", "#dba8ed"},
                                                    {"borderColor", "#dba8ed"},
                                                    {"textColor", ""},
                                                })
                         .dump());
}

// The page, the feed and the scheduler's starts agree across the March change.
TEST_F(CalendarTest, AWeeklyLondonScheduleKeepsItsLocalHourAcrossTheChange) {
  // London clocks go forward on 29 March 2026. The weekly starts are 19 and 26 March in GMT, then
  // 2 and 9 April in BST, so four fall before the window ends on 10 April.
  Location london = Zone("Europe/London");
  Time first = Time::Date(2026, 3, 19, 20, 0, 0, 0, london);
  now_ = first.Add(-Duration::Hours(1));
  Preset p = Add("London", {{0, first, first, "FREQ=WEEKLY"}});
  auto events = Events(first, Time::Date(2026, 4, 10, 0, 0, 0, 0, london));
  ASSERT_EQ(events.size(), 4u);
  ScheduledPreset entry = scheduler_->CalendarEntries().at(0);
  Time scheduler_next = first;
  // Walks the page's events beside the scheduler's own chain: the first must equal the first
  // start, and each later one what FindNextRecurrence gave for the start before it. The clock
  // moves to that start before the next is asked for.
  for (const auto& [title, start] : events) {
    Time t = ParseRFC3339(start).value();
    EXPECT_EQ(t.In(london).Fields().hour, 20) << start;
    EXPECT_TRUE(t.Equal(scheduler_next)) << start << " vs " << scheduler_next.RFC3339();
    now_ = scheduler_next;
    scheduler_next = scheduler_->FindNextRecurrence(entry, scheduler_next);
  }
  EXPECT_EQ(events[1].second, "2026-03-26T20:00:00Z");  // GMT
  EXPECT_EQ(events[2].second, "2026-04-02T19:00:00Z");  // BST

  std::string feed = Get(&CalendarHandler::ICSFeed, "/calendar.ics").body;
  // With a local start and its zone, a calendar program repeats 20:00 London time. A start in UTC
  // would repeat 20:00 UTC, which is 21:00 in London from 29 March.
  EXPECT_TRUE(fixture::Has(feed, "DTSTART;TZID=Europe/London:20260319T200000")) << feed;
  EXPECT_TRUE(fixture::Has(feed, "BEGIN:VTIMEZONE")) << feed;
  EXPECT_TRUE(fixture::Has(feed, "TZID:Europe/London")) << feed;
}

TEST_F(CalendarTest, OccurrencesAreCappedEarliestFirst) {
  now_ = UTC(1, 1, 0);
  // One start per minute over a hundred years far exceeds the cap. The 5000 kept begin at 01:00 on
  // 1 January, and the last lies 4999 minutes later, at 12:19 on 4 January. The array is read
  // unsorted, so its order is checked too.
  Add("Minutely", {{0, UTC(1, 1, 1), UTC(1, 1, 1), "FREQ=MINUTELY"}});
  auto w = Get(&CalendarHandler::EventsAPI, "/calendar/events.json?start=2026-01-01T00:00:00Z&end=2126-01-01T00:00:00Z");
  auto j = nlohmann::json::parse(w.body);
  ASSERT_EQ(j.size(), kMaxCalendarOccurrences);
  EXPECT_EQ(j.front()["start"], "2026-01-01T01:00:00Z");
  EXPECT_EQ(j.back()["start"], UTC(1, 1, 1).Add(Duration::Minutes(kMaxCalendarOccurrences - 1)).UTC().RFC3339());
}

// The feed read back by libical.
struct ParsedEvent {
  // rrule and url stay empty when the event has no such property; dtstart is the bare value,
  // without a zone parameter.
  std::string uid, summary, dtstart, rrule, url;
};
// Text that does not parse gives an empty list and leaves version untouched. Sorting by uid makes
// the result independent of the feed's order.
std::vector<ParsedEvent> ParseFeed(const std::string& text, std::string* version = nullptr) {
  std::vector<ParsedEvent> out;
  icalcomponent* cal = icalparser_parse_string(text.c_str());
  if (!cal) return out;
  if (version) *version = icalproperty_get_version(icalcomponent_get_first_property(cal, ICAL_VERSION_PROPERTY));
  for (icalcomponent* ev = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT); ev;
       ev = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT)) {
    ParsedEvent e;
    e.uid = icalcomponent_get_uid(ev);
    e.summary = icalcomponent_get_summary(ev);
    icalproperty* start = icalcomponent_get_first_property(ev, ICAL_DTSTART_PROPERTY);
    e.dtstart = icalproperty_get_value_as_string(start);
    if (icalproperty* rr = icalcomponent_get_first_property(ev, ICAL_RRULE_PROPERTY)) {
      e.rrule = icalproperty_get_value_as_string(rr);
    }
    if (icalproperty* u = icalcomponent_get_first_property(ev, ICAL_URL_PROPERTY)) e.url = icalproperty_get_url(u);
    out.push_back(e);
  }
  // Frees the tree with its events and the strings they own, so the loop has copied what it needs
  // into std::string fields.
  icalcomponent_free(cal);
  std::sort(out.begin(), out.end(), [](const ParsedEvent& a, const ParsedEvent& b) { return a.uid < b.uid; });
  return out;
}

TEST_F(CalendarTest, ICalFeedReadsBack) {
  // Commas and semicolons have to be escaped in iCalendar text; the parsed summary must show them
  // plain again.
  Preset weekly = Add("Weekly, with; commas", {{0, UTC(1, 1, 20), UTC(1, 8, 20), "FREQ=WEEKLY;COUNT=3"},
                                               {2, UTC(1, 9, 20), UTC(1, 9, 20)}});
  Preset champ = Add("Round 1", {{1, UTC(1, 9, 20), UTC(1, 9, 20)}}, [](Preset& p) { p.ChampionshipID = Uuid::NewV4(); });
  // A copy, because SetConfig destroys the configuration that Config() points to.
  ManagerConfig saved = Config() ? *Config() : ManagerConfig{};
  ManagerConfig with_base;
  with_base.HTTP.BaseURL = "https://example.test/base";
  SetConfig(with_base);
  auto w = Get(&CalendarHandler::ICSFeed, "/calendar.ics");
  // Restored before the checks, since a failed ASSERT leaves the function early and this setting
  // would reach other tests.
  SetConfig(saved);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/calendar; charset=utf-8");
  EXPECT_EQ(w.headers.Get("Content-Disposition"), "inline; filename=calendar.ics");
  EXPECT_TRUE(fixture::Has(w.body, "PRODID:-//Gridwarden//Calendar Feed//EN"));
  std::string version;
  auto events = ParseFeed(w.body, &version);
  EXPECT_EQ(version, "2.0");
  ASSERT_EQ(events.size(), 3u) << w.body;
  auto find = [&](const std::string& uid) {
    for (const ParsedEvent& e : events) {
      if (e.uid == uid) return e;
    }
    // An unknown uid gives an empty event, so the comparisons below fail with a message.
    return ParsedEvent{};
  };
  ParsedEvent recurring = find("server_0:" + weekly.ID.String());
  // With COUNT=3 the series is 1, 8 and 15 January. A DTSTART at the next start, the 8th, would
  // run it on to the 22nd.
  EXPECT_EQ(recurring.dtstart, "20260101T200000Z");  // the first start: COUNT counts from it
  EXPECT_EQ(recurring.rrule, "FREQ=WEEKLY;COUNT=3");
  EXPECT_EQ(recurring.url, "https://example.test/base");
  EXPECT_NE(recurring.summary.find("Weekly, with; commas"), std::string::npos);
  ParsedEvent once = find("server_2:" + weekly.ID.String());
  EXPECT_EQ(once.dtstart, "20260109T200000Z");
  EXPECT_EQ(once.rrule, "");
  ParsedEvent round = find("server_1:" + champ.ID.String());
  // The championship path takes the place of /base in the base address; it is not added to it.
  EXPECT_EQ(round.url, "https://example.test/championship/" + champ.ChampionshipID.String());
}

}  // namespace
}  // namespace orvalo
