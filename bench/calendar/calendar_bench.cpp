// A year of 100 schedules (half daily, half weekly, in a zone with summer
// time): the calendar's expansion against iterating the same rules with libical
// alone (the counter "vs_libical" is the expansion's time divided by libical's:
// at most 2 is the aim), and the whole events JSON answer for that year.
#include <benchmark/benchmark.h>
#include <libical/ical.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "libs/audit/audit.h"
#include "libs/httprouter/testing.h"
#include "orvalo/calendar_handler.h"
#include "orvalo/ical_time.h"
#include "orvalo/multiserver.h"
#include "orvalo/recurrence_rule.h"
#include "tests/fakegame/fakegame.h"

namespace orvalo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Times the calendar's expansion and its JSON answer over one World, built on first use and shared
// by both benchmarks. Its constructor stores and schedules the presets, and its from and to bound
// each expansion. The first benchmark takes libical's count as the expected one and its best of
// five runs as the divisor, then times Expand in each iteration and reports an error if the counts
// differ. The second calls the handler directly with a recorder, so no socket is involved.
constexpr int kSchedules = 100;

struct World {
  std::string dir;
  std::shared_ptr<ManagerStore> store;
  std::shared_ptr<MultiGridwarden> fleet;
  std::shared_ptr<Scheduler> scheduler;
  std::shared_ptr<CalendarManager> calendar;
  std::shared_ptr<CalendarHandler> handler;
  std::vector<Preset> presets;
  // Declared before from and to, which use it: members are initialised in declaration order.
  Location zone = Location::Load("Europe/London").value();
  Time from = Time::Date(2026, 1, 1, 0, 0, 0, 0, zone);
  Time to = Time::Date(2027, 1, 1, 0, 0, 0, 0, zone);

  World() {
    char tmpl[] = "/tmp/orvalo-calendar-bench-XXXXXX";
    // A writable array, because mkdtemp replaces the X characters in place.
    dir = ::mkdtemp(tmpl);
    fs::create_directories(dir + "/base");
    store = NewManagerStore(dir + "/data", StoreGame{}, 0);
    fleet = std::make_shared<MultiGridwarden>(
        MultiGridwarden::Deps{NewBaseHandler(nullptr), std::make_shared<fakegame::FakeGame>(), store, dir + "/base"});
    if (!fleet->LoadServers()) std::abort();
    Scheduler::Options options;
    options.loop = false;
    // The scheduler's clock stands still one hour before the window, so each first start still
    // lies ahead of it. The lambda keeps this, so a World must stay at one address, as the static
    // in TheWorld does.
    options.now = [this] { return from.Add(-Duration::Hours(1)); };
    scheduler = NewScheduler(store, fleet, options);
    calendar = std::make_shared<CalendarManager>(fleet);
    handler = std::make_shared<CalendarHandler>(CalendarHandler::Deps{nullptr, calendar, scheduler, store});
    Context ctx = audit::WithInternalActor(Context::Background(), "Bench");
    for (int i = 0; i < kSchedules; ++i) {
      Preset p = NewPreset("Event " + std::to_string(i));
      p.ScheduleEnabled = true;
      PresetSchedule s;
      // Starts spread over seven days and four evening hours: i = 9 gives 3 January at 19:00, and
      // being odd it repeats daily.
      s.ScheduledTime = s.InitialScheduledTime = Time::Date(2026, 1, 1 + i % 7, 18 + i % 4, 0, 0, 0, zone);
      s.RecurrenceEnabled = true;
      s.RecurrenceRuleBase = i % 2 ? "FREQ=DAILY" : "FREQ=WEEKLY";
      s.RecurrenceRule = RecurrenceRuleWithStart(s.RecurrenceRuleBase, s.InitialScheduledTime).value();
      p.Schedules[0] = s;
      if (!store->UpsertPreset(ctx, p) || !scheduler->AddToSchedule(ctx, p)) std::abort();
      presets.push_back(p);
    }
  }
  // The other members are released after this body, so the store object still exists when its
  // directory is removed.
  ~World() {
    scheduler.reset();
    fleet->Close();
    fs::remove_all(dir);
  }
};

World& TheWorld() {
  static World w;
  return w;
}

size_t Expand(World& w) {
  size_t n = 0;
  for (const Preset& p : w.presets) n += w.calendar->BuildCalendarObjects(p, w.from, w.to).size();
  return n;
}

// The same rules from the same local starts, iterated by libical and each
// occurrence turned into an instant in the zone.
size_t ExpandWithLibical(World& w) {
  icaltimezone* tz = icaltimezone_get_builtin_timezone("Europe/London");
  time_t end = static_cast<time_t>(w.to.UnixSeconds());
  size_t n = 0;
  for (const Preset& p : w.presets) {
    const PresetSchedule& s = p.Schedules.at(0);
    icalrecurrencetype rule = icalrecurrencetype_from_string(s.RecurrenceRuleBase.c_str());
    icaltimetype start = ICalWallClock(s.InitialScheduledTime, w.zone);
    // The start is a bare wall clock time; the zone has to be attached to it, and again to each
    // occurrence below, so that the offset follows the season. 18:00 in January is 18:00 UTC, but
    // in July it is 17:00 UTC.
    start.zone = tz;
    icalrecur_iterator* it = icalrecur_iterator_new(rule, start);
    for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t); t = icalrecur_iterator_next(it)) {
      t.zone = tz;
      time_t at = icaltime_as_timet_with_zone(t, tz);
      // The rules have neither COUNT nor UNTIL, so this break ends the walk. An occurrence exactly
      // at the end still counts.
      if (at > end) break;
      if (at >= static_cast<time_t>(w.from.UnixSeconds())) ++n;
    }
    icalrecur_iterator_free(it);
  }
  return n;
}

double Best(const std::function<void()>& f, int runs) {
  double best = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    // The first run sets the value; starting the minimum from 0 would keep it at 0.
    best = i == 0 ? s : std::min(best, s);
  }
  return best;
}

void BM_ExpandAYearOf100Schedules(benchmark::State& state) {
  World& w = TheWorld();
  // Counted before timing. A daily rule from 1 January gives 365 occurrences, and a weekly one
  // from the same day gives 53, the last on 31 December.
  size_t want = ExpandWithLibical(w);
  double libical = Best([&] { benchmark::DoNotOptimize(ExpandWithLibical(w)); }, 5);
  double best = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    size_t n = Expand(w);
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    best = best == 0 ? s : std::min(best, s);
    if (n != want) state.SkipWithError("occurrences differ from libical's");
  }
  state.counters["occurrences"] = double(want);
  state.counters["libical_ms"] = libical * 1000;
  state.counters["vs_libical"] = best / libical;
}
BENCHMARK(BM_ExpandAYearOf100Schedules)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EventsJSONForAYear(benchmark::State& state) {
  World& w = TheWorld();
  std::string target = "/calendar/events.json?start=" + w.from.RFC3339() + "&end=" + w.to.RFC3339();
  for (auto _ : state) {
    httpd::Request r = httprouter::NewRequest("GET", target);
    httprouter::Recorder rec;
    w.handler->EventsAPI(rec, r);
    if (rec.status != 200) state.SkipWithError("events");
    // Overwritten on each pass, so the counter is the size of the last answer and not a sum.
    state.counters["bytes"] = double(rec.body.size());
  }
}
BENCHMARK(BM_EventsJSONForAYear)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvalo

BENCHMARK_MAIN();
