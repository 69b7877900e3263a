#pragma once
// Fans messages out to any number of subscribers without letting a slow one hold
// up the sender. Each subscriber owns a bounded Channel; a full channel misses
// messages until it is read again. Senders wait only while the broadcaster's own
// queue is full. After Close nothing blocks: Broadcast drops, Register and
// Deregister return at once.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>

#include "libs/core/duration.h"
#include "pkg/paniccapture/paniccapture.h"

namespace orvalo::broadcast {

// A bounded queue of messages owned by one subscriber. The broadcaster only
// offers to it (never waits) and never closes it.
template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}

  // Adds msg when there is room; false when the channel is full.
  bool TrySend(T msg) {
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= capacity_) return false;
      queue_.push_back(std::move(msg));
    }
    cv_.notify_one();
    return true;
  }

  // The oldest message, waiting up to timeout; empty when none arrived.
  std::optional<T> ReceiveFor(Duration timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::nanoseconds(timeout.Count()), [&] { return !queue_.empty(); })) {
      return std::nullopt;
    }
    T msg = std::move(queue_.front());
    queue_.pop_front();
    return msg;
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    T msg = std::move(queue_.front());
    queue_.pop_front();
    return msg;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
};

template <typename T>
using ChannelPtr = std::shared_ptr<Channel<T>>;

template <typename T>
class Broadcaster {
 public:
  // Starts the loop task; capacity is the length of the queue of messages not yet fanned out.
  explicit Broadcaster(size_t capacity) : capacity_(capacity) {
    loop_ = paniccapture::Go("broadcaster", [this](std::stop_token) { Loop(); });
  }
  ~Broadcaster() {
    Close();
    loop_.Join();
  }
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;

  // Queues msg, waiting while the queue is full. Dropped after Close.
  void Broadcast(T msg) {
    {
      std::unique_lock lock(mu_);
      space_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
      if (closed_) return;
      queue_.push_back(std::move(msg));
    }
    ready_.notify_one();
  }

  // From the return on, the channel is offered every message the loop takes.
  void Register(const ChannelPtr<T>& client) {
    std::lock_guard lock(clients_mu_);
    if (closed_clients_) return;
    clients_.insert(client);
  }

  // From the return on, the channel is offered nothing. Unknown channels are ignored.
  void Deregister(const ChannelPtr<T>& client) {
    std::lock_guard lock(clients_mu_);
    clients_.erase(client);
  }

  // Ends the loop; messages still queued are dropped. Idempotent.
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      queue_.clear();
    }
    {
      std::lock_guard lock(clients_mu_);
      closed_clients_ = true;
      clients_.clear();
    }
    ready_.notify_all();
    space_.notify_all();
  }

  size_t NumClients() const {
    std::lock_guard lock(clients_mu_);
    return clients_.size();
  }

 private:
  void Loop() {
    for (;;) {
      T msg;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (closed_) return;
        msg = std::move(queue_.front());
        queue_.pop_front();
      }
      space_.notify_one();
      // Fanning out under the clients lock orders it with Register and Deregister.
      std::lock_guard lock(clients_mu_);
      for (const auto& c : clients_) c->TrySend(msg);
    }
  }

  const size_t capacity_;
  std::mutex mu_;  // guards queue_ and closed_
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<T> queue_;
  bool closed_ = false;

  mutable std::mutex clients_mu_;  // guards clients_ and closed_clients_
  std::set<ChannelPtr<T>> clients_;
  bool closed_clients_ = false;

  paniccapture::Task loop_;
};

}  // namespace orvalo::broadcast
