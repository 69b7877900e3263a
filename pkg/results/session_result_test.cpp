/*
 * Checks the calculations, lookups and encodings of a session result against fixed expected
 * values. Small builders make sectors, laps and places from millisecond figures, and most tests
 * then walk a table of cases, passing the case's name or input to the failure message. The subject
 * widens as the tests go on: type tables and result keys, one place, a whole session, lists of
 * places and collisions, then JSON and a database column. Each test builds its own data, so they
 * can run in any order. A thread through many of them is the difference between a list that was
 * never filled and one that is empty.
 */
#include "pkg/results/session_result.h"

#include <gtest/gtest.h>

#include <functional>

#include "libs/record/json.h"
#include "libs/sqlite/sqlite.h"
#include "pkg/results/scan.h"

namespace orvalo::results {
namespace {

Duration Ms(int64_t ms) { return Duration::Milliseconds(ms); }

Sector S(int64_t ms, bool valid = true) {
  Sector s;
  s.Time = Ms(ms);
  s.Valid = valid;
  return s;
}

// The defaults give a clean lap: valid and without cuts. Sectors receives a list even when none
// are passed, so tests can use it through -> without checking first.
Lap L(int64_t ms, bool valid = true, std::vector<Sector> sectors = {}, int64_t cuts = 0) {
  Lap l;
  l.Time = Ms(ms);
  l.Valid = valid;
  l.NumCuts = cuts;
  l.Sectors = std::move(sectors);
  return l;
}

// Each call draws a new random ID, so two places of the same class can still be told apart. The
// cup category has to be set because 0 means Pro and "none" is -1. Laps is filled, possibly with
// an empty list, while Drivers is left as it was.
Place P(std::string cls, std::vector<Lap> laps = {}) {
  Place p;
  p.ID = Uuid::NewV4();
  p.Class = std::move(cls);
  p.CupCategory = CupCategory::kNone;
  p.Laps = std::move(laps);
  return p;
}

// Plain integers let a whole list be compared with one literal and printed readably when it
// differs.
std::vector<int64_t> AsMs(const std::vector<Duration>& v) {
  std::vector<int64_t> out;
  for (Duration d : v) out.push_back(d.WholeMilliseconds());
  return out;
}

TEST(SessionResultTypes, SessionTypeTable) {
  struct Case {
    int value;
    const char *name, *key, *acc;
    int base;
  };
  // Types 2 and 3 share the ACC string "R" and the base type 2, so an inverse grid race counts as
  // a race. Warm Up has a name and a key but no ACC string. The values 5 and -1 lie outside the
  // enum: their texts are empty and BaseType hands the number back unchanged.
  const Case cases[] = {
      {0, "Practice", "PRACTICE", "FP", 0},  {1, "Qualifying", "QUALIFYING", "Q", 1},
      {2, "Race", "RACE", "R", 2},           {3, "Inverse Grid Race", "INVERSERACE", "R", 2},
      {4, "Warm Up", "WARMUP", "", 4},       {5, "", "", "", 5},
      {-1, "", "", "", -1},
  };
  for (const Case& c : cases) {
    auto t = static_cast<SessionType>(c.value);
    EXPECT_EQ(Name(t), c.name) << c.value;
    EXPECT_EQ(Key(t), c.key) << c.value;
    EXPECT_EQ(ACCString(t), c.acc) << c.value;
    EXPECT_EQ(static_cast<int>(BaseType(t)), c.base) << c.value;
  }
}

TEST(SessionResultTypes, CupCategoryTable) {
  struct Case {
    int value;
    const char *name, *colour;
  };
  // The number 0 is a real category, Pro. Values outside 0 to 4, here -1 and 9, get the name
  // "None" and the colour "default".
  const Case cases[] = {{0, "Pro", "light"},          {1, "Pro-Am", "dark"},       {2, "Am", "danger"},
                        {3, "Silver", "secondary"},   {4, "National", "success"},  {-1, "None", "default"},
                        {9, "None", "default"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Name(static_cast<CupCategory>(c.value)), c.name) << c.value;
    EXPECT_EQ(Colour(static_cast<CupCategory>(c.value)), c.colour) << c.value;
  }
}

TEST(SessionResultKey, BothWays) {
  Time t = Time::Date(2026, 3, 5, 14, 7, 9, 0, Location::UTC());
  EXPECT_EQ(URLKey(t, SessionType::kInverseGridRace), "2026-03-05_14-07-09_INVERSERACE");
  // An unknown type has an empty key, so the result ends in an underscore. Read back below, that
  // same text gives type -1, which means the original number 9 does not survive the round trip.
  EXPECT_EQ(URLKey(t, static_cast<SessionType>(9)), "2026-03-05_14-07-09_");
  // The clock the value carries, not UTC.
  EXPECT_EQ(URLKey(t.In(Location::Fixed("", 7200)), SessionType::kRace), "2026-03-05_16-07-09_RACE");
  File f;
  f.Date = t;
  f.Type = SessionType::kQualifying;
  EXPECT_EQ(f.URLKey(), "2026-03-05_14-07-09_QUALIFYING");

  struct Case {
    const char* key;
    const char* date;  // RFC 3339, empty when it fails
    int type;
    const Error* error;
  };
  // A key needs exactly three parts split by underscores. "2026-03-05_14-07-09" has two and the
  // one ending in "RACE_2" has four, so both give ErrInvalidResultID. "../../etc_passwd_RACE" does
  // have three, so it gets past the count and fails as a time instead. An unknown type is no
  // error: "FOO" still yields the date, with type -1.
  const Case cases[] = {
      {"2026-03-05_14-07-09_INVERSERACE", "2026-03-05T14:07:09Z", 3, nullptr},
      {"2026-03-05_14-07-09_WARMUP", "2026-03-05T14:07:09Z", 4, nullptr},
      {"2026-03-05_14-07-09_FOO", "2026-03-05T14:07:09Z", -1, nullptr},
      {"2026-03-05_14-07-09_", "2026-03-05T14:07:09Z", -1, nullptr},
      {"2026-03-05_14-07-09", "", -1, &ErrInvalidResultID},
      {"2026-03-05_14-07-09_RACE_2", "", -1, &ErrInvalidResultID},
      {"", "", -1, &ErrInvalidResultID},
      {"2026-13-05_14-07-09_RACE", "", -1, &ErrBadTime},
      {"../../etc_passwd_RACE", "", -1, &ErrBadTime},
  };
  for (const Case& c : cases) {
    auto got = GetDateSessionTypeFromResultID(c.key);
    // A null error pointer marks a case that must succeed. The ASSERT checks end the test at once,
    // because reading the value or the error of the wrong kind of result makes no sense.
    if (c.error) {
      ASSERT_FALSE(got) << c.key;
      EXPECT_TRUE(got.error().Is(*c.error)) << c.key << ": " << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << c.key;
    EXPECT_EQ(got->date.RFC3339Nano(), c.date) << c.key;
    // The key carries no zone, so its clock is read as UTC. A key written at 16-07-09 in a +2 hour
    // zone therefore comes back as 16:07:09Z, not 14:07:09Z.
    EXPECT_TRUE(got->date.Loc().IsUTC());
    EXPECT_EQ(static_cast<int>(got->type), c.type) << c.key;
  }
  EXPECT_EQ(ErrInvalidResultID.Message(), "results: invalid result ID");
}

TEST(SessionResultFile, DateAndChampionship) {
  File f;
  f.Date = Time::Date(2026, 3, 5, 14, 7, 9, 0, Location::UTC());
  EXPECT_EQ(f.FormattedDate(), "Thu, 05 Mar 2026 14:07:09 UTC");
  struct Case {
    const char* id;
    bool linked;
  };
  // The ID is not checked for being a UUID: "anything" counts as a link.
  for (const Case& c : {Case{"", false}, Case{"00000000-0000-0000-0000-000000000000", false},
                        Case{"0b6f3b4e-64e4-4bbc-9f9c-1b3f1a0f6a11", true}, Case{"anything", true}}) {
    f.ChampionshipID = c.id;
    EXPECT_EQ(f.HasLinkedChampionship(), c.linked) << c.id;
  }
}

TEST(SessionResultPlace, BestLap) {
  struct Case {
    const char* name;
    std::vector<Lap> laps;
    int64_t best_ms;
    int best_index;  // -1: the empty lap
  };
  // An invalid lap is passed over however fast it is: in the third case 80000 loses to 91000.
  // Without a valid lap the result is an empty lap with time 0, so callers must read 0 as "no
  // time" and not as the fastest one.
  const Case cases[] = {
      {"no laps", {}, 0, -1},
      {"only invalid laps", {L(80000, false), L(81000, false)}, 0, -1},
      {"fastest valid", {L(92000), L(80000, false), L(91000), L(93000)}, 91000, 2},
      {"equal times keep the earlier", {L(91000), L(91000)}, 91000, 0},
  };
  for (const Case& c : cases) {
    Place p = P("", c.laps);
    Lap best = p.BestLap();
    EXPECT_EQ(best.Time.WholeMilliseconds(), c.best_ms) << c.name;
    EXPECT_EQ(p.BestLapTime().WholeMilliseconds(), c.best_ms) << c.name;
    if (c.best_index < 0) {
      EXPECT_FALSE(best.Valid) << c.name;
    } else {
      // The equal-time case is told apart by the cuts of the laps.
      Place marked = P("", c.laps);
      // Counting from 10 keeps the first lap's mark apart from the 0 cuts of an empty lap. It also
      // shows that cuts do not rule a lap out as the best one; only Valid does.
      for (size_t i = 0; i < marked.Laps->size(); i++) (*marked.Laps)[i].NumCuts = static_cast<int64_t>(i) + 10;
      EXPECT_EQ(marked.BestLap().NumCuts, c.best_index + 10) << c.name;
    }
  }
}

TEST(SessionResultPlace, BestSectorTimes) {
  struct Case {
    const char* name;
    std::vector<Lap> laps;
    std::vector<int64_t> want;
    int64_t potential;
  };
  // Each sector takes its lowest time over all valid laps, and the potential lap is their sum. In
  // the second case lap two has only two sectors and improves just those, giving 29000 + 29500 +
  // 27000 = 85500. In the third, the sectors of the 70000 lap are valid themselves but are dropped
  // along with their invalid lap, leaving 31000 + 32000 = 63000.
  const Case cases[] = {
      {"no laps", {}, {}, 0},
      {"first lap sets the count",
       {L(90000, true, {S(30000), S(30000), S(30000)}), L(88000, true, {S(29000), S(29500)}),
        L(89000, true, {S(31000), S(31000), S(27000)})},
       {29000, 29500, 27000}, 85500},
      {"invalid sector, invalid lap and zero time ignored",
       {L(90000, true, {S(20000, false), S(0)}), L(70000, false, {S(10000), S(10000)}),
        L(91000, true, {S(31000), S(32000)})},
       {31000, 32000}, 63000},
      {"a sector never found stays 0", {L(90000, true, {S(30000), S(0)})}, {30000, 0}, 30000},
  };
  for (const Case& c : cases) {
    Place p = P("", c.laps);
    EXPECT_EQ(AsMs(p.BestSectorTimes()), c.want) << c.name;
    EXPECT_EQ(p.PotentialLapTime().WholeMilliseconds(), c.potential) << c.name;
    // The sector count comes from the first lap alone, so a place without laps has to be handled
    // apart, here and in the method.
    EXPECT_EQ(p.NumSectors(), c.laps.empty() ? 0 : c.laps[0].Sectors->size()) << c.name;
  }
}

TEST(SessionResultPlace, AverageCleanLapTime) {
  struct Case {
    const char* name;
    std::vector<Lap> laps;
    int64_t want_ns;
  };
  // A clean lap is valid and has no cuts. The first case averages 90000 and 91000 ms to 90500 ms,
  // written as 90500000000 ns. The last one divides 4 ms by 3, which is 1333333.33 ns, and drops
  // the fraction. Without clean laps the answer is 0, which also avoids dividing by zero.
  const Case cases[] = {
      {"cut lap left out", {L(90000), L(91000), L(80000, true, {}, 1)}, 90500000000},
      {"invalid lap left out", {L(90000), L(60000, false)}, 90000000000},
      {"no clean laps", {L(80000, true, {}, 2), L(81000, false)}, 0},
      {"truncated to whole nanoseconds", {L(1), L(1), L(2)}, 1333333},
  };
  for (const Case& c : cases) EXPECT_EQ(P("", c.laps).AverageCleanLapTime().Count(), c.want_ns) << c.name;
}

// One place with three driver entries, two of them sharing a GUID, is put through the driver
// lookups and the lap sums. The sums take in invalid laps: 1 + 2 cuts and 90000 + 95000 ms, unlike
// the average of clean laps.
TEST(SessionResultPlace, DriversAndSums) {
  Place p = P("GT3", {L(90000, true, {}, 1), L(95000, false, {}, 2)});
  p.DriverGUID = "current";
  p.RaceNumber = 77;
  // Drivers starts out never filled, so it needs a list before -> can be used on it.
  p.Drivers = std::vector<PlaceDriver>{};
  for (auto [guid, name, player] : {std::tuple{"g1", "  Alice ", true}, std::tuple{"g2", "Bob", false},
                                    std::tuple{"g1", "Alice again", true}}) {
    PlaceDriver d;
    d.GUID = guid;
    d.Name = name;
    d.IsPlayer = player;
    // Numbering the entries 1, 2, 3 lets the lookup below show which of the two "g1" drivers it
    // returned.
    d.IDx = static_cast<int64_t>(p.Drivers->size()) + 1;
    p.Drivers->push_back(d);
  }
  // Spaces around a name are trimmed before joining, and a driver listed twice appears twice.
  EXPECT_EQ(p.DriverNames(), "Alice, Bob, Alice again");
  EXPECT_EQ(p.GetDriverGUIDs(), (std::vector<std::string>{"g1", "g2", "g1"}));
  EXPECT_EQ(p.TeamNameBasedOnCarNumber(), "Car #77");
  EXPECT_TRUE(p.HasMultipleDrivers());
  // One driver who is not a player is enough; here that is Bob.
  EXPECT_TRUE(p.HasAIDrivers());
  EXPECT_EQ(p.NumCuts(), 3);
  EXPECT_EQ(p.LapTimeSum().WholeMilliseconds(), 185000);
  auto found = p.FindDriverByGUID("g1");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->IDx, 1);  // the first with that GUID
  // FindDriverByGUID searches the driver list only, so the place's own DriverGUID is not found.
  // HasGUID below looks at both.
  auto missing = p.FindDriverByGUID("current");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrDriverNotFound));
  struct Case {
    const char* guid;
    bool has;
  };
  for (const Case& c : {Case{"current", true}, Case{"g2", true}, Case{"g3", false}, Case{"", false}}) {
    EXPECT_EQ(p.HasGUID(c.guid), c.has) << c.guid;
  }
  Place empty = P("");
  EXPECT_EQ(empty.DriverNames(), "");
  EXPECT_FALSE(empty.HasMultipleDrivers());
  EXPECT_FALSE(empty.HasAIDrivers());
  EXPECT_TRUE(empty.HasGUID(""));  // an unset current driver matches the empty GUID
}

