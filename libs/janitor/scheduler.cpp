/*
 * Keeps a next due time for each entry and starts due jobs from a single loop. One mutex guards
 * the entries, the job list and the flags; the loop gives it up only while waiting, and the
 * condition variable wakes it when an entry is added or a stop is requested. Stop joins the loop
 * first and then the jobs, so no scheduled job can be added behind it.
 */
#include "libs/janitor/scheduler.h"

#include <atomic>

namespace orvalo::janitor {

CronScheduler::CronScheduler(Location loc, std::shared_ptr<Clock> clock)
    : loc_(std::move(loc)), clock_(std::move(clock)) {}

CronScheduler::~CronScheduler() { Stop(); }

Expected<EntryID> CronScheduler::AddFunc(std::string_view spec, std::string name, std::function<void()> job) {
  auto schedule = ParseCronSpec(spec);
  if (!schedule) return Unexpected(schedule.error());
  Time next = schedule->Next(clock_->Now(), loc_);
  std::lock_guard l(mu_);
  EntryID id = ++last_id_;
  entries_.push_back(Entry{id, std::move(name), *schedule, std::move(job), next});
  // The new entry may be due before the time the loop is sleeping towards, so it must work out the
  // earliest again.
  cv_.notify_all();
  return id;
}

Time CronScheduler::Next(EntryID id) const {
  std::lock_guard l(mu_);
  for (const Entry& e : entries_) {
    if (e.id == id) return e.next;
  }
  return Time();
}

void CronScheduler::Start() {
  std::lock_guard l(mu_);
  if (running_) return;
  running_ = true;
  stopping_ = false;
  Time now = clock_->Now();
  // Recounting from now drops times that passed while the scheduler was stopped, instead of
  // starting them all at once.
  for (Entry& e : entries_) e.next = e.schedule.Next(now, loc_);
  loop_ = paniccapture::Go("cron scheduler", [this] { Loop(); });
}

void CronScheduler::Stop() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  // Joined without mu_, which the loop needs in order to wake and see stopping_.
  loop_.Join();
  // Jobs may spawn more work or read entries while they end: join outside the lock
  // until none is left.
  for (;;) {
    std::list<Job> jobs;
    {
      std::lock_guard l(mu_);
      jobs.swap(jobs_);
      if (jobs.empty()) {
        running_ = false;
        return;
      }
    }
    for (Job& j : jobs) j.task.Join();
  }
}

void CronScheduler::Spawn(std::string name, std::function<void()> fn) {
  std::lock_guard l(mu_);
  ReapLocked();
  SpawnLocked(std::move(name), std::move(fn));
}

void CronScheduler::SpawnLocked(std::string name, std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  jobs_.push_back(Job{done, paniccapture::Go(std::move(name), [fn = std::move(fn), done] {
                        struct Mark {
                          std::atomic<bool>* d;
                          ~Mark() { d->store(true); }
                        } mark{done.get()};  // also when fn throws
                        fn();
                      })});
}

void CronScheduler::ReapLocked() {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->done->load()) {
      it->task.Join();  // its function has returned; the thread is ending
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
}

void CronScheduler::Loop() {
  std::unique_lock l(mu_);
  while (!stopping_) {
    ReapLocked();
    Time now = clock_->Now();
    Time earliest;
    for (Entry& e : entries_) {
      if (e.next.IsZero()) continue;
      // An entry due exactly now counts. Missed times collapse into one job: an hourly entry due
      // at 04:00 and seen at 07:30 starts once and moves to 08:00.
      if (!e.next.After(now)) {
        SpawnLocked("cron job: " + e.name, e.job);
        // Still under mu_, so a job that asks for its next run sees this new time.
        e.next = e.schedule.Next(now, loc_);
        if (e.next.IsZero()) continue;
      }
      if (earliest.IsZero() || e.next.Before(earliest)) earliest = e.next;
    }
    if (earliest.IsZero()) {
      cv_.wait(l);
    } else {
      clock_->WaitUntil(l, cv_, earliest);
    }
  }
}

}  // namespace orvalo::janitor
