// The event lifecycle with real server processes running the fake dedicated
// server, the results database on SQLite and watchers ticking every 10 ms.

#include "pkg/championships/manager.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "pkg/championships/manager_fixture_test.h"
#include "pkg/logging/testing.h"

namespace orvalo::championships {
namespace {

using namespace std::chrono_literals;
using fixture::WaitUntil;
using results::SessionType;

const std::vector<std::string> kWeekend = {"Practice", "Qualify", "Race"};
// Parallel to kWeekend: results go to sessions by position, so the types must stay in the order of
// the names above.
const std::vector<SessionType> kWeekendResults = {SessionType::kPractice, SessionType::kQualifying, SessionType::kRace};

class ChampionshipManagerTest : public fixture::ManagerTest {};

// Gives the event's preset an inverse-grid race after its sessions.
void AddInverseGridRace(ChampionshipEvent& e) {
  fakechampionships::FakeEvent data;
  // Reads the sessions from the preset's present data, which is replaced only further down, so the
  // existing ones are kept in front of the new race.
  data.Sessions = ChampionshipPresetOf(*e.Preset)->ChampionshipSessions();
  ChampionshipSessionMeta inverse = fakechampionships::Session("Race");
  // Its own ID, since the event may already have a plain session made from "Race".
  inverse.ID = "InverseRace";
  inverse.Type = SessionType::kInverseGridRace;
  data.Sessions.push_back(inverse);
  e.Preset->Data = record::Any::Of(std::move(data));
  // The event holds a session list of its own beside the preset's data. Without this call the new
  // race would not show up in e.Sessions.
  ASSERT_TRUE(e.SyncSessions());
}
class ChampionshipWatcherTest : public fixture::ManagerTest {};

// Three results for three sessions let the watcher complete the event while the server still runs.
// The stop that follows is the manager's, as the test never asks for one.
TEST_F(ChampionshipWatcherTest, CompletesAtTheFirstTickWithEveryResultAndStopsTheServer) {
  logging::Capture log;
  Championship c = Stored({kWeekend}, [](Championship& c) { c.AutomaticallyStopServerOnEventCompletion = true; });
  ASSERT_TRUE(manager_->StartEvent(ctx_, 0, c.ID.String(), EventID(c), false));
  EXPECT_TRUE(Process().IsRunning());
  EXPECT_TRUE(log.Has("Detected start of Championship Event: Round - Cup (" + EventID(c) + "/" + c.ID.String() + ")"));
  ChampionshipEvent started = LoadEvent(c);
  EXPECT_TRUE(started.InProgress());
  EXPECT_EQ(Process().GetCurrentPreset()->ChampionshipName, "Cup");

  StoreResults(0, kWeekendResults);
  // Completion and stop are separate steps, so the wait covers both. After waiting for completion
  // alone, the server could still be found running.
  ASSERT_TRUE(WaitUntil([&] { return LoadEvent(c).Completed() && !Process().IsRunning(); }));
  ChampionshipEvent e = LoadEvent(c);
  EXPECT_TRUE(e.HasAllResults());
  for (const ChampionshipSession& s : *e.Sessions) EXPECT_EQ(s.Results->ServerID, 0);
  // The watcher logs its end after the event is complete, so the log is read only once no watcher
  // is left.
  ASSERT_TRUE(WaitUntil([&] { return manager_->NumWatchers() == 0; }));
  EXPECT_TRUE(log.Has("Championship event completion detected for event ID: " + EventID(c)));
  EXPECT_TRUE(log.Has("Automatically stopping server."));
  EXPECT_TRUE(log.Has("Stopping looking for " + EventID(c) + "/" + c.ID.String() + " event results"));

  // The automatic stop is recorded under its own actor and not under "Test", which started the
  // event.
  EXPECT_EQ(Actors("Stop Preset").back(), "Scheduler");
  // The automatic stop also leaves no last preset behind, so the finished event cannot be picked
  // up from there again.
  EXPECT_FALSE(Server(0)->GetStore()->LoadLastPreset());
  EXPECT_EQ(CountTitles("Cup Championship Event Started: Round"), 1u);
  EXPECT_EQ(CountTitles("Cup Championship Event Completed: Round"), 1u);
}

// With four results for three sessions the counts differ, so no tick completes the event. The stop
// makes the watcher take what is there, and the surplus result is dropped.
TEST_F(ChampionshipWatcherTest, MoreResultsThanSessionsWaitForTheStop) {
  Championship c = Stored({kWeekend});
  ASSERT_TRUE(manager_->StartEvent(ctx_, 0, c.ID.String(), EventID(c), false));
  // Dated 14:01 to 14:04. The third session must get 14:03, although the result of 14:04 is a race
  // as well.
  StoreResults(0, {SessionType::kPractice, SessionType::kQualifying, SessionType::kRace, SessionType::kRace});
  std::this_thread::sleep_for(100ms);  // many ticks
  EXPECT_FALSE(LoadEvent(c).Completed());

  ASSERT_TRUE(Process().Stop(ctx_, true));
  ASSERT_TRUE(WaitUntil([&] { return LoadEvent(c).Completed(); }));
  ChampionshipEvent e = LoadEvent(c);
  // By position: the race is the third result, not the fourth.
  EXPECT_EQ((*e.Sessions)[2].Results->Date, Time::Date(2026, 3, 5, 14, 3, 0, 0, Location::UTC()));
  EXPECT_FALSE(Process().IsRunning());
}

// A stop ends the wait for the missing results: the one result found is stored and announced, but
// the event stays in progress because two sessions are still open.
TEST_F(ChampionshipWatcherTest, AStopWithOneResultFillsTheFirstSession) {
  Championship c = Stored({kWeekend});
  ASSERT_TRUE(manager_->StartEvent(ctx_, 0, c.ID.String(), EventID(c), false));
  StoreResults(0, {SessionType::kPractice});
  ASSERT_TRUE(Process().Stop(ctx_, true));
  // The message is sent even though the event is not complete, so it serves as the sign that the
  // watcher has handled the stop.
  ASSERT_TRUE(WaitUntil([&] { return CountTitles("Event Completed") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return manager_->NumWatchers() == 0; }));

  ChampionshipEvent e = LoadEvent(c);
  EXPECT_TRUE(e.InProgress());
  EXPECT_TRUE((*e.Sessions)[0].Completed());
  EXPECT_FALSE((*e.Sessions)[1].Completed());
  // The last message sent is the completion message; its description holds one link for each
  // stored result.
  std::string links = discord_.Bodies().back()["embeds"][0].value("description", "");
  EXPECT_TRUE(orvalo::fixture::Has(links, "[Practice Results]("));
  // Both searches give the same place only if the text occurs once or not at all, and the check
  // for the practice link rules out the second.
  EXPECT_EQ(links.find("Results]("), links.rfind("Results]("));  // one link
  EXPECT_TRUE(orvalo::fixture::Has(links, "/server/0/result/"));
}

// Unlike a stop with one result, this one gives the watcher nothing to store, so it ends without a
// completion message.
TEST_F(ChampionshipWatcherTest, AStopWithoutResultsLeavesTheEventInProgress) {
  Championship c = Stored({kWeekend});
  ASSERT_TRUE(manager_->StartEvent(ctx_, 0, c.ID.String(), EventID(c), false));
  ASSERT_TRUE(Process().Stop(ctx_, true));
  ASSERT_TRUE(WaitUntil([&] { return manager_->NumWatchers() == 0; }));
  EXPECT_TRUE(LoadEvent(c).InProgress());
  EXPECT_EQ(CountTitles("Event Completed"), 0u);
}

// A watcher lives as long as its run's context, not as long as the process. A killed process
// leaves the context open, and it is the next start that ends the old run and its watcher.
TEST_F(ChampionshipWatcherTest, ARestartAfterTheProcessEndedByItselfLeavesOneWatcher) {
  logging::Capture log;
  Championship c = Stored({kWeekend});
  ASSERT_TRUE(manager_->StartEvent(ctx_, 0, c.ID.String(), EventID(c), false));
  ASSERT_EQ(manager_->NumWatchers(), 1);
  ::kill(Pid(), SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return !Process().IsRunning(); }));
  // About five ticks, enough for a watcher that noticed the dead process to have ended.
  std::this_thread::sleep_for(50ms);
  // The run's context did not end: its watcher still looks.
  EXPECT_EQ(manager_->NumWatchers(), 1);
  EXPECT_FALSE(log.Has("stopped. Looking for results files"));

