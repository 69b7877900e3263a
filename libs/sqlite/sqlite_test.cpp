/*
 * Exercises Statement, Connection and Tx on a real database file. The fixture opens a connection
 * per test and creates table t, whose column v has no declared type, so SQLite stores a bound
 * value as the kind it was given. The tests cover binding, the statement cache, error texts,
 * cancellation from another thread and the end of a transaction.
 */
#include "libs/sqlite/sqlite.h"

#include <thread>

#include "libs/sqlite/temp_dir_test.h"

namespace orvalo::sqlite {
namespace {

class SqliteLayer : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto c = Connection::Open((dir_ / "t.db").string());
    ASSERT_TRUE(c) << c.error().Message();
    conn_ = std::move(*c);
    ASSERT_TRUE(conn_->Exec(ctx_, "CREATE TABLE t (id INTEGER PRIMARY KEY, v)"));
  }
  void TearDown() override {
    conn_.reset();
    TempDirTest::TearDown();
  }
  // typeof and quote run inside SQLite, so this shows what was stored and not how Statement's
  // getters would convert it.
  std::string TypeOfRow(int64_t id) {
    auto st = conn_->Prepare(ctx_, "SELECT typeof(v) || ':' || quote(v) FROM t WHERE id = ?");
    EXPECT_TRUE(st);
    st->Bind(1, id);
    auto row = st->Step();
    EXPECT_TRUE(row && *row);
    return std::string(st->Text(0));
  }

  Context ctx_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(SqliteLayer, BindsEachKindAndEmptyTextStaysText) {
  struct Case {
    std::function<void(Statement&)> bind;
    const char* want;
  };
  // The first integer is -(2^53 + 1), which a double can't hold: passing through one would change
  // its last digit.
  const Case cases[] = {
      {[](Statement& s) { s.Bind(2, int64_t{-9007199254740993}); }, "integer:-9007199254740993"},
      {[](Statement& s) { s.Bind(2, true); }, "integer:1"},
      {[](Statement& s) { s.Bind(2, 1.5); }, "real:1.5"},
      {[](Statement& s) { s.Bind(2, std::string_view()); }, "text:''"},
      {[](Statement& s) { s.Bind(2, "it's"); }, "text:'it''s'"},
      {[](Statement& s) { s.Bind(2, nullptr); }, "null:NULL"},
  };
  int64_t id = 0;
  for (const Case& c : cases) {
    auto st = conn_->Prepare(ctx_, "INSERT INTO t (id, v) VALUES (?, ?)");
    ASSERT_TRUE(st);
    st->Bind(1, ++id);
    c.bind(*st);
    ASSERT_TRUE(st->Run());
    EXPECT_EQ(TypeOfRow(id), c.want);
  }
}

TEST_F(SqliteLayer, ACachedStatementComesBackWithoutItsBindings) {
  const char* sql = "SELECT ?1 IS NULL";
  {
    auto st = conn_->Prepare(ctx_, sql);
    ASSERT_TRUE(st);
    st->Bind(1, 7);
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Int(0), 0);
  }
  // The block above ended the first statement, so this one comes from the cache. Had the 7 stayed
  // bound, the query would give 0.
  auto again = conn_->Prepare(ctx_, sql);
  ASSERT_TRUE(again);
  ASSERT_TRUE(*again->Step());
  EXPECT_EQ(again->Int(0), 1);
  // The same text twice at once gives two statements.
  auto second = conn_->Prepare(ctx_, sql);
  ASSERT_TRUE(second);
  second->Bind(1, 1);
  ASSERT_TRUE(*second->Step());
  EXPECT_EQ(second->Int(0), 0);
}

TEST_F(SqliteLayer, ErrorsCarrySQLitesText) {
  auto bad = conn_->Prepare(ctx_, "SELECT FROM");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("syntax error"), std::string::npos) << bad.error().Message();
  auto st = conn_->Prepare(ctx_, "INSERT INTO t (id) VALUES (?)");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Bind(1, 1).Run());
  // SQLite refuses new bindings on a statement that has been stepped and not reset.
  st->Reset();
  auto dup = st->Bind(1, 1).Run();
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().Message().find("UNIQUE constraint failed"), std::string::npos) << dup.error().Message();
  // A parameter that does not exist fails the step.
  auto extra = conn_->Prepare(ctx_, "SELECT ?");
  ASSERT_TRUE(extra);
  // Binding parameter 2 fails because the text has one parameter; the error is kept and comes out
  // of Step.
  EXPECT_FALSE(extra->Bind(2, 1).Step());
}

TEST_F(SqliteLayer, TheContextStopsAStatement) {
  // The recursion has no end and count(*) gives no row before it, so the step is left to end by
  // being interrupted.
  const char* forever =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n";
  auto [ctx, cancel] = Context().WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto st = conn_->Prepare(ctx, forever);
  ASSERT_TRUE(st);
  auto r = st->Step();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrContextCanceled)) << r.error().Message();
  // Already cancelled: nothing runs.
  auto ex = conn_->Exec(ctx, "INSERT INTO t (id) VALUES (1)");
  // The later insert of id 1 also shows that this one didn't run, as the key would be taken.
  ASSERT_FALSE(ex);
  EXPECT_TRUE(ex.error().Is(ErrContextCanceled));
  // The connection is still usable.
  EXPECT_TRUE(conn_->Exec(ctx_, "INSERT INTO t (id) VALUES (1)"));
}

TEST_F(SqliteLayer, ATransactionRollsBackUnlessCommitted) {
  {
    auto tx = Tx::Begin(ctx_, *conn_, TxMode::kImmediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO t (id) VALUES (1)"));
  }
  EXPECT_FALSE(conn_->InTransaction());
  {
    auto tx = Tx::Begin(ctx_, *conn_, TxMode::kDeferred);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO t (id) VALUES (2)"));
    ASSERT_TRUE(tx->Commit());
    EXPECT_FALSE(tx->Commit());  // ended already
    EXPECT_TRUE(tx->Rollback());
  }
  auto st = conn_->Prepare(ctx_, "SELECT group_concat(id) FROM t");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->Step());
  // Row 1 went with the block that ended without a commit.
  EXPECT_EQ(st->Text(0), "2");
}

}  // namespace
}  // namespace orvalo::sqlite
