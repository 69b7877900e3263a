/*
 * Checks the bridge against a real results database opened by the base fixture. Results are stored
 * through a builder and their creation time is then rewritten, which lets a test place them before
 * or after a recorded start. The tag column is read back with plain SQL to see which rows the
 * bridge touched.
 */
#include "pkg/championships/results_bridge.h"

#include <gtest/gtest.h>

#include "libs/core/time_text.h"
#include "orvalo/multiserver.h"
#include "pkg/results/database_fixture_test.h"

namespace orvalo::championships {
namespace {

using results::ResultBuilder;
using results::SessionType;

// The base SetUp and Open must run first, since the bridge shares the database they prepare.
class ResultsBridgeTest : public results::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    Open();
    bridge_ = std::make_unique<ResultsBridge>(db_);
    champ_.ID = Uuid::NewV4();
  }
  // A result of server 1 whose stored creation time is the given second.
  void StoreCreatedAt(const Time& created, SessionType type, int minute) {
    ResultBuilder b;
    b.Server(1).Type(type).Date(Time::Date(2026, 3, 5, 14, minute, 0, 0, Location::UTC())).Car("1", "Ann").Laps(1, 1);
    results::SessionResult r = Stored(b);
    auto c = Raw();
    // The search goes by creation time, not by the session date given to the builder, so the
    // column is set directly.
    auto st = c->Prepare(ctx_, "UPDATE session_result SET created_at_utc = ?1 WHERE id = ?2");
    ASSERT_TRUE(st);
    st->BindAll(DateTimeText(created.UTC()), r.IDx);
    ASSERT_TRUE(st->Run());
  }
  std::string Tags() { return Rows("SELECT id, championship_id FROM session_result ORDER BY id"); }

  std::unique_ptr<ResultsBridge> bridge_;
  Championship champ_;
  ChampionshipEvent event_;
};

TEST_F(ResultsBridgeTest, NoStartIsNoServer) {
  auto r = bridge_->Results(ctx_, 1, champ_, event_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrServerNotFound));
}

TEST_F(ResultsBridgeTest, ResultsSinceTheLastStart) {
  ASSERT_TRUE(bridge_->BeforeStart(ctx_, 1, champ_, event_));
  auto none = bridge_->Results(ctx_, 1, champ_, event_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoNewResultFound));

  // A second start counts from then: the first start's result is older.
  Time now = Time::Now();
  // Five seconds back puts this result before the second start and so outside the searched window.
  StoreCreatedAt(now.Add(Duration::Seconds(-5)), SessionType::kQualifying, 1);
  ASSERT_TRUE(bridge_->BeforeStart(ctx_, 1, champ_, event_));
  Time start = Time::Now();
  // Stored at the very second of the start: found.
  StoreCreatedAt(start, SessionType::kRace, 2);

  auto found = bridge_->Results(ctx_, 1, champ_, event_);
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Type, SessionType::kRace);
  // Row 1, the older qualifying result, keeps an empty tag; only the race that was found carries
  // the championship.
  EXPECT_EQ(Tags(), "1|;2|" + champ_.ID.String());

  // Another server's start is its own.
  EXPECT_TRUE(bridge_->Results(ctx_, 2, champ_, event_).error().Is(ErrServerNotFound));
}

// The race is stored as kRace and asked for as kInverseGridRace; the lookup succeeds only because
// the type is reduced to its base first.
TEST_F(ResultsBridgeTest, ImportFindsAnInverseGridRaceAsTheRace) {
  StoreCreatedAt(Time::Now(), SessionType::kRace, 3);
  auto r = bridge_->ImportResultsFileByDateAndSessionType(
      ctx_, 1, champ_, Time::Date(2026, 3, 5, 14, 3, 0, 0, Location::UTC()), SessionType::kInverseGridRace);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Type, SessionType::kRace);
  EXPECT_EQ(r->ChampionshipID, champ_.ID.String());
  EXPECT_EQ(Tags(), "1|" + champ_.ID.String());

  // Nothing is stored for 15:00, so the import fails, and the listing afterwards still holds the
  // single race.
  EXPECT_FALSE(bridge_->ImportResultsFileByDateAndSessionType(
      ctx_, 1, champ_, Time::Date(2026, 3, 5, 15, 0, 0, 0, Location::UTC()), SessionType::kRace));
  auto all = bridge_->ListAllResultFiles(ctx_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

}  // namespace
}  // namespace orvalo::championships
