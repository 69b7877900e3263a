#pragma once
// Where the cron scheduler reads the time and sleeps. The system clock in
// production; ManualClock lets tests move time by hand without real waits.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "libs/core/time.h"

namespace orvalo::janitor {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // Releases lock and sleeps until deadline or a notification of cv (spurious
  // wake-ups allowed; callers re-check). Called with lock held.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         const Time& deadline) = 0;
};

std::shared_ptr<Clock> SystemClock();

// A clock that stands still until Set or Advance; sleepers wake when the time
// reaches their deadline.
class ManualClock : public Clock {
 public:
  explicit ManualClock(Time start) : now_(start) {}
  Time Now() override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const Time& deadline) override;
  void Set(Time t);
  void Advance(Duration d);

 private:
  struct Sleeper {
    std::mutex* mu;
    std::condition_variable* cv;
  };
  std::mutex mu_;
  Time now_;
  std::vector<Sleeper> sleepers_;
};

}  // namespace orvalo::janitor