  // As the crash restart does: the current preset again.
  Preset again = *Process().GetCurrentPreset();
  // Goes to the process directly and not through StartEvent. The manager still has to recognise
  // the event from the preset and begin a new watcher.
  ASSERT_TRUE(Process().Start(audit::WithInternalActor(Context::Background(), "Crash Detector"), again));
  ASSERT_TRUE(WaitUntil([&] { return log.Has("stopped. Looking for results files"); }));
  // The number of watchers is 1 before the restart as well, so it proves nothing alone. The log
  // line shows that the old watcher is the one that left.
  ASSERT_TRUE(WaitUntil([&] { return log.Count("Stopping looking for") == 1 && manager_->NumWatchers() == 1; }));
  EXPECT_EQ(log.Count("Detected start of Championship Event"), 2u);

  // Only the new run's watcher completes the event.
  StoreResults(0, kWeekendResults);
  ASSERT_TRUE(WaitUntil([&] { return LoadEvent(c).Completed(); }));
  ASSERT_TRUE(WaitUntil([&] { return manager_->NumWatchers() == 0; }));
  // Two messages here would mean that the old run's watcher had completed the event too.
  EXPECT_EQ(CountTitles("Event Completed"), 1u);
}

// Completing the first event starts a practice for the second, and the automatic stop then ends
// that practice. The server must therefore end up stopped with the practice as its current preset.
TEST_F(ChampionshipWatcherTest, TheNextPracticeStartsAndTheAutomaticStopEndsIt) {
  Championship c = Stored({kWeekend, kWeekend}, [](Championship& c) {
    c.StartNextPracticeOnEventComplete = true;
    c.AutomaticallyStopServerOnEventCompletion = true;
    c.LoopingPracticeSessionDuration = 30;
  });
  ASSERT_TRUE(manager_->StartEvent(ctx_, 0, c.ID.String(), EventID(c, 0), false));
  StoreResults(0, kWeekendResults);
  ASSERT_TRUE(WaitUntil([&] { return LoadEvent(c).Completed() && !Process().IsRunning(); }));
  ASSERT_TRUE(WaitUntil([&] { return manager_->NumWatchers() == 0; }));

  auto current = Process().GetCurrentPreset();
  EXPECT_TRUE(current->IsPreChampionshipPractice);
  // The practice carries the championship's name but not its ID, so its start is not taken for the
  // start of an event.
  EXPECT_TRUE(current->ChampionshipID.IsNil());
  EXPECT_EQ(current->ChampionshipName, "Cup");
  EXPECT_EQ(CountTitles("Cup Championship Practice Event Started"), 1u);
  // One start for the event and one for the practice that followed it.
  EXPECT_EQ(Actors("Start Preset").size(), 2u);
  EXPECT_EQ(Actors("Stop Preset").back(), "Scheduler");
  // A practice before an event must not mark that event as started.
  EXPECT_FALSE(LoadEvent(c, 1).InProgress());
}

