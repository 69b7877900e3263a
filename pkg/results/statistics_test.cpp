/*
 * Checks the statistics queries against small session results stored in a database. A builder
 * makes the results, and the driver or overall figures read back are compared with totals worked
 * out by hand. Several expected values rest on the builder's defaults, such as a race time of 30
 * minutes and 1 s for a first car. The last test covers the wording of the driving time and needs
 * no database.
 */
#include <gtest/gtest.h>

#include "libs/record/json.h"
#include "pkg/results/database_fixture_test.h"

namespace orvalo::results {
namespace {

// Sessions in one month, in UTC, so that a higher day is a newer session.
Time At(int day, int hour = 12) { return Time::Date(2026, 3, day, hour, 0, 0, 0, Location::UTC()); }

class ResultsStatistics : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    Open();
  }
  int64_t DriverID(const std::string& guid) { return std::stoll(Rows("SELECT id FROM drivers WHERE guid = '" + guid + "'")); }
  // The method takes the drivers-table id, so the GUID is looked up first. On an error the test is
  // marked failed but goes on with an empty value.
  DriverWithSessions Driver(const std::string& guid) {
    auto d = db_->Driver(ctx_, DriverID(guid));
    EXPECT_TRUE(d) << d.error().Message();
    return d ? *d : DriverWithSessions{};
  }
};

TEST_F(ResultsStatistics, AWarmUpWinIsARaceWon) {
  ResultBuilder b;
  // A lone car is first, so the one session counts as a race, a win and a podium at once.
  b.Type(SessionType::kWarmUp).Car("g1", "Alice").Laps(2, 0);
  Stored(b);
  DriverStats d = Driver("g1").Driver;
  EXPECT_EQ(d.Name, "Alice");
  EXPECT_EQ(d.NumRaces, 1);
  EXPECT_EQ(d.NumWins, 1);
  EXPECT_EQ(d.NumPodiums, 1);
  EXPECT_EQ(d.NumQualifyings, 0);
  EXPECT_EQ(d.NumPractices, 0);
  EXPECT_EQ(d.NumLaps, 2);
  EXPECT_EQ(d.TimeSpentDriving, Duration::Minutes(30) + Duration::Seconds(1));
}

TEST_F(ResultsStatistics, DriverCareer) {
  // Qualifying: pole, laps of 100 s and 110 s, one invalid, a cut; the newest name.
  ResultBuilder q;
  q.Date(At(5)).Type(SessionType::kQualifying).Car("g1", "Old Name");
  // The invalid lap of 80 s is the fastest; if it counted, this session would score about 79.2
  // instead of 95.
  q.Lap(Duration::Seconds(100), {}).Lap(Duration::Seconds(110), {}).Lap(Duration::Seconds(80), {}, "", false);
  q.LastCar().Laps->back().NumCuts = 2;
  q.Car("g2", "Bob").Lap(Duration::Seconds(99), {});
  // g1 is the first-named driver in two of the three, and those two are its crashes.
  q.Collision("g1", "g2").Collision("g2", "g1").Collision("g1", "");
  Stored(q);
  // Race: third and disqualified, laps of 90 s, an unknown race time.
  ResultBuilder r;
  r.Date(At(6)).Type(SessionType::kRace).Car("g2", "Bob").Car("g3", "Cleo").Car("g1", "Alice");
  r.LastCar().Disqualified = true;
  // The limit itself already counts as unknown, as the query keeps times strictly below it.
  r.TotalTime(Duration(kUnknownRaceTime)).Lap(Duration::Seconds(90), {}).Lap(Duration::Seconds(90), {});
  Stored(r);
  ResultBuilder p;
  // Stored last but dated first: the name follows the order of storing, while the recent sessions
  // follow the date.
  p.Date(At(4)).Type(SessionType::kPractice).Car("g1", "Alice").TotalTime(Duration::Seconds(10));
  Stored(p);

  auto got = Driver("g1");
  const DriverStats& d = got.Driver;
  EXPECT_EQ(d.GUID, "g1");
  EXPECT_EQ(d.Name, "Alice");  // the row stored last
  EXPECT_EQ(d.NumRaces, 1);
  EXPECT_EQ(d.NumWins, 0);
  EXPECT_EQ(d.NumPodiums, 1);
  EXPECT_EQ(d.NumQualifyings, 1);
  EXPECT_EQ(d.NumPolePositions, 1);
  EXPECT_EQ(d.NumPractices, 1);
  EXPECT_EQ(d.NumDQs, 1);
  EXPECT_EQ(d.NumLaps, 5);
  EXPECT_EQ(d.NumInvalid, 1);
  EXPECT_EQ(d.NumCuts, 2);
  EXPECT_EQ(d.NumCrashes, 2);  // as the colliding driver only
  EXPECT_EQ(d.TimeSpentDriving, Duration::Minutes(30) + Duration::Seconds(1) + Duration::Seconds(10));
  // Qualifying averages 105 s against a best of 100 s, giving 95; the race has equal laps, giving
  // 100. The practice has no laps and stays out of the mean.
  EXPECT_DOUBLE_EQ(d.Consistency, 97.5);  // (95 + 100) / 2

  ASSERT_EQ(got.RecentSessions.size(), 3u);
  const DriverRecentSession& newest = got.RecentSessions[0];
  EXPECT_EQ(newest.Type, SessionType::kRace);
  EXPECT_EQ(newest.Position, 3);
  EXPECT_TRUE(newest.Disqualified);
  EXPECT_EQ(newest.CarModel, "Model car_gt3");
  EXPECT_EQ(newest.URLKey(), "2026-03-06_12-00-00_RACE");
  EXPECT_EQ(got.RecentSessions[2].Type, SessionType::kPractice);
}

