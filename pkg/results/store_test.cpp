/*
 * Checks what storing a session result writes, by counting table rows and reading them back as
 * text. Results come from a builder and go in through CreateSessionResult, with its own
 * transaction or with one from DoTx. The tests cover links between rows, shared drivers, skipped
 * laps, unmatched collisions, rollback after a failure, and the order of lists. The last one
 * stores a result, finds it again and compares the JSON of both, after AsStored has levelled the
 * fields that do not survive storing.
 */
#include <gtest/gtest.h>

#include "libs/core/time_text.h"
#include "libs/record/json.h"
#include "pkg/results/database_fixture_test.h"

namespace orvalo::results {
namespace {

class ResultsDatabaseStore : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    Open();
  }
  // A null transaction makes the method begin and end its own.
  Status Store(SessionResult& r) { return db_->CreateSessionResult(nullptr, ctx_, r); }
  // Joins the row counts in the order of kSessionTables, so a single comparison shows whether
  // anything was left in one of those tables.
  std::string Counts() {
    std::string out;
    for (const char* t : kSessionTables) out += (out.empty() ? "" : "/") + std::to_string(Count(t));
    return out;
  }
};

// Two cars of one driver each, two laps of two sectors each, a penalty and a contact.
SessionResult TwoPlaces() {
  ResultBuilder b;
  b.Car("76561190000000001", "Alice", "car_a").Laps(2, 2).Penalty("DriveThrough");
  b.Car("76561190000000002", "Bob", "car_b").Laps(2, 2);
  b.Collision("76561190000000001", "76561190000000002");
  return b.Build();
}

TEST_F(ResultsDatabaseStore, TheTwoPlaceExampleWritesEveryRowOnce) {
  // Two cars with two laps each make 4 laps, and two sectors a lap make 8.
  SessionResult r = TwoPlaces();
  ASSERT_TRUE(Store(r));
  // session, places, drivers, laps, sectors, penalties, collisions, full-text row
  EXPECT_EQ(Counts(), "1/2/2/4/8/1/1/1");
  EXPECT_EQ(Count("drivers"), 2);

  // Row ids are written back, owners and collisions are not.
  const Place& a = (*r.Places)[0];
  const Place& b = (*r.Places)[1];
  EXPECT_GT(r.IDx, 0);
  EXPECT_GT(a.IDx, 0);
  EXPECT_GT((*a.Drivers)[0].IDx, 0);
  EXPECT_GT((*(*a.Drivers)[0].Penalties)[0].IDx, 0);
  EXPECT_GT((*a.Laps)[1].IDx, 0);
  EXPECT_GT((*(*a.Laps)[1].Sectors)[1].IDx, 0);
  EXPECT_EQ(a.SessionResultID, 0);
  EXPECT_EQ((*a.Drivers)[0].DriverID, 0);
  EXPECT_EQ((*r.Collisions)[0].IDx, 0);
  EXPECT_EQ((*r.Collisions)[0].ResultsPlaceID, 0);

  // A collision's date keeps its fraction and zone, unlike the session's date below, which ends at
  // the second.
  EXPECT_EQ(Rows("SELECT results_place_id, results_place_driver_id, results_other_place_id,"
                 " results_other_place_driver_id, date, magnitude, caused_damage, collider FROM session_collisions"),
            fmt::format("{}|{}|{}|{}|2026-03-05 14:08:10.25 +0000 UTC|42.5|1|Car", a.IDx, (*a.Drivers)[0].IDx, b.IDx,
                        (*b.Drivers)[0].IDx));
  // The creation time differs from run to run, so its length is compared: 19 characters for a date
  // and a time to the second.
  EXPECT_EQ(Rows("SELECT session_type, date, server_id, track_id, track_layout_id, driver_names, car_model_ids,"
                 " collision_magnitude_metric, length(created_at_utc) FROM session_result"),
            "2|2026-03-05 14:07:09|0|monza|gp|Alice, Bob|car_a,car_b|Km/h|19");
  EXPECT_EQ(Rows("SELECT date, session_type_name, track_name, car_names, drivers_names, session_result_id"
                 " FROM results_search"),
            fmt::format("2026-03-05 14:07:09|Race|Autodromo monza gp|Model car_a, Model car_b|Alice, Bob|{}", r.IDx));
  // The first lap's two sectors are stored before the second lap, so the lowest two ids share one
  // lap.
  EXPECT_EQ(Rows("SELECT session_lap_id FROM session_lap_sector ORDER BY id LIMIT 2"),
            fmt::format("{};{}", (*a.Laps)[0].IDx, (*a.Laps)[0].IDx));
}

