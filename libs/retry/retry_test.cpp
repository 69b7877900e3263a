/*
 * Checks the retry loop with an operation that counts its calls and fails on demand. Three of the
 * tests pass their own waiter, which records the wait, skips it or hands it to the context; the
 * last uses the built-in one and bounds the elapsed time. Log lines are matched against captured
 * text, so the wording of the messages is part of what is tested.
 */
#include "libs/retry/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/logging/testing.h"

namespace orvalo::retry {
namespace {

using Logs = logging::Capture;

// Calls fail until the given attempt succeeds (0: never).
struct Op {
  int succeed_at = 0;
  int calls = 0;
  Status operator()() {
    // Counting before the comparison makes the first call number 1, which is why 0 never matches.
    ++calls;
    if (calls == succeed_at) return Ok();
    return Unexpected(Error::Format("failure {}", calls));
  }
};

TEST(Retry, WaitsOneSecondLongerAfterEachFailure) {
  struct Case {
    int attempts;
    int succeed_at;
    int want_calls;
    std::vector<int64_t> want_waits;  // seconds
    std::string want_error;           // empty: success
  };
  // Five failures give four waits, because none follows the last one. Counts of 0 and -3 succeed
  // without a call.
  for (const Case& c : std::vector<Case>{
           {5, 0, 5, {1, 2, 3, 4}, "failure 5"},
           {10, 0, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9}, "failure 10"},
           {5, 1, 1, {}, ""},
           {5, 3, 3, {1, 2}, ""},
           {1, 0, 1, {}, "failure 1"},
           {0, 0, 0, {}, ""},
           {-3, 0, 0, {}, ""},
       }) {
    Logs logs;
    Op op{c.succeed_at};
    std::vector<int64_t> waits;
    // The lambda refers to op because a std::function made from op itself would hold a copy, and
    // op.calls would stay 0.
    Status r = Retry(
        Context::Background(), "Fetch Thing", c.attempts, [&] { return op(); },
        [&](const Context&, Duration d) { waits.push_back(d.WholeSeconds()); });
    EXPECT_EQ(op.calls, c.want_calls) << c.attempts << "/" << c.succeed_at;
    EXPECT_EQ(waits, c.want_waits) << c.attempts << "/" << c.succeed_at;
    if (c.want_error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want_error);
    }
    if (c.succeed_at > 0) {
      EXPECT_TRUE(logs.Has(fmt::format("Fetch Thing completed (attempt {} of {})", c.succeed_at, c.attempts)));
    }
  }
}

TEST(Retry, LogsEachFailureWithTheNextWait) {
  Logs logs;
  Op op;
  Status r = Retry(Context::Background(), "Fetch Thing", 3, [&] { return op(); }, [](const Context&, Duration) {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(logs.Has("Could not Fetch Thing (attempt 1 of 3). Next attempt in: 1s"));
  EXPECT_TRUE(logs.Has("Could not Fetch Thing (attempt 2 of 3). Next attempt in: 2s"));
  // The quote must follow the bracket directly, so a last failure that still announced a next
  // attempt would not match.
  EXPECT_TRUE(logs.Has("Could not Fetch Thing (attempt 3 of 3)\""));
  EXPECT_TRUE(logs.Has("failure 2"));
}

TEST(Retry, EndedContextStopsBeforeTheNextAttempt) {
  for (bool deadline : {false, true}) {
    auto made = deadline ? Context::Background().WithTimeout(Duration::Milliseconds(10))
                         : Context::Background().WithCancel();
    Context ctx = made.first;
    std::function<void()> cancel = made.second;
    Op op;
    // The context ends inside the first attempt, which still returns its own failure. The loop
    // then waits, finds the context ended and gives ErrContextCanceled in place of "failure 1".
    Status r = Retry(
        ctx, "Fetch Thing", 5,
        [&] {
          if (deadline) {
            ctx.WaitFor(Duration::Seconds(2));  // the deadline passes during the attempt
          } else {
            cancel();
          }
          return op();
        },
        [](const Context& c, Duration) { c.WaitFor(Duration::Seconds(5)); });
    EXPECT_EQ(op.calls, 1) << deadline;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrContextCanceled)) << r.error().Message();
    cancel();
  }
}

TEST(Retry, RealWaitEndsEarlyWhenTheContextEnds) {
  auto [ctx, cancel] = Context::Background().WithTimeout(Duration::Milliseconds(50));
  Op op;
  auto start = std::chrono::steady_clock::now();
  // The first failure asks for a 1 s wait, but the context ends after about 50 ms; the 900 ms
  // bound fails if the wait runs its full length.
  Status r = Retry(ctx, "Fetch Thing", 3, [&] { return op(); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(op.calls, 1);
  EXPECT_TRUE(!r && r.error().Is(ErrContextCanceled));
  cancel();
}

}  // namespace
}  // namespace orvalo::retry
