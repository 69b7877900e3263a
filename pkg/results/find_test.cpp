/*
 * Exercises the read, search, list and delete paths against a database that each test fills
 * through ResultBuilder and Stored. Expected ids come from the result that Stored returns, and
 * times are fixed UTC values, so the compared date texts are predictable. Where a state can't come
 * from a normal store, a test changes rows directly through Raw() and then calls the public
 * method. Failures are checked by error kind as well as by what remains in the tables and in the
 * audit trail.
 */
#include <gtest/gtest.h>

#include "libs/core/time_text.h"
#include "pkg/logging/testing.h"
#include "pkg/results/database_fixture_test.h"

namespace orvalo::results {
namespace {

// Fixed to 2026 and UTC, so the numbers passed here are the ones that DateTimeText prints in the
// expectations.
Time At(int month, int day, int hour, int minute = 0, int second = 0) {
  return Time::Date(2026, month, day, hour, minute, second, 0, Location::UTC());
}

// Opens the database once the base fixture is ready. Load passes no transaction, so it goes
// through the path that acquires a reader and begins its own.
class ResultsDatabaseFind : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    Open();
  }
  Expected<SessionResult> Load(int server, const Time& date, SessionType type = SessionType::kRace) {
    return db_->FindSessionResultByDateAndSessionType(nullptr, ctx_, server, date, type);
  }
};

TEST_F(ResultsDatabaseFind, LapsComeInRowOrderWithTheirDrivers) {
  ResultBuilder b;
  b.Car("g1", "Alice").Driver("g2", "Bob");
  // Alice, Bob, Alice, Bob: each driver's laps read back apart, then merged by row id.
  for (const char* guid : {"g1", "g2", "g1", "g2"}) b.Lap(Duration::Seconds(90), {Duration::Seconds(90)}, guid);
  b.Car("g3", "Cleo").Position(1);  // the same position as the first car: row order breaks the tie
  SessionResult r = Stored(b);
  auto back = Load(0, r.Date);
  ASSERT_TRUE(back) << back.error().Message();
  // Only has_value was asserted, so this dereference relies on the two cars stored above.
  const auto& places = *back->Places;
  ASSERT_EQ(places.size(), 2u);
  EXPECT_EQ(places[0].IDx, (*r.Places)[0].IDx);
  EXPECT_EQ(places[1].IDx, (*r.Places)[1].IDx);
  std::vector<std::string> laps;
  // Puts id, guid and name into one text per lap, so a single comparison covers both the order and
  // the driver assigned to each lap.
  for (const Lap& l : *places[0].Laps) laps.push_back(fmt::format("{}:{}:{}", l.IDx, l.DriverGUID, l.DriverName));
  const auto& in = *(*r.Places)[0].Laps;
  EXPECT_EQ(laps, (std::vector<std::string>{fmt::format("{}:g1:Alice", in[0].IDx), fmt::format("{}:g2:Bob", in[1].IDx),
                                            fmt::format("{}:g1:Alice", in[2].IDx), fmt::format("{}:g2:Bob", in[3].IDx)}));
  EXPECT_FALSE(places[1].Laps.has_value());  // never filled
  // The sector must have followed its lap when the lap was moved into the place.
  EXPECT_EQ((*(*places[0].Laps)[0].Sectors)[0].LapID, in[0].IDx);
}

// Three laps are stored, two by Alice and one by Bob. With Bob's drivers row gone, his place
// driver no longer comes back, and as laps and penalties are reached through it, they go too while
// the load still succeeds.
TEST_F(ResultsDatabaseFind, ADriverWithoutADriversRowIsLeftOutWithItsLaps) {
  ResultBuilder b;
  b.Car("g1", "Alice").Laps(2, 1).Driver("g2", "Bob").Lap(Duration::Seconds(91), {}, "g2").Penalty("DT");
  SessionResult r = Stored(b);
  ASSERT_TRUE(Raw()->Exec(ctx_, "DELETE FROM drivers WHERE guid = 'g2'"));
  auto back = Load(0, r.Date);
  ASSERT_TRUE(back) << back.error().Message();
  const Place& p = (*back->Places)[0];
  ASSERT_EQ(Items(p.Drivers).size(), 1u);
  EXPECT_EQ((*p.Drivers)[0].GUID, "g1");
  // Bob's penalty must not slip over to Alice: her list stays unset.
  EXPECT_FALSE((*p.Drivers)[0].Penalties.has_value());
  EXPECT_EQ(Items(p.Laps).size(), 2u);
}