TEST_F(ResultsDatabaseStore, OneDriversRowPerGUIDAcrossStores) {
  ResultBuilder b;
  // g1 sits in two cars of one result, so the second lookup must see a row not yet committed; g2
  // comes back in a later store.
  b.Car("g1", "Alice").Car("g1", "Alice").Car("g2", "Bob");
  SessionResult first = b.Build();
  ASSERT_TRUE(Store(first));
  SessionResult later = ResultBuilder().Type(SessionType::kPractice).Car("g2", "Bob").Car("g3", "Cleo").Build();
  ASSERT_TRUE(Store(later));
  EXPECT_EQ(Rows("SELECT guid, count(*) FROM drivers GROUP BY guid ORDER BY guid"), "g1|1;g2|1;g3|1");
}

TEST_F(ResultsDatabaseStore, LapsOfNobodyInTheCarAreLeftOut) {
  ResultBuilder b;
  // g2 drives in this session but not in this car, so the middle lap is skipped with its sector.
  // The laps around it stay: 2 laps with 2 sectors each.
  b.Car("g1", "Alice").Laps(1, 2).Lap(Duration::Seconds(91), {Duration::Seconds(91)}, "g2").Laps(1, 2);
  b.Car("g2", "Bob").Laps(1, 1);
  b.Result().Places->back().Drivers->clear();  // a car without drivers keeps no laps
  SessionResult r = b.Build();
  ASSERT_TRUE(Store(r));
  EXPECT_EQ(Count("results_place"), 2);
  EXPECT_EQ(Count("session_lap"), 2);
  EXPECT_EQ(Count("session_lap_sector"), 4);
  EXPECT_EQ((*(*r.Places)[0].Laps)[1].IDx, 0);  // the foreign lap got no row
}

TEST_F(ResultsDatabaseStore, CollisionsNobodyCanBeFoundForStoreMinusOne) {
  ResultBuilder b;
  b.Car("g1", "Alice").Car("g2", "Bob");
  b.Collision("g1", "");          // the environment
  b.Collision("ghost", "g2");     // a driver not in the result
  b.Collision("g2", "g1");
  SessionResult r = b.Build();
  ASSERT_TRUE(Store(r));
  int64_t p1 = (*r.Places)[0].IDx, d1 = (*(*r.Places)[0].Drivers)[0].IDx;
  int64_t p2 = (*r.Places)[1].IDx, d2 = (*(*r.Places)[1].Drivers)[0].IDx;
  // The four ids are place and driver, then the other place and driver. A side without a match
  // does not stop the other from being filled.
  EXPECT_EQ(Rows("SELECT results_place_id, results_place_driver_id, results_other_place_id,"
                 " results_other_place_driver_id FROM session_collisions ORDER BY id"),
            fmt::format("{}|{}|-1|-1;-1|-1|{}|{};{}|{}|{}|{}", p1, d1, p2, d2, p2, d2, p1, d1));
}

