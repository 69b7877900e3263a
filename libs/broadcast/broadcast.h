#pragma once
// Fans messages out to any number of subscribers without letting a slow one hold
// up the sender. Each subscriber owns a bounded Channel; a full channel misses
// messages until it is read again. Senders wait only while the broadcaster's own
// queue is full. After Close nothing blocks: Broadcast drops, Register and
// Deregister return at once.
//
// Wake-ups are the cost at high line rates, so sleepers are woken only when a
// queue goes from empty to non-empty, and the loop takes its whole queue per
// wake-up.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "libs/core/duration.h"
#include "pkg/paniccapture/paniccapture.h"

namespace orvalo::broadcast {

// A bounded queue of messages owned by one subscriber. The broadcaster only
// offers to it (never waits) and never closes it. A receiver that does not block
// (one on an event loop) gives on_ready: it runs, on the sender's thread and
// without the channel's lock, each time the queue goes from empty to non-empty.
template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity, std::function<void()> on_ready = {})
      : capacity_(capacity), on_ready_(std::move(on_ready)) {}

  // Adds msg when there is room; false when the channel is full.
  bool TrySend(T msg) {
    bool was_empty;
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= capacity_) return false;
      was_empty = queue_.empty();
      queue_.push_back(std::move(msg));
    }
    // Receivers only sleep on an empty queue, so only the first message wakes them.
    if (was_empty) Wake();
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
  template <typename>
  friend class Broadcaster;

  // TrySend without the wake-up, for offering a batch: true when the queue went
  // from empty to non-empty, so Wake is owed once the batch is offered.
  bool OfferQuietly(const T& msg) {
    std::lock_guard lock(mu_);
    if (queue_.size() >= capacity_) return false;
    queue_.push_back(msg);
    return queue_.size() == 1;
  }
  void Wake() {
    cv_.notify_all();
    if (on_ready_) on_ready_();
  }

  const size_t capacity_;
  const std::function<void()> on_ready_;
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
    queue_.reserve(capacity_);
    loop_ = paniccapture::Go("broadcaster", [this](std::stop_token) { Loop(); });
  }
  ~Broadcaster() {
    Close();
    loop_.Join();
  }
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;

  // Queues msg, waiting while the queue is full. Dropped after Close.
  void Broadcast(T msg) { Queue(&msg, 1); }

  // Queues msgs in order as Broadcast would one by one, taking the lock and
  // waking the loop once for as many as there is room for.
  void BroadcastAll(std::vector<T> msgs) { Queue(msgs.data(), msgs.size()); }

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
  // Moves msgs[0..n) into the queue in order, waiting for room while it is full.
  void Queue(T* msgs, size_t n) {
    size_t next = 0;
    while (next < n) {
      bool was_empty;
      {
        std::unique_lock lock(mu_);
        if (!closed_ && queue_.size() >= capacity_) {
          ++waiting_senders_;
          space_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
          --waiting_senders_;
        }
        if (closed_) return;
        was_empty = queue_.empty();
        while (next < n && queue_.size() < capacity_) queue_.push_back(std::move(msgs[next++]));
      }
      // The loop sleeps only on an empty queue and takes all of it when it wakes.
      if (was_empty) ready_.notify_one();
    }
  }

  void Loop() {
    std::vector<T> batch;
    batch.reserve(capacity_);
    for (;;) {
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (closed_) return;
      }
      // Taking and fanning out under the clients lock orders both with Register
      // and Deregister: a client registered after a message was taken never gets it.
      std::lock_guard clients_lock(clients_mu_);
      bool wake_senders;
      {
        std::lock_guard lock(mu_);
        if (closed_) return;
        // Swapping keeps both buffers' storage, so steady traffic allocates nothing here.
        batch.swap(queue_);
        wake_senders = waiting_senders_ > 0;
      }
      if (wake_senders) space_.notify_all();
      // Message by message, so every client is offered a message before any
      // client gets the next one; each client is woken at most once per batch.
      owed_.assign(clients_.size(), false);
      for (const T& msg : batch) {
        size_t i = 0;
        for (const auto& c : clients_) {
          if (c->OfferQuietly(msg)) owed_[i] = true;
          ++i;
        }
      }
      size_t i = 0;
      for (const auto& c : clients_) {
        if (owed_[i++]) c->Wake();
      }
      batch.clear();
    }
  }

  const size_t capacity_;
  std::mutex mu_;  // guards queue_, waiting_senders_ and closed_; taken after clients_mu_
  std::condition_variable ready_;
  std::condition_variable space_;
  std::vector<T> queue_;  // in broadcast order
  size_t waiting_senders_ = 0;
  bool closed_ = false;

  mutable std::mutex clients_mu_;  // guards clients_ and closed_clients_
  std::set<ChannelPtr<T>> clients_;
  bool closed_clients_ = false;
  std::vector<bool> owed_;  // the loop's: which clients a batch must wake

  paniccapture::Task loop_;
};

}  // namespace orvalo::broadcast
