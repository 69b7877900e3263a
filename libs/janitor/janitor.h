#pragma once
// The maintenance-task runner: housekeeping tasks on cron schedules in one time
// zone (the host's local zone in production) and on demand from the manager
// options page. Runs of one task are serialised by that task's lock: a run that
// comes due or is requested while another is in progress waits for it and then
// runs in full. Different tasks run side by side.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/core/context.h"
#include "libs/core/expected.h"
#include "libs/core/time.h"
#include "libs/core/uuid.h"
#include "libs/janitor/clock.h"
#include "libs/janitor/scheduler.h"

namespace orvalo::janitor {

class MaintenanceTask {
 public:
  virtual ~MaintenanceTask() = default;
  // When to run; empty means on demand only.
  virtual std::string CronSpec() const = 0;
  // Shown on the options page and in the log; an unnamed task is neither.
  virtual std::string Name() const = 0;
  virtual Status Run(const Context& ctx) = 0;
  // Optional text for the options page.
  virtual std::string Description() const { return ""; }
};

// One registered task and its run status. The status accessors may be called
// from any thread while a run is in progress.
class TaskMetadata {
 public:
  struct RunStatus {
    bool is_running = false;
    Time last_run;          // zero before the first run
    Duration last_duration;
    Time next_run;          // zero for on-demand tasks
  };

  const Uuid& ID() const { return id_; }
  std::string Name() const { return task_->Name(); }
  std::string Description() const { return task_->Description(); }
  MaintenanceTask& Task() const { return *task_; }

  bool IsRunning() const;
  Time LastRun() const;
  Duration LastDuration() const;
  Time NextRun() const;
  // All four read at once.
  RunStatus Snapshot() const;

  // The scheduler's entry point: RunCtx with the runner's scheduled context
  // (audit actor "Maintenance Task" once wired).
  void Run();
  // One run under ctx; waits for a run already in progress. Returns the task's result.
  orvalo::Status RunCtx(const Context& ctx);

 private:
  friend class Janitor;
  TaskMetadata(std::shared_ptr<MaintenanceTask> task, std::weak_ptr<CronScheduler> cron,
               std::function<Context()> scheduled_context);
  Time LookUpNextRun() const;

  const Uuid id_;
  const std::shared_ptr<MaintenanceTask> task_;
  std::atomic<EntryID> cron_id_{kNoEntry};
  std::mutex run_mu_;  // held for the whole of a run
  const std::weak_ptr<CronScheduler> cron_;
  const std::function<Context()> scheduled_context_;

  mutable std::mutex status_mu_;  // never held while the task runs
  RunStatus status_;
};

class Janitor {
 public:
  explicit Janitor(Location loc, std::shared_ptr<Clock> clock = SystemClock());
  ~Janitor();
  Janitor(const Janitor&) = delete;
  Janitor& operator=(const Janitor&) = delete;

  // The context scheduled runs receive is made from a background context by
  // this function; start-up sets it to add the internal audit actor
  // "Maintenance Task". Set it before Run.
  void SetScheduledContext(std::function<Context(const Context&)> decorate);

  // Start and stop the scheduler. Stop is immediate for the loop; it cancels the
  // context of scheduled runs and waits for every run in progress.
  void Run();
  void Stop();

  Expected<std::shared_ptr<TaskMetadata>> RegisterTask(std::shared_ptr<MaintenanceTask> task);
  // As RegisterTask; an error ends the program.
  std::shared_ptr<TaskMetadata> MustRegisterTask(std::shared_ptr<MaintenanceTask> task);

  // Named tasks in registration order.
  std::vector<std::shared_ptr<TaskMetadata>> Tasks() const;

  // Starts task->RunCtx(ctx) on a task of its own and returns at once.
  void RunTask(const Context& ctx, const std::shared_ptr<TaskMetadata>& task);

 private:
  struct RunContext {
    std::mutex mu;
    Context ctx;
    std::function<void()> cancel;
    std::function<Context(const Context&)> decorate;
    Context Make();
  };

  std::shared_ptr<CronScheduler> cron_;
  std::shared_ptr<RunContext> run_ctx_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<TaskMetadata>> tasks_;
};

std::shared_ptr<Janitor> NewJanitor(const Location& loc);

// "2006-01-02 15:04:05.999999999 -0700 MST": a full date and time with its zone,
// as the runner's log lines show it.
std::string FormatLogTime(const Time& t);

}  // namespace orvalo::janitor
