/*
 * Tests the session side of the championship model without a server or a database. Events come
 * from a fixture whose preset holds named fake sessions, and results come from a builder. Together
 * they cover syncing sessions with a changed preset, storing results with their classes and teams,
 * and the texts, class groupings and schedule lookups derived from them.
 */
#include <gtest/gtest.h>

#include "pkg/championships/championship.h"
#include "pkg/championships/fixture_test.h"

namespace orvalo::championships {
namespace {

using results::ResultBuilder;
using results::SessionType;

// Marks completed sessions with "*", so one list comparison checks order, membership and kept
// completion together.
std::vector<std::string> IDs(const ChampionshipEvent& e) {
  std::vector<std::string> out;
  for (const auto& s : Items(e.Sessions)) out.push_back(s.ID + (s.Completed() ? "*" : ""));
  return out;
}

TEST(ChampionshipModelSessionsTest, SessionsFollowThePreset) {
  struct Case {
    std::string name;
    std::vector<std::string> before;
    std::vector<bool> done;
    std::vector<std::string> after;  // the preset's new sessions
    bool event_completed;
    std::vector<std::string> want;  // "*": keeps its result
  };
  // Sessions are matched by ID, not by position: after the reorder both keep their marks, and the
  // inserted WarmUp arrives without one. The last case lists only Race in the new preset, yet the
  // completed event keeps its three sessions.
  const std::vector<Case> cases = {
      {"practice dropped", {"Practice", "Qualify", "Race"}, {true, true, true}, {"Qualify", "Race"}, false,
       {"Qualify*", "Race*"}},
      {"warm up inserted before the race", {"Qualify", "Race"}, {true, false}, {"Qualify", "WarmUp", "Race"}, false,
       {"Qualify*", "WarmUp", "Race"}},
      {"reordered", {"Qualify", "Race"}, {true, true}, {"Race", "Qualify"}, false, {"Race*", "Qualify*"}},
      {"a completed event is left alone", {"Practice", "Qualify", "Race"}, {true, true, true}, {"Race"}, true,
       {"Practice*", "Qualify*", "Race*"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ChampionshipEvent e = fixture::Event(tc.before, tc.done);
    if (tc.event_completed) e.CompletedTime = Time::Now();
    Preset p = *e.Preset;
    p.Data.Get<fakechampionships::FakeEvent>()->Sessions = fakechampionships::Sessions(tc.after);
    // The sync is reached through UpdatePreset, the way a changed preset gets into an event.
    ASSERT_TRUE(e.UpdatePreset(p));
    EXPECT_EQ(IDs(e), tc.want);
  }
}

TEST(ChampionshipModelSessionsTest, SessionMetaIsTakenFromThePreset) {
  ChampionshipEvent e = fixture::Event({"Race"}, {true});
  Preset p = *e.Preset;
  // Changes a setting but not the ID, so the stored session must take the 25 laps and still count
  // as completed.
  p.Data.Get<fakechampionships::FakeEvent>()->Sessions[0].NumLaps = 25;
  ASSERT_TRUE(e.UpdatePreset(p));
  EXPECT_EQ((*e.Sessions)[0].NumLaps, 25);
  EXPECT_TRUE((*e.Sessions)[0].Completed());
}

TEST(ChampionshipModelSessionsTest, SetResults) {
  ChampionshipEvent e = fixture::Event({"Race"});
  // Driver 3 is listed with an empty team, which must count the same as not being listed.
  Fill(e.Teams) = {{"1", "Alpha"}, {"3", ""}};

  ResultBuilder b;
  b.Car("1", "Ann").Class("GT3");                          // in the event's teams
  b.Car("2", "Ben").Class("GT3").Driver("3", "Cid");        // two drivers, no team
  // LastCar is Ben and Cid's shared car; its number 7 is where the expected "Car #7" comes from.
  b.LastCar().RaceNumber = 7;
  b.Car("4", "Dan").Class("GT4");                           // alone, no team
  b.Car("5", "Eve").Class("GT4").Team("Kept");              // names its own team

  struct Case {
    std::string name;
    bool multi_class, overwrite_teams;
    std::vector<std::string> classes, teams;
  };
  // Dan drives alone and is in no team, so his stays empty throughout. Eve's "Kept" survives until
  // overwriting is on, and then it is emptied, since the event has no team for her.
  const std::vector<Case> cases = {
      {"single class", false, false, {"", "", "", ""}, {"Alpha", "Car #7", "", "Kept"}},
      {"multi-class", true, false, {"GT3", "GT3", "GT4", "GT4"}, {"Alpha", "Car #7", "", "Kept"}},
      {"teams overwritten", false, true, {"", "", "", ""}, {"Alpha", "Car #7", "", ""}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A copy for each case, so that no result carries over from the one before.
    ChampionshipSession s = (*e.Sessions)[0];
    s.SetResults(3, e, b.Build(), tc.multi_class, tc.overwrite_teams, false);
    ASSERT_TRUE(s.Results);
    std::vector<std::string> classes, teams;
    for (const auto& p : Items(s.Results->Places)) {
      classes.push_back(p.Class);
      teams.push_back(p.Team);
    }
    EXPECT_EQ(classes, tc.classes);
    EXPECT_EQ(teams, tc.teams);
    EXPECT_EQ(s.Results->ServerID, 3);
    // The completion time comes from the result's own date, not from the clock.
    EXPECT_TRUE(s.CompletedTime.Equal(b.Result().Date));
  }
}

// The second result swaps the two drivers and gives everyone class X. Ben gets GT4 back and Ann
// GT3, which shows matching by GUID; driver 9 is new and keeps X.
TEST(ChampionshipModelSessionsTest, SetResultsKeepsOldClassesByDriver) {
  ChampionshipEvent e = fixture::Event({"Race"});
  ChampionshipSession s = (*e.Sessions)[0];
  ResultBuilder old;
  old.Car("1", "Ann").Class("GT3").Car("2", "Ben").Class("GT4");
  s.SetResults(0, e, old.Build(), true, false, false);

  ResultBuilder again;
  again.Car("2", "Ben").Class("X").Car("1", "Ann").Class("X").Car("9", "New").Class("X");
  s.SetResults(0, e, again.Build(), true, false, true);
  std::vector<std::string> classes;
  for (const auto& p : Items(s.Results->Places)) classes.push_back(p.Class);
  EXPECT_EQ(classes, (std::vector<std::string>{"GT4", "GT3", "X"}));
}

TEST(ChampionshipModelSessionsTest, SessionTexts) {
  struct Case {
    int index, laps;
    Duration duration;
    std::string full_name, duration_text;
  };
  // Laps take precedence over a duration, and the word "laps" does not change for one. 90 seconds
  // is 1.5 minutes and rounds to 2, and with neither set the text is "0 minutes".
  const std::vector<Case> cases = {
      {0, 1, Duration(), "Race", "1 laps"},
      {1, 0, Duration::Seconds(90), "Race 2", "2 minutes"},
      {0, 0, Duration::Minutes(30), "Race", "30 minutes"},
      {0, 0, Duration(), "Race", "0 minutes"},
  };
  for (const Case& tc : cases) {
    ChampionshipSession s;
    s.Name = "Race";
    s.Index = tc.index;
    s.NumLaps = tc.laps;
    s.Duration = tc.duration;
    EXPECT_EQ(s.FullName(), tc.full_name);
    EXPECT_EQ(s.DurationString(), tc.duration_text);
    EXPECT_EQ(s.UIIndex(), tc.index + 1);
  }
}

TEST(ChampionshipModelSessionsTest, DetailedResultsURL) {
  ChampionshipSession s;
  EXPECT_EQ(s.DetailedResultsURL(), "");
  ResultBuilder b;
  b.Date(Time::Date(2024, 5, 1, 20, 15, 0, 0, Location::UTC())).Type(SessionType::kRace).Car("1", "Ann");
  ChampionshipEvent e;
  s.SetResults(2, e, b.Build(), false, false, false);
  // The key joins date, time and session type; the server number is the one passed to SetResults.
  EXPECT_EQ(s.DetailedResultsURL(), "/server/2/result/2024-05-01_20-15-00_RACE");
  // A stored FullURL replaces the built part but still follows the server prefix.
  s.Results->FullURL = "/results/x";
  EXPECT_EQ(s.DetailedResultsURL(), "/server/2/results/x");
  // With neither a FullURL nor a date there is nothing to build an address from, so the text is
  // empty.
  s.Results->FullURL.clear();
  s.Results->Date = Time();
  EXPECT_EQ(s.DetailedResultsURL(), "");
}

TEST(ChampionshipModelSessionsTest, ClassHelpers) {
  ResultBuilder b;
  b.Car("1", "Ann").Class("GT3").TotalTime(Duration::Seconds(3600));
  b.Lap(Duration::Seconds(91), {}, "1");
  b.Car("2", "Ben").Class("GT4").TotalTime(Duration::Seconds(3610));
  b.Lap(Duration::Seconds(80), {}, "2");
  b.Car("3", "Cid").Class("GT3").TotalTime(Duration::Seconds(3620));
  b.Lap(Duration::Seconds(90), {}, "3");
  b.Lap(Duration::Seconds(89), {}, "3");
  // The fastest time of the class, but invalid, so it must not win over the 89 seconds.
  b.Lap(Duration::Seconds(70), {}, "3", false);  // invalid
  b.LastCar().Laps->back().DriverName = "Cid";
  b.LastCar().Laps->at(0).DriverName = "Cid";
  // A faster valid lap without a recorded driver.
  b.LastCar().Laps->at(1).DriverGUID.clear();
  b.LastCar().Laps->at(1).DriverName.clear();
  for (auto& l : *b.Result().Places->at(0).Laps) l.DriverName = "Ann";

  ChampionshipSession s;
  ChampionshipEvent e;
  EXPECT_TRUE(s.ResultsByClass().empty()) << "not completed";
  EXPECT_EQ(s.FastestLapInClass("GT3").Time.Count(), 0);
  EXPECT_EQ(s.ClassLeaderRaceTime("GT3").Count(), 0);
  s.SetResults(0, e, b.Build(), true, false, false);

  auto groups = s.ResultsByClass();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].Class, "GT3");
  ASSERT_EQ(groups[0].Results.size(), 2u);
  EXPECT_EQ(groups[0].Results[1].Position, 2);
  EXPECT_EQ(groups[1].Class, "GT4");
  EXPECT_EQ(groups[1].Results[0].Position, 1);
  EXPECT_EQ(groups[1].NumResultsWithLaps(), 1);
  EXPECT_EQ(s.Results->Places->at(2).Position, 3) << "the stored positions stay";

  FastestLap f = s.FastestLapInClass("GT3");
  EXPECT_EQ(f.Time, Duration::Seconds(89));
  EXPECT_EQ(f.DriverGUID, "3");
  EXPECT_EQ(f.DriverName, "Cid") << "the last recorded driver stays";
  // Ben's only lap was given a GUID but no name, and a driver is taken over only when both are
  // set.
  EXPECT_EQ(s.FastestLapInClassDriverName("GT4"), "");
  EXPECT_EQ(s.FastestLapInClass("GT4").Time, Duration::Seconds(80));
  // The leader's total time, 3610 seconds, belongs to Ben, the first GT4 place though second
  // overall.
  EXPECT_EQ(s.ClassLeaderRaceTime("GT4"), Duration::Seconds(3610));
}

TEST(ChampionshipModelSessionsTest, EventHelpers) {
  ChampionshipEvent none;
  // With no sessions, "all have results" holds trivially while "some have results" does not.
  EXPECT_TRUE(none.HasAllResults());
  EXPECT_FALSE(none.HasResults());

  ChampionshipEvent e = fixture::Event({"Qualify", "Race"});
  EXPECT_TRUE(e.HasRaceSession());
  EXPECT_EQ(e.NumSessionsOfType(SessionType::kQualifying), 1);
  EXPECT_TRUE(e.GetSessionByType({SessionType::kRace, 0}));
  // Index is part of the lookup: the event has one race, at index 0, so index 1 is not found.
  EXPECT_TRUE(e.GetSessionByType({SessionType::kRace, 1}).error().Is(ErrSessionNotFound));

  // Ben is disqualified only in qualifying and Ann only in the race. Finding Ann shows that a
  // clean first session does not end the search.
  ResultBuilder q;
  q.Car("1", "Ann").Car("2", "Ben");
  q.LastCar().Disqualified = true;
  ResultBuilder r;
  r.Car("2", "Ben").Car("1", "Ann");
  r.Result().Places->at(1).Disqualified = true;
  (*e.Sessions)[0].SetResults(0, e, q.Build(), false, false, false);
  EXPECT_TRUE(e.HasResults());
  EXPECT_FALSE(e.HasAllResults());
  (*e.Sessions)[1].SetResults(0, e, r.Build(), false, false, false);
  EXPECT_TRUE(e.HasAllResults());
  EXPECT_TRUE(e.DriverWasDisqualifiedFromAnySession("2"));
  EXPECT_TRUE(e.DriverWasDisqualifiedFromAnySession("1"));
  EXPECT_FALSE(e.DriverWasDisqualifiedFromAnySession("9"));
  EXPECT_FALSE(e.HasCompletedInverseGridSession());

  // Deleting through a copy works because sessions are matched by ID, not by address.
  ChampionshipSession copy = (*e.Sessions)[0];
  e.DeleteSession(copy);
  EXPECT_EQ(IDs(e), (std::vector<std::string>{"Race*"}));
}

TEST(ChampionshipModelSessionsTest, Scheduling) {
  ChampionshipEvent e = fixture::Event({"Race"});
  PresetSchedule ahead;
  ahead.ScheduledTime = Time::Now().Add(Duration::Hours(2));
  // The schedule lies two hours ahead from the start, so the first checks fail only because
  // scheduling is off.
  e.Preset->Schedules[3] = ahead;
  EXPECT_FALSE(e.IsScheduled()) << "scheduling off";
  EXPECT_TRUE(e.ScheduledTime().IsZero());
  EXPECT_EQ(e.ScheduledServerID(), -1);

  e.Preset->ScheduleEnabled = true;
  EXPECT_TRUE(e.IsScheduled());
  EXPECT_EQ(e.ScheduledServerID(), 3);
  EXPECT_TRUE(e.ScheduledTime().Equal(ahead.ScheduledTime));

  e.Preset->Schedules[3].ScheduledTime = Time::Now().Add(Duration::Hours(-2));
  EXPECT_FALSE(e.IsScheduled()) << "past schedules do not count";
}

// The session is completed before the event is, which shows that Classes waits for the event
// itself.
TEST(ChampionshipModelSessionsTest, ClassesOfACompletedEvent) {
  ChampionshipEvent e = fixture::Event({"Race"});
  ResultBuilder b;
  b.Car("1", "A").Class("GT4").Lap(Duration::Seconds(100), {}, "1");
  b.Car("2", "B").Class("GT3").Lap(Duration::Seconds(90), {}, "2");
  b.Car("3", "C").Class("NoLap");
  (*e.Sessions)[0].SetResults(0, e, b.Build(), true, false, false);
  EXPECT_TRUE(e.Classes().empty()) << "not completed";
  e.CompletedTime = Time::Now();
  // Ordered by best lap and not by finishing order: NoLap has no lap and counts as zero, then come
  // 90 and 100 seconds.
  EXPECT_EQ(e.Classes(), (std::vector<results::Class>{"NoLap", "GT3", "GT4"}));
  EXPECT_EQ(e.TrackID(), "monza");
  EXPECT_EQ(e.TrackLayoutID(), "gp");
}

}  // namespace
}  // namespace orvalo::championships