TEST_F(ChampionshipWatcherTest, AnInactiveChampionshipSendsNothing) {
  Championship c = Stored({kWeekend}, [](Championship& c) { c.Inactive = true; });
  // Event, practice and event again, then the results: together they pass through every kind of
  // message that Notify switches on, and none may be sent.
  ASSERT_TRUE(manager_->StartEvent(ctx_, 0, c.ID.String(), EventID(c), false));
  ASSERT_TRUE(manager_->StartPracticeEvent(ctx_, 0, c.ID.String(), EventID(c)));
  ASSERT_TRUE(manager_->StartEvent(ctx_, 0, c.ID.String(), EventID(c), false));
  StoreResults(0, kWeekendResults);
  ASSERT_TRUE(WaitUntil([&] { return LoadEvent(c).Completed(); }));
  ASSERT_TRUE(WaitUntil([&] { return manager_->NumWatchers() == 0; }));
  EXPECT_TRUE(discord_.Bodies().empty());
}

TEST_F(ChampionshipManagerTest, StartsWithoutChampionshipWork) {
  // A plain preset and a practice: no stamps, no watcher.
  Championship c = Stored({kWeekend});
  Preset plain = NewPreset("Plain");
  plain.Data = record::Any::Of(fakechampionships::FakeEvent());
  ASSERT_TRUE(Process().Start(ctx_, plain));
  EXPECT_EQ(manager_->NumWatchers(), 0);
  // Replaces the plain preset that is still running, so this also covers a start on a busy server.
  ASSERT_TRUE(manager_->StartPracticeEvent(ctx_, 0, c.ID.String(), EventID(c)));
  EXPECT_TRUE(Process().IsRunning());
  EXPECT_EQ(manager_->NumWatchers(), 0);
  EXPECT_FALSE(LoadEvent(c).InProgress());
}

