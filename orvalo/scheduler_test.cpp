// The scheduler on a real store in a temporary folder and the real fleet over
// the test game, with Discord on loopback. Ticks are driven by hand on a clock
// of the test's own; nothing sleeps until a schedule falls due.
#include "orvalo/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "libs/audit/audit.h"
#include "libs/core/time_text.h"
#include "orvalo/discord_fixture_test.h"
#include "orvalo/fixture_test.h"
#include "orvalo/multiserver.h"
#include "orvalo/recurrence_rule.h"
#include "pkg/logging/testing.h"
#include "tests/fakegame/fakegame.h"
#include "tests/fakegame/running_server.h"

namespace orvalo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One schedule of a test preset. Save files it under the server's id, so of two slots for the same
// server the later one wins.
struct Slot {
  int server;
  Duration in;             // from the world's now
  std::string rule = "";   // typed, empty: none
};

// A data directory, Discord, the fleet with servers 0 and 1 and a scheduler whose
// loop does not run.
class World {
 public:
  // Builds the fleet first, then the scheduler on top of it. The load leaves one server in a fresh
  // folder and the loop from 1 creates the others, so servers = 1 creates none.
  explicit World(std::shared_ptr<GameDetails> game = std::make_shared<fakegame::FakeGame>(), int servers = 2) {
    dir = fixture::NewTempDir("scheduler");
    fs::create_directories(dir + "/base");
    store = NewManagerStore(dir + "/data", StoreGame{}, 0);
    MultiGridwarden::Deps deps{NewBaseHandler(nullptr), std::move(game), store, dir + "/base"};
    // Put into the dependencies before the fleet is built from them, so the servers' messages go
    // to the fake Discord.
    deps.notifications.discord = discord.Client();
    fleet = std::make_shared<MultiGridwarden>(deps);
    EXPECT_TRUE(fleet->LoadServers());
    for (int i = 1; i < servers; ++i) EXPECT_TRUE(fleet->CreateServer(ctx, nullptr));
    // Turns on the schedule messages, without reminders, for the servers that exist by now. A
    // server created later needs its own Notify call before its titles can be counted.
    for (const ServerPtr& s : fleet->GetServers()) Notify(s->GetID());
    Scheduler::Options options;
    // This clock takes mu, which is not recursive. Code that holds mu must therefore not call into
    // the scheduler.
    options.now = [this] { return Now(); };
    options.loop = false;
    scheduler = NewScheduler(store, fleet, options);
  }
  // The order matters: a message still held by the fake is let go first so that its sender can
  // finish, then the scheduler goes while the fleet it uses is still open, and the folder goes
  // once both are done with it.
  ~World() {
    discord.Release();
    scheduler.reset();
    fleet->Close();
    fs::remove_all(dir);
  }

  // Locked because the lock tests read the clock on one thread while another moves it.
  Time Now() {
    std::lock_guard lock(mu);
    return now;
  }
  // Moves the clock on without a tick.
  void Wait(Duration d) {
    std::lock_guard lock(mu);
    now = now.Add(d);
  }
  // Moves the clock on and ticks once.
  void Advance(Duration d) {
    Time t;
    {
      // The lock ends with this block, before the tick: the scheduler reads the time through Now,
      // which would block on a mutex this thread still held.
      std::lock_guard lock(mu);
      now = now.Add(d);
      t = now;
    }
    scheduler->Tick(t);
  }

  // Discord options of a server: every schedule message, with reminders.
  void Notify(int server, std::string reminders = "", std::string url = fixture::kWebhookURL) {
    DiscordNotificationOptions o;
    o.Enable = true;
    o.DiscordWebhookURL = std::move(url);
    o.Reminders = std::move(reminders);
    o.DiscordWebhookNotifyOn = {"preset_scheduled", "preset_unscheduled", "preset_start"};
    // A failed ASSERT returns from Notify alone; the calling test is marked failed but carries on.
    ASSERT_TRUE(fleet->FindServerByID(server).value()->GetNotificationManager()->SetNotificationOptions(ctx, o));
  }

