/*
 * Starts presets on their servers when their time comes, and keeps two lists: active entries,
 * which the ticks check, and separate calendar entries. Add and RemoveFromSchedule change both
 * under mu_ and collect messages in an Outbox, which Send delivers after the lock is released.
 * Tick walks a snapshot of the active list, so an entry can be removed meanwhile; its listed flag
 * tells. StartPreset first moves the entry on, to its next occurrence or its final run, saves
 * that, and then starts the server. Begin needs an object already owned by a shared_ptr, which
 * NewScheduler provides.
 */
#include "orvalo/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <set>

#include "libs/audit/audit.h"
#include "libs/core/time_text.h"
#include "orvalo/multiserver.h"
#include "orvalo/recurrence_rule.h"
#include "orvalo/store_manager.h"
#include "pkg/logging/logging.h"

namespace orvalo {

// Add returns this when one of the preset's schedules has passed. LoadScheduledPresets recognises
// it and goes on to the next preset, while other errors end the load.
const Error ErrScheduledTimeInPast = Error::New("orvalo: scheduled time cannot be in the past");
const Error ErrScheduleNotFound = Error::New("orvalo: schedule not found");

namespace {

constexpr const char* kActor = "Scheduler";
constexpr const char* kAuditTarget = "Schedule";
// A start that keeps failing before it moved on is tried again after this
// much, doubling from one tick, so that one unreadable preset does not write
// an audit entry every second.
constexpr Duration kMaxRetryDelay = Duration::Minutes(5);

// "Mon Jan  2 15:04:05 MST 2006", in the time's own zone.
std::string LogTime(const Time& t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Time::Civil c = t.Fields();
  std::string zone = c.abbrev;
  if (zone.empty()) {
    // A zone without an abbreviation is shown by its offset: -12600 seconds gives '-', 12600 /
    // 3600 = 3 and 12600 / 60 % 60 = 30, so "-0330".
    int off = c.offset_seconds;
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    zone = fmt::format("{}{:02d}{:02d}", sign, off / 3600, off / 60 % 60);
  }
  return fmt::format("{} {} {:>2} {:02d}:{:02d}:{:02d} {} {:04d}", kDays[static_cast<int>(c.weekday)],
                     kMonths[c.month - 1], c.day, c.hour, c.minute, c.second, zone, c.year);
}

// The time to the nearest whole second, as Unix seconds.
int64_t RoundedSeconds(const Time& t) { return t.UnixSeconds() + (t.Nanosecond() >= 500000000 ? 1 : 0); }

// All three values have to match for a re-load to keep an entry; a changed rule alone is enough to
// replace it.
bool SameSchedule(const PresetSchedule& s, const Time& scheduled, const Time& initial, const std::string& rule) {
  return s.ScheduledTime.Equal(scheduled) && s.InitialScheduledTime.Equal(initial) && s.RecurrenceRule == rule;
}

// Tells a preset that no longer exists from a store that failed: the first is passed over, the
// second is reported.
bool Gone(const Error& e) { return e.Is(ErrPresetNotFound) || e.Is(ErrPresetDeleted); }

}  // namespace

// Snapshots share these objects with the active list, so the fields may be read or written only
// under mu_.
struct Scheduler::Entry {
  ScheduledPreset s;
  bool listed = true;  // still in the active list
  // Back-off of starts failing before they moved on.
  Time retry_at;
  // Zero until a start fails; the first failure sets it to one tick.
  Duration retry_delay;
};

// Holds copies, so Send can work after mu_ is released and the lists have changed again. The
// schedule is left empty for a removal.
struct Scheduler::Message {
  bool scheduled;  // else unscheduled
  int server_id;
  Preset preset;
  PresetSchedule schedule;
};

Scheduler::Scheduler(std::shared_ptr<ManagerStore> store, std::shared_ptr<MultiGridwarden> fleet, Options options)
    : store_(std::move(store)), fleet_(std::move(fleet)), options_(std::move(options)) {}

// The loop works through a plain this pointer, so it has to be joined before the members are
// destroyed.
Scheduler::~Scheduler() { Stop(); }

std::shared_ptr<Scheduler> NewScheduler(std::shared_ptr<ManagerStore> store, std::shared_ptr<MultiGridwarden> fleet,
                                        Scheduler::Options options) {
  auto s = std::make_shared<Scheduler>(std::move(store), std::move(fleet), std::move(options));
  s->Begin();
  return s;
}

// Separate from the constructor because weak_from_this() yields nothing until a shared_ptr owns
// the object. The fleet's callback holds only a weak pointer and so does not keep the scheduler
// alive.
void Scheduler::Begin() {
  if (fleet_) {
    fleet_->OnServerDelete([weak = weak_from_this()](const ServerPtr& server) -> Status {
      auto self = weak.lock();
      if (!self) return Ok();
      logging::Infof("Removing scheduled presets from server ID: {}", server->GetID());
      Context ctx = audit::WithInternalActor(Context::Background(), kActor);
      // The server has left the fleet: nobody is told, and the fleet is not asked.
      Outbox discarded;
      std::lock_guard lock(self->mu_);
      // RemoveLocked erases from presets_, so the walk goes over a copy.
      auto entries = self->presets_;
      for (const auto& e : entries) {
        if (e->s.ServerID == server->GetID()) self->RemoveLocked(ctx, e, discarded);
      }
      return Ok();
    });
  }
  if (!options_.loop) return;
  std::lock_guard lock(loop_mu_);
  // Never an owner: the destructor ends and joins the loop.
  loop_ = paniccapture::Go("scheduler", [this](std::stop_token st) { Loop(st); });
}

void Scheduler::Loop(std::stop_token st) {
  std::mutex mu;
  std::condition_variable_any cv;
  const auto every = std::chrono::nanoseconds(options_.tick.Count());
  auto next = std::chrono::steady_clock::now() + every;
  for (;;) {
    {
      std::unique_lock lock(mu);
      // The predicate is constantly false, so the wait ends at the next tick time or on a stop
      // request, and the stop token tells which. A stop wakes the wait at once.
      if (cv.wait_until(lock, st, next, [] { return false; }) || st.stop_requested()) return;
    }
    paniccapture::RunWithRecover("scheduler tick", [&] { Tick(Now()); });
    // Ticks missed while busy are dropped, but for one that runs at once.
    next += every;
    // With a tick of 1 second, a pass that runs from 10 to 13.5 finds next at 11 and sets it to
    // 13.5: one tick runs at once, and the one after it is due at 14.5.
    if (auto now = std::chrono::steady_clock::now(); next < now) next = now;
  }
}

void Scheduler::Stop() {
  paniccapture::Task loop;
  {
    std::lock_guard lock(loop_mu_);
    // Taken out under the lock but joined outside it, so a long last tick does not hold loop_mu_.
    // Stop waits for a tick that is running, so it must not be called from the loop itself.
    loop = std::move(loop_);
  }
  loop.RequestStop();
  loop.Join();
}

// Start times are judged by this clock, which the options can replace; the pace of the loop comes
// from steady_clock and is not affected.
Time Scheduler::Now() const { return options_.now ? options_.now() : Time::Now(); }

Expected<ServerPtr> Scheduler::FindServer(int id) const {
  // No fleet looks the same to callers as an unknown server, so one check covers both.
  if (!fleet_) return Unexpected(ErrServerNotFound);
  return fleet_->FindServerByID(id);
}

// ---- The lists ----

void Scheduler::AuditLocked(const Context& ctx, const std::string& action, Status* failure) {
  auto st = store_->AddAuditEntry(ctx, audit::NewLogEntryWithAction(ctx, action, kAuditTarget));
  // A null failure means the caller goes on without the audit entry, as a removal does; Add passes
  // its result and stops.
  if (!st && failure) *failure = st;
}

// The caller holds mu_ and passes an entry from a copy of the list: a reference into presets_
// itself would change under the erase below.
void Scheduler::RemoveLocked(const Context& ctx, const std::shared_ptr<Entry>& e, Outbox& out) {
  const ScheduledPreset& s = e->s;
  auto preset = store_->FindPresetByID(s.PresetID.String());
  if (preset) {
    logging::Infof("Preset: {} removed from schedule on server {} (start time was: {})", preset->Name, s.ServerID,
                   LogTime(s.ScheduledTime));
  } else {
    logging::Infof("Preset: {} removed from schedule on server {} (start time was: {})", s.PresetID.String(),
                   s.ServerID, GeneralTimeText(s.ScheduledTime));
  }
  presets_.erase(std::remove(presets_.begin(), presets_.end(), e), presets_.end());
  e->listed = false;
  // Without a loaded preset there is nothing to put in the message, so that removal is audited but
  // not announced.
  if (preset) out.push_back({false, s.ServerID, std::move(*preset), {}});
  // The calendar entry is a different object, so it is found by preset and server instead of by
  // pointer.
  auto cal = std::find_if(all_scheduled_presets_.begin(), all_scheduled_presets_.end(), [&](const auto& c) {
    return c->s.PresetID == s.PresetID && c->s.ServerID == s.ServerID;
  });
  if (cal != all_scheduled_presets_.end()) all_scheduled_presets_.erase(cal);
  AuditLocked(ctx,
              fmt::format("Removed preset from schedule on server {}: {} (start time: {})", s.ServerID,
                          s.PresetID.String(), GeneralTimeText(s.ScheduledTime)),
              nullptr);
}

void Scheduler::Send(const Outbox& out) const {
  for (const Message& m : out) {
    auto server = FindServer(m.server_id);
    // A missing server or notification manager skips this message only; the rest are still sent.
    if (!server) continue;
    const auto& notifications = (*server)->GetNotificationManager();
    if (!notifications) continue;
    if (m.scheduled) {
      if (auto st = notifications->OnPresetScheduled(m.preset, m.schedule); !st) {
        logging::WithError(st.error()).Errorf("Could not send preset scheduled notification");
      }
    } else if (auto st = notifications->OnPresetUnScheduled(m.preset); !st) {
      logging::WithError(st.error()).Errorf("Could not send preset unscheduled notification");
    }
  }
}

// Replace mode removes the preset's old entries and adds its schedules anew; re-load mode keeps
// entries that still match. The result says whether the active list changed.
Expected<bool> Scheduler::Add(const Context& ctx, const Preset& preset, Mode mode) {
  Outbox out;
  Status result = Ok();
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    const Time now = Now();
    bool past = std::any_of(preset.Schedules.begin(), preset.Schedules.end(),
                            [&](const auto& kv) { return kv.second.ScheduledTime.Before(now); });
    // A re-load leaves a preset with a due schedule alone: its entry may be
    // about to start.
    if (mode == Mode::kReload && past) return Unexpected(ErrScheduledTimeInPast);

    std::set<int> kept;
    auto entries = presets_;
    for (const auto& e : entries) {
      if (e->s.PresetID != preset.ID) continue;
      if (mode == Mode::kReload) {
        auto it = preset.Schedules.find(e->s.ServerID);
        // A kept entry retains its back-off state. Only one is kept per server, so a second match
        // for the same server is removed.
        if (it != preset.Schedules.end() && !kept.count(e->s.ServerID) &&
            SameSchedule(it->second, e->s.ScheduledTime, e->s.InitialScheduledTime, e->s.RecurrenceRule)) {
          kept.insert(e->s.ServerID);
          continue;
        }
      }
      RemoveLocked(ctx, e, out);
      changed = true;
    }
    // In replace mode one past schedule rejects the whole preset: by now its old entries are gone,
    // and none is added.
    if (past) {
      result = Unexpected(ErrScheduledTimeInPast);
    } else {
      for (const auto& kv : preset.Schedules) {
        const int server_id = kv.first;
        const PresetSchedule& schedule = kv.second;
        if (kept.count(server_id)) continue;
        auto make = [&] {
          auto e = std::make_shared<Entry>();
          e->s.PresetID = preset.ID;
          e->s.ScheduledTime = schedule.ScheduledTime;
          e->s.ServerID = server_id;
          e->s.InitialScheduledTime = schedule.InitialScheduledTime;
          e->s.RecurrenceRule = schedule.RecurrenceRule;
          return e;
        };
        // make runs once for each list, so moving an active entry to its next start leaves the
        // calendar entry's time as it was. Only an enabled preset gets a calendar entry.
        if (preset.ScheduleEnabled) all_scheduled_presets_.push_back(make());
        logging::Infof("Preset: {} added to schedule on server {} to start at: {}", preset.Name, server_id,
                       LogTime(schedule.ScheduledTime));
        presets_.push_back(make());
        changed = true;
        out.push_back({true, server_id, preset, schedule});
        AuditLocked(ctx,
                    fmt::format("Added preset to schedule on server {}: {} (start time: {})", server_id,
                                preset.ID.String(), GeneralTimeText(schedule.ScheduledTime)),
                    &result);
        // A failed audit write ends the loop; entries already pushed stay, and their messages are
        // still sent.
        if (!result) break;
      }
    }
  }
  // Sent even when the result is an error, because the removals above have taken place.
  Send(out);
  if (!result) return Unexpected(result.error());
  return changed;
}

