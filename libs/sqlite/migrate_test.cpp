/*
 * Runs Migrate against a database file in the test's directory and reads the result back with
 * plain SQL. The fixture opens a connection per test, names the version table v and collects log
 * lines in lines_. One test applies a shared list of steps in parts and then again; the other adds
 * a step that breaks halfway, to see that its changes and the step after it are absent.
 */
#include "libs/sqlite/migrate.h"

#include "libs/sqlite/temp_dir_test.h"

namespace orvalo::sqlite {
namespace {

class SqliteMigrate : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto c = Connection::Open((dir_ / "m.db").string());
    ASSERT_TRUE(c);
    conn_ = std::move(*c);
  }
  void TearDown() override {
    conn_.reset();
    TempDirTest::TearDown();
  }
  std::string Query(const std::string& sql) {
    auto st = conn_->Prepare(ctx_, sql);
    EXPECT_TRUE(st) << st.error().Message();
    auto row = st->Step();
    EXPECT_TRUE(row && *row);
    return std::string(st->Text(0));
  }
  // Rows are read in id order, so the string shows the order the steps were recorded in, not a
  // sort by version.
  std::string Versions() { return Query("SELECT group_concat(version_id, ',') FROM (SELECT version_id FROM v ORDER BY id)"); }

  Context ctx_;
  std::unique_ptr<Connection> conn_;
  std::vector<std::string> lines_;
  MigrateOptions Options(int64_t target = std::numeric_limits<int64_t>::max()) {
    MigrateOptions o;
    o.table = "v";
    o.target = target;
    o.log = [this](const std::string& l) { lines_.push_back(l); };
    return o;
  }
};

// Out of version order: add_b needs the table that create_a makes, so running them as listed would
// fail. Column b starts at 7 and x is 1, so one run of fill_b gives 8 and a second would give 9.
const std::vector<Step> kSteps = {
    {20250102000000, "add_b", "ALTER TABLE a ADD COLUMN b int NOT NULL DEFAULT 7", ""},
    {20250101000000, "create_a", "CREATE TABLE a (x int); INSERT INTO a VALUES (1)", "DROP TABLE a"},
    {20250103000000, "fill_b", "UPDATE a SET b = b + x", ""},
};

TEST_F(SqliteMigrate, StepsRunOnceInVersionOrder) {
  ASSERT_TRUE(Migrate(ctx_, *conn_, kSteps, Options(20250102000000)));
  EXPECT_EQ(Versions(), "0,20250101000000,20250102000000");
  EXPECT_EQ(*CurrentVersion(ctx_, *conn_, "v"), 20250102000000);
  ASSERT_TRUE(Migrate(ctx_, *conn_, kSteps, Options()));
  ASSERT_TRUE(Migrate(ctx_, *conn_, kSteps, Options()));
  EXPECT_EQ(Versions(), "0,20250101000000,20250102000000,20250103000000");
  EXPECT_EQ(Query("SELECT b FROM a"), "8");  // fill_b ran once
  EXPECT_EQ(lines_.back(), "Schema is up to date at version 20250103000000");
  EXPECT_EQ(lines_[0].rfind("Applied schema step 20250101000000_create_a (", 0), 0u) << lines_[0];
}

TEST_F(SqliteMigrate, AFailingStepLeavesTheFileAtTheStepBefore) {
  std::vector<Step> steps = kSteps;
  // The UPDATE succeeds before the INSERT fails, so b stays 8 only if the whole step is undone.
  steps.push_back({20250104000000, "half_done", "UPDATE a SET b = 0; INSERT INTO nowhere VALUES (1)", ""});
  steps.push_back({20250105000000, "never", "CREATE TABLE z (x)", ""});
  auto st = Migrate(ctx_, *conn_, steps, Options());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "schema step 20250104000000_half_done: no such table: nowhere");
  EXPECT_EQ(Versions(), "0,20250101000000,20250102000000,20250103000000");
  EXPECT_EQ(Query("SELECT b FROM a"), "8");  // the failed step's update is gone
  EXPECT_EQ(Query("SELECT count(*) FROM sqlite_master WHERE name = 'z'"), "0");
  EXPECT_FALSE(conn_->InTransaction());
}

}  // namespace
}  // namespace orvalo::sqlite
