/*
 * Turns the schedules of presets into calendar entries in two forms. The JSON for the calendar
 * page expands recurring schedules into one entry per occurrence inside the requested window,
 * while the iCalendar feed writes one event per schedule and leaves the repeating to its rule.
 * Both start from BuildCalendarObject, which settles the ID, title, length and description, and
 * both skip inactive presets. The handlers load the presets from the scheduler and build the full
 * reply before sending it, so a failure can still become an error page.
 */
#include "orvalo/calendar_handler.h"

#include <libical/ical.h>

#include <algorithm>
#include <memory>

#include "libs/htmlutil/text.h"
#include "libs/record/json.h"
#include "orvalo/config.h"
#include "orvalo/game.h"
#include "orvalo/ical_time.h"
#include "orvalo/manager_options_record.h"
#include "orvalo/multiserver.h"
#include "orvalo/pages/pages.h"
#include "orvalo/permission_keys.h"
#include "orvalo/preset_data.h"
#include "orvalo/recurrence_rule.h"
#include "pkg/apiutil/apiutil.h"
#include "pkg/logging/logging.h"

namespace orvalo {

// These are the keys EventsAPI writes for each entry, so renaming one changes what clients of that
// endpoint receive.
ORVALO_RECORD(CalendarObject, ORVALO_FIELD(ID).Json("id"), ORVALO_FIELD(GroupID).Json("groupId"),
              ORVALO_FIELD(AllDay).Json("allDay"), ORVALO_FIELD(Start).Json("start"), ORVALO_FIELD(End).Json("end"),
              ORVALO_FIELD(Title).Json("title"), ORVALO_FIELD(Description).Json("description"),
              ORVALO_FIELD(URL).Json("url"), ORVALO_FIELD(ClassNames).Json("classNames"),
              ORVALO_FIELD(Editable).Json("editable"), ORVALO_FIELD(StartEditable).Json("startEditable"),
              ORVALO_FIELD(DurationEditable).Json("durationEditable"),
              ORVALO_FIELD(ResourceEditable).Json("resourceEditable"), ORVALO_FIELD(Rendering).Json("rendering"),
              ORVALO_FIELD(Overlap).Json("overlap"), ORVALO_FIELD(Constraint).Json("constraint"),
              ORVALO_FIELD(BackgroundColor).Json("backgroundColor"), ORVALO_FIELD(BorderColor).Json("borderColor"),
              ORVALO_FIELD(TextColor).Json("textColor"));

namespace {

constexpr const char* kProductID = "-//Gridwarden//Calendar Feed//EN";
constexpr const char* kChampionshipColor = "#dba8ed";

// The rule a schedule starts from: the stored one names its start and zone.
const std::string& RuleText(const PresetSchedule& s) {
  // Callers check that RecurrenceRuleBase is not empty first, so this yields some text to parse in
  // either case.
  return s.RecurrenceRule.empty() ? s.RecurrenceRuleBase : s.RecurrenceRule;
}

icaltimetype UTCTime(const Time& t) {
  // The 0 marks a value with a time of day and not a bare date. Fractions of a second are dropped.
  return icaltime_from_timet_with_zone(static_cast<time_t>(t.UnixSeconds()), 0, icaltimezone_get_utc_timezone());
}

struct ComponentDeleter {
  // A component is owned here only until it is added to a parent; from then on the parent frees
  // it, which is why adding goes through release().
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using Component = std::unique_ptr<icalcomponent, ComponentDeleter>;

// The zone's VTIMEZONE from libical's zone data, under the zone's plain name.
Component TimezoneComponent(const std::string& name) {
  icaltimezone* tz = icaltimezone_get_builtin_timezone(name.c_str());
  if (!tz) return nullptr;
  icalcomponent* vtz = icaltimezone_get_component(tz);
  if (!vtz) return nullptr;
  // The original belongs to libical's shared zone table. Adding it to a calendar directly would
  // let the calendar free it, so a clone is handed out.
  Component copy(icalcomponent_new_clone(vtz));
  // The ID in libical's data can differ from the plain name, while events refer to the zone by
  // plain name. The two must match, or a reader cannot connect an event to its zone.
  if (icalproperty* id = icalcomponent_get_first_property(copy.get(), ICAL_TZID_PROPERTY)) {
    icalproperty_set_tzid(id, name.c_str());
  }
  return copy;
}

// The base URL with its path replaced by path, or unchanged for no path; empty
// without a base URL that parses.
std::string FeedLink(const std::string& path) {
  const ManagerConfig* c = Config();
  // MakeLink is called even when path is empty, since its empty result is what reveals a base URL
  // that does not parse.
  if (!c || c->HTTP.BaseURL.empty() || MakeLink(path).empty()) return "";
  return path.empty() ? c->HTTP.BaseURL : MakeLink(path);
}

}  // namespace

std::vector<Time> CalendarManager::OccurrenceTimes(const PresetSchedule& s, const Time& start, const Time& end) const {
  // An empty result covers three cases: no recurrence, a rule that does not parse, and a valid
  // rule with nothing in the window. Callers treat them alike and fall back to the schedule's own
  // time.
  if (!s.RecurrenceEnabled || s.RecurrenceRuleBase.empty()) return {};
  auto rule = Recurrence::Parse(RuleText(s));
  if (!rule) {
    logging::WithError(rule.error())
        .Warnf("Recurrence rule ({}) for scheduled event is invalid, recurrence instances will not be displayed "
               "on calendar.",
               s.RecurrenceRuleBase);
    return {};
  }
  // Occurrences are counted from the first start, not from the window's start, and their number is
  // capped so a frequent rule over a wide window stays bounded.
  return rule->Between(s.InitialScheduledTime, start, end, kMaxCalendarOccurrences);
}

std::vector<PresetSchedule> CalendarManager::UnpackRecurringEventsFromSchedule(const PresetSchedule& s,
                                                                               const Time& start,
                                                                               const Time& end) const {
  std::vector<Time> times = OccurrenceTimes(s, start, end);
  // The result always holds at least one schedule: without occurrences it is the input unchanged.
  if (times.empty()) return {s};
  std::vector<PresetSchedule> out;
  out.reserve(times.size());
  for (const Time& t : times) {
    // Copies differ from the input only in ScheduledTime; the rule and the first start are kept.
    PresetSchedule o = s;
    o.ScheduledTime = t;
    out.push_back(std::move(o));
  }
  return out;
}

CalendarObject CalendarManager::BuildCalendarObject(const Preset& p, const PresetSchedule& s, int server_id,
                                                    const ServerStatus* status) const {
  CalendarObject o;
  // The server is part of the ID because one preset can be scheduled on several servers. Expanded
  // occurrences are copies, so they share this ID and group.
  o.ID = fmt::format("server_{}:{}", server_id, p.ID.String());
  o.GroupID = o.ID;
  o.Start = s.ScheduledTime.UTC();
  // Without a status for the server its number stands in for the name, as in "Server 2: Sprint".
  o.Title = status ? fmt::format("{}: {}", status->ServerName, p.Name) : fmt::format("Server {}: {}", server_id, p.Name);
  // Only preset data that offers the PresetScheduled interface knows its duration; anything else
  // is shown as one hour and says so.
  if (auto* scheduled = PresetDataAs<PresetScheduled>(p.Data)) {
    o.End = o.Start.Add(scheduled->GetDuration());
    o.Description = scheduled->GetDescription(true);
  } else {
    o.End = o.Start.Add(Duration::Hours(1));
    o.Description = "No description specified. Event duration estimated at 1hr";
  }
  // This must follow the branch above, because it puts its prefix before whichever description was
  // chosen there.
  if (!p.ChampionshipID.IsNil()) {
    o.Description = "Championship Event. " + o.Description;
    o.URL = "/championship/" + p.ChampionshipID.String();
    o.BackgroundColor = kChampionshipColor;
    o.BorderColor = kChampionshipColor;
  }
  return o;
}

std::vector<CalendarObject> CalendarManager::BuildCalendarObjects(const Preset& p, const Time& start,
                                                                  const Time& end) const {
  // With no fleet the map is empty, and each title falls back to the server number.
  ServerStatuses statuses = fleet_ ? fleet_->GetServerStatus() : ServerStatuses();
  std::vector<CalendarObject> out;
  for (const auto& [server_id, schedule] : p.Schedules) {
    auto it = statuses.find(server_id);
    const ServerStatus* status = it == statuses.end() ? nullptr : &it->second;
    // Occurrences differ only in their times: the object is built once and copied.
    CalendarObject object = BuildCalendarObject(p, schedule, server_id, status);
    std::vector<Time> times = OccurrenceTimes(schedule, start, end);
    if (times.empty()) {
      out.push_back(std::move(object));
      continue;
    }
    // The length is taken once from the object's own times and applied to each occurrence. An
    // object from 18:00 to 19:30 gives 90 minutes, so an occurrence at 20:00 ends at 21:30.
    Duration length = object.End.Sub(object.Start);
    out.reserve(out.size() + times.size());
    for (const Time& t : times) {
      out.push_back(object);
      out.back().Start = t.UTC();
      out.back().End = out.back().Start.Add(length);
    }
  }
  return out;
}

namespace {

// The events of one preset, added to cal; nothing is added when one cannot be built.
Status AddICalEvents(const CalendarManager& m, const Preset& p, const ServerStatuses& statuses, icalcomponent* cal,
                     std::vector<std::string>& zones) {
  // Events and zone names collect in locals first. An early return then frees the finished events
  // and leaves the calendar untouched.
  std::vector<Component> events;
  std::vector<std::string> wanted;
  Time now = Time::Now();
  for (const auto& [server_id, s] : p.Schedules) {
    auto it = statuses.find(server_id);
    CalendarObject o = m.BuildCalendarObject(p, s, server_id, it == statuses.end() ? nullptr : &it->second);
    // The description may contain HTML, while this property of the feed is plain text.
    auto description = htmlutil::HTMLToText(o.Description);
    if (!description) return Unexpected(description.error());

    Component ev(icalcomponent_new_vevent());
    icalcomponent_add_property(ev.get(), icalproperty_new_uid(o.ID.c_str()));
    icalcomponent_add_property(ev.get(), icalproperty_new_dtstamp(UTCTime(now)));
    icalcomponent_add_property(ev.get(), icalproperty_new_summary(o.Title.c_str()));
    icalcomponent_add_property(ev.get(), icalproperty_new_description(description->c_str()));

    // A recurring schedule starts at its first start, so that COUNT and the
    // rule's days count from there, in the rule's own zone.
    std::optional<Recurrence> rule;
    icalrecurrencetype typed{};
    if (s.RecurrenceEnabled && !s.RecurrenceRuleBase.empty()) {
      // libical reports parse errors through a shared error variable. It is cleared before, so an
      // older error is not taken for this one, and again after, so this one does not affect later
      // calls.
      icalerror_clear_errno();
      typed = icalrecurrencetype_from_string(s.RecurrenceRuleBase.c_str());
      bool reads = icalerrno == ICAL_NO_ERROR && typed.freq != ICAL_NO_RECURRENCE;
      icalerror_clear_errno();
      // Both parsers must accept the rule: libical's form is written to the feed, and Recurrence
      // supplies the zone. If either refuses it, the event goes out once, at its scheduled time.
      if (reads) {
        if (auto r = Recurrence::Parse(RuleText(s))) rule = std::move(*r);
      }
    }
    Time start = o.Start;
    Duration length = o.End.Sub(o.Start);
    // If ScheduledTime were the fifth of COUNT=10, an event starting there would show ten more
    // runs instead of the remaining six.
    if (rule && !s.InitialScheduledTime.IsZero()) start = s.InitialScheduledTime;
    Time end = start.Add(length);
    // Wall-clock times with a zone name keep a 20:00 start at 20:00 when the clocks change. In UTC
    // form the repeats would shift by an hour, so that form is left to UTC rules, rules without a
    // zone and single events.
    if (rule && rule->Zone() && !rule->Zone()->IsUTC()) {
      std::string zone = rule->Zone()->Name();
      icalproperty* dtstart = icalproperty_new_dtstart(ICalWallClock(start, *rule->Zone()));
      icalproperty_add_parameter(dtstart, icalparameter_new_tzid(zone.c_str()));
      icalcomponent_add_property(ev.get(), dtstart);
      icalproperty* dtend = icalproperty_new_dtend(ICalWallClock(end, *rule->Zone()));
      icalproperty_add_parameter(dtend, icalparameter_new_tzid(zone.c_str()));
      icalcomponent_add_property(ev.get(), dtend);
      wanted.push_back(zone);
    } else {
      icalcomponent_add_property(ev.get(), icalproperty_new_dtstart(UTCTime(start)));
      icalcomponent_add_property(ev.get(), icalproperty_new_dtend(UTCTime(end)));
    }
    if (std::string link = FeedLink(o.URL); !link.empty()) {
      icalcomponent_add_property(ev.get(), icalproperty_new_url(link.c_str()));
    }
    // typed is meaningful only when rule is set; otherwise it may be zeroed or the remains of a
    // failed parse.
    if (rule) icalcomponent_add_property(ev.get(), icalproperty_new_rrule(typed));
    events.push_back(std::move(ev));
  }
  // The zones list is shared by all presets of one feed, so each zone is described once however
  // many events use it. A zone without libical data is recorded too, which avoids looking it up
  // again.
  for (std::string& zone : wanted) {
    if (std::find(zones.begin(), zones.end(), zone) != zones.end()) continue;
    if (Component vtz = TimezoneComponent(zone)) icalcomponent_add_component(cal, vtz.release());
    zones.push_back(std::move(zone));
  }
  for (Component& ev : events) icalcomponent_add_component(cal, ev.release());
  return Ok();
}

}  // namespace

Expected<std::string> CalendarManager::BuildICalFile(const std::vector<Preset>& presets) const {
  ServerStatuses statuses = fleet_ ? fleet_->GetServerStatus() : ServerStatuses();
  Component cal(icalcomponent_new_vcalendar());
  icalcomponent_add_property(cal.get(), icalproperty_new_version("2.0"));
  icalcomponent_add_property(cal.get(), icalproperty_new_prodid(kProductID));
  std::vector<std::string> zones;
  for (const Preset& p : presets) {
    if (p.Inactive) continue;
    // A preset that fails is logged and left out, and the rest of the feed is still written.
    if (auto st = AddICalEvents(*this, p, statuses, cal.get(), zones); !st) {
      logging::WithError(st.error()).Errorf("Could not build ical event for preset: {}", p.ID.String());
    }
  }
  // This variant returns a buffer the caller owns. It is copied into a string and must go back
  // through libical's own free function.
  char* text = icalcomponent_as_ical_string_r(cal.get());
  if (!text) return Unexpected(Error::New("orvalo: could not write the calendar feed"));
  std::string out(text);
  icalmemory_free_buffer(text);
  return out;
}

void CalendarHandler::Index(httpd::ResponseWriter& w, httpd::Request& r) {
  int view = 0;
  // When the options cannot be loaded the page still opens, with view 0.
  if (auto opts = deps_.store->LoadManagerOptions()) view = opts->CalendarDefaultView.Value;
  BaseTemplateVars vars;
  vars.WideContainer = true;
  vars.Set("DefaultView", view);
  deps_.base->MustLoadTemplate(w, r, "calendar/index.html", &vars);
}

void CalendarHandler::EventsAPI(httpd::ResponseWriter& w, httpd::Request& r) {
  auto presets = deps_.scheduler->Schedule();
  if (!presets) return pages::ServerError(w, r, presets.error(), "Couldn't load schedule", pages::Body::Reason());
  // Both bounds are required: a missing or malformed one ends the request with an error page, not
  // a default window.
  auto start = ParseRFC3339(pages::QueryValue(r, "start"));
  if (!start) return pages::ServerError(w, r, start.error(), "Couldn't load schedule", pages::Body::Reason());
  auto end = ParseRFC3339(pages::QueryValue(r, "end"));
  if (!end) return pages::ServerError(w, r, end.error(), "Couldn't load schedule", pages::Body::Reason());

  // Written as text as it is made: a wide window holds tens of thousands of entries.
  record::JsonWriter list;
  list.BeginArray();
  size_t n = 0;
  for (const Preset& p : *presets) {
    if (p.Inactive) continue;
    for (const CalendarObject& o : deps_.calendar->BuildCalendarObjects(p, *start, *end)) {
      if (auto st = list.Value(record::Ref::Of(o)); !st) {
        return pages::ServerError(w, r, st.error(), "Couldn't load schedule", pages::Body::Reason());
      }
      ++n;
    }
  }
  list.EndArray();
  // With no entries the body is "null" and not "[]", so clients must accept both a list and null.
  apiutil::JSONEncodeCompact(w, n == 0 ? "null" : list.str());
}

void CalendarHandler::ICSFeed(httpd::ResponseWriter& w, httpd::Request& r) {
  auto presets = deps_.scheduler->Schedule();
  if (!presets) return pages::ServerError(w, r, presets.error(), "Couldn't load schedule", pages::Body::Reason());
  auto feed = deps_.calendar->BuildICalFile(*presets);
  if (!feed) return pages::ServerError(w, r, feed.error(), "Couldn't load schedule", pages::Body::Reason());
  w.Header().Set("Content-Type", "text/calendar; charset=utf-8");
  w.Header().Set("Content-Disposition", "inline; filename=calendar.ics");
  w.WriteHeader(200);
  w.Write(*feed);
}

// The page and its JSON share one permission, while the feed has its own and can be granted
// separately.
void CalendarRoutes(Registrar& reg, const std::shared_ptr<CalendarHandler>& h) {
  auto& root = reg.Root();
  auto& access = reg.Access();
  root.Get("/calendar", access.MustHave(PermissionCalendarView, Endpoint(h, &CalendarHandler::Index)));
  root.Get("/calendar/events.json", access.MustHave(PermissionCalendarView, Endpoint(h, &CalendarHandler::EventsAPI)));
  root.Get("/calendar.ics", access.MustHave(PermissionCalendarFeed, Endpoint(h, &CalendarHandler::ICSFeed)));
}

}  // namespace orvalo
