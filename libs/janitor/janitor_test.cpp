/*
 * Exercises the runner with a controllable task and, in the fixture, a manual clock that starts
 * one minute before the usual 04:00 schedule. Tests move the clock to make entries due, then wait
 * on the task's counters, on the status, or on Stop. These are different points in a run: the
 * counters change inside the task, the running flag clears after it returns, and the next run is
 * refreshed last. An assertion must therefore wait for the point that it depends on.
 */
#include "libs/janitor/janitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/logging/testing.h"

namespace orvalo::janitor {
namespace {

using namespace std::chrono_literals;

// Carries a caller's name in the context, so a test can tell which context reached the task.
const ContextKey<std::string> kWho{"who"};

using LogCapture = logging::Capture;

// A task double: records each run, can hold a run until released, fail, or move
// the manual clock while it runs.
class FakeTask : public MaintenanceTask {
 public:
  FakeTask(std::string name, std::string spec) : name_(std::move(name)), spec_(std::move(spec)) {}
  std::string CronSpec() const override { return spec_; }
  std::string Name() const override { return name_; }
  std::string Description() const override { return description; }

  Status Run(const Context& ctx) override {
    // Registered before mu_ is taken, because Release locks the same non-recursive mutex.
    if (wait_for_cancel) ctx.OnDone([this] { Release(); });
    std::unique_lock l(mu_);
    const std::string* who = ctx.Value(kWho);
    callers_.push_back(who ? *who : "");
    in_run_++;
    // The high-water mark of overlapping runs; it stays at 1 as long as runs of this task are
    // serialised.
    max_in_run_ = std::max(max_in_run_, in_run_);
    started_++;
    cv_.notify_all();
    // Waiting gives up mu_, so the test can read the counters and an overlapping run, if one were
    // let in, could enter and be counted.
    cv_.wait(l, [&] { return !hold_; });
    saw_cancel_ = ctx.Done();
    if (sleep.Count() > 0) {
      // Unlocked for the sleep so that WaitStarted and the getters do not block for its whole
      // length.
      l.unlock();
      std::this_thread::sleep_for(std::chrono::nanoseconds(sleep.Count()));
      l.lock();
    }
    if (clock && advance.Count() > 0) clock->Advance(advance);
    in_run_--;
    // Counted before the throw or return, so WaitFinished can wake while RunCtx has yet to update
    // the status. Tests that read the status also need WaitIdle or Stop.
    finished_++;
    cv_.notify_all();
    if (throw_in_run) throw std::runtime_error("boom");
    if (fail) return Unexpected(Error::New("disk on fire"));
    return Ok();
  }