TEST_F(ResultsDatabaseFind, LookupsByServerDateAndType) {
  ResultBuilder on1;
  on1.Server(1).Date(At(3, 5, 14)).Car("g1", "Alice");
  Stored(on1);
  struct Case {
    const char* name;
    int server;
    Time date;
    SessionType type;
    bool found;
  };
  // Each case after the first changes one part of the key and keeps the others, so a miss shows
  // that this part takes part in the lookup.
  const Case cases[] = {
      {"the stored one", 1, At(3, 5, 14), SessionType::kRace, true},
      {"another server", 2, At(3, 5, 14), SessionType::kRace, false},
      {"another second", 1, At(3, 5, 14, 0, 1), SessionType::kRace, false},
      {"another type", 1, At(3, 5, 14), SessionType::kInverseGridRace, false},
      // The same instant in another clock is other text.
      {"another clock", 1, At(3, 5, 14).In(Location::Fixed("", 3600)), SessionType::kRace, false},
  };
  for (const Case& c : cases) {
    auto r = Load(c.server, c.date, c.type);
    EXPECT_EQ(r.has_value(), c.found) << c.name;
    // error() may only be asked of a failed result, hence the check on the expected outcome.
    if (!c.found) {
      EXPECT_TRUE(r.error().Is(sqlite::ErrNoRows)) << c.name;
    }
  }

  // Existence ignores the server; the count does not.
  struct Exists {
    Time date;
    SessionType type;
    bool want;
  };
  for (const Exists& e : {Exists{At(3, 5, 14), SessionType::kRace, true},
                          Exists{At(3, 5, 14), SessionType::kPractice, false}, Exists{At(3, 6, 14), SessionType::kRace, false}}) {
    auto got = db_->SessionResultExists(ctx_, e.date, e.type);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, e.want) << DateTimeText(e.date);
  }
  // The one race is on server 1: asking for server 1 counts it, server 0 gives none, and -1 counts
  // across servers.
  ASSERT_TRUE(db_->DoTx(ctx_, [&](sqlite::Tx& tx) -> Status {
    EXPECT_EQ(*db_->CountResultsByDateSessionType(tx, ctx_, 1, At(3, 5, 14), SessionType::kRace), 1);
    EXPECT_EQ(*db_->CountResultsByDateSessionType(tx, ctx_, 0, At(3, 5, 14), SessionType::kRace), 0);
    EXPECT_EQ(*db_->CountResultsByDateSessionType(tx, ctx_, -1, At(3, 5, 14), SessionType::kRace), 1);
    return Ok();
  }));
}