Status Scheduler::AddToSchedule(const Context& ctx, const Preset& preset) {
  auto r = Add(ctx, preset, Mode::kReplace);
  if (!r) return Unexpected(r.error());
  return Ok();
}

void Scheduler::RemoveFromSchedule(const Context& ctx, const std::string& preset_id, int server_id) {
  Outbox out;
  {
    std::lock_guard lock(mu_);
    auto entries = presets_;
    for (const auto& e : entries) {
      if (e->s.PresetID.String() != preset_id) continue;
      // A server_id of -1 stands for every server; with a real one the walk ends at the first
      // match.
      if (server_id != -1 && e->s.ServerID != server_id) continue;
      RemoveLocked(ctx, e, out);
      if (server_id != -1) break;
    }
  }
  Send(out);
}

Expected<std::vector<Preset>> Scheduler::Schedule() const {
  std::vector<Uuid> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& c : all_scheduled_presets_) {
      // A preset scheduled on three servers has three calendar entries but is listed once, at the
      // place of its first.
      if (std::find(ids.begin(), ids.end(), c->s.PresetID) == ids.end()) ids.push_back(c->s.PresetID);
    }
  }
  std::vector<Preset> out;
  for (const Uuid& id : ids) {
    auto p = store_->FindPresetByID(id.String());
    if (!p) {
      // A preset deleted since the ids were collected is left out; another store error fails the
      // whole list.
      if (Gone(p.error())) continue;
      return Unexpected(p.error());
    }
    out.push_back(std::move(*p));
  }
  return out;
}