TEST_F(ResultsStatistics, AtMostTenRecentSessionsNewestFirst) {
  for (int day = 1; day <= 12; day++) {
    ResultBuilder b;
    b.Date(At(day)).Car("g1", "Alice");
    Stored(b);
  }
  auto recent = db_->RecentSessions(ctx_, "g1");
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 10u);
  EXPECT_EQ(recent->front().Date, At(12));
  // Days 12 down to 3 make ten; days 1 and 2 fall off.
  EXPECT_EQ(recent->back().Date, At(3));
  EXPECT_TRUE(db_->RecentSessions(ctx_, "nobody")->empty());
}

TEST_F(ResultsStatistics, UnknownAndEmptiedDriversFail) {
  EXPECT_TRUE(db_->Driver(ctx_, 12345).error().Is(sqlite::ErrNoRows));
  ResultBuilder b;
  b.Car("g1", "Alice");
  SessionResult r = Stored(b);
  int64_t id = DriverID("g1");
  ASSERT_TRUE(db_->DeleteSessionResultByDateAndSessionType(ctx_, r.Date, r.Type, r.ServerID));
  // Deleting the session leaves the drivers row in place, so the id is still found but has no
  // name.
  EXPECT_TRUE(db_->Driver(ctx_, id).error().Is(ErrDriverNotFound));
}

TEST_F(ResultsStatistics, OverallTotalsAndTopLists) {
  const SessionType types[] = {SessionType::kPractice, SessionType::kQualifying, SessionType::kRace,
                               SessionType::kInverseGridRace, SessionType::kWarmUp, SessionType::kRace};
  int day = 1;
  for (SessionType t : types) {
    ResultBuilder b;
    b.Date(At(day)).Type(t).Track(day % 2 ? "spa" : "monza", "gp");
    day++;
    b.Car("g1", "Alice", "car_a").TotalTime(Duration::Milliseconds(1999)).Laps(2, 0);
    b.Car("g2", "Bob", "car_b").TotalTime(Duration(kUnknownRaceTime));
    // The third car runs in the two kRace sessions and has a second, non-player driver. It adds
    // two drivers but one car to each of those results.
    if (t == SessionType::kRace) b.Car("g3", "Cleo", "car_a").Driver("g4", "Bot", false);
    b.Collision("g1", "g2");
    Stored(b);
  }
  auto s = db_->OverallStats(ctx_);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->NumPracticeSessions, 1);
  EXPECT_EQ(s->NumQualifyingSessions, 1);
  EXPECT_EQ(s->NumRaceSessions, 4);
  EXPECT_EQ(s->NumDrivers, 4);
  EXPECT_EQ(s->NumLaps, 12);
  EXPECT_EQ(s->NumCollisions, 6);
  // g1 gives 1 s in each of six sessions; the third car keeps the builder's 30 minutes and 3 s in
  // two races.
  EXPECT_EQ(s->TimeSpentDriving, 6 * 1 + 2 * (30 * 60 + 3));  // whole seconds per place, the unknown left out
  ASSERT_EQ(s->MostActiveDrivers.size(), 3u);  // the AI driver is no player
  EXPECT_EQ(s->MostActiveDrivers[2].Name, "Cleo");
  EXPECT_EQ(s->MostActiveDrivers[2].NumSessions, 2);
  EXPECT_EQ(s->MostActiveDrivers[2].DriverID, DriverID("g3"));
  ASSERT_EQ(s->MostPopularCars.size(), 2u);
  EXPECT_EQ(s->MostPopularCars[0].Name, "Model car_a");
  EXPECT_EQ(s->MostPopularCars[0].TimesUsed, 8);
  ASSERT_EQ(s->MostPopularTracks.size(), 2u);
  EXPECT_EQ(s->MostPopularTracks[0].TimesUsed, 3);

  auto two = db_->MostActiveDrivers(ctx_, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
}

TEST_F(ResultsStatistics, AnEmptyDatabaseGivesZeros) {
  auto s = db_->OverallStats(ctx_);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(record::Encode(*s).value(),
            "{\"NumPracticeSessions\":0,\"NumQualifyingSessions\":0,\"NumRaceSessions\":0,\"NumDrivers\":0,"
            "\"MostActiveDrivers\":[],\"MostPopularCars\":[],\"MostPopularTracks\":[],\"NumLaps\":0,\"NumDQs\":0,"
            "\"NumCollisions\":0,\"NumCuts\":0,\"TimeSpentDriving\":0}\n");
  EXPECT_EQ(s->HumanReadableTimeSpentDriving(), "0 years, 0 days, 0 hours, 0 minutes");
}

TEST(ResultsStatisticsTime, InWords) {
  struct Case {
    int64_t seconds;
    const char* want;
  };
  // With the longer year, 31,536,000 s is 0.99987 of one: 364.954 days, then 22.889 hours, then
  // 53.3 minutes, each cut down.
  const Case cases[] = {
      {60, "0 years, 0 days, 0 hours, 0 minutes"},
      {3600, "0 years, 0 days, 0 hours, 59 minutes"},
      {31540000, "1 years, 0 days, 0 hours, 0 minutes"},
      {31536000, "0 years, 364 days, 22 hours, 53 minutes"},
  };
  for (const Case& c : cases) {
    OverallStats s;
    s.TimeSpentDriving = c.seconds;
    EXPECT_EQ(s.HumanReadableTimeSpentDriving(), c.want) << c.seconds;
  }
}

}  // namespace
}  // namespace orvalo::results