TEST_F(ResultsDatabaseFind, SearchListsPagesAndFilters) {
  // 60 races on 1 to 6 March, 12 a day, on servers 0 and 1; the first is Ana's.
  for (int i = 0; i < 60; i++) {
    ResultBuilder b;
    // Day and hour both follow from i: 0 is 1 March 08:00 on server 0, 30 is 3 March 14:00 and the
    // first at spa, 59 is 5 March 19:00 on server 1. Dates rise with i, so newest first means i
    // counting down.
    b.Date(At(3, 1 + i / 12, 8 + i % 12)).Server(i % 2).Track(i < 30 ? "monza" : "spa", "gp");
    b.Car(fmt::format("g{}", i), i == 0 ? "Anastasia Berg" : fmt::format("Driver {}", i), "car_gt3");
    Stored(b);
  }
  ResultBuilder empty;  // no places: never in a search
  empty.Date(At(3, 2, 23));
  Stored(empty);

  struct Case {
    const char* name;
    int page_size, offset;
    const char* query;
    int server;
    Time start, end;
    int entries, total, pages;
    const char* first;  // date of the first entry
    const char* last;
  };
  // The unset end in most cases means a day from now, so they count on a clock later than the
  // seeded races. With 25 a page, the first page holds i = 59 down to 35, the last one 9 down to
  // 0. Page 7 of 60 rounds 8.57 up to 9 pages. The range case starts at 12:00 yet lists the 08:00
  // race, because only the day of a bound counts: 4 days of 12 make 48.
  const Case cases[] = {
      {"first page", 25, 0, "", -1, Time(), Time(), 25, 60, 3, "2026-03-05 19:00:00", "2026-03-03 19:00:00"},
      {"last page", 25, 50, "", -1, Time(), Time(), 10, 60, 3, "2026-03-01 17:00:00", "2026-03-01 08:00:00"},
      {"beyond the last", 25, 75, "", -1, Time(), Time(), 0, 0, 0, "", ""},
      {"no page size", 0, 0, "", -1, Time(), Time(), 0, 0, 0, "", ""},
      {"1 to 5 March leaves out the 5th", 100, 0, "", -1, At(3, 1, 12), At(3, 5, 0), 48, 48, 1,
       "2026-03-04 19:00:00", "2026-03-01 08:00:00"},
      {"one server", 100, 0, "", 1, Time(), Time(), 30, 30, 1, "2026-03-05 19:00:00", "2026-03-01 09:00:00"},
      {"a word", 100, 0, "spa", -1, Time(), Time(), 30, 30, 1, "2026-03-05 19:00:00", "2026-03-03 14:00:00"},
      {"a column filter", 100, 0, "track_name : monza", 0, Time(), Time(), 15, 15, 1, "2026-03-03 12:00:00",
       "2026-03-01 08:00:00"},
      {"a prefix without a star", 10, 0, "Anast", -1, Time(), Time(), 0, 0, 0, "", ""},
      {"a prefix with a star", 10, 0, "  anast*  ", -1, Time(), Time(), 1, 1, 1, "2026-03-01 08:00:00",
       "2026-03-01 08:00:00"},
      {"a year", 7, 0, "2026 AND Race", -1, Time(), Time(), 7, 60, 9, "2026-03-05 19:00:00", "2026-03-05 13:00:00"},
      {"a phrase", 10, 0, "\"Anastasia Berg\"", -1, Time(), Time(), 1, 1, 1, "2026-03-01 08:00:00",
       "2026-03-01 08:00:00"},
      {"an injection is only text", 10, 0, "\"x') OR 1=1 --\"", -1, Time(), Time(), 0, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    auto got = db_->SearchForSessionResults(ctx_, c.page_size, c.offset, c.query, c.server, c.start, c.end);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->Results.size(), static_cast<size_t>(c.entries)) << c.name;
    EXPECT_EQ(got->Total, c.total) << c.name;
    EXPECT_EQ(got->NumPages, c.pages) << c.name;
    EXPECT_EQ(got->PageSize, c.page_size) << c.name;
    EXPECT_EQ(got->Offset, c.offset) << c.name;
    EXPECT_GT(got->Duration.Count(), 0) << c.name;
    // front() and back() are undefined on an empty vector.
    if (c.entries == 0) continue;
    EXPECT_EQ(DateTimeText(got->Results.front().Date), c.first) << c.name;
    EXPECT_EQ(DateTimeText(got->Results.back().Date), c.last) << c.name;
  }
  // These two name fields are filled by the search alone, from columns past those that ScanFile is
  // left to read.
  auto page = db_->SearchForSessionResults(ctx_, 1, 0, "anast*", -1, Time(), Time());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Results[0].DriverNames, "Anastasia Berg");
  EXPECT_EQ(page->Results[0].CarModelIDs, "car_gt3");
  EXPECT_EQ(page->Results[0].TrackID, "monza");

  // The query language's own errors come back as SQLite gives them.
  for (const char* bad : {"anast-asia", "no_such_column: x", "\"unbalanced"}) {
    auto got = db_->SearchForSessionResults(ctx_, 10, 0, bad, -1, Time(), Time());
    EXPECT_FALSE(got) << bad;
  }

  // Every session shows in the lists, the one without places too.
  auto all = db_->ListAllResults(ctx_);
  ASSERT_TRUE(all);
  // The 60 races and the session without places.
  ASSERT_EQ(all->size(), 61u);
  EXPECT_EQ(DateTimeText(all->front().Date), "2026-03-05 19:00:00");
  EXPECT_EQ(DateTimeText((*all)[all->size() - 1].Date), "2026-03-01 08:00:00");
  // Both ends are included. Server -1 takes in all servers; of the three sessions only the 19:00
  // one, i = 23, is on server 1, which gives the single hit below.
  auto day2 = db_->FindResultsInDateRange(ctx_, -1, At(3, 2, 18), At(3, 2, 23));
  ASSERT_TRUE(day2);
  ASSERT_EQ(day2->size(), 3u);  // 18:00, 19:00 and the empty one at 23:00, in storing order
  EXPECT_EQ(DateTimeText(day2->back().Date), "2026-03-02 23:00:00");
  auto day2_server1 = db_->FindResultsInDateRange(ctx_, 1, At(3, 2, 18), At(3, 2, 23));
  ASSERT_TRUE(day2_server1);
  EXPECT_EQ(day2_server1->size(), 1u);
}