// Can be called again at will, as unchanged entries survive. Presets it passes over keep the
// entries they already have, and the count it logs is of presets, not of schedules.
Status Scheduler::LoadScheduledPresets() {
  Context ctx = audit::WithInternalActor(Context::Background(), kActor);
  auto presets = store_->ListPresets();
  if (!presets) return Unexpected(presets.error());
  int changes = 0;
  for (const Preset& p : *presets) {
    if (p.IsDeleted() || !p.ScheduleEnabled || p.Schedules.empty()) continue;
    auto changed = Add(ctx, p, Mode::kReload);
    if (!changed) {
      if (changed.error().Is(ErrScheduledTimeInPast)) continue;
      return Unexpected(changed.error());
    }
    if (*changed) ++changes;
  }
  if (changes > 0) logging::Infof("Scheduler updated with {} changes to scheduled presets", changes);
  return Ok();
}

std::vector<ScheduledPreset> Scheduler::ActiveEntries() const {
  std::lock_guard lock(mu_);
  std::vector<ScheduledPreset> out;
  for (const auto& e : presets_) out.push_back(e->s);
  return out;
}

std::vector<ScheduledPreset> Scheduler::CalendarEntries() const {
  std::lock_guard lock(mu_);
  std::vector<ScheduledPreset> out;
  for (const auto& e : all_scheduled_presets_) out.push_back(e->s);
  return out;
}

