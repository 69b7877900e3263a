#pragma once
// The context of a request or a task: typed values (audit actor, action, request
// data, account, ...) and cancellation. Copies are cheap and share state; a child
// sees its parent's values and is cancelled with it.

#include <any>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "libs/core/duration.h"
#include "libs/core/error.h"

namespace orvalo {

// Identifies a context value of type T. Declare keys once, as namespace-scope constants.
template <typename T>
struct ContextKey {
  const char* name;
};

extern const Error ErrContextCanceled;          // "context canceled"
extern const Error ErrContextDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  // The background context: no values, never cancelled.
  Context();
  static Context Background() { return Context(); }

  template <typename T>
  Context With(const ContextKey<T>& key, T value) const {
    return WithAny(&key, std::any(std::move(value)));
  }
  // The nearest value for key, or nullptr.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    const std::any* a = FindAny(&key);
    return a ? std::any_cast<T>(a) : nullptr;
  }

  // A child that is cancelled by cancel() or with this context.
  std::pair<Context, std::function<void()>> WithCancel() const;
  std::pair<Context, std::function<void()>> WithTimeout(Duration d) const;
  // Keeps the values, never cancelled.
  Context Detached() const;

  bool Done() const;
  // ErrContextCanceled or ErrContextDeadlineExceeded once done; empty before.
  Error Err() const;
  // Waits until done or d has passed; true when done.
  bool WaitFor(Duration d) const;
  void Wait() const;
  // Calls f once when this context is cancelled (at once when it already is), on
  // the cancelling thread. A deadline fires callbacks only once Done(), Err() or a
  // wait observes it. The returned id removes the callback with RemoveOnDone.
  uint64_t OnDone(std::function<void()> f) const;
  void RemoveOnDone(uint64_t id) const;

 private:
  struct Values;
  struct Cancel;
  Context WithAny(const void* key, std::any value) const;
  const std::any* FindAny(const void* key) const;
  std::shared_ptr<const Values> values_;
  std::shared_ptr<Cancel> cancel_;
};

}  // namespace orvalo
