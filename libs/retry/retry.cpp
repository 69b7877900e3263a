/*
 * Runs the operation in a counted loop, with the wait and then the context check ahead of each
 * call, so a context that ends during a wait stops the next attempt.
 */
#include "libs/retry/retry.h"

#include "pkg/logging/logging.h"

namespace orvalo::retry {

Status Retry(const Context& ctx, std::string_view action, int attempts, const std::function<Status()>& op) {
  return Retry(ctx, action, attempts, op, [](const Context& c, Duration d) { c.WaitFor(d); });
}

Status Retry(const Context& ctx, std::string_view action, int attempts, const std::function<Status()>& op,
             const Waiter& wait) {
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // The first attempt starts at once; attempt 3 waits 2 s.
    if (attempt > 1) wait(ctx, Duration::Seconds(attempt - 1));
    if (ctx.Done()) return Unexpected(ErrContextCanceled);
    Status r = op();
    if (r) {
      logging::Infof("{} completed (attempt {} of {})", action, attempt, attempts);
      return Ok();
    }
    if (attempt == attempts) {
      logging::WithError(r.error()).Errorf("Could not {} (attempt {} of {})", action, attempt, attempts);
      return r;
    }
    logging::WithError(r.error())
        .Errorf("Could not {} (attempt {} of {}). Next attempt in: {}", action, attempt, attempts,
                Duration::Seconds(attempt).String());
  }
  // Reached only when attempts is zero or negative, since the last attempt returns inside the
  // loop.
  return Ok();
}

}  // namespace orvalo::retry