// ---- Recurrence ----

Time Scheduler::FindNextRecurrence(const ScheduledPreset& entry, const Time& t) const {
  auto rule = Recurrence::Parse(entry.RecurrenceRule);
  if (!rule) {
    logging::WithError(rule.error()).Errorf("Couldn't get recurrence rule for preset: {}", entry.RecurrenceRule);
    return Time();
  }
  // Occurrences that passed while a start was being made are skipped.
  Time after = std::max(t, Now());
  return rule->Next(entry.InitialScheduledTime, after);
}

// ---- The loop ----

void Scheduler::Tick(const Time& t) {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(mu_);
    // The lock is not held across a start, which loads, saves and calls the server; each entry is
    // checked again under the lock below.
    entries = presets_;
  }
  for (const auto& e : entries) {
    bool due = false;
    {
      std::lock_guard lock(mu_);
      // The start time has to lie strictly before the tick, while a retry is due at retry_at
      // itself. A set RunAt marks an entry that has had its final run.
      due = e->listed && e->s.RunAt.IsZero() && t.After(e->s.ScheduledTime) &&
            (e->retry_at.IsZero() || !t.Before(e->retry_at));
    }
    if (due) {
      bool moved = false, gone = false;
      Status st = StartPreset(e, moved, gone);
      std::lock_guard lock(mu_);
      if (!st && !moved && !gone) {
        // With a tick of 1 second the waits are 1, 2, 4 and so on to 256 seconds, then 300, as 512
        // is cut to five minutes.
        e->retry_delay = e->retry_delay <= Duration() ? options_.tick : std::min(e->retry_delay * 2, kMaxRetryDelay);
        e->retry_at = t.Add(e->retry_delay);
      } else {
        e->retry_delay = Duration();
        e->retry_at = Time();
      }
      if (!st) logging::WithError(st.error()).Errorf("Could not start preset: {}", e->s.PresetID.String());
    }
    // Reads the entry afresh, so one that was just re-scheduled is measured against its new start.
    SendReminders(e, t);
  }
}

