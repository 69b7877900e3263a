#pragma once
// A cron scheduler in one time zone. One loop task sleeps until the earliest
// due entry (woken early by new entries and by Stop) and starts each due job on
// a task of its own. Jobs and other tasks started through Spawn are joined by
// Stop, so nothing outlives the scheduler.

#include <condition_variable>
#include <cstdint>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/expected.h"
#include "libs/core/time.h"
#include "libs/janitor/clock.h"
#include "libs/janitor/cron.h"
#include "pkg/paniccapture/paniccapture.h"

namespace orvalo::janitor {

using EntryID = uint64_t;  // 0 is no entry
constexpr EntryID kNoEntry = 0;

class CronScheduler {
 public:
  explicit CronScheduler(Location loc, std::shared_ptr<Clock> clock = SystemClock());
  ~CronScheduler();
  CronScheduler(const CronScheduler&) = delete;
  CronScheduler& operator=(const CronScheduler&) = delete;

  const Location& Loc() const { return loc_; }
  Clock& GetClock() const { return *clock_; }

  // Adds a job under spec; a spec that does not parse is returned as the error.
  // Works on a running scheduler.
  Expected<EntryID> AddFunc(std::string_view spec, std::string name, std::function<void()> job);
  // The entry's next run; the zero time for kNoEntry or a spec that never matches.
  Time Next(EntryID id) const;

  // Starts the loop (no-op when running); next runs are counted from now.
  void Start();
  // Stops the loop at once and waits for every job and spawned task to end.
  void Stop();

  // Runs fn on a task of its own; Stop and destruction join it.
  void Spawn(std::string name, std::function<void()> fn);

 private:
  struct Entry {
    EntryID id;
    std::string name;
    Schedule schedule;
    std::function<void()> job;
    Time next;
  };
  struct Job {
    std::shared_ptr<std::atomic<bool>> done;
    paniccapture::Task task;
  };
  void Loop();
  void SpawnLocked(std::string name, std::function<void()> fn);
  void ReapLocked();

  const Location loc_;
  const std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  EntryID last_id_ = 0;
  bool running_ = false;
  bool stopping_ = false;
  std::list<Job> jobs_;
  paniccapture::Task loop_;
};

}  // namespace orvalo::janitor