TEST_F(ChampionshipManagerTest, StartsThatFail) {
  Championship c = Stored({kWeekend, kWeekend});
  // Copied while the event still exists. The copy keeps its championship ID, which is why the
  // start further down looks for the event.
  Preset removed = *LoadEvent(c, 1).Preset;
  Championship changed = Load(c);
  changed.DeleteEvent(removed.ID.String());
  ASSERT_TRUE(champs_->UpsertChampionship(ctx_, changed));

  // The event left the championship: its preset cannot start.
  auto st = Process().Start(ctx_, removed);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrEventNotFound));
  EXPECT_FALSE(Process().IsRunning());

  // A deleted championship's event (as its stored last preset at the program's
  // start) has no preset: the start fails, nothing else.
  Preset first = *LoadEvent(c).Preset;
  // The deleted championship can still be loaded, but its events have lost their presets. That is
  // why the error differs from the one for a removed event.
  ASSERT_TRUE(manager_->DeleteChampionshipByID(ctx_, c.ID.String()));
  st = Process().Start(ctx_, first);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrEventHasNoPreset));
  // Start, cancel and complete must report the same error as the process start, and none of them
  // may leave a watcher behind.
  EXPECT_TRUE(manager_->StartEvent(ctx_, 0, c.ID.String(), first.ID.String(), false).error().Is(ErrEventHasNoPreset));
  EXPECT_TRUE(manager_->CancelEvent(ctx_, c.ID.String(), first.ID.String()).error().Is(ErrEventHasNoPreset));
  EXPECT_TRUE(manager_->CompleteEvent(ctx_, Server(0), c.ID.String(), first.ID.String(), {}).error().Is(ErrEventHasNoPreset));
  EXPECT_EQ(manager_->NumWatchers(), 0);

  // A server that runs stays stopped when the event cannot be loaded.
  Preset plain = NewPreset("Plain");
  plain.Data = record::Any::Of(fakechampionships::FakeEvent());
  ASSERT_TRUE(Process().Start(ctx_, plain));
  // A random ID matches no event. The running server is stopped before the event is loaded, so the
  // failure leaves it down.
  st = manager_->StartEvent(ctx_, 0, c.ID.String(), Uuid::NewV4().String(), false);
  ASSERT_FALSE(st);
  EXPECT_FALSE(Process().IsRunning());

  // The same event gave ErrEventHasNoPreset on server 0, so this error shows that the server is
  // looked up before the event.
  EXPECT_TRUE(manager_->StartEvent(ctx_, 7, c.ID.String(), first.ID.String(), false).error().Is(ErrServerNotFound));
}