  void Hold() {
    std::lock_guard l(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard l(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  bool WaitStarted(int n) {
    std::unique_lock l(mu_);
    // Counts are totals since construction, not runs in progress. After five seconds the wait
    // gives false, so a missed run fails the test instead of hanging it.
    return cv_.wait_for(l, 5s, [&] { return started_ >= n; });
  }
  bool WaitFinished(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 5s, [&] { return finished_ >= n; });
  }
  int Started() {
    std::lock_guard l(mu_);
    return started_;
  }
  int Finished() {
    std::lock_guard l(mu_);
    return finished_;
  }
  int MaxInRun() {
    std::lock_guard l(mu_);
    return max_in_run_;
  }
  std::vector<std::string> Callers() {
    std::lock_guard l(mu_);
    return callers_;
  }
  bool SawCancel() {
    std::lock_guard l(mu_);
    return saw_cancel_;
  }

  // These settings are read in Run without mu_ held for all of them, so change them only while no
  // run is in progress.
  std::string description;
  bool fail = false;
  bool throw_in_run = false;
  bool wait_for_cancel = false;
  ManualClock* clock = nullptr;
  Duration advance;
  Duration sleep;  // real time spent in Run

 private:
  std::string name_, spec_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int in_run_ = 0, max_in_run_ = 0, started_ = 0, finished_ = 0;
  bool saw_cancel_ = false;
  std::vector<std::string> callers_;
};

// Members are built in declaration order, as the clock needs the zone and the runner needs both.
// The runner is destroyed first, which joins its runs while the clock and the log capture still
// exist.
class JanitorTest : public testing::Test {
 protected:
  JanitorTest()
      : zone_(*Location::Load("America/New_York")),
        clock_(std::make_shared<ManualClock>(Time::Date(2024, 5, 10, 3, 59, 0, 0, zone_))),
        janitor_(zone_, clock_) {
    janitor_.SetScheduledContext([](const Context& c) { return c.With(kWho, std::string("Maintenance Task")); });
  }
  Time Local(int y, int mo, int d, int h, int mi) { return Time::Date(y, mo, d, h, mi, 0, 0, zone_); }
  // Waits until the task's status shows no run in progress.
  static bool WaitIdle(const TaskMetadata& t) {
    for (int i = 0; i < 5000; i++) {
      // The LastRun check keeps a task that has not begun its first run from passing as idle.
      if (!t.IsRunning() && !t.LastRun().IsZero()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  LogCapture logs_;
  Location zone_;
  std::shared_ptr<ManualClock> clock_;
  Janitor janitor_;
};

TEST_F(JanitorTest, ScheduledRunInLocalTime) {
  auto task = std::make_shared<FakeTask>("Login Sessions Clean Up", "00 04 * * *");
  janitor_.Run();
  auto meta = janitor_.RegisterTask(task);
  ASSERT_TRUE(meta.has_value());
  const TaskMetadata& m = **meta;
  EXPECT_TRUE(m.NextRun().Equal(Local(2024, 5, 10, 4, 0)));
  EXPECT_TRUE(logs_.Has("Janitor: Registered Task: Login Sessions Clean Up, next run at: 2024-05-10 04:00:00 -0400 EDT"))
      << logs_.All();

  // 03:59:00 plus 59 seconds is 03:59:59, one second short; the next advance lands exactly on
  // 04:00:00, which counts as due.
  clock_->Advance(Duration::Seconds(59));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(task->Started(), 0);  // not due yet

  clock_->Advance(Duration::Seconds(1));
  ASSERT_TRUE(task->WaitFinished(1));
  ASSERT_TRUE(WaitIdle(m));
  EXPECT_TRUE(m.LastRun().Equal(Local(2024, 5, 10, 4, 0)));
  // Polled because RunCtx clears the running flag before it stores the next run, so WaitIdle can
  // return between the two.
  for (int i = 0; i < 1000 && !m.NextRun().Equal(Local(2024, 5, 11, 4, 0)); i++) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(m.NextRun().Equal(Local(2024, 5, 11, 4, 0))) << m.NextRun().RFC3339();
  EXPECT_EQ(task->Callers(), std::vector<std::string>{"Maintenance Task"});
  janitor_.Stop();
  EXPECT_TRUE(logs_.Has("Janitor: Running task: Login Sessions Clean Up"));
  // The manual clock does not move during the run, hence a duration of zero.
  EXPECT_TRUE(logs_.Has("Janitor: Completed task: Login Sessions Clean Up (took 0s)")) << logs_.All();
}

TEST_F(JanitorTest, OnDemandTaskHasNoSchedule) {
  auto task = std::make_shared<FakeTask>("Rebuild Search Indices", "");
  task->description = "rebuilds";
  janitor_.Run();
  auto meta = janitor_.MustRegisterTask(task);
  EXPECT_TRUE(meta->NextRun().IsZero());
  EXPECT_EQ(meta->Description(), "rebuilds");
  EXPECT_TRUE(logs_.Has("next run at: 0001-01-01 00:00:00 +0000 UTC")) << logs_.All();

  // Even 400 days on, nothing starts, since an empty spec adds no scheduler entry.
  clock_->Advance(Duration::Hours(24 * 400));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(task->Started(), 0);

  janitor_.RunTask(Context::Background().With(kWho, std::string("bob")), meta);
  ASSERT_TRUE(task->WaitFinished(1));
  ASSERT_TRUE(WaitIdle(*meta));
  EXPECT_TRUE(meta->NextRun().IsZero());
  EXPECT_EQ(task->Callers(), std::vector<std::string>{"bob"});
}

TEST_F(JanitorTest, SecondRunWaitsForTheFirstThenRunsInFull) {
  auto task = std::make_shared<FakeTask>("Audit Log Clean Up", "00 04 * * *");
  task->Hold();
  janitor_.Run();
  auto meta = janitor_.MustRegisterTask(task);

  clock_->Advance(Duration::Minutes(1));  // the scheduled run starts and is held
  ASSERT_TRUE(task->WaitStarted(1));
  // No wait is needed: RunCtx sets the flag before it calls the task.
  EXPECT_TRUE(meta->IsRunning());

  janitor_.RunTask(Context::Background().With(kWho, std::string("bob")), meta);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(task->Started(), 1);  // waits on the task's lock, not skipped or merged

  // The hold stays off from here, so the second run passes straight through once it gets the lock.
  task->Release();
  ASSERT_TRUE(task->WaitFinished(2));
  EXPECT_EQ(task->MaxInRun(), 1);
  EXPECT_EQ(task->Callers(), (std::vector<std::string>{"Maintenance Task", "bob"}));
}

// Both tasks are held, so if one run blocked the other, the second WaitStarted would time out. The
// scheduler loop is not started, as RunTask does not depend on it.
TEST_F(JanitorTest, DifferentTasksRunSideBySide) {
  auto a = std::make_shared<FakeTask>("A", "");
  auto b = std::make_shared<FakeTask>("B", "");
  a->Hold();
  b->Hold();
  auto ma = janitor_.MustRegisterTask(a);
  auto mb = janitor_.MustRegisterTask(b);
  janitor_.RunTask(Context::Background(), ma);
  janitor_.RunTask(Context::Background(), mb);
  EXPECT_TRUE(a->WaitStarted(1));
  EXPECT_TRUE(b->WaitStarted(1));  // both in Run at once
  a->Release();
  b->Release();
}

TEST_F(JanitorTest, FailedRunKeepsNextRunAndLogsDuration) {
  auto task = std::make_shared<FakeTask>("Flaky", "00 04 * * *");
  task->fail = true;
  task->clock = clock_.get();
  // The run starts at 04:00:00 and moves the clock to 04:00:02 itself, which gives the logged two
  // seconds.
  task->advance = Duration::Seconds(2);
  janitor_.Run();
  auto meta = janitor_.MustRegisterTask(task);
  clock_->Advance(Duration::Minutes(1));
  ASSERT_TRUE(task->WaitFinished(1));
  ASSERT_TRUE(WaitIdle(*meta));
  janitor_.Stop();  // the run has fully ended
  // The scheduler has moved on to 11 May, but a failed run returns before refreshing the status,
  // so 10 May 04:00 remains.
  EXPECT_TRUE(meta->NextRun().Equal(Local(2024, 5, 10, 4, 0))) << meta->NextRun().RFC3339();
  EXPECT_EQ(meta->LastDuration(), Duration::Seconds(2));
  EXPECT_TRUE(logs_.Has("Janitor: Failed to run task: Flaky (took 2s)\" error=\"disk on fire\"")) << logs_.All();
}

TEST_F(JanitorTest, InvalidSpecIsRefused) {
  // Four fields where the other specs here have five.
  auto bad = std::make_shared<FakeTask>("Bad", "0 4 * *");
  auto meta = janitor_.RegisterTask(bad);
  ASSERT_FALSE(meta.has_value());
  EXPECT_TRUE(meta.error().Is(ErrInvalidCronSpec));
  EXPECT_TRUE(janitor_.Tasks().empty());
}

TEST(JanitorDeathTest, MustRegisterTaskEndsTheProgramOnAnInvalidSpec) {
  // The threadsafe style runs the death test in a freshly executed child process, which suits code
  // that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        logging::SetSinks({[](logging::Level, std::string_view line) {
          // EXPECT_EXIT matches its pattern against stderr, so log lines are sent there. The
          // explicit length is needed because a string_view need not end in a null.
          std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        }});
        Janitor j(Location::UTC());
        j.MustRegisterTask(std::make_shared<FakeTask>("Bad", "99 * * * *"));
      },
      testing::ExitedWithCode(1), "level=fatal.*Janitor: Could not register task: Bad");
}

TEST_F(JanitorTest, UnnamedTasksAreNeitherListedNorLogged) {
  auto named1 = janitor_.MustRegisterTask(std::make_shared<FakeTask>("First", ""));
  auto unnamed = janitor_.MustRegisterTask(std::make_shared<FakeTask>("", "00 04 * * *"));
  auto named2 = janitor_.MustRegisterTask(std::make_shared<FakeTask>("Second", "00 05 * * *"));
  auto tasks = janitor_.Tasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0]->ID(), named1->ID());
  EXPECT_EQ(tasks[1]->ID(), named2->ID());
  EXPECT_NE(named1->ID(), named2->ID());
  size_t before = logs_.Count();
  // Run directly on the test's thread, so the log count can be compared as soon as the call
  // returns.
  EXPECT_TRUE(unnamed->RunCtx(Context::Background()).has_value());
  EXPECT_EQ(logs_.Count(), before);
}

