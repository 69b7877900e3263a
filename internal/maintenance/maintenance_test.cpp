/*
 * Checks the built-in tasks against in-memory stores, a fixed clock and captured log lines. The
 * fakes hand out preset lists, note each attempt to delete and can refuse a listing or a single
 * item. That shows which items a run picked and how it dealt with a failure. Most tests call Run
 * directly; the last one goes through a janitor with a hand-moved clock, to check the schedule and
 * the context that reaches the store.
 */
#include "internal/maintenance/maintenance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/logging/logging.h"
#include "pkg/logging/testing.h"

namespace orvalo::maintenance {
namespace {

// The tests store the actor's name under this key and FakeSessions reads it back, which shows
// whether a task passes its context on to the store.
const ContextKey<std::string> kWho{"who"};

// Debug lines too: the tasks log their steps at debug.
struct LogCapture : logging::Capture {
  LogCapture() : logging::Capture(logging::Level::kDebug) {}
};

// An attempt is noted before the failing set is consulted, so deleted also holds the selectors
// whose deletion was refused.
class FakeSessions : public LoginSessionStore {
 public:
  Expected<std::vector<LoginSessionInfo>> ListLoginSessions() override {
    // A default Error counts as no error, so listing works unless a test sets one.
    if (list_error) return Unexpected(list_error);
    return sessions;
  }
  Status DeleteLoginSession(const Context& ctx, const std::string& selector) override {
    std::lock_guard l(mu);
    // Value gives a null pointer when the context has no such key; the attempt is then noted with
    // "?".
    const std::string* who = ctx.Value(kWho);
    deleted.push_back(selector + " by " + (who ? *who : "?"));
    if (failing.count(selector)) return Unexpected(Error::New("read-only file system"));
    return Ok();
  }
  std::vector<LoginSessionInfo> sessions;
  Error list_error;
  std::set<std::string> failing;
  // Guards deleted, which the scheduler test polls while the task may be running on another
  // thread.
  std::mutex mu;
  std::vector<std::string> deleted;
};

// Notes refused attempts as FakeSessions does, but has no lock, since the audit tests call Run on
// their own thread.
class FakeAudit : public AuditLogStore {
 public:
  Expected<std::vector<AuditEntryInfo>> ListAuditEntries() override {
    if (list_error) return Unexpected(list_error);
    return entries;
  }
  Status DeleteAuditEntry(const AuditEntryInfo& e) override {
    deleted.push_back(e.ref);
    if (failing.count(e.ref)) return Unexpected(Error::New("permission denied"));
    return Ok();
  }
  std::vector<AuditEntryInfo> entries;
  Error list_error;
  std::set<std::string> failing;
  std::vector<std::string> deleted;
};

const Time kNow = Time::Date(2024, 5, 10, 5, 0, 0, 0, Location::UTC());
NowFunc FixedNow() {
  return [] { return kNow; };
}

TEST(BuiltInTasks, NamesSpecsAndDescriptions) {
  // The empty function is fine here, as only the texts and the schedule are read.
  RebuildSearchIndicesMaintenanceTask rebuild(nullptr);
  auto sessions = NewLoginSessionsCleanupTask(std::make_shared<FakeSessions>());
  auto audit = NewAuditLogCleanupTask(std::make_shared<FakeAudit>());
  struct Case {
    const janitor::MaintenanceTask& task;
    const char* name;
    const char* spec;
    const char* description;
  } cases[] = {
      {rebuild, "Rebuild Search Indices", "",
       "If you have manually added any files to the manager that are indexed then you will need to run a rebuild. "
       "Note that this process can take a long time."},
      {*sessions, "Login Sessions Clean Up", "00 04 * * *",
       "Remove expired login session tokens from the Gridwarden database."},
      {*audit, "Audit Log Clean Up", "00 05 * * *", "Removes audit log entries that are older than 60 days"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.task.Name(), c.name);
    EXPECT_EQ(c.task.CronSpec(), c.spec) << c.name;
    EXPECT_EQ(c.task.Description(), c.description) << c.name;
    // An empty spec marks a task that runs on demand, so there is nothing to parse.
    if (!std::string(c.spec).empty()) {
      EXPECT_TRUE(janitor::ParseCronSpec(c.spec).has_value()) << c.name;
    }
  }
}

TEST(RebuildSearchIndices, RebuildsAndAlwaysSucceeds) {
  int calls = 0;
  RebuildSearchIndicesMaintenanceTask task([&] { calls++; });
  EXPECT_TRUE(task.Run(Context::Background()).has_value());
  EXPECT_EQ(calls, 1);
}

TEST(LoginSessionsCleanUp, DeletesOnlyExpiredSessions) {
  LogCapture logs;
  auto store = std::make_shared<FakeSessions>();
  Uuid expired = Uuid::NewV4(), failing = Uuid::NewV4(), now = Uuid::NewV4(), future = Uuid::NewV4();
  // The times lie around the limit: one second past and 48 hours past are due, exactly now and 30
  // days ahead are not.
  store->sessions = {
      {expired, kNow.Add(Duration::Seconds(-1))},
      {failing, kNow.Add(Duration::Hours(-48))},
      {now, kNow},  // not before now: kept
      {future, kNow.Add(Duration::Hours(24 * 30))},
  };
  store->failing = {failing.String()};
  auto task = NewLoginSessionsCleanupTask(store, FixedNow());
  auto st = task->Run(Context::Background().With(kWho, std::string("bob")));
  ASSERT_TRUE(st.has_value());
  // The refused selector is listed too, and the run above still succeeded. The "by bob" part comes
  // from the context given to Run.
  EXPECT_EQ(store->deleted, (std::vector<std::string>{expired.String() + " by bob", failing.String() + " by bob"}));
  EXPECT_TRUE(logs.Has("Could not delete login session with ID: " + failing.String() +
                       "\" error=\"read-only file system\""))
      << logs.All();
}

TEST(LoginSessionsCleanUp, ListErrorFailsTheRun) {
  auto store = std::make_shared<FakeSessions>();
  const Error broken = Error::New("broken directory");
  store->list_error = broken;
  // The run must hand on the store's own error, so that a caller can still recognise it with Is.
  auto st = NewLoginSessionsCleanupTask(store, FixedNow())->Run(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(broken));
}

TEST(AuditLogCleanUp, DeletesEntriesOlderThanSixtyDays) {
  LogCapture logs;
  auto store = std::make_shared<FakeAudit>();
  const Duration day = Duration::Hours(24);
  // One second decides at the limit: "60d" stays and "60d1s" goes. "400d" is due as well but its
  // deletion is refused.
  store->entries = {
      {kNow.Add(-(day * 59)), "59d"},
      {kNow.Add(-(day * 60)), "60d"},
      {kNow.Add(-(day * 60 + Duration::Seconds(1))), "60d1s"},
      {kNow.Add(-(day * 61)), "61d"},
      {kNow.Add(-(day * 400)), "400d"},
      {kNow.Add(Duration::Hours(1)), "future"},
  };
  store->failing = {"400d"};
  ASSERT_TRUE(NewAuditLogCleanupTask(store, FixedNow())->Run(Context::Background()).has_value());
  EXPECT_EQ(store->deleted, (std::vector<std::string>{"60d1s", "61d", "400d"}));
  // This is the "61d" entry: 10 May less 30 days of April and 31 of March is 10 March.
  EXPECT_TRUE(logs.Has("Deleting audit entry: 2024-03-10 05:00:00 +0000 UTC")) << logs.All();
  EXPECT_TRUE(logs.Has("Could not delete audit log entry: 2023-04-06 05:00:00 +0000 UTC\" error=\"permission denied\""))
      << logs.All();
  // The failed deletion is not counted.
  EXPECT_TRUE(logs.Has("Audit Log Clean Up removed 2 entries older than 60 days")) << logs.All();
}

// An entry of 59 days is too young, so nothing is deleted and the summary line must be absent.
TEST(AuditLogCleanUp, NoSummaryWhenNothingIsDeleted) {
  LogCapture logs;
  auto store = std::make_shared<FakeAudit>();
  store->entries = {{kNow.Add(-Duration::Hours(24 * 59)), "59d"}};
  ASSERT_TRUE(NewAuditLogCleanupTask(store, FixedNow())->Run(Context::Background()).has_value());
  EXPECT_TRUE(store->deleted.empty());
  EXPECT_FALSE(logs.Has("Audit Log Clean Up removed")) << logs.All();

  const Error broken = Error::New("broken directory");
  // The entry is still in the store, but the listing now fails before any entry is looked at.
  store->list_error = broken;
  auto st = NewAuditLogCleanupTask(store, FixedNow())->Run(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(broken));
}

// On this day Paris clocks jump from 02:00 to 03:00. The spec means 04:00 on the wall clock, which
// is only three hours after midnight; counting four elapsed hours would give 05:00.
TEST(LoginSessionsCleanUp, RunsAtFourLocalTimeUnderTheMaintenanceActor) {
  LogCapture logs;
  Location paris = *Location::Load("Europe/Paris");
  auto clock = std::make_shared<janitor::ManualClock>(Time::Date(2024, 3, 31, 3, 59, 59, 0, paris));
  janitor::Janitor jan(paris, clock);
  jan.SetScheduledContext([](const Context& c) { return c.With(kWho, std::string("Maintenance Task")); });
  auto store = std::make_shared<FakeSessions>();
  Uuid id = Uuid::NewV4();
  // Expires one second before the scheduled run. An expiry of 04:00:00 would not be before now,
  // and the session would stay.
  store->sessions = {{id, Time::Date(2024, 3, 31, 3, 59, 59, 0, paris)}};
  jan.Run();
  // The task reads the janitor's clock, so both agree on the time when it falls due.
  auto meta = jan.MustRegisterTask(NewLoginSessionsCleanupTask(store, [clock] { return clock->Now(); }));
  EXPECT_TRUE(meta->NextRun().Equal(Time::Date(2024, 3, 31, 4, 0, 0, 0, paris)));
  clock->Advance(Duration::Seconds(1));
  // Waits in real time, at least five seconds if nothing happens, and leaves as soon as a deletion
  // is noted. The lock is released before each sleep so that the task can get on.
  for (int i = 0; i < 5000; i++) {
    {
      std::lock_guard l(store->mu);
      if (!store->deleted.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  jan.Stop();
  // A single entry shows that the session was deleted once, and its actor that the context from
  // SetScheduledContext reached the store.
  EXPECT_EQ(store->deleted, std::vector<std::string>{id.String() + " by Maintenance Task"});
}

}  // namespace
}  // namespace orvalo::maintenance