TEST(SessionResultPlace, DidCompleteSession) {
  struct Case {
    const char* name;
    int64_t total_ms, penalty_ms;
    std::vector<Lap> laps;
    bool disqualified;
    double threshold;
    bool want;
  };
  // Total time plus penalty must reach the threshold, which is in nanoseconds: 1.8e12 is 1800
  // seconds. So 1790000 ms with a 10000 ms penalty just makes it, and without the penalty falls
  // short. The last three cases use a threshold of 0, which any time would meet, so that only the
  // missing total, the missing lap time or the disqualification can cause the refusal.
  const Case cases[] = {
      {"completed", 1800000, 0, {L(90000)}, false, 1.8e12, true},
      {"penalty counts", 1790000, 10000, {L(90000)}, false, 1.8e12, true},
      {"short of the threshold", 1790000, 0, {L(90000)}, false, 1.8e12, false},
      {"no total time", 0, 0, {L(90000)}, false, 0, false},
      {"no lap time", 1800000, 0, {}, false, 0, false},
      {"disqualified", 1800000, 0, {L(90000)}, true, 0, false},
  };
  for (const Case& c : cases) {
    Place p = P("", c.laps);
    p.TotalRaceTime = Ms(c.total_ms);
    p.TimePenalty = Ms(c.penalty_ms);
    p.Disqualified = c.disqualified;
    EXPECT_EQ(p.DidCompleteSession(c.threshold), c.want) << c.name;
  }
}

