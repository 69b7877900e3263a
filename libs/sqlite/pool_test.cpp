/*
 * Checks how Pool limits, reuses, expires and closes connections. Options gives the pool a
 * hand-moved clock, now_, and no sweeper task, so idle time passes only when a test moves the
 * clock, and Sweep runs only when a test calls it. Waits in Acquire still take real time.
 */
#include <atomic>
#include <future>
#include <thread>

#include "libs/sqlite/sqlite.h"
#include "libs/sqlite/temp_dir_test.h"

namespace orvalo::sqlite {
namespace {

using namespace std::chrono_literals;

class SqlitePool : public TempDirTest {
 protected:
  PoolOptions Options(int max_open) {
    PoolOptions o;
    o.max_open = max_open;
    o.now = [this] { return now_.load(); };
    o.sweep_every = Duration();
    return o;
  }
  std::string Path() const { return (dir_ / "p.db").string(); }

  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point{} + 1000s};
  Context ctx_;
};

TEST_F(SqlitePool, ALeaseBeyondTheLimitWaitsForAReturn) {
  Pool pool(Path(), Options(2));
  auto a = pool.Acquire(ctx_);
  auto b = pool.Acquire(ctx_);
  ASSERT_TRUE(a && b);
  auto third = std::async(std::launch::async, [&] { return pool.Acquire(ctx_); });
  // Long enough for Acquire to wake from a 100 ms slice, find both connections still leased and
  // wait again.
  EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
  Connection* given = &**a;
  a->Release();
  auto got = third.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(&**got, given);  // the returned connection, not a new one
  EXPECT_EQ(pool.GetStats().open, 2);
}

TEST_F(SqlitePool, AWaitEndsWithItsContext) {
  Pool pool(Path(), Options(1));
  auto a = pool.Acquire(ctx_);
  ASSERT_TRUE(a);
  auto [ctx, cancel] = Context().WithTimeout(Duration::Milliseconds(150));
  auto b = pool.Acquire(ctx);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Is(ErrContextDeadlineExceeded)) << b.error().Message();
  cancel();
}

TEST_F(SqlitePool, IdleConnectionsCloseAfterTheirTime) {
  Pool pool(Path(), Options(5));
  {
    auto a = pool.Acquire(ctx_);
    auto b = pool.Acquire(ctx_);
    ASSERT_TRUE(a && b);
    a->Release();
    now_ = now_.load() + 30s;
  }  // b is given back 30 s after a
  EXPECT_EQ(pool.GetStats().idle, 2);
  now_ = now_.load() + 59s;
  // Say a was returned at 0 s and b at 30 s. At 89 s the 60 s limit falls at 29 s, which closes a
  // alone; one second later it falls at 30 s, and the comparison includes equality, so b goes too.
  pool.Sweep();
  EXPECT_EQ(pool.GetStats().open, 1);  // a: 89 s idle
  now_ = now_.load() + 1s;
  pool.Sweep();
  EXPECT_EQ(pool.GetStats().open, 0);
  EXPECT_TRUE(pool.Acquire(ctx_));  // reopened on demand
}

TEST_F(SqlitePool, ASetupFailureFailsTheLeaseAndFreesItsPlace) {
  PoolOptions o = Options(1);
  o.setup = "PRAGMA journal_mode=WAL; SELECT no_such_function();";
  Pool pool(Path(), o);
  // With a single place, a failed setup that kept it would leave the second Acquire waiting
  // instead of returning the error.
  for (int i = 0; i < 2; i++) {
    auto a = pool.Acquire(ctx_);
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().Message().find("no_such_function"), std::string::npos) << a.error().Message();
  }
  EXPECT_EQ(pool.GetStats().open, 0);
}

TEST_F(SqlitePool, CloseEndsIdleAndLaterLeases) {
  Pool pool(Path(), Options(2));
  auto held = pool.Acquire(ctx_);
  ASSERT_TRUE(held);
  ASSERT_TRUE(pool.Acquire(ctx_));  // given back at once: idle
  EXPECT_EQ(pool.GetStats().idle, 1);
  ASSERT_TRUE(pool.Close());
  // The connection still leased counts as open until held gives it back.
  EXPECT_EQ(pool.GetStats().open, 1);
  auto later = pool.Acquire(ctx_);
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(ErrClosed));
  held->Release();
  EXPECT_EQ(pool.GetStats().open, 0);
}

TEST_F(SqlitePool, AGivenBackTransactionIsRolledBack) {
  Pool pool(Path(), Options(1));
  {
    auto a = pool.Acquire(ctx_);
    ASSERT_TRUE(a);
    ASSERT_TRUE((*a)->Exec(ctx_, "CREATE TABLE t (x); BEGIN; INSERT INTO t VALUES (1)"));
  }
  // max_open is 1, so this is the same connection. CREATE TABLE ran before BEGIN and stays, while
  // the INSERT is undone.
  auto b = pool.Acquire(ctx_);
  ASSERT_TRUE(b);
  EXPECT_FALSE((*b)->InTransaction());
  auto st = (*b)->Prepare(ctx_, "SELECT count(*) FROM t");
  ASSERT_TRUE(st && *st->Step());
  EXPECT_EQ(st->Int(0), 0);
}

}  // namespace
}  // namespace orvalo::sqlite
