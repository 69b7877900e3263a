#pragma once
// The scheduler: starts presets on their servers at their scheduled times,
// moves recurring schedules on, sends the schedule messages and reminders, and
// keeps the entries the calendar shows. The stored presets are the durable
// truth; the two lists are rebuilt from them at start-up.
//
// Lock order: the fleet runs its delete hooks under its own lock and the hook
// takes the scheduler's, so nothing holding the scheduler's lock calls the
// fleet or Discord. Under the lock only the lists change and audit entries are
// written; messages are collected and sent once it is released.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/core/context.h"
#include "libs/core/duration.h"
#include "libs/core/expected.h"
#include "libs/core/time.h"
#include "libs/core/uuid.h"
#include "orvalo/presets_record.h"
#include "pkg/paniccapture/paniccapture.h"

namespace orvalo {

class ManagerStore;
class MultiGridwarden;
class Server;

extern const Error ErrScheduledTimeInPast;  // "orvalo: scheduled time cannot be in the past"
extern const Error ErrScheduleNotFound;     // "orvalo: schedule not found"

// What the preset pages and the preset manager need of the scheduler: a preset's
// schedule entries follow its record.
class PresetScheduler {
 public:
  virtual ~PresetScheduler() = default;
  // Replaces the preset's entries by entries made from its schedules.
  virtual Status AddToSchedule(const Context& ctx, const Preset& preset) = 0;
  // Removes the preset's entry for one server, or for every server when server_id is -1.
  virtual void RemoveFromSchedule(const Context& ctx, const std::string& preset_id, int server_id) = 0;
};

// One preset's schedule on one server.
struct ScheduledPreset {
  Uuid PresetID;
  Time ScheduledTime;  // the next start; moves on after each recurring start
  Time RunAt;          // when it was started; zero while still to run
  int ServerID = 0;
  Time InitialScheduledTime;  // the fixed start of the recurrence
  std::string RecurrenceRule;  // the rule with its start; empty when it does not recur
};

class Scheduler : public PresetScheduler, public std::enable_shared_from_this<Scheduler> {
 public:
  struct Options {
    std::function<Time()> now;  // empty: Time::Now
    bool loop = true;           // false: ticks come only from Tick (tests)
    Duration tick = Duration::Seconds(1);
  };

  Scheduler(std::shared_ptr<ManagerStore> store, std::shared_ptr<MultiGridwarden> fleet, Options options);
  ~Scheduler() override;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds every live scheduled preset of the store. A preset with a schedule in
  // the past is skipped and keeps the entries it has; only entries that are
  // new, gone or moved are announced and audited.
  Status LoadScheduledPresets();
  Status AddToSchedule(const Context& ctx, const Preset& preset) override;
  void RemoveFromSchedule(const Context& ctx, const std::string& preset_id, int server_id) override;
  // The distinct live presets behind the calendar entries, in order of first appearance.
  Expected<std::vector<Preset>> Schedule() const;
  // The entry's next occurrence after t that also lies after now; zero when
  // there is none or the rule cannot be read.
  Time FindNextRecurrence(const ScheduledPreset& entry, const Time& t) const;

  // One pass of the loop at time t: starts what is due, sends the reminders of this second.
  void Tick(const Time& t);
  // Ends the loop; a start in hand finishes first. Idempotent.
  void Stop();

  // Copies of the lists.
  std::vector<ScheduledPreset> ActiveEntries() const;
  std::vector<ScheduledPreset> CalendarEntries() const;

 private:
  friend std::shared_ptr<Scheduler> NewScheduler(std::shared_ptr<ManagerStore>, std::shared_ptr<MultiGridwarden>,
                                                 Options);
  struct Entry;
  struct Message;
  using Outbox = std::vector<Message>;
  enum class Mode { kReplace, kReload };

  // Registers the server-delete hook and starts the loop.
  void Begin();
  void Loop(std::stop_token st);
  Time Now() const;
  Expected<std::shared_ptr<Server>> FindServer(int id) const;
  // Whether the preset's entries changed.
  Expected<bool> Add(const Context& ctx, const Preset& preset, Mode mode);
  // Under mu_: takes the entry out of both lists with its log line and audit entry.
  void RemoveLocked(const Context& ctx, const std::shared_ptr<Entry>& e, Outbox& out);
  void Send(const Outbox& out) const;
  // Starts a due entry; moved tells whether it was moved on or marked started.
  Status StartPreset(const std::shared_ptr<Entry>& e, bool& moved, bool& gone);
  void SendReminders(const std::shared_ptr<Entry>& e, const Time& t);
  void AuditLocked(const Context& ctx, const std::string& action, Status* failure);

  const std::shared_ptr<ManagerStore> store_;
  const std::shared_ptr<MultiGridwarden> fleet_;
  const Options options_;

  // Guards both lists and the fields of their entries.
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Entry>> presets_;              // active entries
  std::vector<std::shared_ptr<Entry>> all_scheduled_presets_;  // calendar entries

  std::mutex loop_mu_;  // guards loop_
  paniccapture::Task loop_;
};

// The scheduler over the store and the fleet, its delete hook registered with
// the fleet and its once-a-second loop started.
std::shared_ptr<Scheduler> NewScheduler(std::shared_ptr<ManagerStore> store, std::shared_ptr<MultiGridwarden> fleet,
                                        Scheduler::Options options = {});

}  // namespace orvalo
