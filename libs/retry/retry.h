#pragma once
// Runs an operation up to a number of times, waiting one second longer after
// each failure (1 s, 2 s, ...), and logs each outcome under an action text.

#include <functional>
#include <string_view>

#include "libs/core/context.h"
#include "libs/core/duration.h"
#include "libs/core/expected.h"

namespace orvalo::retry {

// Waits d, or less when ctx ends first.
using Waiter = std::function<void(const Context& ctx, Duration d)>;

// Calls op until it succeeds or attempts calls have failed; gives op's last
// error. A context that has ended before an attempt gives ErrContextCanceled
// (a deadline too) without calling op again. No attempts: no call, no error.
Status Retry(const Context& ctx, std::string_view action, int attempts, const std::function<Status()>& op);
// The same with the waits done by wait.
Status Retry(const Context& ctx, std::string_view action, int attempts, const std::function<Status()>& op,
             const Waiter& wait);

}  // namespace orvalo::retry