// This event's preset has no inverse-grid race, so the start is refused.
TEST_F(ChampionshipManagerTest, InverseGridStartsNeedTheCapabilityFirst) {
  Championship c = Stored({kWeekend});
  auto st = manager_->StartInverseGridEvent(ctx_, 0, c.ID.String(), EventID(c));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrEventNotInverseGridCapable));
}

TEST_F(ChampionshipManagerTest, CompleteMapsResultsByPosition) {
  Championship c = Stored({kWeekend});
  std::vector<results::SessionResult> found;
  for (SessionType t : {SessionType::kPractice, SessionType::kRace, SessionType::kRace, SessionType::kRace}) {
    results::ResultBuilder b;
    b.Type(t).Car("76561190000000001", "Ann").Laps(1, 1);
    found.push_back(b.Build());
  }
  // Calls the manager directly for an event that was never started, so the mapping is tested
  // without a run or a watcher.
  ASSERT_TRUE(manager_->CompleteEvent(ctx_, Server(0), c.ID.String(), EventID(c), found));
  ChampionshipEvent e = LoadEvent(c);
  // The race at the qualifying's place fills nothing, the fourth result no session.
  std::vector<bool> filled;
  for (const ChampionshipSession& s : *e.Sessions) filled.push_back(s.Completed());
  EXPECT_EQ(filled, (std::vector<bool>{true, false, true}));
  // The empty qualifying session alone keeps the event from being complete, although the race
  // after it is filled.
  EXPECT_FALSE(e.Completed());
}

// done runs parallel to sessions: done[i] gives session i a result before the cancel.
// want_completed also decides the start time, which a completed event keeps and any other loses.
struct CancelCase {
  const char* name;
  std::vector<std::string> sessions;
  std::vector<bool> done;
  bool inverse_grid;  // an unfinished inverse-grid race after the sessions
  bool want_completed;
};

TEST_F(ChampionshipManagerTest, CancelAndRestart) {
  const CancelCase cases[] = {
      {"every session done", {"Practice", "Race"}, {true, true}, false, true},
      {"half run", {"Practice", "Race"}, {true, false}, false, false},
      {"no sessions", {}, {}, false, true},
      {"an inverse grid left", {"Practice", "Race"}, {true, true}, true, true},
  };
  for (const CancelCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Championship c = Stored({tc.sessions}, [&](Championship& c) {
      ChampionshipEvent& e = c.Events->front();
      if (tc.inverse_grid) AddInverseGridRace(e);
      // Covers only the ordinary sessions. An inverse-grid race appended behind them gets no
      // result and stays unfinished.
      for (size_t i = 0; i < tc.done.size(); i++) {
        if (!tc.done[i]) continue;
        (*e.Sessions)[i].Results = results::SessionResult();
        (*e.Sessions)[i].CompletedTime = Time::Date(2026, 3, 5, 14, 0, 0, 0, Location::UTC());
      }
      e.StartedOnServerID = 0;
    });
    // Running on its server: the cancel stops it.
    ASSERT_TRUE(manager_->StartEvent(ctx_, 0, c.ID.String(), EventID(c), false));
    ASSERT_TRUE(Process().IsRunning());

    auto cancelled = manager_->CancelEvent(ctx_, c.ID.String(), EventID(c));
    ASSERT_TRUE(cancelled) << cancelled.error().Message();
    EXPECT_EQ(cancelled->server_id, 0);
    // Only an unfinished inverse-grid race is taken out by the cancel; the ordinary sessions stay,
    // whether done or not.
    EXPECT_EQ(cancelled->inverse_grid_removed, tc.inverse_grid);
    EXPECT_FALSE(Process().IsRunning());
    ChampionshipEvent e = LoadEvent(c);
    // With the inverse grid removed, practice and race are both done and the event counts as
    // complete. In the half-run case the race is open, so the event goes back to not started.
    EXPECT_EQ(e.Completed(), tc.want_completed);
    EXPECT_EQ(e.StartedTime.IsZero(), !tc.want_completed);
    // The inverse-grid race is gone again, so the number is that of the ordinary sessions. An
    // event without a session list counts as zero.
    EXPECT_EQ(e.Sessions ? e.Sessions->size() : 0u, tc.sessions.size());
    // Results stay either way.
    EXPECT_EQ(e.HasResults(), !tc.sessions.empty());

    // The restart's own cancel removes no inverse grid now: the event starts.
    auto [server, restarted] = manager_->RestartEvent(ctx_, c.ID.String(), EventID(c));
    EXPECT_EQ(server, 0);
    ASSERT_TRUE(restarted) << restarted.error().Message();
    EXPECT_TRUE(Process().IsRunning());
    ASSERT_TRUE(Process().Stop(ctx_, true));
    // The cases share one server and one manager, so this run's watcher has to be gone before the
    // next case starts.
    ASSERT_TRUE(WaitUntil([&] { return manager_->NumWatchers() == 0; }));
  }
}

