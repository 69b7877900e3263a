#include "libs/janitor/clock.h"

#include <algorithm>
#include <chrono>

namespace orvalo::janitor {
namespace {

class System : public Clock {
 public:
  Time Now() override { return Time::Now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const Time& deadline) override {
    // A system_clock deadline follows wall-clock changes, as cron times do.
    auto tp = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(deadline.UnixNano())));
    cv.wait_until(lock, tp);
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static std::shared_ptr<Clock> clock = std::make_shared<System>();
  return clock;
}

Time ManualClock::Now() {
  std::lock_guard l(mu_);
  return now_;
}

void ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const Time& deadline) {
  {
    std::lock_guard l(mu_);
    if (!now_.Before(deadline)) return;
    sleepers_.push_back({lock.mutex(), &cv});
  }
  // The caller's lock is held from the registration above until wait() releases
  // it, and Set notifies under that lock, so a wake-up cannot slip in between.
  cv.wait(lock);
  std::lock_guard l(mu_);
  auto it = std::find_if(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) { return s.cv == &cv; });
  if (it != sleepers_.end()) sleepers_.erase(it);
}

void ManualClock::Set(Time t) {
  std::vector<Sleeper> wake;
  {
    std::lock_guard l(mu_);
    now_ = t;
    wake = sleepers_;
  }
  for (const Sleeper& s : wake) {
    std::lock_guard l(*s.mu);
    s.cv->notify_all();
  }
}

void ManualClock::Advance(Duration d) { Set(Now().Add(d)); }

}  // namespace orvalo::janitor