TEST_F(JanitorTest, ThrowingTaskDoesNotStayRunning) {
  auto task = std::make_shared<FakeTask>("Thrower", "");
  task->throw_in_run = true;
  auto meta = janitor_.MustRegisterTask(task);
  janitor_.RunTask(Context::Background(), meta);
  ASSERT_TRUE(task->WaitFinished(1));
  // The task counts itself finished before it throws; joining it here ensures that the catch block
  // has reset the status.
  janitor_.Stop();
  EXPECT_FALSE(meta->IsRunning());
  task->throw_in_run = false;
  EXPECT_TRUE(meta->RunCtx(Context::Background()).has_value());  // the lock was released
}

TEST(JanitorStop, StopIsPromptAndJoinsRuns) {
  LogCapture logs;
  Janitor janitor(Location::Local());
  janitor.Run();
  // Next run months away: the loop is asleep until then.
  janitor.MustRegisterTask(std::make_shared<FakeTask>("Yearly", "@yearly"));
  auto slow = std::make_shared<FakeTask>("Slow", "");
  slow->sleep = Duration::Milliseconds(200);
  auto meta = janitor.MustRegisterTask(slow);
  // This context is not the runner's own, so Stop cannot cut the run short and has to wait out the
  // 200 ms.
  janitor.RunTask(Context::Background(), meta);
  ASSERT_TRUE(slow->WaitStarted(1));
  auto start = std::chrono::steady_clock::now();
  janitor.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(slow->Finished(), 1);  // joined: the run had ended when Stop returned
  EXPECT_FALSE(meta->IsRunning());
}

TEST_F(JanitorTest, StopCancelsScheduledRuns) {
  auto task = std::make_shared<FakeTask>("Long", "00 04 * * *");
  // Nothing in the test releases this hold. Only the cancellation callback does, so Stop would
  // hang if it joined the run before cancelling.
  task->Hold();
  task->wait_for_cancel = true;
  janitor_.Run();
  auto meta = janitor_.MustRegisterTask(task);
  clock_->Advance(Duration::Minutes(1));
  ASSERT_TRUE(task->WaitStarted(1));
  janitor_.Stop();
  EXPECT_TRUE(task->SawCancel());
  EXPECT_FALSE(meta->IsRunning());
}

}  // namespace
}  // namespace orvalo::janitor