TEST_F(ResultsDatabaseStore, AFailureAtTheThirdPlaceLeavesNothing) {
  ResultBuilder b;
  b.Car("g1", "Alice").Laps(2, 2).Penalty("DT").Car("g2", "Bob").Laps(1, 1).Car("g3", "Cleo").Car("g4", "Dan");
  b.Collision("g1", "g2");
  // The trigger lives on the writer's connection only.
  const char* trigger =
      "CREATE TEMP TRIGGER refuse_third BEFORE INSERT ON main.results_place"
      " WHEN (SELECT count(*) FROM main.results_place WHERE session_result_id = NEW.session_result_id) = 2"
      " BEGIN SELECT RAISE(ABORT, 'third place refused'); END";
  // Goes through DoTx so that it runs on the connection that does the storing.
  ASSERT_TRUE(db_->DoTx(ctx_, [&](sqlite::Tx& tx) { return tx.Exec(ctx_, trigger); }));

  SessionResult own = b.Build();
  auto st = Store(own);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "third place refused");
  EXPECT_EQ(Counts(), "0/0/0/0/0/0/0/0");
  // Rows of the drivers table are inserted in the same transaction and are undone with it.
  EXPECT_EQ(Count("drivers"), 0);

  // In a caller's transaction the failure comes back the same; the caller rolls back.
  SessionResult given = b.Build();
  // The store's error is returned from the callback, which makes DoTx roll back.
  auto in_tx = db_->DoTx(ctx_, [&](sqlite::Tx& tx) { return db_->CreateSessionResult(&tx, ctx_, given); });
  ASSERT_FALSE(in_tx);
  EXPECT_EQ(in_tx.error().Message(), "third place refused");
  EXPECT_EQ(Counts(), "0/0/0/0/0/0/0/0");

  // Without the trigger an equal result stores in full, so the two failures left the writer
  // usable.
  ASSERT_TRUE(db_->DoTx(ctx_, [&](sqlite::Tx& tx) { return tx.Exec(ctx_, "DROP TRIGGER temp.refuse_third"); }));
  SessionResult again = b.Build();
  ASSERT_TRUE(Store(again));
  EXPECT_EQ(Count("results_place"), 4);
}

TEST_F(ResultsDatabaseStore, ListsOfNamesAndCarsInByteOrder) {
  // Capital letters come before small ones in byte order, which puts Zoe ahead of adam. The
  // session row repeats car_b for its two cars; the search row names it once, in car order.
  ResultBuilder b;
  b.Car("g1", "Zoe", "car_b").Car("g2", "adam", "car_a").Car("g3", "Bob", "car_b");
  SessionResult r = b.Build();
  ASSERT_TRUE(Store(r));
  EXPECT_EQ(Rows("SELECT driver_names, car_model_ids FROM session_result"), "Bob, Zoe, adam|car_a,car_b,car_b");
  EXPECT_EQ(Rows("SELECT car_names, drivers_names FROM results_search"), "Model car_b, Model car_a|Zoe, adam, Bob");
}