TEST_F(ResultsDatabaseFind, CreatedRangesCompareInUTC) {
  for (int hour : {7, 8, 9, 10, 11}) {
    ResultBuilder b;
    b.Date(At(3, 5, hour)).Car("g1", "Alice");
    SessionResult r = Stored(b);
    // Creation time is set to the same hour as the session date, so the dates collected below tell
    // which creation times matched.
    ASSERT_TRUE(Raw()->Exec(ctx_, fmt::format("UPDATE session_result SET created_at_utc = '2026-03-05 {:02d}:00:00'"
                                              " WHERE id = {}",
                                              hour, r.IDx)));
  }
  Location plus2 = Location::Fixed("", 2 * 3600);
  // 10:00 to 12:00 at UTC+2 is 08:00 to 10:00 UTC, both ends included, so hours 8, 9 and 10 match.
  // Without the conversion, 10 and 11 would come back instead.
  auto got = db_->FindResultsCreatedInDateRange(ctx_, -1, Time::Date(2026, 3, 5, 10, 0, 0, 0, plus2),
                                                Time::Date(2026, 3, 5, 12, 0, 0, 0, plus2));
  ASSERT_TRUE(got);
  std::vector<std::string> dates;
  for (const File& f : *got) dates.push_back(DateTimeText(f.Date));
  EXPECT_EQ(dates, (std::vector<std::string>{"2026-03-05 08:00:00", "2026-03-05 09:00:00", "2026-03-05 10:00:00"}));
}

// Takes the row counts with only the kept session stored, adds a second session that shares the
// driver g1, deletes it, and expects the counts to return to where they were.
TEST_F(ResultsDatabaseFind, DeleteClearsTheSessionAndKeepsDrivers) {
  ResultBuilder keep;
  keep.Date(At(3, 4, 10)).Car("g1", "Alice").Laps(2, 2).Penalty("DT").Collision("g1", "");
  Stored(keep);
  // One text for all the tables, so a mismatch shows at once which table differs.
  auto counts = [&] {
    std::string out;
    for (const char* t : kSessionTables) out += fmt::format("{}={} ", t, Count(t));
    return out;
  };
  std::string before = counts();
  ResultBuilder gone;
  gone.Date(At(3, 5, 10)).Server(2).Car("g1", "Alice").Laps(3, 2).Penalty("DT").Car("g2", "Bob").Laps(1, 1);
  gone.Collision("g1", "g2");
  Stored(gone);
  // Makes sure the second session did add rows; otherwise the equality after the delete would
  // prove nothing.
  ASSERT_NE(counts(), before);

  // The audit entry takes its actor from the context, so the delete is called with one that
  // carries a name to look for.
  Context actor = audit::WithActor(ctx_, "account-id", "admin", false);
  ASSERT_TRUE(db_->DeleteSessionResultByDateAndSessionType(actor, At(3, 5, 10), SessionType::kRace, 2));
  EXPECT_EQ(counts(), before);  // all eight tables hold only the kept session
  // Both drivers stay, even g2, who raced only in the deleted session.
  EXPECT_EQ(Count("drivers"), 2);
  ASSERT_EQ(audited_.size(), 1u);
  EXPECT_EQ(audited_[0].Action, "Delete session results");
  EXPECT_EQ(audited_[0].Target, "2026-03-05_10-00-00_RACE");
  ASSERT_TRUE(audited_[0].Actor.has_value());
  EXPECT_EQ(audited_[0].Actor->Name, "admin");

  auto again = db_->DeleteSessionResultByDateAndSessionType(actor, At(3, 5, 10), SessionType::kRace, 2);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(sqlite::ErrNoRows));
  // The failed second delete stops at the lookup, so the audit trail still holds the one entry.
  EXPECT_EQ(audited_.size(), 1u);

  // A deleted result can be stored again.
  auto exists = db_->SessionResultExists(ctx_, At(3, 5, 10), SessionType::kRace);
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
}

