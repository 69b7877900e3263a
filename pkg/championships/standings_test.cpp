/*
 * Checks the standings through their public functions, on championships built in memory. Session
 * and AddEvent turn short Car lists into events; Standings, Teams and the two find helpers run the
 * calculation and pick out entries. Expected numbers rest on the default points, 25, 18, 15, 12
 * and 10 for the first five, unless a test sets Places itself. A random test compares the ranking
 * with a slower one built from DriverHadBetterFinishingPositions. Further tests cover team tables,
 * the cells of the overview table and the text helpers.
 */
#include "pkg/championships/standings.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace orvalo::championships {
namespace {

using results::SessionType;

// One car of a result, in finishing order.
struct Car {
  // Designated initialisers below must name the fields in this order. The defaults give a finisher
  // with a valid lap, no team and no class, so a case names only what it changes.
  std::string guid;
  std::string name{};
  bool dsq = false;
  int64_t seconds = 3600;  // total race time
  int64_t penalty = 0;     // time penalty, seconds
  std::string team{};
  int64_t number = 0;
  std::vector<std::pair<std::string, std::string>> more{};  // further drivers
  bool valid_laps = true;
  std::string cls{};
};

// Builds a completed session whose places follow the order of cars. Each car gets one lap of 90 s
// plus its index in seconds, so the first car is fastest. The lap also gives a lap sum above 0,
// without which a race place scores nothing.
ChampionshipSession Session(SessionType type, const std::vector<Car>& cars) {
  results::SessionResult r;
  r.Type = type;
  r.Date = Time::Date(2026, 3, 5, 14, 0, 0, 0, Location::UTC());
  auto& places = Fill(r.Places);
  for (size_t i = 0; i < cars.size(); i++) {
    const Car& c = cars[i];
    results::Place p;
    p.DriverGUID = c.guid;
    p.DriverName = c.name.empty() ? c.guid : c.name;
    p.CarModel = "Car";
    p.Class = c.cls;
    p.Team = c.team;
    p.RaceNumber = c.number;
    p.Disqualified = c.dsq;
    p.TotalRaceTime = Duration::Seconds(c.seconds);
    p.TimePenalty = Duration::Seconds(c.penalty);
    p.Position = static_cast<int64_t>(i) + 1;
    results::PlaceDriver d;
    d.GUID = c.guid;
    // A car with neither GUID nor name keeps an empty driver name, which leads to a numbered GUID
    // such as unknown-0. With only a GUID, that doubles as the name.
    d.Name = c.name.empty() && !c.guid.empty() ? c.guid : c.name;
    d.IsPlayer = true;
    Fill(p.Drivers).push_back(d);
    for (const auto& [guid, name] : c.more) {
      results::PlaceDriver m;
      m.GUID = guid;
      m.Name = name;
      p.Drivers->push_back(m);
    }
    results::Lap lap;
    lap.Time = Duration::Seconds(90 + static_cast<int64_t>(i));
    lap.Valid = c.valid_laps;
    lap.DriverGUID = c.guid;
    lap.DriverName = p.DriverName;
    Fill(p.Laps).push_back(lap);
    places.push_back(std::move(p));
  }
  ChampionshipSession s;
  s.ID = std::string(results::Name(type));
  s.Type = type;
  s.Name = s.ID;
  // Makes the session completed; otherwise the standings pass over it. r.Date has to be read
  // before r is moved below.
  s.CompletedTime = r.Date;
  s.Results = std::move(r);
  return s;
}

// Returns the stored event, not the local one, so a test can still change its multiplier or
// penalties. The tests use the reference at once, before adding another event.
ChampionshipEvent& AddEvent(Championship& c, std::vector<ChampionshipSession> sessions, bool completed = true) {
  ChampionshipEvent e;
  e.ID = Uuid::NewV4();
  e.ChampionshipPointsMultiplier = 1;
  e.Sessions = std::move(sessions);
  if (completed) e.CompletedTime = Time::Date(2026, 3, 5, 15, 0, 0, 0, Location::UTC());
  c.AddEvent(std::move(e));
  return c.Events->back();
}

Championship New() {
  Championship c;
  c.ID = Uuid::NewV4();
  c.Points = DefaultChampionshipPoints;
  return c;
}

// The empty default class equals that of a Car that names none, so tests without classes see all
// their drivers.
std::vector<ChampionshipStanding> Standings(Championship& c, const results::Class& cls = "", bool penalties = true) {
  return DriverStandingsInClass(c, cls, AllEvents(c), AllLeaderboards(c), penalties);
}

// The result points into list, which must live as long as it is used. nullptr means the driver is
// not listed.
const ChampionshipStanding* Find(const std::vector<ChampionshipStanding>& list, const std::string& guid) {
  for (const auto& s : list) {
    if (s.DriverGUID == guid) return &s;
  }
  return nullptr;
}

// A race of the given GUIDs in order, each 10 s behind the last.
ChampionshipSession Race(const std::vector<std::string>& guids) {
  std::vector<Car> cars;
  for (size_t i = 0; i < guids.size(); i++) cars.push_back({.guid = guids[i], .seconds = 3600 + 10 * int64_t(i)});
  return Session(SessionType::kRace, cars);
}

TEST(DriverStandingsTest, Points) {
  // points gives exact totals for drivers of the empty class, and more holds checks beyond that.
  struct Case {
    std::string name;
    std::function<void(Championship&)> build;
    std::map<std::string, double> points;
    std::function<void(Championship&, const std::vector<ChampionshipStanding>&)> more = nullptr;
  };
  const std::vector<Case> cases = {
      {"a disqualified winner is listed on 0",
       [](Championship& c) {
         // These cars are in GT3, so the table of the empty class has nothing to compare and the
         // checks sit in more. With A out, B is paid as first and C as second.
         AddEvent(c, {Session(SessionType::kRace, {{.guid = "A", .dsq = true, .cls = "GT3"},
                                                   {.guid = "B", .cls = "GT3"},
                                                   {.guid = "C", .cls = "GT3"}})});
       },
       {}, [](Championship& c, const std::vector<ChampionshipStanding>&) {
         auto gt3 = Standings(c, "GT3");
         ASSERT_EQ(gt3.size(), 3u);
         EXPECT_EQ(Find(gt3, "B")->Points, 25);
         EXPECT_EQ(Find(gt3, "C")->Points, 18);
         EXPECT_EQ(Find(gt3, "A")->Points, 0);
         EXPECT_EQ(gt3.back().DriverGUID, "A");
       }},
      {"short of the race time: no points, and the next place keeps its number",
       [](Championship& c) {
         // The limit is 90 percent of 3600 s, so 3240 s. B has 3200 + 30 = 3230 s and gets
         // nothing; C at 3300 s passes and is paid as third, not second.
         c.Points.RequiredRaceTimePercentage = 90;
         AddEvent(c, {Session(SessionType::kRace, {{.guid = "A", .seconds = 3600},
                                                   {.guid = "B", .seconds = 3200, .penalty = 30},
                                                   {.guid = "C", .seconds = 3300}})});
       },
       {{"A", 25}, {"B", 0}, {"C", 15}}},
      {"pole to the first place not disqualified; practice gives nothing",
       [](Championship& c) {
         // A's disqualification leaves B first in qualifying, so the 3 points go to B.
         c.Points.PolePosition = 3;
         AddEvent(c, {Session(SessionType::kPractice, {{.guid = "C"}, {.guid = "A"}}),
                      Session(SessionType::kQualifying, {{.guid = "A", .dsq = true}, {.guid = "B"}, {.guid = "C"}})});
       },
       {{"A", 0}, {"B", 3}, {"C", 0}}},
      {"inverse grid and event multipliers, best lap too",
       [](Championship& c) {
         // A gets 25 * 0.5 for the win and 1 * 0.5 for the best lap, 13 in all, doubled to 26 by
         // the event. B gets 18 * 0.5 * 2 = 18.
         c.Points.InverseGridPointsMultiplier = 0.5;
         c.Points.BestLap = 1;
         AddEvent(c, {Session(SessionType::kInverseGridRace, {{.guid = "A"}, {.guid = "B"}})})
             .ChampionshipPointsMultiplier = 2;
       },
       {{"A", 26}, {"B", 18}}},
      {"no valid lap, no best-lap points",
       [](Championship& c) {
         c.Points.BestLap = 1;
         AddEvent(c, {Session(SessionType::kRace, {{.guid = "A", .valid_laps = false}, {.guid = "B", .valid_laps = false}})});
       },
       {{"A", 25}, {"B", 18}}},
      {"both drivers of a winning car",
       [](Championship& c) {
         AddEvent(c, {Session(SessionType::kRace, {{.guid = "A", .more = {{"A2", "Second"}}}, {.guid = "B"}})});
       },
       {{"A", 25}, {"A2", 25}, {"B", 18}}},
      {"penalties of the championship and the event",
       [](Championship& c) {
         // 25 - 5 - 3 = 17, which puts the race winner behind B.
         Fill(c.PointsPenalties)["A"] = 5;
         Fill(AddEvent(c, {Race({"A", "B"})}).PointsPenalties)["A"] = {3, "Contact"};
       },
       {{"A", 17}, {"B", 18}},
       [](Championship& c, const std::vector<ChampionshipStanding>& list) {
         EXPECT_EQ(Find(list, "A")->PointsPenalty, 8);
         EXPECT_EQ(Find(list, "A")->PointsPenaltyGlobalOnly, 5);
         // Leaves out the championship's 5 and keeps the event's 3, so 25 - 3 = 22. The full list
         // without penalties gives the same, as there is only one event.
         auto single = DriverStandingsSingleEvent(c, &c.Events->at(0), nullptr);
         EXPECT_EQ(Find(single[""], "A")->Points, 22) << "the event's own penalty only";
         EXPECT_EQ(Find(Standings(c, "", false), "A")->Points, 22);
       }},
      {"leaderboard lines score by place",
       [](Championship& c) {
         // A is second on the leaderboard and wins the race: 18 + 25 = 43.
         ChampionshipLeaderboard l;
         l.LeaderboardID = Uuid::NewV4();
         for (const char* g : {"L1", "A"}) {
           results::LeaderboardLine line;
           line.GUID = g;
           line.Name = std::string("Line ") + g;
           Fill(l.Leaderboard).push_back(line);
         }
         Fill(c.Leaderboards).push_back(l);
         AddEvent(c, {Race({"A"})});
       },
       {{"A", 43}, {"L1", 25}},
       [](Championship&, const std::vector<ChampionshipStanding>& list) {
         // L1 drove in no event, so its name comes from the line, and a line brings no team.
         EXPECT_EQ(Find(list, "L1")->DriverName, "Line L1");
         EXPECT_TRUE(Find(list, "L1")->Teams.empty());
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Championship c = New();
    tc.build(c);
    auto list = Standings(c);
    for (const auto& [guid, points] : tc.points) {
      const ChampionshipStanding* s = Find(list, guid);
      ASSERT_NE(s, nullptr) << guid;
      EXPECT_EQ(s->Points, points) << guid;
    }
    if (tc.more) tc.more(c, list);
  }
}

TEST(DriverStandingsTest, WorstEvents) {
  // D scores 10, is absent, then scores 18.
  auto build = [](int x) {
    Championship c = New();
    c.IgnoreXWorstEvents = x;
    AddEvent(c, {Race({"A", "B", "C", "E", "D"})});
    AddEvent(c, {Race({"A", "B"})});
    AddEvent(c, {Race({"A", "D"})});
    return c;
  };
  struct Case {
    int x;
    double points;
    size_t ignored;
  };
  // With 3 completed events x = 1 drops the absent one, worth 0, and x = 2 also the 10, leaving
  // 18. x = 3 is not below the number of events and drops nothing, nor do 0 and -1.
  for (const Case& tc : std::vector<Case>{{1, 28, 1}, {3, 28, 0}, {0, 28, 0}, {-1, 28, 0}, {2, 18, 2}}) {
    SCOPED_TRACE(tc.x);
    Championship c = build(tc.x);
    auto list = Standings(c);
    const ChampionshipStanding* d = Find(list, "D");
    EXPECT_EQ(d->Points, tc.points);
    EXPECT_EQ(d->IgnoredEventIDs.size(), tc.ignored);
    if (tc.x == 1) {
      EXPECT_TRUE(d->IgnoredEventIDs.count(c.Events->at(1).ID.String())) << "the absent event";
    }
    // E raced once, so the drop step is skipped for it, even at x = 2.
    EXPECT_EQ(Find(list, "E")->IgnoredEventIDs.size(), 0u) << "a single result is never dropped";
    EXPECT_EQ(Find(list, "E")->Points, 12);
  }

  // Level events are dropped in event order.
  Championship c = New();
  // Two wins of 25 each tie for worst, and one of the two events has to go.
  c.IgnoreXWorstEvents = 1;
  AddEvent(c, {Race({"A"})});
  AddEvent(c, {Race({"A"})});
  auto list = Standings(c);
  EXPECT_TRUE(list[0].IgnoredEventIDs.count(c.Events->at(0).ID.String()));
}

TEST(DriverStandingsTest, CountbackPositionsAndEven) {
  // A, B, C and Z level on 10. A and C: a win and a third each; Z: a win; B: two seconds.
  Championship c = New();
  // Third place is worth 0 but still counts in the countback. Counts at positions 1 to 3 are 1, 0,
  // 1 for A and C, 1, 0, 0 for Z and 0, 2, 0 for B.
  c.Points.Places = {10, 5, 0};
  AddEvent(c, {Race({"A", "B", "C"})});
  AddEvent(c, {Race({"C", "B", "A"})});
  AddEvent(c, {Race({"Z", "Y"})});
  auto list = Standings(c);
  std::vector<std::string> order;
  for (const auto& s : list) order.push_back(s.DriverGUID);
  EXPECT_EQ(order, (std::vector<std::string>{"A", "C", "Z", "B", "Y"}));
  EXPECT_TRUE(list[0].Even && list[1].Even);
  EXPECT_EQ(list[1].Position, 1);
  EXPECT_FALSE(list[2].Even) << "a win and no third";
  EXPECT_EQ(list[2].Position, 2);
  EXPECT_FALSE(list[3].Even);
  EXPECT_EQ(list[3].Position, 3);

  // Identical records: Even, one position, GUID order.
  Championship same = New();
  // P and Q each have a first and a second, 43 points; R has one win, 25.
  AddEvent(same, {Race({"Q", "P"})});
  AddEvent(same, {Race({"P", "Q"})});
  AddEvent(same, {Race({"R"})});
  list = Standings(same);
  EXPECT_EQ(list[0].DriverGUID, "P");
  EXPECT_EQ(list[1].DriverGUID, "Q");
  EXPECT_TRUE(list[0].Even && list[1].Even);
  EXPECT_EQ(list[0].Position, 1);
  EXPECT_EQ(list[1].Position, 1);
  EXPECT_EQ(list[2].Position, 2) << "R, after the two level at the top";

  // Four drivers on nothing are all first.
  Championship none = New();
  // Practice gives neither points nor finishing positions, so the four rows of counts are all 0.
  AddEvent(none, {Session(SessionType::kPractice, {{.guid = "1"}, {.guid = "2"}, {.guid = "3"}, {.guid = "4"}})});
  list = Standings(none);
  ASSERT_EQ(list.size(), 4u);
  for (const auto& s : list) {
    EXPECT_EQ(s.Position, 1);
    EXPECT_TRUE(s.Even);
  }
}

TEST(DriverStandingsTest, DriversWithoutGUID) {
  Championship c = New();
  // The named driver uses up no number, so the two nameless ones get 0 and 1.
  AddEvent(c, {Session(SessionType::kRace, {{.guid = "", .name = "Sam"}, {.guid = ""}, {.guid = ""}})});
  auto list = Standings(c);
  std::set<std::string> guids;
  for (const auto& s : list) guids.insert(s.DriverGUID);
  EXPECT_EQ(guids, (std::set<std::string>{"unknown-Sam", "unknown-0", "unknown-1"}));
  EXPECT_EQ(Find(list, "unknown-0")->DriverName, "(no name recorded by server)");
  EXPECT_EQ(c.Events->at(0).Sessions->at(0).Results->Places->at(0).Drivers->at(0).GUID, "unknown-Sam")
      << "written into the championship";
}

TEST(DriverStandingsTest, ClassesAndTheOverallTable) {
  Championship c = New();
  c.Points.MultiClass = true;
  AddEvent(c, {Session(SessionType::kRace, {{.guid = "A", .cls = "LMP"}, {.guid = "B", .cls = "GT3"},
                                            {.guid = "C", .cls = "LMP"}, {.guid = "D", .cls = "GT3"}})});
  ChampionshipLeaderboard l;
  l.LeaderboardID = Uuid::NewV4();
  results::LeaderboardLine line;
  line.GUID = "X";
  line.Class = "Drift";
  Fill(l.Leaderboard).push_back(line);
  Fill(c.Leaderboards).push_back(l);

  // LMP holds indices 0 and 2, mean 1; GT3 holds 1 and 3, mean 2. Drift is known from the
  // leaderboard alone, so its mean is taken as 0 and it comes first.
  EXPECT_EQ(ClassesInAverageFinishingPositionOrder(c), (std::vector<results::Class>{"Drift", "LMP", "GT3"}));
  auto by_class = DriverStandings(c, AllEvents(c), AllLeaderboards(c), true);
  EXPECT_EQ(by_class.size(), 3u);
  EXPECT_EQ(by_class["GT3"][0].DriverGUID, "B");
  EXPECT_EQ(by_class["GT3"][0].Points, 25);

  auto overall = DriverStandingsIgnoreClass(c, AllEvents(c), AllLeaderboards(c), true);
  ASSERT_EQ(overall.size(), 5u);
  // A, B and X on 25: A and X each first once (the race, the leaderboard), B second.
  EXPECT_EQ(overall[0].DriverGUID, "A");
  EXPECT_EQ(overall[1].DriverGUID, "X");
  EXPECT_EQ(overall[2].DriverGUID, "B");
  EXPECT_EQ(overall[1].Class, "Drift");
  EXPECT_EQ(overall[1].Position, 1);
  EXPECT_TRUE(overall[1].Even);
  EXPECT_EQ(overall[2].Position, 2) << "the overall position replaces the class position";
}

// ---- The countback against its definition ----

struct Ranked {
  std::string guid;
  int position;
  bool even;
  bool operator==(const Ranked&) const = default;
};

// Sorts and numbers as the definition reads, asking the full countback of each pair.
std::vector<Ranked> ByDefinition(Championship& c, std::vector<ChampionshipStanding> list) {
  // The list comes by value since it is sorted again. The GUID tie-break orders each pair of
  // drivers, so the result does not depend on the order the list arrives in.
  EventList events = AllEvents(c);
  LeaderboardList boards = AllLeaderboards(c);
  // The depth DriverStandingsInClass uses too; another one could settle ties differently.
  int depth = static_cast<int>(list.size());
  std::stable_sort(list.begin(), list.end(), [&](const ChampionshipStanding& a, const ChampionshipStanding& b) {
    if (a.Points != b.Points) return a.Points > b.Points;
    return DriverHadBetterFinishingPositions(c, "", events, boards, depth, a.DriverGUID, b.DriverGUID).first;
  });
  std::vector<Ranked> out;
  for (size_t i = 0; i < list.size(); i++) {
    Ranked r{list[i].DriverGUID, 1, false};
    if (i > 0) {
      // The second value is true only when the two are level at each position up to depth. With
      // equal points that means a shared position, and both neighbours are marked.
      bool tie = list[i].Points == list[i - 1].Points &&
                 DriverHadBetterFinishingPositions(c, "", events, boards, depth, list[i - 1].DriverGUID,
                                                   list[i].DriverGUID)
                     .second;
      r.position = tie ? out[i - 1].position : out[i - 1].position + 1;
      if (tie) r.even = out[i - 1].even = true;
    }
    out.push_back(r);
  }
  return out;
}

TEST(DriverStandingsTest, CountbackMatchesItsDefinition) {
  // The fixed seed makes the rounds repeat, so the traced round number is enough to find a failing
  // case again with the same standard library.
  std::mt19937 rng(20261227);
  // Gives 0 to n - 1, so pick(4) != 0 holds about three times in four.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 300; round++) {
    SCOPED_TRACE(round);
    Championship c = New();
    c.Points.Places = {3, 2, 1};  // few points, many ties
    // Gives 2 to 7 drivers and 1 to 4 events; so few results leave many drivers level for the
    // countback to separate.
    int drivers = 2 + pick(6);
    int events = 1 + pick(4);
    for (int e = 0; e < events; e++) {
      std::vector<std::string> order;
      for (int d = 0; d < drivers; d++) {
        if (pick(4) != 0) order.push_back("D" + std::to_string(d));
      }
      std::shuffle(order.begin(), order.end(), rng);
      std::vector<Car> cars;
      for (const auto& g : order) cars.push_back({.guid = g, .dsq = pick(8) == 0});
      // Qualifying adds no finishing positions, so the ranking would differ from the definition if
      // it entered the countback.
      AddEvent(c, {Session(pick(3) == 0 ? SessionType::kQualifying : SessionType::kRace, cars)});
    }
    if (pick(2) == 0) {
      ChampionshipLeaderboard l;
      l.LeaderboardID = Uuid::NewV4();
      for (int d = 0; d < drivers; d++) {
        // About half the drivers get a line, which mixes leaderboard positions with those from
        // races. A driver found here alone still gets a row.
        if (pick(2) != 0) continue;
        results::LeaderboardLine line;
        line.GUID = "D" + std::to_string(d);
        Fill(l.Leaderboard).push_back(line);
      }
      Fill(c.Leaderboards).push_back(l);
    }
    auto list = Standings(c);
    std::vector<Ranked> got;
    for (const auto& s : list) got.push_back({s.DriverGUID, s.Position, s.Even});
    ASSERT_EQ(got, ByDefinition(c, list));
  }
}

// ---- Teams ----

std::vector<TeamStanding> Teams(Championship& c, bool penalties = true) {
  // The empty key picks the teams of cars without a class; if there are none, operator[] gives an
  // empty list.
  return TeamStandings(c, AllEvents(c), AllLeaderboards(c), penalties)[""];
}

// Points into list like Find, so the result of a call on a temporary list lasts only to the end of
// that statement.
const TeamStanding* FindTeam(const std::vector<TeamStanding>& list, const std::string& name) {
  for (const auto& t : list) {
    if (t.TeamName == name) return &t;
  }
  return nullptr;
}

TEST(TeamStandingsTest, Points) {
  // Car 7 of Alpha has two drivers: the team scores the car once.
  Championship c = New();
  AddEvent(c, {Session(SessionType::kRace, {{.guid = "A", .team = "Alpha", .number = 7, .more = {{"A2", "Two"}}},
                                            {.guid = "B", .team = "Beta", .number = 8}})});
  auto teams = Teams(c);
  ASSERT_EQ(teams.size(), 2u);
  EXPECT_EQ(teams[0].TeamName, "Alpha");
  EXPECT_EQ(teams[0].Points, 25);
  EXPECT_TRUE(HasTeams(c));

  // A driver's penalty stays his; the team's name carries the team's.
  Fill(c.PointsPenalties)["A"] = 10;
  EXPECT_EQ(FindTeam(Teams(c), "Alpha")->Points, 25);
  // PointsPenalties is one map for drivers and teams, keyed by GUID or team name. A's entry is
  // still there, yet Alpha loses just its own 10: 25 - 10 = 15.
  Fill(c.PointsPenalties)["Alpha"] = 10;
  EXPECT_EQ(FindTeam(Teams(c), "Alpha")->Points, 15);
  EXPECT_EQ(FindTeam(Teams(c), "Alpha")->PointsPenalty, 10);
  EXPECT_EQ(FindTeam(Teams(c, false), "Alpha")->Points, 25);

  // Cars of two teams with one race number (0: none recorded) both score.
  Championship zero = New();
  AddEvent(zero, {Session(SessionType::kRace, {{.guid = "A", .team = "Alpha"}, {.guid = "B", .team = "Beta"}})});
  EXPECT_EQ(FindTeam(Teams(zero), "Beta")->Points, 18);

  Championship none = New();
  // Race leaves Team empty on each car, so there is no team to find.
  AddEvent(none, {Race({"A", "B"})});
  EXPECT_FALSE(HasTeams(none));
}

TEST(TeamStandingsTest, WorstEventsAndCountback) {
  Championship c = New();
  c.IgnoreXWorstEvents = 1;
  // Alpha's events give 10, absent and 0 for third place. Two of them are level on 0 and the
  // earlier one, the absence, is dropped, so 10 stays.
  c.Points.Places = {10, 5, 0};
  AddEvent(c, {Session(SessionType::kRace, {{.guid = "A", .team = "Alpha", .number = 1},
                                            {.guid = "B", .team = "Beta", .number = 2},
                                            {.guid = "G", .team = "Gamma", .number = 3}})});
  AddEvent(c, {Session(SessionType::kRace, {{.guid = "B", .team = "Beta", .number = 2},
                                            {.guid = "G", .team = "Gamma", .number = 3}})});
  AddEvent(c, {Session(SessionType::kRace, {{.guid = "G", .team = "Gamma", .number = 3},
                                            {.guid = "B", .team = "Beta", .number = 2},
                                            {.guid = "A", .team = "Alpha", .number = 1}})});
  auto teams = Teams(c);
  const TeamStanding* alpha = FindTeam(teams, "Alpha");
  EXPECT_EQ(alpha->Points, 10) << "the absent event dropped, worth 0";
  EXPECT_TRUE(alpha->IgnoredEventIDs.count(c.Events->at(1).ID.String()));
  // Beta 5 + 10 + 5 less 5 = 15; Gamma 0 + 5 + 10 less 0 = 15: Gamma won as many races, and was second once.
  EXPECT_EQ(FindTeam(teams, "Beta")->Points, 15);
  EXPECT_EQ(FindTeam(teams, "Gamma")->Points, 15);
  // On 15 points each, Beta has one win and two seconds, Gamma a first, a second and a third, so
  // position 2 decides.
  EXPECT_EQ(teams[0].TeamName, "Beta") << "as many wins, more second places";
  EXPECT_TRUE(TeamHadBetterFinishingPositions(c, "", AllEvents(c), 3, "Beta", "Gamma"));
  EXPECT_EQ(CountPositionsForTeam(c, "", AllEvents(c), 1, "Beta"), 1);
}

TEST(TeamStandingsTest, PastPointsMoveToTheNewTeam) {
  Championship c = New();
  // Two cars of one team, so the move has to pick by race number and driver: car 7 takes its 25
  // points along, car 8 keeps its 18 for Old.
  AddEvent(c, {Session(SessionType::kRace, {{.guid = "A", .team = "Old", .number = 7}, {.guid = "B", .team = "Old", .number = 8}})});
  Entrant moved;
  moved.Number = 7;
  moved.Team = "New";
  moved.Drivers = {{"Ann", "A"}};
  TransferExistingTeamPointsToCurrentTeam(c, moved);
  auto teams = Teams(c);
  EXPECT_EQ(FindTeam(teams, "New")->Points, 25);
  EXPECT_EQ(FindTeam(teams, "Old")->Points, 18);

  Entrant wrong_number = moved;
  // A is in the results under number 7. With 9 the entrant matches no place and nothing moves.
  wrong_number.Number = 9;
  wrong_number.Team = "Other";
  TransferExistingTeamPointsToCurrentTeam(c, wrong_number);
  EXPECT_EQ(FindTeam(Teams(c), "Other"), nullptr);
}

// ---- Table helpers ----

TEST(StandingsTableTest, Cells) {
  Championship c = New();
  c.IgnoreXWorstEvents = 1;
  // W scores 25, 25 and 15, so its third event is dropped. B scores 18, absent and 25, and loses
  // the absent event. Q has one counted result, as a disqualified place does not count, so nothing
  // of Q's is dropped.
  c.Points.Places = {25, 18, 15, 12};  // a fifth place scores nothing
  AddEvent(c, {Race({"W", "B", "C", "F", "Q"})});
  AddEvent(c, {Session(SessionType::kRace, {{.guid = "W"}, {.guid = "Q", .dsq = true}, {.guid = "F"}})});
  AddEvent(c, {Race({"B", "C", "W"})});
  AddEvent(c, {}, false);
  auto overall = Standings(c);
  // The cases below rely on these two drops for their colours.
  ASSERT_TRUE(Find(overall, "B")->IgnoredEventIDs.count(c.Events->at(1).ID.String()));
  ASSERT_TRUE(Find(overall, "W")->IgnoredEventIDs.count(c.Events->at(2).ID.String()));
  struct Case {
    size_t event;
    std::string guid, reason, colour;
  };
  // W is third at event 2, which has the colour of index 2. Q finished event 0 outside the points,
  // so the cell shows 0 rather than DNS.
  const std::vector<Case> cases = {
      {0, "W", "", "#fefebe"},
      {0, "F", "", "rgb(214, 245, 214)"},
      {1, "B", "DNS", "rgb(255 172 172)"},  // absent, and that event dropped
      {2, "W", "", "#ffde9e"},              // dropped, but scored: its place's colour
      {1, "Q", "DQ", "#ffcaca"},
      {0, "Q", "0", "#ebcaff"},
      {2, "Q", "DNS", "#ffffff"},            // absent, nothing dropped
      {3, "W", "-", "#ffffff"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.guid + " at " + std::to_string(tc.event));
    auto got = StandingsForEntrantAtEvent(c, &c.Events->at(tc.event), nullptr, *Find(overall, tc.guid));
    // An empty reason stands for a cell with points; the others must have 0 points and say why.
    if (tc.reason.empty()) {
      EXPECT_NE(got.Points, 0);
    } else {
      EXPECT_EQ(got.Points, 0);
      EXPECT_EQ(got.NoFinishReason, tc.reason);
    }
    EXPECT_EQ(got.BackgroundColour, tc.colour);
  }

  // The same cell from the event's table computed once.
  SingleEventTable column = NewSingleEventTable(c, &c.Events->at(1), nullptr);
  EXPECT_EQ(column.Disqualified, (std::set<std::string, std::less<>>{"Q"}));
  auto reused = StandingsForEntrantAtEvent(&c.Events->at(1), nullptr, *Find(overall, "Q"), column);
  EXPECT_EQ(reused.NoFinishReason, "DQ");
  reused = StandingsForEntrantAtEvent(&c.Events->at(1), nullptr, *Find(overall, "W"), column);
  EXPECT_EQ(reused.BackgroundColour, "#fefebe");
  EXPECT_EQ(reused.Points, 25);
}

TEST(StandingsTableTest, PositionColours) {
  // Indices start at 0, so 1 is second place. The last values fit a fall of 3 per step: blue is
  // 225 at index 10 and 225 - 60 * 3 = 45 at index 70, where red and green have already reached 0.
  EXPECT_EQ(PositionColour(1), "#dce0e1");
  EXPECT_EQ(PositionColour(2), "#ffde9e");
  EXPECT_EQ(PositionColour(9), "rgb(196, 227, 196)");
  EXPECT_EQ(PositionColour(10), "rgb(178, 176, 225)");
  EXPECT_EQ(PositionColour(70), "rgb(0, 0, 45)");
  EXPECT_EQ(PositionColour(90), "rgb(0, 0, 0)") << "never below 0";
}

TEST(StandingsTableTest, InitialsAndTrackNames) {
  // The expected initials are the first three letters of the last word in capitals, with the
  // suffix (AI) left out. A one-letter last word keeps the whole name, and an accented letter
  // counts as one.
  const std::vector<std::pair<std::string, std::string>> initials = {
      {"Lewis Hamilton", "HAM"}, {"Max Verstappen (AI)", "VER"}, {"Anna K", "Anna K"}, {"Li Na Yu", "YU"},
      {"  Bo  ", "BO"},          {"Sébastien Ögier", "ÖGI"},    {"Jo", "JO"},         {"Émile", "ÉMI"},
  };
  for (const auto& [name, want] : initials) EXPECT_EQ(DriverInitials(name), want) << name;

  // The expected names stay within four bytes and do not split a UTF-8 character. Nürburgring
  // keeps N, ü and r, 1 + 2 + 1 bytes; in Mååx the second å would end at byte 5, so Må is left.
  const std::vector<std::pair<std::string, std::string>> tracks = {
      {"Monza Grand Prix", "Monz"}, {"Spa", "Spa"}, {"Nürburgring", "Nür"}, {"Mååx Park", "Må"}, {"", ""},
  };
  for (const auto& [name, want] : tracks) EXPECT_EQ(ShortenTrackName(name), want) << name;
}

}  // namespace
}  // namespace orvalo::championships
