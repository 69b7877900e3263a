#include "libs/httpd/worker_pool.h"

namespace orvalo::httpd {
namespace {
thread_local bool* t_detached = nullptr;  // the running worker's flag, null off the pool
}  // namespace

void WorkerPool::Start(int n) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < n; ++i) SpawnLocked();
}

void WorkerPool::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void WorkerPool::Detach() {
  if (!t_detached || *t_detached) return;
  *t_detached = true;
  std::lock_guard lock(mu_);
  if (stopping_) return;
  ReapLocked();
  SpawnLocked();
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.task.Join();
}

void WorkerPool::SpawnLocked() {
  auto& w = workers_.emplace_back();
  w.task = paniccapture::Go("http worker", [this, done = w.done] { Loop(done); });
}

void WorkerPool::ReapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (*it->done) {
      it->task.Join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void WorkerPool::Loop(const std::shared_ptr<bool>& done) {
  bool detached = false;
  t_detached = &detached;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) {
        *done = true;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    if (detached) {
      std::lock_guard lock(mu_);
      *done = true;
      return;
    }
  }
}

}  // namespace orvalo::httpd
