#pragma once
// The interrupt watcher. SIGINT and SIGTERM (a service manager stops daemons
// with it) are blocked in main before any thread starts, so every thread
// inherits the mask and only the watcher's signalfd sees them.

#include <functional>
#include <mutex>

#include "libs/core/expected.h"
#include "pkg/paniccapture/paniccapture.h"

namespace orvalo {

// Blocks SIGINT and SIGTERM on the calling thread; call first thing in main.
void BlockShutdownSignals();

class InterruptWatcher {
 public:
  // Called once, on the watcher's task, at the first interrupt.
  using Handler = std::function<void()>;

  InterruptWatcher() = default;
  ~InterruptWatcher() { Stop(); }

  // Starts the task. Until a handler is set, an interrupt logs the shutdown line
  // and ends the program with status 0 at once.
  Status Start();
  void SetHandler(Handler h);
  // Ends the task without an interrupt (normal return from main).
  void Stop();

 private:
  void Watch(int sigfd, int stopfd);
  std::mutex mu_;
  Handler handler_;
  int sigfd_ = -1;
  int stopfd_ = -1;
  paniccapture::Task task_;
};

}  // namespace orvalo