SessionResult Session(std::vector<Place> places) {
  SessionResult r;
  r.Places = std::move(places);
  return r;
}

TEST(SessionResultSession, BestLapsAndSectors) {
  struct Case {
    const char* name;
    std::vector<Place> places;
    int64_t best_ms, gt3_ms;
    std::vector<int64_t> sectors;
  };
  // Session sectors are the lowest over all places, so they may come from different cars: 50000
  // from the first GT3 and 41000 from the other. The 1 ms sectors of the GT4 belong to an invalid
  // lap and do not count. The first place decides how many sectors there are, which drops the
  // third one of 5000 in the fourth case. With only invalid laps the slot exists but stays 0.
  const Case cases[] = {
      {"no places", {}, 0, 0, {}},
      {"every lap invalid", {P("GT3", {L(80000, false, {S(1)})}), P("", {L(81000, false)})}, 0, 0, {0}},
      {"places without a valid lap are skipped",
       {P("GT3", {L(95000, true, {S(50000), S(45000)})}), P("GT4", {L(80000, false, {S(1), S(1)})}),
        P("GT3", {L(93000, true, {S(52000), S(41000)})})},
       93000, 93000, {50000, 41000}},
      {"the first place fixes the sector count",
       {P("", {L(90000, true, {S(45000), S(45000)})}), P("", {L(85000, true, {S(40000), S(40000), S(5000)})})},
       85000, 0, {40000, 40000}},
      {"a first place without laps gives no sectors", {P(""), P("", {L(85000, true, {S(40000)})})}, 85000, 0, {}},
  };
  for (const Case& c : cases) {
    SessionResult r = Session(c.places);
    EXPECT_EQ(r.BestLapTime().WholeMilliseconds(), c.best_ms) << c.name;
    EXPECT_EQ(r.BestLapTimeInClass("GT3").WholeMilliseconds(), c.gt3_ms) << c.name;
    EXPECT_EQ(AsMs(r.BestSectorTimes()), c.sectors) << c.name;
  }
  // The empty class is a class of its own.
  SessionResult mixed = Session({P("GT3", {L(90000)}), P("", {L(88000)})});
  EXPECT_EQ(mixed.BestLapTimeInClass("").WholeMilliseconds(), 88000);
}

