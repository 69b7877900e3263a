/*
 * Implements contexts that hand key/value pairs and a cancel state from parent to child. Copies
 * share one state, while WithCancel and WithTimeout create a new one hooked to the parent through
 * OnDone, so firing a parent also fires its children. A passed deadline takes effect only when a
 * call such as Err or WaitFor looks at it.
 */
#include "libs/core/context.h"

#include <chrono>
#include <thread>
#include <unordered_map>

namespace orvalo {

const Error ErrContextCanceled = Error::New("context canceled");
const Error ErrContextDeadlineExceeded = Error::New("context deadline exceeded");

// Nodes are never changed once built. WithAny puts a new one in front, so the context it was
// called on keeps its own view.
struct Context::Values {
  const void* key;
  std::any value;
  std::shared_ptr<const Values> parent;
};

struct Context::Cancel {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  // Starts at 1 because OnDone returns 0 when nothing was registered.
  uint64_t next_id = 1;
  std::unordered_map<uint64_t, std::function<void()>> callbacks;
  // Registration on the parent, removed when this one is cancelled first.
  std::shared_ptr<Cancel> parent;
  uint64_t parent_id = 0;
  std::weak_ptr<Cancel> self;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // Fires the deadline once it has passed. Callers hold no lock.
  void CheckDeadline() {
    if (deadline && std::chrono::steady_clock::now() >= *deadline) Fire(ErrContextDeadlineExceeded);
  }

  // The first error wins; later calls return without running callbacks again.
  void Fire(Error e) {
    std::unordered_map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = std::move(e);
      cbs.swap(callbacks);
    }
    cv.notify_all();
    // Runs with mu released: a child fired from here locks this same mutex, as parent->mu, to
    // erase its entry.
    for (auto& [id, f] : cbs) f();
    if (parent) {
      std::lock_guard lock(parent->mu);
      parent->callbacks.erase(parent_id);
    }
  }
};

Context::Context() = default;

Context Context::WithAny(const void* key, std::any value) const {
  Context c = *this;
  c.values_ = std::make_shared<const Values>(Values{key, std::move(value), values_});
  return c;
}

const std::any* Context::FindAny(const void* key) const {
  // Newest first, so an inner value hides an outer one with the same key address.
  for (const Values* v = values_.get(); v; v = v->parent.get()) {
    if (v->key == key) return &v->value;
  }
  return nullptr;
}

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto c = std::make_shared<Cancel>();
  c->self = c;
  Context child = *this;
  child.cancel_ = c;
  if (cancel_) {
    // The child owns its parent state, so a strong pointer in the parent's callback would form a
    // cycle.
    std::weak_ptr<Cancel> weak = c;
    c->parent = cancel_;
    c->parent_id = OnDone([weak, parent = std::weak_ptr<Cancel>(cancel_)] {
      auto strong = weak.lock();
      auto p = parent.lock();
      if (strong) strong->Fire(p ? p->err : ErrContextCanceled);
    });
  }
  std::weak_ptr<Cancel> weak = c;
  return {child, [weak] {
            if (auto strong = weak.lock()) strong->Fire(ErrContextCanceled);
          }};
}

std::pair<Context, std::function<void()>> Context::WithTimeout(Duration d) const {
  auto [child, cancel] = WithCancel();
  // No timer thread: the deadline is checked by Done(), Err() and the waits.
  child.cancel_->deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(d.Count());
  // The earlier deadline holds: 10 s asked under a parent with 3 s left gives 3 s.
  if (cancel_ && cancel_->deadline && *cancel_->deadline < *child.cancel_->deadline) {
    child.cancel_->deadline = cancel_->deadline;
  }
  return {child, cancel};
}

Context Context::Detached() const {
  Context c;
  c.values_ = values_;
  return c;
}

bool Context::Done() const { return static_cast<bool>(Err()); }

Error Context::Err() const {
  if (cancel_) {
    cancel_->CheckDeadline();
    std::lock_guard lock(cancel_->mu);
    if (cancel_->err) return cancel_->err;
  }
  return Error();
}

bool Context::WaitFor(Duration d) const {
  if (!cancel_) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(d.Count()));
    return false;
  }
  cancel_->CheckDeadline();
  auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(d.Count());
  // Waiting 5 s with 2 s left sleeps 2 s, fires the deadline and returns true; false means the
  // full wait passed uncancelled.
  bool capped = cancel_->deadline && *cancel_->deadline < until;
  if (capped) until = *cancel_->deadline;
  {
    std::unique_lock lock(cancel_->mu);
    if (cancel_->cv.wait_until(lock, until, [&] { return bool(cancel_->err); })) return true;
  }
  if (capped) {
    cancel_->CheckDeadline();
    return true;
  }
  return false;
}

void Context::Wait() const {
  if (!cancel_) {
    // Never cancelled: waiting forever is a programming error.
    throw std::logic_error("Context::Wait on a context that is never cancelled");
  }
  while (!WaitFor(Duration::Hours(24))) {
  }
}

uint64_t Context::OnDone(std::function<void()> f) const {
  if (!cancel_) return 0;
  {
    std::lock_guard lock(cancel_->mu);
    if (!cancel_->err) {
      uint64_t id = cancel_->next_id++;
      cancel_->callbacks.emplace(id, std::move(f));
      return id;
    }
  }
  // Already cancelled, so f runs at once, after the lock is released, because f may lock the same
  // state.
  f();
  return 0;
}

void Context::RemoveOnDone(uint64_t id) const {
  if (!cancel_ || id == 0) return;
  std::lock_guard lock(cancel_->mu);
  cancel_->callbacks.erase(id);
}

}  // namespace orvalo
