#pragma once
// The calendar: a page with a calendar widget, the events it reads (recurring
// schedules expanded into their occurrences) and an iCalendar feed with one
// event per preset schedule and its recurrence rule.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/core/expected.h"
#include "libs/core/time.h"
#include "libs/httpd/http.h"
#include "libs/record/record.h"
#include "orvalo/base_handler.h"
#include "orvalo/presets_record.h"
#include "orvalo/registrar.h"
#include "orvalo/scheduler.h"
#include "orvalo/server_status.h"
#include "orvalo/store_manager.h"

namespace orvalo {

class MultiGridwarden;

// One entry of the events JSON, in the calendar widget's event format.
struct CalendarObject {
  std::string ID;
  std::string GroupID;
  bool AllDay = false;
  Time Start;
  Time End;
  std::string Title;
  std::string Description;
  std::string URL;
  std::optional<std::vector<std::string>> ClassNames;
  bool Editable = false;
  bool StartEditable = false;
  bool DurationEditable = false;
  bool ResourceEditable = false;
  std::string Rendering;
  bool Overlap = true;
  std::string Constraint;
  std::string BackgroundColor;
  std::string BorderColor;
  std::string TextColor;
};

// Occurrences shown per schedule and request, at most; the earliest are kept.
inline constexpr size_t kMaxCalendarOccurrences = 5000;

class CalendarManager {
 public:
  explicit CalendarManager(std::shared_ptr<MultiGridwarden> fleet) : fleet_(std::move(fleet)) {}

  // Every occurrence of the preset's schedules from start to end, both included.
  std::vector<CalendarObject> BuildCalendarObjects(const Preset& p, const Time& start, const Time& end) const;
  // The occurrences of a schedule in the window, counted by the scheduler's own
  // expansion (the stored rule in its zone); the schedule itself when it does
  // not recur, its rule does not read or the window holds none.
  std::vector<PresetSchedule> UnpackRecurringEventsFromSchedule(const PresetSchedule& s, const Time& start,
                                                                const Time& end) const;
  CalendarObject BuildCalendarObject(const Preset& p, const PresetSchedule& s, int server_id,
                                     const ServerStatus* status) const;
  // The whole feed: one event per schedule of each active preset.
  Expected<std::string> BuildICalFile(const std::vector<Preset>& presets) const;

 private:
  // The occurrences in the window; none when the schedule does not recur or its
  // rule does not read (logged).
  std::vector<Time> OccurrenceTimes(const PresetSchedule& s, const Time& start, const Time& end) const;

  std::shared_ptr<MultiGridwarden> fleet_;
};

class CalendarHandler {
 public:
  struct Deps {
    std::shared_ptr<BaseHandler> base;
    std::shared_ptr<CalendarManager> calendar;
    std::shared_ptr<Scheduler> scheduler;
    std::shared_ptr<ManagerStore> store;
  };
  explicit CalendarHandler(Deps deps) : deps_(std::move(deps)) {}

  // "/calendar".
  void Index(httpd::ResponseWriter& w, httpd::Request& r);
  // "/calendar/events.json?start=...&end=..." (RFC 3339 with an offset).
  void EventsAPI(httpd::ResponseWriter& w, httpd::Request& r);
  // "/calendar.ics".
  void ICSFeed(httpd::ResponseWriter& w, httpd::Request& r);

 private:
  Deps deps_;
};

// The three routes at the top level, behind "gridwarden.calendar.view" and "gridwarden.calendar.feed".
void CalendarRoutes(Registrar& reg, const std::shared_ptr<CalendarHandler>& h);

}  // namespace orvalo