TEST_F(ResultsDatabaseStore, WithAGivenTransactionTheCallerEndsIt) {
  SessionResult r = TwoPlaces();
  auto st = db_->DoTx(ctx_, [&](sqlite::Tx& tx) -> Status {
    ORVALO_TRY(db_->CreateSessionResult(&tx, ctx_, r));
    // Read through the same transaction, which sees the row before any commit.
    auto n = db_->CountResultsByDateSessionType(tx, ctx_, 0, r.Date, r.Type);
    if (!n) return Unexpected(n.error());
    EXPECT_EQ(*n, 1);
    return Unexpected(Error::New("changed my mind"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "changed my mind");
  EXPECT_EQ(Counts(), "0/0/0/0/0/0/0/0");
}

TEST_F(ResultsDatabaseStore, StoringTwiceKeepsTwoCopies) {
  SessionResult r = TwoPlaces();
  ASSERT_TRUE(Store(r));
  // Kept aside because the second store overwrites the ids in r. A second copy with the same date
  // and type is not rejected.
  int64_t first = r.IDx;
  ASSERT_TRUE(Store(r));
  EXPECT_NE(r.IDx, first);
  EXPECT_EQ(Counts(), "2/4/4/8/16/2/2/2");
  EXPECT_EQ(Count("drivers"), 2);
}

// What a stored result reads back as: the fields that are not stored emptied,
// the ids only the database gives filled, never-filled lists for empty ones.
SessionResult AsStored(SessionResult r, const SessionResult& back) {
  // r is a copy, so the caller's result is unchanged. It must have been stored already, since its
  // row ids are compared as they are.
  r.CreatedAtUTC = back.CreatedAtUTC;
  r.FullURL.clear();
  for (size_t i = 0; i < r.Places->size(); i++) {
    Place& p = (*r.Places)[i];
    const Place& q = (*back.Places)[i];
    p.DriverGUID.clear();
    p.DriverName.clear();
    p.IsPlayer = false;
    for (size_t k = 0; k < p.Drivers->size(); k++) {
      PlaceDriver& d = (*p.Drivers)[k];
      // The row id from the drivers table, which storing does not write back.
      d.DriverID = (*q.Drivers)[k].DriverID;
      if (d.Penalties->empty()) d.Penalties.reset();
    }
    for (Lap& l : *p.Laps) {
      for (const PlaceDriver& d : *p.Drivers) {
        // A lap read back carries its driver's name, looked up here among the drivers of the same
        // car.
        if (d.GUID == l.DriverGUID) l.DriverName = d.Name;
      }
      // Done before an empty list is dropped below, as the loop needs the list to exist.
      for (Sector& s : *l.Sectors) s.LapID = l.IDx;
      if (l.Sectors->empty()) l.Sectors.reset();
    }
    if (p.Laps->empty()) p.Laps.reset();
  }
  // A collision is stored with row ids and not with GUIDs, so the GUIDs come back empty.
  for (Collision& c : *r.Collisions) c.DriverGUID = c.OtherDriverGUID = "";
  if (r.Collisions->empty()) r.Collisions.reset();
  return r;
}

TEST_F(ResultsDatabaseStore, ARoundTripGivesTheSameJSONButForUnstoredFields) {
  ResultBuilder b;
  b.Type(SessionType::kQualifying).Server(3).Track("spa", "").Preset("p-1").Championship("c-1");
  b.Result().IsWetSession = true;
  b.Result().FullURL = "https://elsewhere.example/result";
  b.Car("g1", "Alice", "car_a").Class("GT3").Team("Blue").Laps(3, 3).Penalty("DT").Penalty("Time", true);
  b.LastCar().CupCategory = CupCategory::kSilver;
  b.LastCar().Ballast = 15;
  b.LastCar().RaceNumber = 7;
  b.LastCar().Disqualified = true;
  b.LastCar().TimePenalty = Duration::Seconds(5);
  // A second driver in the same car with a lap of its own, so that lap must be tied to the right
  // one of two.
  b.Driver("g4", "Dora", false).Lap(Duration::Seconds(95), {Duration::Seconds(95)}, "g4");
  (*b.LastCar().Laps)[1].HasPitted = true;
  (*b.LastCar().Laps)[2].NumCuts = 2;
  b.Car("g2", "Bob", "car_b").Class("GT4");
  b.Collision("g1", "g2").Collision("g2", "");
  SessionResult r = b.Build();
  // The creation time is stored to the second, and a slow run may cross one.
  const Time before = Time::Now().Truncate(Duration::Seconds(1));
  ASSERT_TRUE(Store(r));
  auto back = db_->FindSessionResultByDateAndSessionType(nullptr, ctx_, 3, r.Date, SessionType::kQualifying);
  const Time after = Time::Now();
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_FALSE(back->CreatedAtUTC.Before(before)) << back->CreatedAtUTC.RFC3339Nano() << " before " << before.RFC3339Nano();
  EXPECT_FALSE(back->CreatedAtUTC.After(after)) << back->CreatedAtUTC.RFC3339Nano() << " after " << after.RFC3339Nano();
  EXPECT_EQ(*record::Encode(*back), *record::Encode(AsStored(r, *back)));
  // Sorted by name, although Dora shares the first car and is stored before Bob.
  EXPECT_EQ(back->DriverNames, "Alice, Bob, Dora");
  EXPECT_GT((*(*back->Places)[0].Drivers)[0].DriverID, 0);
}

}  // namespace
}  // namespace orvalo::results
