/*
 * Checks value lookup, cancellation and deadlines of contexts through the public calls. Each test
 * starts again from the background context, so nothing carries over between tests. Within a test,
 * parents and children share cancellation state, and the assertions look at one of them after
 * acting on another.
 */
#include "libs/core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace orvalo {
namespace {

const ContextKey<std::string> kActor{"actor"};
const ContextKey<int> kCount{"count"};

TEST(Context, ValuesShadowAndSurviveDetach) {
  Context a = Context::Background().With(kActor, std::string("admin"));
  Context b = a.With(kActor, std::string("Scheduler")).With(kCount, 3);
  ASSERT_NE(b.Value(kActor), nullptr);
  EXPECT_EQ(*b.Value(kActor), "Scheduler");
  EXPECT_EQ(*a.Value(kActor), "admin");
  EXPECT_EQ(a.Value(kCount), nullptr);
  auto [c, cancel] = b.WithCancel();
  Context d = c.Detached();
  // Cancelling after Detached() shows that d has no link to the cancellation of c, while the
  // values it took over stay readable.
  cancel();
  EXPECT_TRUE(c.Done());
  EXPECT_TRUE(c.Err().Is(ErrContextCanceled));
  EXPECT_FALSE(d.Done());
  EXPECT_EQ(*d.Value(kCount), 3);
}

TEST(Context, CancelPropagatesToChildrenAndCallbacks) {
  auto [parent, cancel] = Context::Background().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  std::atomic<int> fired{0};
  child.OnDone([&] { fired++; });
  uint64_t removed = child.OnDone([&] { fired += 100; });
  child.RemoveOnDone(removed);
  // The waiter owns a copy of the child, which shares its state, so Wait() returns whether the
  // thread gets there before or after cancel().
  std::thread waiter([&, c = child] { c.Wait(); });
  cancel();
  waiter.join();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(fired.load(), 1);
  cancel_child();  // second cancel is harmless
  EXPECT_EQ(fired.load(), 1);
  child.OnDone([&] { fired++; });  // runs at once on a done context
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, TimeoutEndsWaits) {
  auto [ctx, cancel] = Context::Background().WithTimeout(Duration::Milliseconds(20));
  EXPECT_FALSE(ctx.Done());
  // Ten seconds is just a ceiling: the 20 ms deadline ends the wait, and true means done.
  EXPECT_TRUE(ctx.WaitFor(Duration::Seconds(10)));
  EXPECT_TRUE(ctx.Err().Is(ErrContextDeadlineExceeded));
  // A child never outlives its parent's deadline.
  auto [p, pc] = Context::Background().WithTimeout(Duration::Milliseconds(10));
  auto [c, cc] = p.WithTimeout(Duration::Hours(1));
  EXPECT_TRUE(c.WaitFor(Duration::Seconds(10)));
}

TEST(Context, BackgroundIsNeverDone) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.WaitFor(Duration::Milliseconds(1)));
}

}  // namespace
}  // namespace orvalo