// When the cancel inside the restart takes out an inverse-grid race, the restart goes on as an
// inverse-grid start instead of a normal one. The capability error is the proof of that path.
TEST_F(ChampionshipManagerTest, ARestartThatRemovedAnInverseGridStartsItAgain) {
  Championship c = Stored({{"Race"}}, [&](Championship& c) {
    ChampionshipEvent& e = c.Events->front();
    AddInverseGridRace(e);
    (*e.Sessions)[0].Results = results::SessionResult();
    (*e.Sessions)[0].CompletedTime = Time::Date(2026, 3, 5, 14, 0, 0, 0, Location::UTC());
    // Marks the event as finished by hand, with only the inverse-grid race still to run.
    e.CompletedTime = (*e.Sessions)[0].CompletedTime;
  });
  // This game's events never run inverse grids: the capability check answers.
  auto [server, st] = manager_->RestartEvent(ctx_, c.ID.String(), EventID(c));
  EXPECT_EQ(server, 0);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrEventNotInverseGridCapable));
  // Down from two: the cancel's removal is stored and stays so, although the start after it
  // failed.
  EXPECT_EQ(LoadEvent(c).Sessions->size(), 1u);
}

// An unset or empty setting gives one minute. Anything else must be a whole duration with a unit
// and above zero: "1m30s" is 60000 + 30000 = 90000 ms, while "5" lacks a unit and "2s " has a
// trailing space.
TEST(ChampionshipWatcherTick, OnlyAPositiveDurationReplacesTheDefault) {
  const struct {
    const char* text;
    int64_t want_ms;  // -1: refused
  } cases[] = {
      {nullptr, 60000}, {"", 60000}, {"250ms", 250}, {"2s", 2000}, {"1m30s", 90000},
      {"0", -1},        {"0s", -1},  {"-1s", -1},    {"5", -1},    {"soon", -1},   {"2s ", -1},
  };
  for (const auto& c : cases) {
    const std::string name = c.text ? c.text : "(unset)";
    auto tick = WatcherTickFromSetting(c.text);
    if (c.want_ms < 0) {
      ASSERT_FALSE(tick) << name;
      EXPECT_TRUE(tick.error().Is(ErrInvalidWatcherTick)) << name;
      // The message must name the variable, so that whoever set it can tell which setting was
      // refused.
      EXPECT_TRUE(orvalo::fixture::Has(tick.error().Message(), kWatcherTickVariable)) << tick.error().Message();
    } else {
      ASSERT_TRUE(tick) << name << ": " << tick.error().Message();
      EXPECT_EQ(*tick, Duration::Milliseconds(c.want_ms)) << name;
    }
  }
}

}  // namespace
}  // namespace orvalo::championships