  // A stored preset with these schedules, not yet added.
  Preset Save(const std::string& name, const std::vector<Slot>& slots) {
    Preset p = NewPreset(name);
    p.ScheduleEnabled = true;
    for (const Slot& slot : slots) {
      PresetSchedule s;
      s.ScheduledTime = Now().Add(slot.in);
      // The first start is also the fixed start of the recurrence. Later starts move ScheduledTime
      // on and leave this one alone.
      s.InitialScheduledTime = s.ScheduledTime;
      if (!slot.rule.empty()) {
        s.RecurrenceEnabled = true;
        s.RecurrenceRuleBase = slot.rule;
        // The value call needs a rule that can be read. A case with a broken rule has to save
        // without one and set the text by hand afterwards.
        s.RecurrenceRule = RecurrenceRuleWithStart(slot.rule, s.ScheduledTime).value();
      }
      p.Schedules[slot.server] = s;
    }
    EXPECT_TRUE(store->UpsertPreset(ctx, p));
    return p;
  }
  // Stores the preset before adding it, because a start reads the stored copy and not the record
  // passed here.
  Preset Added(const std::string& name, const std::vector<Slot>& slots) {
    Preset p = Save(name, slots);
    EXPECT_TRUE(scheduler->AddToSchedule(ctx, p));
    return p;
  }
  // Needs a readable record in the store; a case that removes or spoils the file cannot use it
  // until the preset is saved again.
  Preset Stored(const Preset& p) { return store->FindPresetByID(p.ID.String()).value(); }

  // The scheduler's audit actions, oldest first.
  std::vector<std::string> Actions() {
    auto page = store->ListAuditEntries(-1);
    std::vector<std::string> out;
    // The page lists the newest entry first, so it is walked backwards.
    for (auto it = page->entries.rbegin(); it != page->entries.rend(); ++it) {
      // Entries with another target are left out, so that exact lists and counts are not disturbed
      // by what else gets audited, such as the saving of a preset.
      if (it->Target == "Schedule") out.push_back(it->Action);
    }
    return out;
  }
  // Matches part of the action text: with a preset's id it counts for that preset, without one for
  // all presets together.
  size_t CountActions(std::string_view part) {
    auto all = Actions();
    return std::count_if(all.begin(), all.end(), [&](const std::string& a) { return fixture::Has(a, part); });
  }
  size_t CountTitles(std::string_view part) {
    auto all = discord.Titles();
    return std::count_if(all.begin(), all.end(), [&](const std::string& a) { return fixture::Has(a, part); });
  }

  std::string dir;
  fixture::FakeDiscord discord;
  std::shared_ptr<ManagerStore> store;
  std::shared_ptr<MultiGridwarden> fleet;
  std::shared_ptr<Scheduler> scheduler;
  // The actor behind the test's own calls. Starts made by a tick are audited under the scheduler's
  // actor instead.
  Context ctx = audit::WithInternalActor(Context::Background(), "Test");
  std::mutex mu;
  // Whole seconds, because the start inside a recurrence rule carries no fractions and the
  // computed occurrences are compared for equality.
  Time now = Time::Now().Truncate(Duration::Seconds(1));
};

// Counts over all servers: a preset scheduled on two servers gives 2.
size_t Count(const std::vector<ScheduledPreset>& entries, const Preset& p) {
  return std::count_if(entries.begin(), entries.end(), [&](const ScheduledPreset& e) { return e.PresetID == p.ID; });
}

