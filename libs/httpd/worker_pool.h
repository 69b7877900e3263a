#pragma once
// The bounded pool the server's handlers run on. Plain threads and a queue: no
// Asio here, so the pool compiles and is tested on its own.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "pkg/paniccapture/paniccapture.h"

namespace orvalo::httpd {

class WorkerPool {
 public:
  void Start(int n);
  void Post(std::function<void()> job);
  // Runs what is queued, then joins every worker.
  void Stop();

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<paniccapture::Task> workers_;
  bool stopping_ = false;
};

}  // namespace orvalo::httpd
