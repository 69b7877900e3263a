// Results attached by hand, their re-import, and points and time penalties.

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>

#include "pkg/championships/manager.h"
#include "pkg/championships/manager_fixture_test.h"

namespace orvalo::championships {
namespace {

using results::Place;
using results::SessionType;

// Stored results, and the times expected back, differ only in the minute of one fixed UTC hour:
// At(3) is 14:03. A result's date also serves as its look-up key, so each minute stands for one
// result.
Time At(int minute) { return Time::Date(2026, 3, 5, 14, minute, 0, 0, Location::UTC()); }

class ChampionshipPenaltiesTest : public fixture::ManagerTest {
 protected:
  // One stored result of the server at that minute, on the events' track.
  void StoreAt(int server, SessionType type, int minute, std::string track = "monza") {
    // The championship imports pick a result by its date and server, so those two are what a test
    // must repeat to find this one again.
    results::ResultBuilder b;
    b.Server(server).Type(type).Date(At(minute)).Track(std::move(track), "gp");
    b.Car("76561190000000001", "Ann").Laps(2, 1);
    results::SessionResult r = b.Build();
    // A failed ASSERT leaves only StoreAt, not the test that called it, which would then go on
    // without the result.
    ASSERT_TRUE(db_->CreateSessionResult(nullptr, ctx_, r));
  }
  // Takes a fresh copy from the store and hands over that copy's first event, so the event and the
  // championship belong to the same object. The caller's own copy stays as it was; a test has to
  // load again to see what was saved.
  Status Import(const Championship& stored, const ResultsImport& import) {
    Championship c = Load(stored);
    return manager_->ImportResultsToEvent(ctx_, c, c.Events->front(), import, false, false);
  }
  // The raw text on disk, so that two reads can be compared to show that a refused call wrote
  // nothing.
  std::string File(const Championship& c) {
    return orvalo::fixture::ReadFile(dir_ + "/data/championships/" + c.ID.String() + ".json");
  }
};

TEST_F(ChampionshipPenaltiesTest, ImportAttachesRemovesAndAnnounces) {
  // The results below belong to servers 0 and 1, and the two announcements expected further down
  // depend on both.
  ASSERT_TRUE(fleet_->CreateServer(ctx_, nullptr));
  Notify(1);
  StoreAt(0, SessionType::kPractice, 1);
  StoreAt(1, SessionType::kRace, 3);
  // The outer list holds events and the inner one their sessions: this is one event of three
  // sessions.
  Championship c = Stored({{"Practice", "Qualify", "Race"}});

  // Each entry pairs a session (type and number) with the date and server of the result picked for
  // it. A zero Time means that none was picked.
  ASSERT_TRUE(Import(c, {{{SessionType::kPractice, 0}, {At(1), 0}},
                         {{SessionType::kQualifying, 0}, {Time(), 0}},
                         {{SessionType::kRace, 0}, {At(3), 1}}}));
  ChampionshipEvent e = LoadEvent(c);
  ASSERT_EQ(e.Sessions->size(), 2u);  // the qualifying had no result chosen
  EXPECT_EQ((*e.Sessions)[1].Results->ServerID, 1);
  // The event is completed at the date of its latest attached result, 14:03, and not at the moment
  // of the import.
  EXPECT_EQ(e.CompletedTime, At(3));
  // One message per server, each with every link.
  ASSERT_EQ(CountTitles("Cup Championship Event Completed: Round"), 2u);
  // The practice ran on server 0 and the race on server 1, yet both messages must link to both
  // results.
  for (const auto& body : discord_.Bodies()) {
    std::string links = body["embeds"][0].value("description", "");
    EXPECT_TRUE(orvalo::fixture::Has(links, "[Practice Results](")) << links;
    EXPECT_TRUE(orvalo::fixture::Has(links, "[Race Results](")) << links;
  }
  // Tagged in the results database.
  auto tagged = db_->FindSessionResultByDateAndSessionType(nullptr, ctx_, 1, At(3), SessionType::kRace);
  EXPECT_EQ(tagged->ChampionshipID, c.ID.String());
}

// The expected time comes from the stored result, so a clock reading taken during the import would
// fail here.
TEST_F(ChampionshipPenaltiesTest, AnOldPracticeCompletesTheEventAtItsDate) {
  StoreAt(0, SessionType::kPractice, 1);
  Championship c = Stored({{"Practice"}});
  ASSERT_TRUE(Import(c, {{{SessionType::kPractice, 0}, {At(1), 0}}}));
  EXPECT_EQ(LoadEvent(c).CompletedTime, At(1));
}

TEST_F(ChampionshipPenaltiesTest, ImportFailuresSaveNothing) {
  StoreAt(0, SessionType::kPractice, 1);
  Championship c = Stored({{"Practice", "Race"}});
  std::string before = File(c);
  // The practice entry is good but the event has no qualifying session. One bad entry must refuse
  // the whole import, the good one included.
  auto st = Import(c, {{{SessionType::kPractice, 0}, {At(1), 0}}, {{SessionType::kQualifying, 0}, {At(1), 0}}});
  EXPECT_TRUE(st.error().Is(ErrSessionNotFound));
  // This time the session exists, but no result was stored at minute 9.
  st = Import(c, {{{SessionType::kRace, 0}, {At(9), 0}}});
  EXPECT_FALSE(st);
  // Checked after both failures, so neither a partly attached session nor an announcement may have
  // come out of them.
  EXPECT_EQ(File(c), before);
  EXPECT_TRUE(discord_.Bodies().empty());
}

// The answer is indexed by server. Server 1 has two stored races, but the one at spa is not on the
// event's track, which leaves it with one.
TEST_F(ChampionshipPenaltiesTest, AvailableResultsAreTheEventsTrackByServer) {
  ASSERT_TRUE(fleet_->CreateServer(ctx_, nullptr));
  StoreAt(0, SessionType::kPractice, 1);
  StoreAt(0, SessionType::kRace, 2);
  StoreAt(1, SessionType::kRace, 3);
  StoreAt(1, SessionType::kRace, 4, "spa");
  Championship c = Stored({{"Practice"}});
  auto got = manager_->GetAvailableResultsForEvent(ctx_, LoadEvent(c));
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  ASSERT_EQ(got->at(0).size(), 2u);
  EXPECT_EQ(got->at(0)[0].Date, At(2));  // newest first
  EXPECT_EQ(got->at(1).size(), 1u);

  ChampionshipEvent plain = LoadEvent(c);
  // Only this loaded copy gets an event of another kind as its preset data; the stored
  // championship is untouched.
  plain.Preset->Data = record::Any::Of(fakechampionships::PlainEvent());
  EXPECT_TRUE(manager_->GetAvailableResultsForEvent(ctx_, plain).error().Is(ErrPresetNotChampionshipPreset));
}

TEST_F(ChampionshipPenaltiesTest, ReimportAttachesTheStoredResultsAgain) {
  StoreAt(0, SessionType::kPractice, 1);
  StoreAt(0, SessionType::kRace, 2);
  // The second event gets no results, to show that a re-import passes over it.
  Championship c = Stored({{"Practice", "Race"}, {"Race"}});
  ASSERT_TRUE(Import(c, {{{SessionType::kPractice, 0}, {At(1), 0}}, {{SessionType::kRace, 0}, {At(2), 0}}}));

  Championship loaded = Load(c);
  ChampionshipSession& race = (*loaded.Events->front().Sessions)[1];
  // The builder gave no team, so a blank team after the re-import proves that the places were read
  // from the results database again and not kept from this edited copy.
  race.Results->Places->front().Team = "Changed";
  ASSERT_TRUE(manager_->ReimportChampionshipResults(ctx_, loaded));
  ChampionshipEvent e = LoadEvent(c);
  EXPECT_EQ((*e.Sessions)[1].Results->Places->front().Team, "");
  EXPECT_EQ(e.CompletedTime, At(2));
  // An event without results neither stops the re-import nor becomes completed by it.
  EXPECT_FALSE(LoadEvent(c, 1).Completed());

  // A result that is gone from the database cannot be attached again.
  ASSERT_TRUE(db_->DeleteSessionResultByDateAndSessionType(ctx_, At(2), SessionType::kRace, 0));
  // Loaded again, so the failing call starts from the state the first re-import saved.
  loaded = Load(c);
  EXPECT_TRUE(manager_->ReimportChampionshipResults(ctx_, loaded).error().Is(ErrCouldNotFindExistingResult));
}

TEST_F(ChampionshipPenaltiesTest, PointsPenalties) {
  Championship c = Stored({{"Race"}});
  std::string event = EventID(c);
  // With an event ID the penalty belongs to that event; with an empty one, as in the next call, it
  // belongs to the whole championship. The same key g1 can hold one of each.
  ASSERT_TRUE(manager_->ApplyPenalty(ctx_, c.ID.String(), event, "g1", "Contact", "set", 5));
  ASSERT_TRUE(manager_->ApplyPenalty(ctx_, c.ID.String(), "", "g1", "Dropped", "set", 2.5));
  Championship got = Load(c);
  // The championship's map holds the bare number, while the event's map keeps the reason beside
  // it.
  EXPECT_EQ(got.PointsPenalties->at("g1"), 2.5);
  EXPECT_EQ(got.Events->front().PointsPenalties->at("g1").Reason, "Contact");
  EXPECT_EQ(got.Events->front().PointsPenalties->at("g1").Penalty, 5);

  // Removal acts on the one scope named by the event ID, so the championship's own penalty for g1
  // must survive.
  ASSERT_TRUE(manager_->ApplyPenalty(ctx_, c.ID.String(), event, "g1", "", "remove", 0));
  EXPECT_TRUE(LoadEvent(c).PointsPenalties->empty());
  EXPECT_EQ(Load(c).PointsPenalties->count("g1"), 1u);

  // Three refusals follow: an unknown action, a value that is not a number, and an event ID that
  // is not in the championship. One comparison at the end covers them all.
  std::string before = File(c);
  auto st = manager_->ApplyPenalty(ctx_, c.ID.String(), event, "g1", "", "add", 1);
  EXPECT_EQ(st.error().Message(), "championships: invalid penalty action specified: 'add'");
  EXPECT_TRUE(manager_->ApplyPenalty(ctx_, c.ID.String(), event, "g1", "", "set", std::nan(""))
                  .error()
                  .Is(ErrInvalidPenaltyValue));
  EXPECT_TRUE(manager_->ApplyPenalty(ctx_, c.ID.String(), Uuid::NewV4().String(), "g1", "", "set", 1)
                  .error()
                  .Is(ErrEventNotFound));
  EXPECT_EQ(File(c), before);
}

// A place of a session result: laps of the given times (all valid unless
// noted), and the total race time in seconds.
struct PlaceSpec {
  std::string name;
  // Lap times are in seconds, like the total, and the valid flag below applies to all of them at
  // once.
  std::vector<double> laps;
  double total = 0;
  bool valid = true;
};

// Builds the places in the order given, which need not be the finishing order. IDs are random, so
// tests find a place by its name and take the ID from there.
std::vector<Place> Places(const std::vector<PlaceSpec>& specs) {
  std::vector<Place> out;
  for (const PlaceSpec& s : specs) {
    Place p;
    p.ID = Uuid::NewV4();
    p.Team = s.name;  // the name the assertions read back
    // The cast cuts off anything below a millisecond: 184 becomes 184000, and 1.2345 would become
    // 1234.
    p.TotalRaceTime = Duration::Milliseconds(static_cast<int64_t>(s.total * 1000));
    for (double t : s.laps) {
      results::Lap l;
      l.Time = Duration::Milliseconds(static_cast<int64_t>(t * 1000));
      l.Valid = s.valid;
      // Reached only when there is a lap, so a place with no laps never has its lap list filled.
      Fill(p.Laps).push_back(l);
    }
    out.push_back(std::move(p));
  }
  return out;
}

// The round brackets matter: Laps(3, 90) is 90, 90, 90, whereas braces would be read as a list of
// two elements.
std::vector<double> Laps(int n, double t) { return std::vector<double>(n, t); }

class ChampionshipPenaltiesTimeTest : public ChampionshipPenaltiesTest {
 protected:
  // A completed event of one session of that type holding these places.
  Championship WithSession(SessionType type, const std::vector<PlaceSpec>& specs) {
    const std::map<SessionType, std::string> ids = {{SessionType::kPractice, "Practice"},
                                                    {SessionType::kQualifying, "Qualify"},
                                                    {SessionType::kWarmUp, "WarmUp"},
                                                    {SessionType::kRace, "Race"}};
    // A type that is not in the map throws here, so a new session type needs an entry above.
    const std::string& id = ids.at(type);
    // Results and completion time are written straight into the session, without an import, so a
    // test controls laps and totals exactly.
    return Stored({{id}}, [&](Championship& c) {
      ChampionshipSession& s = c.Events->front().Sessions->front();
      results::SessionResult r;
      r.Type = type;
      r.Places = Places(specs);
      s.Results = std::move(r);
      s.CompletedTime = At(1);
    });
  }
  // Looks the place up in the stored championship, so it shows what was saved. The event is local
  // to this call, which is why a copy is kept in places_ and a reference to that is returned.
  const Place& PlaceNamed(const Championship& c, const std::string& name) {
    ChampionshipEvent e = LoadEvent(c);
    for (const Place& p : *e.Sessions->front().Results->Places) {
      if (p.Team == name) return places_.emplace_back(p);
    }
    // The failure is recorded without stopping the test, and an empty place is returned so that
    // the caller still has a valid reference.
    ADD_FAILURE() << "no place " << name;
    return places_.emplace_back();
  }
  // Joins the names in stored order, so a whole classification compares as one short string such
  // as ABCD.
  std::string Order(const Championship& c) {
    std::string out;
    ChampionshipEvent e = LoadEvent(c);
    for (const Place& p : *e.Sessions->front().Results->Places) out += p.Team;
    return out;
  }
  Status Apply(const Championship& c, const std::string& place, std::string_view action, double seconds,
               SessionType type = SessionType::kRace) {
    // An empty name gives a new random ID, which matches no place in the result.
    std::string id = place.empty() ? Uuid::NewV4().String() : PlaceNamed(c, place).ID.String();
    return manager_->ApplyTimePenalty(ctx_, c.ID.String(), EventID(c), id, action, type, 0, seconds);
  }