// Runs a table of cases, each in a fresh World, so clock, lists and audit log start anew. A failed
// ASSERT inside a case returns from its lambda alone and the following cases still run.
TEST(Scheduler, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void(World&)> run;
  } cases[] = {
      {"a preset on two servers and then unscheduled everywhere leaves no entry",
       [](World& w) {
         Preset p = w.Added("Twice", {{0, Duration::Hours(1)}, {1, Duration::Hours(2)}});
         EXPECT_EQ(Count(w.scheduler->ActiveEntries(), p), 2u);
         EXPECT_EQ(Count(w.scheduler->CalendarEntries(), p), 2u);
         w.scheduler->RemoveFromSchedule(w.ctx, p.ID.String(), -1);
         EXPECT_TRUE(w.scheduler->ActiveEntries().empty());
         EXPECT_TRUE(w.scheduler->CalendarEntries().empty());
         // One message per server. The match stops before the time span, which differs between the
         // two.
         EXPECT_EQ(w.CountTitles("Preset: Twice Scheduled to start in "), 2u);
         EXPECT_EQ(w.CountTitles("Preset: Twice has been unscheduled"), 2u);
         // Compares the whole list, so an extra, missing or reordered entry fails. Within one call
         // the servers are expected in ascending order.
         EXPECT_EQ(w.Actions(),
                   (std::vector<std::string>{
                       fmt::format("Added preset to schedule on server 0: {} (start time: {})", p.ID.String(),
                                   GeneralTimeText(p.Schedules[0].ScheduledTime)),
                       fmt::format("Added preset to schedule on server 1: {} (start time: {})", p.ID.String(),
                                   GeneralTimeText(p.Schedules[1].ScheduledTime)),
                       fmt::format("Removed preset from schedule on server 0: {} (start time: {})", p.ID.String(),
                                   GeneralTimeText(p.Schedules[0].ScheduledTime)),
                       fmt::format("Removed preset from schedule on server 1: {} (start time: {})", p.ID.String(),
                                   GeneralTimeText(p.Schedules[1].ScheduledTime)),
                   }));
       }},
      {"a schedule in the past refuses the whole preset and its old entries stay removed",
       [](World& w) {
         Preset p = w.Added("Mixed", {{0, Duration::Hours(1)}, {1, Duration::Hours(1)}});
         // Changes the local copy alone, which is what AddToSchedule works from. Server 0's time
         // is still an hour ahead, yet it must not be added either: the preset is accepted as a
         // whole or not at all.
         p.Schedules[1].ScheduledTime = w.Now().Add(-Duration::Minutes(1));
         auto st = w.scheduler->AddToSchedule(w.ctx, p);
         ASSERT_FALSE(st);
         EXPECT_TRUE(st.error().Is(ErrScheduledTimeInPast));
         EXPECT_EQ(st.error().Message(), "orvalo: scheduled time cannot be in the past");
         EXPECT_TRUE(w.scheduler->ActiveEntries().empty());
         EXPECT_TRUE(w.scheduler->CalendarEntries().empty());
       }},
      {"the load skips a past preset, also a recurring one that passed while down, and goes on",
       [](World& w) {
         // The weekly rule has an occurrence in just under seven days, but the load does not move
         // the schedule on to it.
         Preset missed = w.Save("Missed", {{0, -Duration::Minutes(10), "FREQ=WEEKLY"}});
         Preset next = w.Save("Next", {{0, Duration::Hours(1)}});
         ASSERT_TRUE(w.scheduler->LoadScheduledPresets());
         auto active = w.scheduler->ActiveEntries();
         EXPECT_EQ(Count(active, missed), 0u);
         EXPECT_EQ(Count(active, next), 1u);
         w.Advance(Duration::Seconds(1));
         // Neither the load nor the tick may write to the skipped preset: its stored time stays
         // ten minutes before the first clock reading.
         EXPECT_TRUE(w.Stored(missed).Schedules.at(0).ScheduledTime.Equal(missed.Schedules.at(0).ScheduledTime));
         EXPECT_TRUE(w.Stored(missed).ScheduleEnabled);
       }},
      {"a weekly recurrence stays pending and stores its next occurrence after each start",
       [](World& w) {
         Preset p = w.Added("Weekly", {{0, Duration::Seconds(2), "FREQ=WEEKLY"}});
         const Time first = p.Schedules[0].ScheduledTime;
         for (int week = 1; week <= 2; ++week) {
           SCOPED_TRACE(week);
           // Each tick comes one second after the due time. The first start is due at 2 s and
           // ticked at 3 s; a week on, the clock stands at first + 7 days + 1 s and the entry is
           // due at first + 7 days.
           w.Advance(week == 1 ? Duration::Seconds(3) : Duration::Hours(24 * 7));
           Time want = first.AddDate(0, 0, 7 * week);
           auto active = w.scheduler->ActiveEntries();
           ASSERT_EQ(active.size(), 1u);
           // Zero means still to run: a recurring start moves the entry on instead of marking it
           // started.
           EXPECT_TRUE(active[0].RunAt.IsZero());
           EXPECT_TRUE(active[0].ScheduledTime.Equal(want)) << active[0].ScheduledTime.RFC3339();
           Preset stored = w.Stored(p);
           EXPECT_TRUE(stored.ScheduleEnabled);
           EXPECT_TRUE(stored.Schedules.at(0).ScheduledTime.Equal(want));
           // The anchor of the recurrence must survive the starts; if it moved along, the rule
           // would be counted from a new beginning.
           EXPECT_TRUE(stored.Schedules.at(0).InitialScheduledTime.Equal(first));
         }
         EXPECT_EQ(w.CountActions("Successfully started preset: " + p.ID.String()), 2u);
         EXPECT_EQ(w.CountTitles("Preset Started: Weekly"), 2u);
       }},
      {"with COUNT=2 the second start is final",
       [](World& w) {
         Preset p = w.Added("Two Days", {{0, Duration::Seconds(2), "FREQ=DAILY;COUNT=2"}});
         w.Advance(Duration::Seconds(3));
         // The two occurrences are at 2 s and 24 h later. After the first start one is left, so
         // the entry is still pending.
         EXPECT_TRUE(w.scheduler->ActiveEntries()[0].RunAt.IsZero());
         w.Advance(Duration::Hours(24));
         auto active = w.scheduler->ActiveEntries();
         ASSERT_EQ(active.size(), 1u);
         // The count is used up, so the entry is marked as started. It stays in the active list,
         // while the stored preset loses its schedule.
         EXPECT_FALSE(active[0].RunAt.IsZero());
         Preset stored = w.Stored(p);
         EXPECT_FALSE(stored.ScheduleEnabled);
         EXPECT_TRUE(stored.Schedules.empty());
         // Never started again.
         w.Advance(Duration::Hours(24));
         EXPECT_EQ(w.CountActions("Successfully started preset"), 2u);
       }},
      {"a final start keeps the preset scheduled while another server has a future schedule",
       [](World& w) {
         Preset p = w.Added("Later Too", {{0, Duration::Seconds(2)}, {1, Duration::Hours(5)}});
         w.Advance(Duration::Seconds(3));
         Preset stored = w.Stored(p);
         // The start on server 0 removes that server's schedule alone; the switch stays on because
         // server 1 still has a start ahead.
         EXPECT_TRUE(stored.ScheduleEnabled);
         EXPECT_EQ(stored.Schedules.count(0), 0u);
         EXPECT_EQ(stored.Schedules.count(1), 1u);
       }},
      {"reminders of 120,15 go out on the tick of their second only",
       [](World& w) {
         w.Notify(0, "120,15");
         w.Added("Reminded", {{0, Duration::Hours(3)}});
         auto reminders = [&] { return w.CountTitles("Reminder - Preset: Reminded starts in "); };
         // The start is at 3 h, so the 120 minute reminder belongs to 1:00:00 on the test's clock.
         // This tick is at 0:59:59, one second early.
         w.Advance(Duration::Minutes(60) - Duration::Seconds(1));
         EXPECT_EQ(reminders(), 0u);
         w.Advance(Duration::Seconds(1));
         // The line break ends the time span in the match, so a text such as 2 hours and some
         // minutes would not pass.
         EXPECT_EQ(w.CountTitles("Reminder - Preset: Reminded starts in 2 hours\n"), 1u);
         // At 1:00:01 the second has passed and the reminder must not be repeated.
         w.Advance(Duration::Seconds(1));
         EXPECT_EQ(reminders(), 1u);
         // From 1:00:01 this leads to 2:45:00, exactly 15 minutes before the start. The skipped
         // ticks in between do not matter, since no reminder falls there.
         w.Advance(Duration::Minutes(105) - Duration::Seconds(1));
         EXPECT_EQ(w.CountTitles("Reminder - Preset: Reminded starts in 15 minutes\n"), 1u);
         EXPECT_EQ(reminders(), 2u);
       }},
      {"a schedule on a missing server is added without a message and fails when due, once",
       [](World& w) {
         logging::Capture log;
         Preset p = w.Added("Nowhere", {{7, Duration::Seconds(2)}});
         EXPECT_EQ(Count(w.scheduler->ActiveEntries(), p), 1u);
         EXPECT_TRUE(w.discord.Titles().empty());
         w.Advance(Duration::Seconds(3));
         // The failure at 3 s used the entry up. Ten seconds later there is no further attempt,
         // unlike a preset that cannot be read, which is tried again.
         w.Advance(Duration::Seconds(10));
         EXPECT_EQ(w.Actions().back(), "Failed to start preset: " + p.ID.String());
         EXPECT_EQ(w.CountActions("Failed to start preset"), 1u);
         EXPECT_EQ(log.Count("Could not start preset: " + p.ID.String()), 1u);
         EXPECT_TRUE(log.Has("orvalo: server not found"));
       }},
      {"deleting a server drops its entries from both lists without a message",
       [](World& w) {
         Preset gone = w.Added("On One", {{1, Duration::Hours(1)}});
         Preset stays = w.Added("On Zero", {{0, Duration::Hours(1)}});
         // Taken after both presets were announced, so any message caused by the deletion would
         // show. The delete hook runs under the fleet's lock, where nothing may be sent.
         size_t titles = w.discord.Titles().size();
         ASSERT_TRUE(w.fleet->DeleteServer(w.ctx, 1));
         EXPECT_EQ(Count(w.scheduler->ActiveEntries(), gone), 0u);
         EXPECT_EQ(Count(w.scheduler->CalendarEntries(), gone), 0u);
         EXPECT_EQ(Count(w.scheduler->ActiveEntries(), stays), 1u);
         EXPECT_EQ(w.discord.Titles().size(), titles);
         EXPECT_EQ(w.CountActions("Removed preset from schedule on server 1: " + gone.ID.String()), 1u);
         // The stored preset keeps it, so a later load adds it again.
         EXPECT_EQ(w.Stored(gone).Schedules.count(1), 1u);
       }},
      {"a preset whose file was removed by hand is never started and audits nothing",
       [](World& w) {
         Preset p = w.Added("Removed", {{0, Duration::Seconds(2)}});
         fs::remove(w.dir + "/data/presets/" + p.ID.String() + ".json");
         size_t actions = w.Actions().size();
         // Ticks at 2, 4 and 6 s. The first is not yet after the due time; the other two find the
         // entry due and its record gone.
         for (int i = 0; i < 3; ++i) w.Advance(Duration::Seconds(2));
         EXPECT_EQ(w.Actions().size(), actions);
         EXPECT_EQ(w.CountTitles("Preset Started"), 0u);
         // The entry is not marked as started either. A missing record differs here from an
         // unreadable one, which is audited as a failure.
         EXPECT_TRUE(w.scheduler->ActiveEntries()[0].RunAt.IsZero());
       }},
      {"a bad webhook or a Discord error fails only the message",
       [](World& w) {
         logging::Capture log;
         // The additional path segment makes the address unusable, so sending fails while the
         // schedule itself is added.
         w.Notify(0, "", "https://discord.example/api/webhooks/5550001/hook-token_XYZ/extra");
         Preset p = w.Added("Quiet", {{0, Duration::Seconds(2)}});
         EXPECT_TRUE(log.Has("Could not send preset scheduled notification"));
         // Puts the good address back, so that the next failure comes from Discord's answer and
         // not from the address.
         w.Notify(0);
         w.discord.Fail();
         w.Advance(Duration::Seconds(3));
         EXPECT_TRUE(log.Has("Could not send preset start notification for scheduled preset"));
         EXPECT_EQ(w.CountActions("Successfully started preset: " + p.ID.String()), 1u);
         // The address contains the token, and neither failure may write it to the log.
         EXPECT_FALSE(log.Has(fixture::kWebhookToken)) << log.All();
       }},
      {"a rule that cannot be read gives a log line and a final start",
       [](World& w) {
         logging::Capture log;
         Preset p = w.Save("Broken Rule", {{0, Duration::Seconds(2)}});
         p.Schedules[0].RecurrenceEnabled = true;
         // Adding does not refuse this text. It is noticed at the start, when the next occurrence
         // is looked up; with none found, the start counts as the last.
         p.Schedules[0].RecurrenceRule = "RRULE:FREQ=SOMETIMES";
         ASSERT_TRUE(w.store->UpsertPreset(w.ctx, p));
         ASSERT_TRUE(w.scheduler->AddToSchedule(w.ctx, p));
         w.Advance(Duration::Seconds(3));
         EXPECT_TRUE(log.Has("Couldn't get recurrence rule for preset: RRULE:FREQ=SOMETIMES"));
         EXPECT_FALSE(w.scheduler->ActiveEntries()[0].RunAt.IsZero());
         EXPECT_TRUE(w.Stored(p).Schedules.empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.run(w);
  }
}

// A re-load that comes after an entry fell due but before a tick started it.
TEST(Scheduler, AReloadKeepsAnEntryThatFellDue) {
  World w;
  Preset p = w.Added("Due", {{0, Duration::Seconds(2)}});
  // Moves the time past the due second without a tick, which makes the stored schedule lie in the
  // past when the load sees it. Dropping the entry then would lose the start.
  w.Wait(Duration::Seconds(3));
  ASSERT_TRUE(w.scheduler->LoadScheduledPresets());
  ASSERT_EQ(Count(w.scheduler->ActiveEntries(), p), 1u);
  w.Advance(Duration::Seconds(1));
  EXPECT_EQ(w.CountActions("Successfully started preset: " + p.ID.String()), 1u);
}

TEST(Scheduler, AReloadAnnouncesAndAuditsOnlyWhatChanged) {
  World w;
  logging::Capture log;
  Preset a = w.Save("Alpha", {{0, Duration::Hours(1)}});
  Preset b = w.Save("Bravo", {{1, Duration::Hours(2)}});
  ASSERT_TRUE(w.scheduler->LoadScheduledPresets());
  EXPECT_EQ(log.Count("Scheduler updated with 2 changes to scheduled presets"), 1u);
  const size_t titles = w.discord.Titles().size(), actions = w.Actions().size();
  EXPECT_EQ(titles, 2u);
  EXPECT_EQ(actions, 2u);
  // Loads that find nothing different must leave no trace: no message, no audit entry and no log
  // line.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.scheduler->LoadScheduledPresets());
  EXPECT_EQ(w.discord.Titles().size(), titles);
  EXPECT_EQ(w.Actions().size(), actions);
  EXPECT_EQ(log.Count("Scheduler updated with"), 1u);

  // Alpha moves; Bravo leaves server 1 for server 0.
  a.Schedules[0].ScheduledTime = a.Schedules[0].ScheduledTime.Add(Duration::Hours(1));
  ASSERT_TRUE(w.store->UpsertPreset(w.ctx, a));
  // Same time, other server. Entries belong to a preset and a server, so this is one removal and
  // one addition.
  b.Schedules[0] = b.Schedules[1];
  b.Schedules.erase(1);
  ASSERT_TRUE(w.store->UpsertPreset(w.ctx, b));
  ASSERT_TRUE(w.scheduler->LoadScheduledPresets());
  auto all = w.discord.Titles();
  std::vector<std::string> added;
  // The span is measured from the real clock.
  for (size_t i = titles; i < all.size(); ++i) added.push_back(all[i].substr(0, all[i].find(" to start in ")));
  // Newest saved first, as the store lists them.
  EXPECT_EQ(added, (std::vector<std::string>{"Preset: Bravo has been unscheduled",
                                             "Preset: Bravo Scheduled",
                                             "Preset: Alpha has been unscheduled",
                                             "Preset: Alpha Scheduled"}));
  // Two presets with a removal and an addition each.
  EXPECT_EQ(w.Actions().size(), actions + 4);
  auto active = w.scheduler->ActiveEntries();
  ASSERT_EQ(active.size(), 2u);
  for (const auto& e : active) EXPECT_EQ(e.ServerID, 0);
}

// One unreadable preset is tried again after 1, 2, 4, ... seconds, at most 5
// minutes apart, every attempt logged and audited; once it reads it starts.
TEST(Scheduler, StartsThatFailBeforeMovingOnBackOff) {
  World w;
  logging::Capture log;
  Preset p = w.Added("Unreadable", {{0, Duration::Seconds(2)}});
  const std::string file = w.dir + "/data/presets/" + p.ID.String() + ".json";
  std::ofstream(file, std::ios::trunc) << "{not json";
  w.Advance(Duration::Seconds(2));  // not yet after its time
  // The wait doubles after each failure: 3 + 1 = 4, + 2 = 6, + 4 = 10, and so on up to 258 + 256 =
  // 514. The next wait would be 512 s and is cut to 300, giving 814; the one after is due at 1114,
  // beyond this loop.
  for (int second = 3; second <= 820; ++second) w.Advance(Duration::Seconds(1));
  // Attempts at 3, 4, 6, 10, 18, 34, 66, 130, 258, 514 and 814.
  EXPECT_EQ(w.CountActions("Failed to start preset: " + p.ID.String()), 11u);
  EXPECT_EQ(log.Count("Could not start preset: " + p.ID.String()), 11u);

  // Makes the record readable again without telling the scheduler, so the wait that began at 814
  // runs to its end.
  ASSERT_TRUE(w.store->UpsertPreset(w.ctx, p));
  // Stops at 1113, one second before the next attempt.
  for (int second = 821; second < 1114; ++second) w.Advance(Duration::Seconds(1));
  EXPECT_EQ(w.CountActions("Successfully started preset"), 0u);
  w.Advance(Duration::Seconds(1));
  EXPECT_EQ(w.CountActions("Successfully started preset: " + p.ID.String()), 1u);
}

TEST(Scheduler, FindNextRecurrenceSkipsWhatPassedMeanwhile) {
  World w;
  logging::Capture log;
  ScheduledPreset e;
  // Puts now at 84 h after the first start, between the daily occurrences at 72 h and 96 h.
  e.InitialScheduledTime = w.Now().Add(-Duration::Hours(84));  // three and a half days ago
  e.ScheduledTime = e.InitialScheduledTime;
  e.RecurrenceRule = RecurrenceRuleWithStart("FREQ=DAILY", e.InitialScheduledTime).value();
  const Time t0 = e.InitialScheduledTime;
  struct Case {
    Time after;
    Time want;
  } cases[] = {
      {t0, t0.Add(Duration::Hours(96))},  // the occurrences of days 1 to 3 have passed
      {t0.Add(Duration::Hours(240)), t0.Add(Duration::Hours(264))},
  };
  for (const Case& c : cases) {
    Time got = w.scheduler->FindNextRecurrence(e, c.after);
    EXPECT_TRUE(got.Equal(c.want)) << got.RFC3339() << " want " << c.want.RFC3339();
  }
  e.RecurrenceRule = "FREQ=DAILY;BYDAY=XX";
  EXPECT_TRUE(w.scheduler->FindNextRecurrence(e, t0).IsZero());
  EXPECT_TRUE(log.Has("Couldn't get recurrence rule for preset: FREQ=DAILY;BYDAY=XX"));
}

// Discord hangs inside a scheduled message: the lists and the other entries' starts go on.
TEST(SchedulerLocks, AHangingMessageHoldsNeitherTheListsNorTheTicks) {
  World w;
  Preset due = w.Added("Due", {{1, Duration::Seconds(2)}});
  // Holds just the announcement of the second preset, so the start message of the first can pass.
  w.discord.Hold("Hanging Scheduled");
  // Saved without being added: the add blocks on the held message and has to run on a thread of
  // its own.
  Preset hanging = w.Save("Hanging", {{0, Duration::Hours(1)}});
  auto adding = std::async(std::launch::async, [&] { return w.scheduler->AddToSchedule(w.ctx, hanging); });
  ASSERT_TRUE(w.discord.WaitHeld());
  // Well below the Discord client's own 5 s limit, after which the message would end anyway.
  auto listed = std::async(std::launch::async, [&] { return w.scheduler->Schedule(); });
  auto ticked = std::async(std::launch::async, [&] { w.Advance(Duration::Seconds(3)); });
  ASSERT_EQ(listed.wait_for(3s), std::future_status::ready);
  ASSERT_EQ(ticked.wait_for(3s), std::future_status::ready);
  // Still held, which proves that the list and the tick finished during the hang and not after it.
  EXPECT_EQ(w.discord.Held(), 1);
  auto presets = listed.get();
  ASSERT_TRUE(presets);
  // The hanging preset is already listed: entries are added under the lock and messages go out
  // once it is released.
  EXPECT_EQ(presets->size(), 2u);
  EXPECT_EQ(w.CountActions("Successfully started preset: " + due.ID.String()), 1u);
  // Must come before the get below, which waits for the add to return.
  w.discord.Release();
  EXPECT_TRUE(adding.get());
}

// The fleet runs the scheduler's delete hook under its own lock while the
// scheduler saves, removes and ticks on the same servers.
TEST(SchedulerLocks, DeletingServersWhileSchedulingNeverDeadlocks) {
  World w(std::make_shared<fakegame::FakeGame>(), 1);
  // Three threads contend for the locks of fleet and scheduler: one creates and deletes servers,
  // one adds and removes schedules, one ticks and lists. The results do not matter, just that the
  // threads finish.
  std::atomic<bool> done = false;
  std::atomic<int> latest = 0;
  auto fleet = std::async(std::launch::async, [&] {
    for (int i = 0; i < 30; ++i) {
      auto made = w.fleet->CreateServer(w.ctx, nullptr);
      if (!made) continue;
      // Published for the saving thread, which thereby aims at servers that are about to be
      // deleted or already gone. Until the first one is made it is 0, and both slots of a save
      // then fall on server 0.
      latest = (*made)->GetID();
      w.Notify(latest);
      std::this_thread::yield();
      (void)w.fleet->DeleteServer(w.ctx, latest);
    }
  });
  auto saves = std::async(std::launch::async, [&] {
    for (int i = 0; i < 30; ++i) {
      Preset p = w.Save(fmt::format("Race {}", i), {{0, Duration::Hours(1)}, {latest.load(), Duration::Hours(2)}});
      (void)w.scheduler->AddToSchedule(w.ctx, p);
      // The id may have changed since the save above, so this can also ask for an entry that does
      // not exist.
      if (i % 2) w.scheduler->RemoveFromSchedule(w.ctx, p.ID.String(), latest.load());
    }
  });
  auto ticks = std::async(std::launch::async, [&] {
    while (!done) {
      // Ticks without moving the clock. The schedules are at least an hour ahead, so nothing
      // starts and the tick exercises the locking alone.
      w.Advance(Duration());
      (void)w.scheduler->Schedule();
    }
  });
  bool finished = fleet.wait_for(60s) == std::future_status::ready && saves.wait_for(60s) == std::future_status::ready;
  // Set before waiting for the ticking thread, which would otherwise run on.
  done = true;
  if (!finished || ticks.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "deadlocked";
    // Leaving the function would not help: the destructor of a future from std::async waits for
    // its thread.
    std::_Exit(1);  // the threads cannot be joined
  }
}

// The fake dedicated server through the fake wine, started by the scheduler at its time.
class WineGame : public fakegame::FakeGame {
 public:
  explicit WineGame(std::string dir) : dir_(std::move(dir)) {}
  std::shared_ptr<GameServer> NewServer() override { return std::make_shared<fakegame::RunningServer>(*this, dir_); }
  Status Install(const std::string&, const std::string& target) override {
    fixture::FakeInstall(target);
    return Ok();
  }

 private:
  std::string dir_;
};

TEST(Scheduler, StartsARealProcessAtItsTime) {
  // Kept apart from the World's folder, so that it can be removed after the inner block has closed
  // the fleet and its process.
  std::string pid_dir = fixture::NewTempDir("scheduler-pid");
  {
    World w(std::make_shared<WineGame>(pid_dir), 1);
    Preset p = w.Added("Wine Race", {{0, Duration::Seconds(2)}});
    // One second before the start is due; no process may have been launched yet.
    w.Advance(Duration::Seconds(1));
    EXPECT_FALSE(fs::exists(pid_dir + "/pid"));
    w.Advance(Duration::Seconds(2));
    const auto& process = w.fleet->FindServerByID(0).value()->GetProcess();
    // Polled, because the process comes up on its own time and may write its file after the tick
    // has returned.
    EXPECT_TRUE(fixture::WaitUntil([&] { return process->IsRunning() && fs::exists(pid_dir + "/pid"); }));
    auto page = w.store->ListAuditEntries(-1);
    ASSERT_TRUE(page);
    auto start = std::find_if(page->entries.begin(), page->entries.end(),
                              [](const audit::LogEntry& e) { return e.Action == "Start Preset"; });
    ASSERT_NE(start, page->entries.end());
    ASSERT_TRUE(start->Actor);
    // The start runs under the scheduler's own internal actor, although the preset was added under
    // Test.
    EXPECT_EQ(start->Actor->Name, "Scheduler");
    EXPECT_TRUE(start->Actor->Internal);
    EXPECT_EQ(w.CountActions("Successfully started preset: " + p.ID.String()), 1u);
    EXPECT_EQ(process->GetCurrentPreset()->Name, "Wine Race");
  }
  fs::remove_all(pid_dir);
}

TEST(Scheduler, TheLoopTicksOnItsOwnUntilStopped) {
  // Its own scheduler has no loop and is not told of the preset, so the start can come from the
  // second scheduler alone.
  World w;
  std::atomic<int> ticks = 0;
  Scheduler::Options options;
  options.tick = Duration::Milliseconds(10);
  // Called from the loop's thread as well as the test's, hence the atomic. It counts readings of
  // the clock, not ticks.
  options.now = [&] {
    ++ticks;
    return Time::Now();
  };
  auto looping = NewScheduler(w.store, w.fleet, options);
  Preset p = w.Save("Looped", {{0, Duration::Hours(1)}});
  // Due at once; the stored copy is what the start reads.
  p.Schedules[0].ScheduledTime = Time::Now().Add(Duration::Milliseconds(20));
  ASSERT_TRUE(looping->AddToSchedule(w.ctx, p));
  // A schedule that does not recur is removed from the stored preset by its start, so an empty map
  // shows that the loop ran it.
  EXPECT_TRUE(fixture::WaitUntil([&] { return w.Stored(p).Schedules.empty(); }));
  looping->Stop();
  looping->Stop();
  // Read after Stop has returned. The pause below is five tick intervals long, so a loop still
  // running would raise the count.
  int stopped_at = ticks;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ticks, stopped_at);
}

}  // namespace
}  // namespace orvalo