TEST(SessionResultSession, ByClass) {
  struct Case {
    const char* name;
    std::vector<Place> places;
    std::vector<std::string> want;  // class and its place count
  };
  // Classes are ordered by their best valid lap, so GT3 with 105200 comes before GT4 with 112000,
  // and the unnamed class goes last because its 80000 is invalid. A class without a valid lap has
  // a best time of 0, which must not sort as the fastest. Ties among such classes keep the order
  // of first appearance: B before A.
  const Case cases[] = {
      {"fastest class first, no valid lap last",
       {P("", {L(80000, false)}), P("GT4", {L(112000)}), P("GT3", {L(105200)}), P("GT4", {L(113000)}),
        P("GT3", {L(106000)})},
       {"GT3:2", "GT4:2", ":1"}},
      {"classes without a valid lap keep their order",
       {P("B", {L(1, false)}), P("A"), P("C", {L(90000)}), P("B")},
       {"C:1", "B:2", "A:1"}},
      {"no places", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& g : Session(c.places).ByClass()) got.push_back(g.Class + ":" + std::to_string(g.Places.size()));
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Places keep the session's order inside their class.
  SessionResult r = Session({P("GT3"), P("GT3"), P("GT4"), P("GT3")});
  auto groups = r.ByClass();
  ASSERT_EQ(groups.size(), 2u);
  // The third GT3 car stands at index 3 in the session, after the GT4. The random IDs are what
  // identify it, since the GT3 places are otherwise alike.
  EXPECT_EQ(groups[0].Places[2].ID, (*r.Places)[3].ID);
}

TEST(SessionResultPlaces, PosInClass) {
  Places field = std::vector<Place>{P("GT3"), P("GT4"), P("GT4"), P("GT3"), P("GT4"), P("")};
  Place stranger = P("GT4");
  struct Case {
    const char* name;
    const Place* place;
    int want;
  };
  // The position is the number of places of the same class up to and including the given one:
  // index 4 is the third GT4 after indexes 1 and 2. A place that is not in the list gets 3 as
  // well, so the number alone does not prove that it was found.
  const Case cases[] = {
      {"third GT4 car", &(*field)[4], 3},
      {"second GT3 car", &(*field)[3], 2},
      {"first car", &(*field)[0], 1},
      {"no class", &(*field)[5], 1},
      {"not in the list: the class's count", &stranger, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(PosInClass(field, *c.place), c.want) << c.name;
}

TEST(SessionResultPlaces, IsMultiClass) {
  struct Case {
    std::vector<std::string> classes;
    bool want;
  };
  // Order matters here. Empty classes before the first named one are ignored, so "", GT3, GT3 is a
  // single class. Once a class has been named, an empty one counts as different, which makes GT3,
  // "" multi-class.
  const Case cases[] = {{{"", "GT3", "GT3"}, false}, {{"GT3", ""}, true},   {{"", ""}, false},
                        {{"GT3", "GT3", "GT4"}, true}, {{}, false},          {{"", "GT3", "", "GT3"}, true}};
  for (const Case& c : cases) {
    Places places = std::vector<Place>{};
    for (const auto& cls : c.classes) places->push_back(P(cls));
    EXPECT_EQ(IsMultiClass(places), c.want) << ::testing::PrintToString(c.classes);
  }
}

TEST(SessionResultPlaces, PresenceTests) {
  using Test = std::function<bool(const Places&)>;
  // The changed place goes second, behind a plain one, so a function that looked only at the first
  // place would fail.
  auto with = [](std::function<void(Place&)> f) {
    Place p = P("");
    f(p);
    return Places(std::vector<Place>{P(""), p});
  };
  // Builds a change that gives the place one driver with a single penalty of the chosen kind.
  auto penalty = [](bool post_race) {
    return [post_race](Place& p) {
      PlaceDriver d;
      Penalty pen;
      pen.PostRace = post_race;
      d.Penalties = std::vector<Penalty>{pen};
      p.Drivers = std::vector<PlaceDriver>{d};
    };
  };
  struct Case {
    const char* name;
    Test test;
    Places yes;
  };
  const Case cases[] = {
      {"HasRaceNumbers", HasRaceNumbers, with([](Place& p) { p.RaceNumber = 3; })},
      {"HasCuts", HasCuts, with([](Place& p) { p.Laps = std::vector<Lap>{L(1), L(1, true, {}, 1)}; })},
      {"HasCupCategories", HasCupCategories, with([](Place& p) { p.CupCategory = CupCategory::kPro; })},
      {"HasPenalties", HasPenalties, with(penalty(false))},
      {"HasPostRacePenalties", HasPostRacePenalties, with(penalty(true))},
      {"HasBallastInfo", HasBallastInfo, with([](Place& p) { p.Ballast = 10; })},
      {"HasTeams", HasTeams, with([](Place& p) { p.Team = "Blue"; })},
      {"HasLaps", HasLaps, with([](Place& p) { p.Laps = std::vector<Lap>{L(1)}; })},
      {"HasRacePositions", HasRacePositions, with([](Place& p) {
         Lap l = L(1);
         l.RacePositionOnLap = 2;
         p.Laps = std::vector<Lap>{l};
       })},
  };
  // Every place here is "without": no number, no laps, no category, no penalties.
  Places none = std::vector<Place>{P(""), P("")};
  for (Place& p : *none) {
    Lap l = L(1);
    // A new lap holds 0 here, so -1 is set to say that no position was recorded.
    l.RacePositionOnLap = -1;
    p.Laps = std::vector<Lap>{l};
  }
  for (const Case& c : cases) {
    EXPECT_TRUE(c.test(c.yes)) << c.name;
    // The places in "none" do have laps, so HasLaps gets a never filled list as its negative case.
    // The line below makes every function cope with such a list.
    EXPECT_FALSE(c.test(std::string(c.name) == "HasLaps" ? Places() : none)) << c.name;
    EXPECT_FALSE(c.test(Places())) << c.name;
  }
  // The two kinds of penalty are kept apart: a post-race penalty does not satisfy HasPenalties,
  // nor the other way round.
  EXPECT_FALSE(HasPenalties(with(penalty(true))));
  EXPECT_FALSE(HasPostRacePenalties(with(penalty(false))));

  Places timed = std::vector<Place>{P("", {L(1), L(2)}), P("", {L(3)})};
  (*timed)[0].TotalRaceTime = Ms(1000);
  (*timed)[1].TotalRaceTime = Ms(3000);
  // The session time is 3000, the longest race time, and not the sum of 4000. Laps, by contrast,
  // are added up over the places: 2 + 1.
  EXPECT_EQ(TotalSessionTime(timed).WholeMilliseconds(), 3000);
  EXPECT_EQ(TotalSessionTime(Places()).Count(), 0);
  EXPECT_EQ(NumLaps(timed), 3u);
  EXPECT_EQ(NumLaps(Places()), 0u);
}

TEST(SessionResultCollisions, PresenceTests) {
  using Test = std::function<bool(const Collisions&)>;
  // Returns a pair: a list that should pass, with the changed collision behind a plain one, and a
  // list that should not. Lap is set to -1 in the plain one because lap 0 counts as lap data.
  auto one = [](std::function<void(Collision&)> f) {
    Collision plain;
    plain.Lap = -1;
    Collision c = plain;
    f(c);
    return std::pair{Collisions(std::vector<Collision>{plain, c}), Collisions(std::vector<Collision>{plain})};
  };
  struct Case {
    const char* name;
    Test test;
    std::pair<Collisions, Collisions> yes_no;
  };
  const Case cases[] = {
      {"HaveLapData", HaveLapData, one([](Collision& c) { c.Lap = 0; })},
      {"HaveDamageData", HaveDamageData, one([](Collision& c) { c.CausedDamage = true; })},
      {"HaveColliderData", HaveColliderData, one([](Collision& c) { c.Collider = "Wall"; })},
      {"HaveOtherDriverData", HaveOtherDriverData, one([](Collision& c) { c.OtherDriverGUID = "g"; })},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.test(c.yes_no.first)) << c.name;
    EXPECT_FALSE(c.test(c.yes_no.second)) << c.name;
    EXPECT_FALSE(c.test(Collisions())) << c.name;
  }
  SessionResult r;
  EXPECT_FALSE(r.HasCollisions());
  r.Collisions = std::vector<Collision>{};
  EXPECT_FALSE(r.HasCollisions());
  r.Collisions->emplace_back();
  EXPECT_TRUE(r.HasCollisions());
}

TEST(SessionResultSession, DriversByIDAndClassPlaces) {
  SessionResult r = Session({P("A"), P("B"), P("C")});
  for (size_t i = 0; i < 3; i++) {
    Place& p = (*r.Places)[i];
    p.IDx = static_cast<int64_t>(i) + 10;
    PlaceDriver d;
    d.IDx = static_cast<int64_t>(i) + 100;
    d.Name = "driver " + std::to_string(i);
    p.Drivers = std::vector<PlaceDriver>{d};
  }
  (*r.Places)[2].IDx = 11;  // a second place with row id 11: only the first counts
  struct Case {
    int64_t place, driver;
    const char* want;
  };
  // The search stops at the first place with the given row id. For 11 that is the second place,
  // whose only driver is 101, so driver 102 on the third place is not reached. No place has id 12,
  // because the third was renumbered to 11.
  for (const Case& c : {Case{11, 101, "driver 1"}, Case{11, 102, nullptr}, Case{10, 100, "driver 0"},
                        Case{12, 100, nullptr}}) {
    const PlaceDriver* d = r.GetDriverByID(c.place, c.driver);
    if (!c.want) {
      EXPECT_EQ(d, nullptr) << c.place << "/" << c.driver;
    } else {
      ASSERT_NE(d, nullptr) << c.place << "/" << c.driver;
      EXPECT_EQ(d->Name, c.want);
    }
  }
  // The pointers lead into the session's own places, so SetClass changes the session itself. They
  // are good only as long as the session lives and its list of places is not resized.
  std::vector<ClassPlace*> places = r.GetPlaces();
  ASSERT_EQ(places.size(), 3u);
  places[1]->SetClass("GT2");
  EXPECT_EQ((*r.Places)[1].Class, "GT2");
  EXPECT_EQ(places[0]->GetID(), (*r.Places)[0].ID.String());
  EXPECT_EQ(places[0]->GetID().size(), 36u);
  EXPECT_EQ(places[0]->GetCupCategory(), CupCategory::kNone);
}

// Pins the exact JSON text, so a renamed, moved or added key fails here. IDx, DriverNames,
// CarModelIDs, SessionResultID and ResultsPlaceID are given values on purpose, yet do not appear
// in the output.
TEST(SessionResultJSON, KeysInTableOrderAndNeverFilledListsAsNull) {
  SessionResult r;
  r.IDx = 5;
  r.CreatedAtUTC = Time::Date(2026, 3, 5, 14, 8, 0, 0, Location::UTC());
  r.Type = SessionType::kRace;
  r.Date = Time::Date(2026, 3, 5, 14, 7, 9, 0, Location::UTC());
  r.ServerID = 2;
  r.TrackID = "monza";
  r.DriverNames = "Alice";
  r.CarModelIDs = "car";
  Place p;
  p.IDx = 9;
  p.ID = *Uuid::Parse("0b6f3b4e-64e4-4bbc-9f9c-1b3f1a0f6a11");
  p.CupCategory = CupCategory::kNone;
  p.SessionResultID = 5;
  PlaceDriver d;
  d.GUID = "g";
  d.DriverID = 3;
  d.Penalties = std::vector<Penalty>{};  // empty, not never filled
  p.Drivers = std::vector<PlaceDriver>{d};
  Lap lap = L(90000, true, {S(45000)});
  (*lap.Sectors)[0].LapID = 7;
  p.Laps = std::vector<Lap>{lap};
  r.Places = std::vector<Place>{p};
  Collision c;
  c.Date = Time::Date(2026, 3, 5, 14, 8, 10, 250000000, Location::UTC());
  c.World = {1, 2, 3};
  c.ResultsPlaceID = -1;
  r.Collisions = std::vector<Collision>{c};

  auto json = record::Encode(r);
  ASSERT_TRUE(json);
  // Durations are written as nanoseconds, so 90000 ms becomes 90000000000, and enums as their
  // numbers. The vector World is spread over WorldX, WorldY and WorldZ. The 250000000 ns of the
  // collision date shorten to .25, and the text ends with a newline.
  EXPECT_EQ(*json,
            R"({"CreatedAtUTC":"2026-03-05T14:08:00Z","Type":2,"Date":"2026-03-05T14:07:09Z","ServerID":2,)"
            R"("TrackID":"monza","TrackLayoutID":"","PresetID":"","ChampionshipID":"","OriginalFileName":"",)"
            R"("FullURL":"","Places":[{"ID":"0b6f3b4e-64e4-4bbc-9f9c-1b3f1a0f6a11","Team":"","CarModelID":"",)"
            R"("CarModel":"","Class":"","CupCategory":-1,"RaceNumber":0,"Position":0,"TotalRaceTime":0,)"
            R"("TimePenalty":0,"Disqualified":false,"Ballast":0,"Drivers":[{"GUID":"g","IsPlayer":false,)"
            R"("Name":"","DriverID":3,"Penalties":[]}],"Laps":[{"Time":90000000000,"Valid":true,"NumCuts":0,)"
            R"("RacePositionOnLap":0,"HasPitted":false,"Sectors":[{"Time":45000000000,"Valid":true,)"
            R"("NumCuts":0,"LapID":7}],"DriverGUID":"","DriverName":""}],"DriverGUID":"","DriverName":"",)"
            R"("IsPlayer":false}],"Collisions":[{"Magnitude":0,"Date":"2026-03-05T14:08:10.25Z","Lap":0,)"
            R"("DriverGUID":"","OtherDriverGUID":"","CausedDamage":false,"Collider":"","WorldX":1,"WorldY":2,)"
            R"("WorldZ":3,"RelativeX":0,"RelativeY":0,"RelativeZ":0,"NormalX":0,"NormalY":0,"NormalZ":0}],)"
            R"("IsWetSession":false,"CollisionMagnitudeMetric":""})"
            "\n");

  SessionResult bare;
  auto bare_json = record::Encode(bare);
  ASSERT_TRUE(bare_json);
  EXPECT_NE(bare_json->find(R"("Places":null,"Collisions":null)"), std::string::npos) << *bare_json;

  // Read back from a championship file: null stays never filled, [] stays empty.
  SessionResult back;
  ASSERT_TRUE(record::Decode(*json, back));
  // Comparing the text avoids the fields that JSON does not carry, such as IDx, which are lost on
  // the way.
  EXPECT_EQ(*record::Encode(back), *json);
  // "back" still holds the collision from the first decode, so null has to clear the list and not
  // merely leave it alone.
  ASSERT_TRUE(record::Decode(R"({"Places":[{"Drivers":null,"Laps":[]}],"Collisions":null})", back));
  EXPECT_FALSE(back.Collisions.has_value());
  EXPECT_FALSE((*back.Places)[0].Drivers.has_value());
  ASSERT_TRUE((*back.Places)[0].Laps.has_value());
  EXPECT_TRUE((*back.Places)[0].Laps->empty());
}

TEST(SessionResultBool, ReadsOnlyIntegers) {
  auto conn = sqlite::Connection::Open(":memory:");
  ASSERT_TRUE(conn);
  Context ctx;
  struct Case {
    const char* value;
    bool want;
    bool ok;
  };
  // Only 1 is true; other integers, including 2 and -1, read as false without an error. NULL, the
  // text '1' and the real number 1.0 are refused, not converted.
  const Case cases[] = {{"1", true, true},      {"0", false, true},   {"2", false, true}, {"-1", false, true},
                        {"NULL", false, false}, {"'1'", false, false}, {"1.0", false, false}};
  for (const Case& c : cases) {
    // A literal in a SELECT keeps its own SQLite storage type, with no column to convert it, so
    // integer, text, real and NULL reach ScanBool as written.
    auto st = (*conn)->Prepare(ctx, std::string("SELECT ") + c.value);
    // Step has to run first, as there is no row to read a column from before it.
    ASSERT_TRUE(st && *st->Step());
    auto got = ScanBool(*st, 0);
    if (!c.ok) {
      ASSERT_FALSE(got) << c.value;
      EXPECT_TRUE(got.error().Is(ErrBadInt64));
      EXPECT_EQ(got.error().Message(), "bad int64 type assertion");
      continue;
    }
    ASSERT_TRUE(got) << c.value;
    EXPECT_EQ(*got, c.want) << c.value;
  }
}

}  // namespace
}  // namespace orvalo::results