  // A deque, because adding at its end leaves references to earlier elements valid; a vector could
  // move them while a test still holds one.
  std::deque<Place> places_;
};

TEST_F(ChampionshipPenaltiesTimeTest, SetAndRemove) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::string action;
    double seconds;
    bool ok;
    // Expected penalty in nanoseconds: 5.5 seconds is 5'500'000'000. Exactly 0 seconds
    // disqualifies, but 0.0004 does not although it too is stored as 0, so the choice depends on
    // the seconds given and not on the rounded duration. Rows that are refused never reach these
    // last two values.
    int64_t want_ns;
    bool want_disqualified;
  } cases[] = {
      {"zero disqualifies", "set", 0, true, 0, true},
      {"five and a half", "set", 5.5, true, 5'500'000'000, false},
      {"below a millisecond", "set", 0.0004, true, 0, false},
      {"negative", "set", -2, true, -2'000'000'000, false},
      {"remove", "remove", 0, true, 0, false},
      {"not a number", "set", nan, false, 0, false},
      {"infinite", "set", std::numeric_limits<double>::infinity(), false, 0, false},
      {"huge", "set", 1e300, false, 0, false},
      {"more than a day", "set", 86401, false, 0, false},
      {"another action", "add", 5, false, 0, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Championship c = WithSession(SessionType::kRace, {{"A", Laps(3, 90), 270}, {"B", Laps(3, 91), 273}});
    // Disqualifies A first, so that the removal has a flag to clear; otherwise the row would pass
    // without testing anything.
    if (std::string(tc.name) == "remove") {
      ASSERT_TRUE(Apply(c, "A", "set", 0));
    }
    // Read after that preparation, so only the call under test can make the file differ.
    std::string before = File(c);
    auto st = Apply(c, "A", tc.action, tc.seconds);
    ASSERT_EQ(static_cast<bool>(st), tc.ok);
    if (!tc.ok) {
      EXPECT_EQ(File(c), before);
      continue;
    }
    const Place& a = PlaceNamed(c, "A");
    EXPECT_EQ(a.TimePenalty.Count(), tc.want_ns);
    EXPECT_EQ(a.Disqualified, tc.want_disqualified);
  }
}

TEST_F(ChampionshipPenaltiesTimeTest, Failures) {
  Championship c = WithSession(SessionType::kRace, {{"A", Laps(3, 90), 270}});
  // The event has a race but no qualifying, so the session is missing although the place exists.
  EXPECT_TRUE(Apply(c, "A", "set", 1, SessionType::kQualifying).error().Is(ErrSessionNotFound));
  // Here the session exists but nothing was ever attached to it, which is a different error from a
  // missing session.
  Championship bare = Stored({{"Race"}});
  EXPECT_TRUE(manager_->ApplyTimePenalty(ctx_, bare.ID.String(), EventID(bare), Uuid::NewV4().String(), "set",
                                         SessionType::kRace, 0, 1)
                  .error()
                  .Is(ErrSessionHasNoResult));
  EXPECT_TRUE(manager_->ApplyTimePenalty(ctx_, c.ID.String(), Uuid::NewV4().String(), Uuid::NewV4().String(), "set",
                                         SessionType::kRace, 0, 1)
                  .error()
                  .Is(ErrEventNotFound));
}

TEST_F(ChampionshipPenaltiesTimeTest, ReSortsTheClassification) {
  // B is a lap down but its time is below A's: it goes one fastest lap (80 s)
  // behind A. C, a lap down with B's time, is level with B; D, two laps down,
  // keeps the gap those two were given.
  const std::vector<PlaceSpec> race = {{"D", Laps(8, 95), 2000},
                                       {"B", {80, 90, 90, 90, 90, 90, 90, 90, 90}, 989},
                                       {"A", Laps(10, 90), 1000},
                                       {"C", Laps(9, 90), 989}};
  // In the third row D's 2000 s less 1000 s is level with A, and only the carried 91 s, making
  // 1091 s, keeps it behind B and C. In qualifying B's 89 beats A's 91, while C's 85 does not
  // count because the lap is invalid. The practice has no valid laps, so B and C with two laps
  // beat A with one, and 180 s beats 185 s.
  struct Case {
    const char* name;
    SessionType type;
    std::vector<PlaceSpec> places;
    std::string place;  // empty: a place ID that is in no result
    std::string action;
    double seconds;
    std::string want;
  } cases[] = {
      {"no penalty: laps, then time", SessionType::kRace, race, "", "remove", 0, "ABCD"},
      {"a penalty behind a car level with it", SessionType::kRace, race, "B", "set", 1, "ACBD"},
      {"a lapped car's offset carries on", SessionType::kRace, race, "D", "set", -1000, "ABCD"},
      {"a disqualified car goes last", SessionType::kRace, race, "A", "set", 0, "BCDA"},
      {"qualifying by fastest valid lap", SessionType::kQualifying,
       {{"A", {91}, 91}, {"B", {89, 95}, 184}, {"C", {85}, 85, false}, {"D", {}, 0}}, "", "remove", 0, "BACD"},
      {"without valid laps: more laps, then time", SessionType::kPractice,
       {{"A", {99}, 99, false}, {"B", {90, 90}, 180, false}, {"C", {95, 90}, 185, false}}, "", "remove", 0, "BCA"},
      {"a warm-up keeps its order", SessionType::kWarmUp, {{"B", {95}, 95}, {"A", {90}, 90}}, "A", "set", 0, "BA"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Championship c = WithSession(tc.type, tc.places);
    // Removing a penalty from a place that is in no result still succeeds and sorts again, which
    // lets the rows without a penalty test the order alone.
    ASSERT_TRUE(Apply(c, tc.place, tc.action, tc.seconds, tc.type));
    EXPECT_EQ(Order(c), tc.want);
  }
}

}  // namespace
}  // namespace orvalo::championships
