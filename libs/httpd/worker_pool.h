#pragma once
// The bounded pool the server's handlers run on. Plain threads and a queue: no
// Asio here, so the pool compiles and is tested on its own.

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "pkg/paniccapture/paniccapture.h"

namespace orvalo::httpd {

class WorkerPool {
 public:
  void Start(int n);
  void Post(std::function<void()> job);
  // The calling worker's job turned long-lived (a websocket): a new worker takes
  // its place and the calling one ends with its job. No-op off the pool.
  void Detach();
  // Runs what is queued, then joins every worker.
  void Stop();

 private:
  struct Worker {
    std::shared_ptr<bool> done = std::make_shared<bool>(false);  // under mu_
    paniccapture::Task task;
  };

  void SpawnLocked();
  void ReapLocked();
  void Loop(const std::shared_ptr<bool>& done);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<Worker> workers_;
  bool stopping_ = false;
};

}  // namespace orvalo::httpd
