#pragma once
// The one starter of background tasks. An exception escaping a task is logged
// with the task's name and reported to the crash reporter instead of ending the
// program. Tasks are owned handles that join on destruction: no detached threads.

#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace orvalo::paniccapture {

// Receives the description of a captured exception (crash reporting sets it).
using Reporter = std::function<void(const std::string& task, const std::string& what)>;
void SetReporter(Reporter r);

// Runs fn on the calling thread; a thrown exception is logged and reported.
// Returns false when fn threw.
bool RunWithRecover(const std::string& name, const std::function<void()>& fn);

// A background task. Destroying or Join()ing waits for it; RequestStop() sets the
// stop token the task's function receives.
class Task {
 public:
  Task() = default;
  Task(Task&&) = default;
  Task& operator=(Task&&) = default;
  ~Task() = default;  // std::jthread requests stop and joins

  void RequestStop() { thread_.request_stop(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool Joinable() const { return thread_.joinable(); }

 private:
  friend Task Go(std::string name, std::function<void(std::stop_token)> fn);
  std::jthread thread_;
};

Task Go(std::string name, std::function<void(std::stop_token)> fn);
inline Task Go(std::string name, std::function<void()> fn) {
  return Go(std::move(name), [f = std::move(fn)](std::stop_token) { f(); });
}

}  // namespace orvalo::paniccapture