TEST_F(ResultsDatabaseFind, AFailedAuditEntryIsLoggedAndTheDeleteStands) {
  ResultBuilder b;
  b.Car("g1", "Alice");
  SessionResult r = Stored(b);
  audit_error_ = Error::New("disk full");
  std::vector<std::string> logged;
  // The capture lives only inside this lambda, which is called on the spot, so log lines from the
  // checks afterwards are not collected.
  Status st = [&] {
    logging::Capture capture;
    auto deleted = db_->DeleteSessionResultByDateAndSessionType(ctx_, r.Date, r.Type, 0);
    logged = capture.Lines();
    return deleted;
  }();
  ASSERT_TRUE(st);
  EXPECT_EQ(Count("session_result"), 0);
  ASSERT_EQ(logged.size(), 1u);
  // The line must carry the underlying error as well as the message, or the cause would be lost,
  // since the caller gets a success.
  for (const char* part : {"level=error", "Failed to add audit entry: Delete session results", "disk full"}) {
    EXPECT_NE(logged[0].find(part), std::string::npos) << logged[0];
  }
}

TEST_F(ResultsDatabaseFind, AttachingAChampionship) {
  ResultBuilder b;
  b.Car("g1", "Alice");
  SessionResult r = Stored(b);
  Uuid champ = *Uuid::Parse("0b6f3b4e-64e4-4bbc-9f9c-1b3f1a0f6a11");
  ASSERT_TRUE(db_->AttachChampionshipIDToResultsID(ctx_, r.IDx, champ));
  // An id that matches no row is not an error; the query below shows that the stored row kept the
  // first championship.
  ASSERT_TRUE(db_->AttachChampionshipIDToResultsID(ctx_, r.IDx + 100, Uuid::NewV4()));  // no such row
  EXPECT_EQ(Rows("SELECT id, championship_id FROM session_result"),
            fmt::format("{}|0b6f3b4e-64e4-4bbc-9f9c-1b3f1a0f6a11", r.IDx));
  auto back = Load(0, r.Date);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->HasLinkedChampionship());
}

// The order of the steps counts: the creation time is spoiled first because Load still needs a
// matching date to reach that column. With the date spoiled first, it would report ErrNoRows
// instead of ErrBadTime.
TEST_F(ResultsDatabaseFind, UnreadableRowsAndEndedDatabases) {
  ResultBuilder b;
  b.Car("g1", "Alice");
  SessionResult r = Stored(b);
  ASSERT_TRUE(Raw()->Exec(ctx_, "UPDATE session_result SET created_at_utc = 'yesterday'"));
  auto load = Load(0, r.Date);
  ASSERT_FALSE(load);
  EXPECT_TRUE(load.error().Is(ErrBadTime)) << load.error().Message();
  ASSERT_TRUE(Raw()->Exec(ctx_, "UPDATE session_result SET date = 'soon'"));
  // The list has a single row, and its unreadable date fails the call as a whole.
  auto list = db_->ListAllResults(ctx_);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Is(ErrBadTime));

  // Cancels a derived context only, so ctx_ stays usable for the steps that follow.
  auto [cancelled, cancel] = ctx_.WithCancel();
  cancel();
  auto st = db_->SessionResultExists(cancelled, r.Date, r.Type);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrContextCanceled));

  // Closing comes last, since reads and writes on this database fail from here on.
  ASSERT_TRUE(db_->Close());
  auto closed = db_->ListAllResults(ctx_);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(sqlite::ErrClosed));
  EXPECT_FALSE(db_->CreateSessionResult(nullptr, ctx_, r));
  EXPECT_TRUE(db_->Close());  // a second close is harmless
}

// Runs the same insert twice: first with a callback that fails after it, which must leave no row
// and hand back the callback's own error, then with one that succeeds, which must leave exactly
// one.
TEST_F(ResultsDatabaseFind, DoTxCommitsOrRollsBack) {
  const char* insert = "INSERT INTO drivers (guid) VALUES ('x')";
  auto failed = db_->DoTx(ctx_, [&](sqlite::Tx& tx) -> Status {
    ORVALO_TRY(tx.Exec(ctx_, insert));
    return Unexpected(Error::New("no"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no");
  EXPECT_EQ(Count("drivers"), 0);
  ASSERT_TRUE(db_->DoTx(ctx_, [&](sqlite::Tx& tx) { return tx.Exec(ctx_, insert); }));
  EXPECT_EQ(Count("drivers"), 1);
}

}  // namespace
}  // namespace orvalo::results