void Scheduler::SendReminders(const std::shared_ptr<Entry>& e, const Time& t) {
  Uuid preset_id;
  Time scheduled;
  int server_id = 0;
  {
    std::lock_guard lock(mu_);
    if (!e->listed) return;
    preset_id = e->s.PresetID;
    scheduled = e->s.ScheduledTime;
    server_id = e->s.ServerID;
  }
  auto server = FindServer(server_id);
  if (!server || !(*server)->GetNotificationManager()) return;
  const auto& notifications = (*server)->GetNotificationManager();
  for (int minutes : notifications->GetNotificationReminders()) {
    // For a start at 12:00:00 and a 15 minute reminder, the tick at 11:44:59.7 rounds to 11:45:00
    // and sends it; the one at 11:45:00.7 rounds to 11:45:01 and does not.
    if (RoundedSeconds(t) != RoundedSeconds(scheduled.Add(-Duration::Minutes(minutes)))) continue;
    if (auto st = notifications->OnReminderTimer(preset_id, minutes); !st) {
      logging::WithError(st.error()).Errorf("Could not send preset scheduled reminder notification");
    }
  }
}

// Reports through moved whether the entry left its old start time, which decides whether Tick may
// retry, and through gone whether the preset no longer exists.
Status Scheduler::StartPreset(const std::shared_ptr<Entry>& e, bool& moved, bool& gone) {
  Context ctx = audit::WithInternalActor(Context::Background(), kActor);
  ScheduledPreset s;
  {
    std::lock_guard lock(mu_);
    if (!e->s.RunAt.IsZero()) return Ok();
    s = e->s;
  }
  const std::string id = s.PresetID.String();
  auto loaded = store_->FindPresetByID(id);
  // Neither a start nor a failure: no audit entry is written and Tick sets no back-off.
  if (!loaded && Gone(loaded.error())) {
    gone = true;
    return Ok();
  }
  // Writes the audit entry for either outcome. A failed start keeps its own error; a failed audit
  // write is returned only when the start succeeded.
  auto finish = [&](Status st) -> Status {
    std::string action = st ? fmt::format("Successfully started preset: {}", id)
                            : fmt::format("Failed to start preset: {}", id);
    auto written = store_->AddAuditEntry(ctx, audit::NewLogEntryWithAction(ctx, action, kAuditTarget));
    if (st && !written) return written;
    return st;
  };
  if (!loaded) return finish(Unexpected(loaded.error()));
  Preset& preset = *loaded;
  auto schedule = preset.Schedules.find(s.ServerID);
  // Nothing has moved yet, so Tick tries this again after its back-off.
  if (schedule == preset.Schedules.end()) return finish(Unexpected(ErrScheduleNotFound));
  logging::Infof("Scheduler starting preset: {}", preset.Name);

  // Stays zero without a rule and when the rule cannot be parsed; both make this the final run.
  Time next;
  if (!s.RecurrenceRule.empty()) next = FindNextRecurrence(s, s.ScheduledTime);
  if (!next.IsZero()) {
    logging::Infof("Scheduler re-scheduling Preset: {} based on recurrence rule, next start time: {}", preset.Name,
                   LogTime(next));
    std::lock_guard lock(mu_);
    e->s.ScheduledTime = next;
    // The entry and the stored preset get the same time, so a later re-load finds them equal and
    // keeps the entry.
    schedule->second.ScheduledTime = next;
  } else {
    const Time now = Now();
    std::lock_guard lock(mu_);
    e->s.RunAt = now;
    // With server 1 at 10:00 and server 2 at 12:00, the first run leaves the preset enabled, since
    // 12:00 is still ahead; the second finds no later start and disables it.
    bool future = std::any_of(preset.Schedules.begin(), preset.Schedules.end(),
                              [&](const auto& kv) { return kv.second.ScheduledTime.After(now); });
    if (!future) preset.ScheduleEnabled = false;
    preset.Schedules.erase(schedule);
  }
  // From here a failure is reported but not retried, even a failed save, because the entry has
  // already moved on in memory.
  moved = true;
  // Saved before the start, and a failed save means that the server is not started.
  if (auto st = store_->UpsertPreset(ctx, preset); !st) return finish(st);

  auto server = FindServer(s.ServerID);
  if (!server) return finish(Unexpected(ErrServerNotFound));
  if (const auto& notifications = (*server)->GetNotificationManager()) {
    if (auto st = notifications->OnPresetStart(preset); !st) {
      logging::WithError(st.error()).Errorf("Could not send preset start notification for scheduled preset");
    }
  }
  return finish((*server)->StartPreset(ctx, preset));
}

}  // namespace orvalo
