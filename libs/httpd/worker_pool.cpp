/*
 * Runs posted jobs on a fixed set of threads that share one queue, each job outside the lock so
 * that others can post meanwhile.
 */
#include "libs/httpd/worker_pool.h"

namespace orvalo::httpd {

void WorkerPool::Start(int n) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < n; ++i) workers_.push_back(paniccapture::Go("http worker", [this] { Loop(); }));
}

void WorkerPool::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void WorkerPool::Stop() {
  std::vector<paniccapture::Task> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    workers.swap(workers_);
  }
  cv_.notify_all();
  // Joined without the lock, which the workers need to empty the queue.
  for (auto& w : workers) w.Join();
}

void WorkerPool::Loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Checking the queue rather than stopping_ lets jobs already queued run before the worker
      // leaves.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace orvalo::httpd
