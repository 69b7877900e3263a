/*
 * Runs maintenance tasks from cron entries or on request and records how each run went. A task
 * with a cron spec gets a scheduler callback that leads through TaskMetadata::Run to RunCtx;
 * on-demand calls reach RunCtx on a spawned task with the caller's context. RunCtx holds the run
 * lock throughout but takes the status lock only for brief updates, so a long run does not hold up
 * status readers. The shared context must exist before the scheduler starts.
 */
#include "libs/janitor/janitor.h"

#include "pkg/logging/logging.h"

namespace orvalo::janitor {

std::string FormatLogTime(const Time& t) {
  Time::Civil c = t.Fields();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                                c.minute, c.second);
  if (t.Nanosecond() != 0) {
    // Nine padded digits keep the place value while trailing zeros go: 15 ms gives 015000000, then
    // .015. The non-zero check guarantees a digit at which the loop stops.
    std::string frac = fmt::format("{:09d}", t.Nanosecond());
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  int off = c.offset_seconds;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that neither division yields a negative part: -12600 becomes 3
  // hours and 210 % 60 = 30 minutes, printed as -0330.
  if (off < 0) off = -off;
  out += fmt::format(" {}{:02d}{:02d} {}", sign, off / 3600, off / 60 % 60, c.abbrev);
  return out;
}

TaskMetadata::TaskMetadata(std::shared_ptr<MaintenanceTask> task, std::weak_ptr<CronScheduler> cron,
                           std::function<Context()> scheduled_context)
    : id_(Uuid::NewV4()), task_(std::move(task)), cron_(std::move(cron)),
      scheduled_context_(std::move(scheduled_context)) {}

bool TaskMetadata::IsRunning() const { return Snapshot().is_running; }
Time TaskMetadata::LastRun() const { return Snapshot().last_run; }
Duration TaskMetadata::LastDuration() const { return Snapshot().last_duration; }
Time TaskMetadata::NextRun() const { return Snapshot().next_run; }

TaskMetadata::RunStatus TaskMetadata::Snapshot() const {
  std::lock_guard l(status_mu_);
  return status_;
}

Time TaskMetadata::LookUpNextRun() const {
  if (cron_id_ == kNoEntry) return Time();
  auto cron = cron_.lock();
  return cron ? cron->Next(cron_id_) : Time();
}

void TaskMetadata::Run() { RunCtx(scheduled_context_()); }

orvalo::Status TaskMetadata::RunCtx(const Context& ctx) {
  std::lock_guard run(run_mu_);
  auto cron = cron_.lock();
  auto now = [&] { return cron ? cron->GetClock().Now() : Time::Now(); };
  const std::string name = task_->Name();
  // Read once run_mu_ is held, so time spent waiting for an earlier run does not count towards the
  // duration.
  const Time start = now();
  {
    std::lock_guard l(status_mu_);
    status_.last_run = start;
    status_.is_running = true;
  }
  if (!name.empty()) logging::Infof("Janitor: Running task: {}", name);

  auto finish = [&] {
    const Duration took = now().Sub(start);
    std::lock_guard l(status_mu_);
    status_.last_duration = took;
    status_.is_running = false;
    return took;
  };
  orvalo::Status result;
  try {
    result = task_->Run(ctx);
  } catch (...) {
    // A programming error, reported by the task starter; the options page must
    // not show the task as running for ever.
    finish();
    throw;
  }
  const Duration took = finish();
  if (!result) {
    if (!name.empty()) {
      logging::WithError(result.error()).Errorf("Janitor: Failed to run task: {} (took {})", name, took.String());
    }
    return result;
  }
  if (!name.empty()) logging::Infof("Janitor: Completed task: {} (took {})", name, took.String());
  // Looked up before status_mu_ is taken, so the scheduler's lock is not nested inside the status
  // lock.
  Time next = LookUpNextRun();
  std::lock_guard l(status_mu_);
  status_.next_run = next;
  return result;
}

Context Janitor::RunContext::Make() {
  // decorate runs with mu held, so it must not call SetScheduledContext, which locks the same
  // mutex.
  std::lock_guard l(mu);
  return decorate ? decorate(ctx) : ctx;
}

Janitor::Janitor(Location loc, std::shared_ptr<Clock> clock)
    : cron_(std::make_shared<CronScheduler>(std::move(loc), std::move(clock))),
      run_ctx_(std::make_shared<RunContext>()) {}

Janitor::~Janitor() { Stop(); }

void Janitor::SetScheduledContext(std::function<Context(const Context&)> decorate) {
  std::lock_guard l(run_ctx_->mu);
  run_ctx_->decorate = std::move(decorate);
}

void Janitor::Run() {
  {
    std::lock_guard l(run_ctx_->mu);
    // A repeated Run keeps the existing context, so Stop can still cancel the runs that already
    // hold it.
    if (!run_ctx_->cancel) {
      auto [ctx, cancel] = Context::Background().WithCancel();
      run_ctx_->ctx = ctx;
      run_ctx_->cancel = cancel;
    }
  }
  cron_->Start();
  // Next runs are counted afresh when the scheduler starts.
  std::lock_guard l(mu_);
  for (auto& t : tasks_) {
    Time next = t->LookUpNextRun();
    std::lock_guard s(t->status_mu_);
    t->status_.next_run = next;
  }
}

void Janitor::Stop() {
  std::function<void()> cancel;
  {
    std::lock_guard l(run_ctx_->mu);
    cancel = std::move(run_ctx_->cancel);
    run_ctx_->cancel = nullptr;
  }
  // Called outside the lock and before the scheduler's Stop, which joins the runs: a task that
  // ends only on cancellation would otherwise block that join for ever.
  if (cancel) cancel();
  cron_->Stop();
}

Expected<std::shared_ptr<TaskMetadata>> Janitor::RegisterTask(std::shared_ptr<MaintenanceTask> task) {
  std::weak_ptr<RunContext> rc = run_ctx_;
  std::shared_ptr<TaskMetadata> meta(new TaskMetadata(std::move(task), cron_, [rc] {
    auto r = rc.lock();
    return r ? r->Make() : Context::Background();
  }));
  const std::string spec = meta->task_->CronSpec();
  const std::string name = meta->Name();
  if (!spec.empty()) {
    // The entry refers to the metadata weakly, so the scheduler does not keep it alive and a
    // callback for an expired one does nothing.
    std::weak_ptr<TaskMetadata> weak = meta;
    auto id = cron_->AddFunc(spec, name, [weak] {
      if (auto m = weak.lock()) m->Run();
    });
    if (!id) return Unexpected(id.error());
    meta->cron_id_ = *id;
  }
  {
    std::lock_guard l(mu_);
    tasks_.push_back(meta);
  }
  Time next = meta->LookUpNextRun();
  {
    std::lock_guard l(meta->status_mu_);
    meta->status_.next_run = next;
  }
  if (!name.empty()) logging::Infof("Janitor: Registered Task: {}, next run at: {}", name, FormatLogTime(next));
  return meta;
}

std::shared_ptr<TaskMetadata> Janitor::MustRegisterTask(std::shared_ptr<MaintenanceTask> task) {
  const std::string name = task->Name();
  auto meta = RegisterTask(std::move(task));
  if (!meta) logging::WithError(meta.error()).Fatalf("Janitor: Could not register task: {}", name);
  return *meta;
}

std::vector<std::shared_ptr<TaskMetadata>> Janitor::Tasks() const {
  std::lock_guard l(mu_);
  std::vector<std::shared_ptr<TaskMetadata>> out;
  for (const auto& t : tasks_) {
    if (!t->Name().empty()) out.push_back(t);
  }
  return out;
}

void Janitor::RunTask(const Context& ctx, const std::shared_ptr<TaskMetadata>& task) {
  // The lambda shares ownership of the metadata until the run ends. The result is dropped because
  // RunCtx has already logged a named task's failure. ctx is the caller's, so Stop waits for this
  // run without cancelling it.
  cron_->Spawn("maintenance task: " + task->Name(), [task, ctx] { task->RunCtx(ctx); });
}

std::shared_ptr<Janitor> NewJanitor(const Location& loc) { return std::make_shared<Janitor>(loc); }

}  // namespace orvalo::janitor
