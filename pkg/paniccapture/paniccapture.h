#pragma once
// The one starter of background tasks. An exception escaping a task is logged
// with its stack and, once crash reporting runs, reported, instead of ending the
// program. Tasks are owned handles that join on destruction: no detached threads.

#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace orvalo::paniccapture {

// Receives the description of a captured exception after it was logged.
using Reporter = std::function<void(const std::string& task, const std::string& what)>;
void SetReporter(Reporter r);

// Sends a captured exception to the crash-report service and gives its event ID.
// While one is set, RunWithRecover writes "recovered from panic (error ID: ...)"
// and the stack to the log output instead of two error entries.
using Capture = std::function<std::string(const std::string& task, const std::string& what, const std::string& stack)>;
void SetCapture(Capture c);

// The calling thread's stack, one frame a line.
std::string StackTrace();

// Runs fn on the calling thread; a thrown exception is logged (and reported) and
// ends fn only. Returns false when fn threw.
bool RunWithRecover(const std::string& name, const std::function<void()>& fn);
inline bool RunWithRecover(const std::function<void()>& fn) { return RunWithRecover("task", fn); }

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
