/*
 * Tests opening, upgrading and connection handling of the results database against real files in a
 * temporary folder. The schema tests start from a missing file, from two older table layouts
 * written as SQL, and from files that cannot be opened, and compare the outcome with one expected
 * column map and one version list. The remaining tests look at query plans, pool limits and idle
 * closing, the wait on a locked file, and the time formats a column may hold. Fixtures and checks
 * mostly go through raw connections, so they see what is in the file and not what the pools
 * report.
 */
#include "pkg/results/database.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "pkg/logging/testing.h"
#include "pkg/results/database_fixture_test.h"
#include "pkg/results/migrations/migrations.h"
#include "pkg/results/queries.h"
#include "pkg/results/scan.h"

namespace orvalo::results {
namespace {

using namespace std::chrono_literals;

// The tables and columns every file ends up with, as PRAGMA table_info shows them.
const std::map<std::string, std::vector<std::string>> kFinalSchema = {
    {"session_result",
     {"id INTEGER PRIMARY KEY", "session_type INT UNSIGNED NOT NULL", "date DATETIME NOT NULL",
      "server_id INT UNSIGNED NOT NULL", "track_id TEXT NOT NULL", "track_layout_id TEXT",
      "championship_id TEXT NOT NULL", "is_wet_session INT UNSIGNED NOT NULL DEFAULT 0",
      "original_file_name TEXT NOT NULL DEFAULT ''", "preset_id TEXT NOT NULL DEFAULT ''",
      "driver_names TEXT NOT NULL DEFAULT ''", "car_model_ids TEXT NOT NULL DEFAULT ''",
      "created_at_utc DATETIME NOT NULL DEFAULT ''", "collision_magnitude_metric TEXT NOT NULL DEFAULT ''"}},
    {"results_place",
     {"id INTEGER PRIMARY KEY", "session_result_id INT NOT NULL", "uuid VARCHAR(36) NOT NULL", "team TEXT NOT NULL",
      "car_model_id TEXT NOT NULL", "car_model TEXT NOT NULL", "class TEXT NOT NULL",
      "race_number INT UNSIGNED NOT NULL", "position INT UNSIGNED NOT NULL", "total_race_time INT UNSIGNED NOT NULL",
      "time_penalty INT UNSIGNED NOT NULL", "disqualified INT UNSIGNED NOT NULL",
      "cup_category INT SIGNED NOT NULL DEFAULT -1", "ballast INT SIGNED NOT NULL DEFAULT 0"}},
    {"results_place_driver",
     {"id INTEGER PRIMARY KEY", "session_result_id INT NOT NULL", "results_place_id INT NOT NULL",
      "guid VARCHAR(20) NOT NULL", "name TEXT NOT NULL", "is_player INT UNSIGNED NOT NULL"}},
    {"session_lap",
     {"id INTEGER PRIMARY KEY", "session_result_id INT NOT NULL", "results_place_driver_id INT NOT NULL",
      "lap_time INT NOT NULL", "is_valid INT NOT NULL", "num_cuts INT NOT NULL", "race_position_on_lap INT NOT NULL",
      "has_pitted INT UNSIGNED NOT NULL DEFAULT 0"}},
    {"session_lap_sector",
     {"id INTEGER PRIMARY KEY", "session_lap_id INT NOT NULL", "sector_time INT NOT NULL", "is_valid INT NOT NULL",
      "num_cuts INT NOT NULL"}},
    {"penalty",
     {"id INTEGER PRIMARY KEY", "session_result_id INT NOT NULL", "results_place_id INT NOT NULL",
      "results_place_driver_id INT NOT NULL", "penalty TEXT NOT NULL", "penalty_value INT NOT NULL",
      "reason TEXT NOT NULL", "violation_in_lap INT NOT NULL", "cleared_in_lap INT NOT NULL",
      "post_race INT UNSIGNED NOT NULL"}},
    {"session_collisions",
     {"id INTEGER PRIMARY KEY", "session_result_id INT NOT NULL", "results_place_id INT NOT NULL",
      "results_place_driver_id INT NOT NULL", "results_other_place_id INT NOT NULL",
      "results_other_place_driver_id INT NOT NULL", "date DATETIME NOT NULL", "lap INT NOT NULL",
      "magnitude REAL NOT NULL DEFAULT -1", "caused_damage INT UNSIGNED NOT NULL DEFAULT 0",
      "collider TEXT NOT NULL DEFAULT ''", "world_x REAL NOT NULL DEFAULT -1", "world_y REAL NOT NULL DEFAULT -1",
      "world_z REAL NOT NULL DEFAULT -1", "relative_x REAL NOT NULL DEFAULT -1",
      "relative_y REAL NOT NULL DEFAULT -1", "relative_z REAL NOT NULL DEFAULT -1",
      "normal_x REAL NOT NULL DEFAULT -1", "normal_y REAL NOT NULL DEFAULT -1", "normal_z REAL NOT NULL DEFAULT -1"}},
    {"drivers", {"id INTEGER PRIMARY KEY", "guid VARCHAR(20) NOT NULL"}},
    {"leaderboard_best_laps",
     {"guid TEXT NOT NULL PRIMARY KEY", "car_model_id TEXT NOT NULL PRIMARY KEY", "track_id TEXT NOT NULL PRIMARY KEY",
      "track_layout_id TEXT NOT NULL PRIMARY KEY", "best_lap_id INT NOT NULL", "best_time INT NOT NULL",
      "best_date DATETIME NOT NULL", "num_laps INT NOT NULL"}},
    {"leaderboard_best_laps_source",
     {"id INTEGER PRIMARY KEY", "num_laps INT NOT NULL", "max_lap_id INT NOT NULL"}},
    {"leaderboard_class_best_laps",
     {"class TEXT NOT NULL PRIMARY KEY", "guid TEXT NOT NULL PRIMARY KEY", "car_model_id TEXT NOT NULL PRIMARY KEY",
      "track_id TEXT NOT NULL PRIMARY KEY", "track_layout_id TEXT NOT NULL PRIMARY KEY", "best_lap_id INT NOT NULL",
      "best_time INT NOT NULL", "best_date DATETIME NOT NULL", "num_laps INT NOT NULL"}},
    {"results_search", {"date", "session_type_name", "track_name", "car_names", "drivers_names", "session_result_id"}},
    {"schema_versions",
     {"id INTEGER PRIMARY KEY", "version_id INTEGER NOT NULL", "is_applied INTEGER NOT NULL",
      "tstamp TIMESTAMP DEFAULT DATETIME('NOW')"}},
};

// Version 0 is the runner's starting row, and the other 15 are the schema steps in the order they
// were applied. A new step has to be added here, in kFinalSchema if it changes a column, and in
// the count of logged steps in the first test.
const char* const kAllVersions =
    "0,20250311140440,20250410150210,20250428141110,20250502133844,20250513120200,20250724121410,"
    "20250805125317,20260420142559,20260421154356,20260506133843,20260506142440,20261227013000,"
    "20261227050000,20261227060000,20261227070000";

// Reads a file's tables and its applied versions back in a form that compares directly with
// kFinalSchema and kAllVersions.
class ResultsDatabaseSchema : public DatabaseTest {
 protected:
  // Builds one string per column, in declared order. A column is_wet_session with type "int
  // unsigned", notnull 1, default 0 and pk 0 becomes "is_wet_session INT UNSIGNED NOT NULL DEFAULT
  // 0".
  std::map<std::string, std::vector<std::string>> Schema(const std::string& path) {
    std::map<std::string, std::vector<std::string>> out;
    // The two patterns drop SQLite's own tables, such as those for sequences and statistics, and
    // the shadow tables FTS5 keeps beside results_search. results_search itself stays, because its
    // name has nothing after the prefix.
    std::string tables = Rows(
        "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table'"
        " AND name NOT LIKE 'sqlite_%' AND name NOT LIKE 'results_search_%' ORDER BY name)",
        path);
    std::stringstream ss(tables);
    for (std::string t; std::getline(ss, t, ',');) {
      auto c = Raw(path);
      auto st = c->Prepare(ctx_, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)");
      st->Bind(1, t);
      while (*st->Step()) {
        // SQLite spells the plain type names in capitals; compare everything but the name so.
        std::string rest;
        // Columns of the full-text table have no declared type, so they come out as the bare name.
        if (!st->Text(1).empty()) rest += " " + std::string(st->Text(1));
        if (st->Int(2)) rest += " NOT NULL";
        // The default is the SQL text of the expression, so an empty string shows as two quotes,
        // while a column without a default gives NULL and adds nothing.
        if (st->Type(3) != sqlite::ValueType::kNull) rest += " DEFAULT " + std::string(st->Text(3));
        // pk is the column's position in the primary key, not a flag. A key over four columns
        // gives 1 to 4, so each of them is marked, as in leaderboard_best_laps.
        if (st->Int(4)) rest += " PRIMARY KEY";
        // Defaults are put in capitals as well, which is why the map has DATETIME('NOW'). The cast
        // matters because toupper is undefined for negative char values.
        for (char& ch : rest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        out[t].push_back(std::string(st->Text(0)) + rest);
      }
    }
    return out;
  }
  // Ordering by row id gives the order in which the versions were recorded, so a step run twice or
  // out of turn changes the string.
  std::string Versions(const std::string& path = "") {
    return Rows("SELECT group_concat(version_id, ',') FROM (SELECT version_id FROM schema_versions ORDER BY id)",
                path);
  }
};

// Two folder levels are missing, so this also covers the recursion in MakeFolder.
TEST_F(ResultsDatabaseSchema, AMissingFolderGetsTheFinalSchemaOnce) {
  std::string path = (dir_ / "data" / "databases" / "results.db").string();
  std::vector<std::string> logged;
  // The lambda limits the log capture to the open itself. The lines are copied out before the
  // capture ends, and the database outlives it.
  auto db = [&] {
    logging::Capture capture;
    auto opened = OpenAt(path);
    logged = capture.Lines();
    return opened;
  }();
  ASSERT_TRUE(db) << db.error().Message();
  for (const char* folder : {"data", "data/databases"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << folder;
  }
  EXPECT_EQ(Schema(path), kFinalSchema);
  // table_info does not tell that an FTS5 column is UNINDEXED, so the stored CREATE statement is
  // searched for it.
  EXPECT_NE(Rows("SELECT sql FROM sqlite_master WHERE name = 'results_search'", path).find("session_result_id UNINDEXED"),
            std::string::npos);
  EXPECT_EQ(Versions(path), kAllVersions);
  int applied = 0;
  for (const auto& l : logged) applied += l.find("Applied schema step") != std::string::npos;
  // One log line for each version in kAllVersions except the starting row 0: 16 entries less 1.
  EXPECT_EQ(applied, 15);

  // Closing and dropping the first database makes the second open start from the file alone. An
  // unchanged version list shows that no step was recorded again.
  ASSERT_TRUE((*db)->Close());
  db->reset();
  auto again = OpenAt(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(Versions(path), kAllVersions);
}

TEST_F(ResultsDatabaseSchema, EveryConnectionRunsTheSettings) {
  Database& db = Open();
  // Values as SQLite reports them, which is often a number for a setting given as a word:
  // synchronous NORMAL is 1, temp_store MEMORY is 2, and OFF is 0.
  const std::pair<const char*, const char*> want[] = {
      {"journal_mode", "wal"}, {"synchronous", "1"},     {"temp_store", "2"},
      {"busy_timeout", "5000"}, {"automatic_index", "1"}, {"foreign_keys", "0"},    {"analysis_limit", "1000"},
      {"trusted_schema", "0"},
  };
  // Settings belong to a connection and not to the file, apart from the journal mode, so one
  // connection of each pool is asked.
  for (sqlite::Pool* pool : {&db.Reader(), &db.Writer()}) {
    auto lease = pool->Acquire(ctx_);
    ASSERT_TRUE(lease);
    for (auto [pragma, value] : want) {
      auto st = (*lease)->Prepare(ctx_, std::string("PRAGMA ") + pragma);
      ASSERT_TRUE(st && *st->Step()) << pragma;
      EXPECT_EQ(st->Text(0), value) << pragma;
    }
    auto checkpoint = (*lease)->Prepare(ctx_, "PRAGMA wal_autocheckpoint");
    ASSERT_TRUE(checkpoint && *checkpoint->Step());
    // Readers keep SQLite's default of 1000 pages. The writer's 10000 shows that its extra
    // statement ran after the shared ones.
    EXPECT_EQ(checkpoint->Int(0), pool == &db.Writer() ? 10000 : 1000);
    // Asked for 30 GB; SQLite caps it at the limit it was built with.
    auto mmap = (*lease)->Prepare(ctx_, "PRAGMA mmap_size");
    ASSERT_TRUE(mmap && *mmap->Step());
    // The bound is 2 GiB less 64 KiB, SQLite's usual built-in limit. A library built with a higher
    // limit passes too.
    EXPECT_GE(mmap->Int(0), 2147418112);
  }
}

// The tables no step has changed, as every release made them.
const std::string kUnchangedTables = R"sql(
CREATE TABLE results_place_driver (id INTEGER PRIMARY KEY AUTOINCREMENT, session_result_id int NOT NULL,
  results_place_id int NOT NULL, guid varchar(20) NOT NULL, name text NOT NULL, is_player int unsigned NOT NULL);
CREATE TABLE session_lap (id INTEGER PRIMARY KEY AUTOINCREMENT, session_result_id int NOT NULL,
  results_place_driver_id int NOT NULL, lap_time int NOT NULL, is_valid int NOT NULL, num_cuts int NOT NULL,
  race_position_on_lap int NOT NULL);
CREATE TABLE session_lap_sector (id INTEGER PRIMARY KEY AUTOINCREMENT, session_lap_id int NOT NULL,
  sector_time int NOT NULL, is_valid int NOT NULL, num_cuts int NOT NULL);
CREATE VIRTUAL TABLE results_search USING fts5(date, session_type_name, track_name, car_names, drivers_names,
  session_result_id UNINDEXED);
)sql";

// The first release's tables, as files made by it hold them, with two sessions:
// one with a car and its drivers, one without any.
const std::string kFirstRelease = R"sql(
CREATE TABLE session_result (id INTEGER PRIMARY KEY AUTOINCREMENT, session_type int unsigned NOT NULL,
  date datetime NOT NULL, server_id int unsigned NOT NULL, track_id text NOT NULL, track_layout_id text NULL,
  championship_id text NOT NULL);
CREATE TABLE results_place (id INTEGER PRIMARY KEY AUTOINCREMENT, session_result_id int NOT NULL,
  uuid varchar(36) NOT NULL, team text NOT NULL, car_model_id text NOT NULL, car_model text NOT NULL,
  class text NOT NULL, race_number int unsigned NOT NULL, position int unsigned NOT NULL,
  total_race_time int unsigned NOT NULL, time_penalty int unsigned NOT NULL, disqualified int unsigned NOT NULL);
)sql" + kUnchangedTables + R"sql(
INSERT INTO session_result VALUES (1, 2, '2025-01-10 20:00:00', 0, 'monza', 'gp', '');
INSERT INTO session_result VALUES (2, 0, '2025-01-10 19:00:00', 1, 'spa', NULL, '');
INSERT INTO results_place VALUES (1, 1, '0b6f3b4e-64e4-4bbc-9f9c-1b3f1a0f6a11', '', 'car_b', 'Car B', '', 0, 1, 9, 0, 0);
INSERT INTO results_place VALUES (2, 1, '1b6f3b4e-64e4-4bbc-9f9c-1b3f1a0f6a11', '', 'car_a', 'Car A', '', 0, 2, 9, 0, 0);
INSERT INTO results_place VALUES (3, 1, '2b6f3b4e-64e4-4bbc-9f9c-1b3f1a0f6a11', '', 'car_a', 'Car A', '', 0, 3, 9, 0, 0);
INSERT INTO results_place_driver VALUES (1, 1, 1, '765', 'Smith, John', 1);
INSERT INTO results_place_driver VALUES (2, 1, 2, '766', 'Ann', 1);
INSERT INTO results_place_driver VALUES (3, 1, 3, '765', 'Smith, John', 1);
)sql";

TEST_F(ResultsDatabaseSchema, AFirstReleaseFileUpgradesAndFillsTheNameLists) {
  // A raw connection creates the file but not its folder, and MakeFolder has not run yet at this
  // point.
  std::filesystem::create_directories(dir_ / "databases");
  ASSERT_TRUE(Raw()->Exec(ctx_, kFirstRelease));
  Open();
  // This file has no schema_versions table, so the upgrade begins with the first step and has to
  // end with the same columns as a new file.
  EXPECT_EQ(Schema(Path()), kFinalSchema);
  EXPECT_EQ(Versions(), kAllVersions);
  // Lists of distinct values; every comma gains a space, a name's own included.
  std::string cars = Rows("SELECT car_model_ids FROM session_result WHERE id = 1");
  // car_a is on two places but listed once. The order of the distinct values is not fixed, so both
  // orders pass.
  EXPECT_TRUE(cars == "car_b,car_a" || cars == "car_a,car_b") << cars;
  std::string names = Rows("SELECT driver_names FROM session_result WHERE id = 1");
  // The joined names "Smith, John,Ann" become "Smith,  John, Ann" when each comma is replaced by a
  // comma and a space, hence the two spaces inside the first name.
  EXPECT_TRUE(names == "Smith,  John, Ann" || names == "Ann, Smith,  John") << names;
  // Session 2 has no places, and its lists must be empty text. A NULL in any of the three columns
  // would turn the whole concatenation into NULL. The creation time is taken from the session's
  // date.
  EXPECT_EQ(Rows("SELECT driver_names || '|' || car_model_ids || '|' || created_at_utc FROM session_result"
                 " WHERE id = 2"),
            "||2025-01-10 19:00:00");
  // Three driver rows with two different GUIDs give two drivers, since 765 drove in two cars.
  EXPECT_EQ(Rows("SELECT id, guid FROM drivers ORDER BY id"), "1|765;2|766");
  EXPECT_EQ(Rows("SELECT cup_category, ballast FROM results_place WHERE id = 1"), "-1|0");
  db_.reset();
  Open();
  // A second open of the upgraded file must find nothing left to do.
  EXPECT_EQ(Versions(), kAllVersions);
}

// A file of the release that added the drivers table, with two sessions whose
// laps and collisions predate the columns added since.
const std::string kDriversRelease = R"sql(
CREATE TABLE schema_versions (id INTEGER PRIMARY KEY AUTOINCREMENT, version_id INTEGER NOT NULL,
  is_applied INTEGER NOT NULL, tstamp TIMESTAMP DEFAULT (datetime('now')));
INSERT INTO schema_versions (version_id, is_applied) VALUES (0, 1), (20250311140440, 1), (20250410150210, 1),
  (20250428141110, 1), (20250502133844, 1), (20250513120200, 1), (20250724121410, 1), (20250805125317, 1);
CREATE TABLE session_result (id INTEGER PRIMARY KEY AUTOINCREMENT, session_type int unsigned NOT NULL,
  date datetime NOT NULL, server_id int unsigned NOT NULL, track_id text NOT NULL, track_layout_id text NULL,
  championship_id text NOT NULL, is_wet_session int unsigned NOT NULL DEFAULT 0,
  original_file_name text NOT NULL DEFAULT '', preset_id text NOT NULL DEFAULT '',
  driver_names TEXT DEFAULT '' NOT NULL, car_model_ids TEXT DEFAULT '' NOT NULL);
CREATE TABLE results_place (id INTEGER PRIMARY KEY AUTOINCREMENT, session_result_id int NOT NULL,
  uuid varchar(36) NOT NULL, team text NOT NULL, car_model_id text NOT NULL, car_model text NOT NULL,
  class text NOT NULL, race_number int unsigned NOT NULL, position int unsigned NOT NULL,
  total_race_time int unsigned NOT NULL, time_penalty int unsigned NOT NULL, disqualified int unsigned NOT NULL,
  cup_category int signed NOT NULL DEFAULT -1, ballast int signed NOT NULL DEFAULT 0);
)sql" + kUnchangedTables + R"sql(
CREATE TABLE penalty (id INTEGER PRIMARY KEY AUTOINCREMENT, session_result_id int NOT NULL,
  results_place_id int NOT NULL, results_place_driver_id int NOT NULL, penalty text NOT NULL,
  penalty_value int NOT NULL, reason text NOT NULL, violation_in_lap int NOT NULL, cleared_in_lap int NOT NULL,
  post_race int unsigned NOT NULL);
CREATE INDEX session_lap_session_result_id_index ON session_lap (session_result_id);
CREATE INDEX session_lap_sector_session_lap_id_index ON session_lap_sector (session_lap_id);
CREATE TABLE session_collisions (id INTEGER PRIMARY KEY AUTOINCREMENT, session_result_id int NOT NULL,
  results_place_id int NOT NULL, results_place_driver_id int NOT NULL, results_other_place_id int NOT NULL,
  results_other_place_driver_id int NOT NULL, date datetime NOT NULL, lap int NOT NULL, magnitude int NOT NULL);
CREATE TABLE drivers (id INTEGER PRIMARY KEY AUTOINCREMENT, guid varchar(20) NOT NULL);
INSERT INTO session_result VALUES (1, 2, '2025-09-01 20:00:00', 0, 'monza', 'gp', '', 0, 'a.json', '', 'Ann', 'car_a');
INSERT INTO session_result VALUES (2, 1, '2025-09-01 19:30:00', 0, 'monza', 'gp', '', 0, 'b.json', '', 'Ann', 'car_a');
INSERT INTO results_place VALUES (1, 1, '0b6f3b4e-64e4-4bbc-9f9c-1b3f1a0f6a11', '', 'car_a', 'Car A', '', 0, 1, 9, 0, 0, -1, 0);
INSERT INTO results_place_driver VALUES (1, 1, 1, '766', 'Ann', 1);
INSERT INTO session_lap VALUES (1, 1, 1, 90000000000, 1, 0, 1), (2, 2, 1, 91000000000, 1, 0, 1);
INSERT INTO session_collisions VALUES (1, 1, 1, 1, -1, -1, '2025-09-01 20:05:00 +0000 UTC', 3, 17),
  (2, 2, 1, 1, -1, -1, '2025-09-01 19:35:00 +0000 UTC', 1, 0);
INSERT INTO drivers VALUES (1, '766');
)sql";

// The file already records row 0 and seven steps, so this open runs the eight later ones over
// existing laps and collisions.
TEST_F(ResultsDatabaseSchema, AFileAtTheDriversStepUpgradesWithTheDefaults) {
  std::filesystem::create_directories(dir_ / "databases");
  ASSERT_TRUE(Raw()->Exec(ctx_, kDriversRelease));
  Open();
  EXPECT_EQ(Schema(Path()), kFinalSchema);
  EXPECT_EQ(Versions(), kAllVersions);
  // The comparison is done in SQL and gives 1 where the creation time was filled from the date.
  // The empty last column is the metric's default.
  EXPECT_EQ(Rows("SELECT id, created_at_utc = date, collision_magnitude_metric FROM session_result ORDER BY id"),
            "1|1|;2|1|");
  EXPECT_EQ(Rows("SELECT has_pitted FROM session_lap ORDER BY id"), "0;0");
  // magnitude was declared int and must now be stored as a real, so 17 reads back as 17.0. quote
  // makes the empty collider visible as two quote marks, and the coordinates take their default of
  // -1.
  EXPECT_EQ(Rows("SELECT typeof(magnitude), magnitude, caused_damage, quote(collider), world_x, world_y, world_z,"
                 " relative_x, relative_y, relative_z, normal_x, normal_y, normal_z FROM session_collisions"
                 " ORDER BY id"),
            "real|17.0|0|''|-1.0|-1.0|-1.0|-1.0|-1.0|-1.0|-1.0|-1.0|-1.0;"
            "real|0.0|0|''|-1.0|-1.0|-1.0|-1.0|-1.0|-1.0|-1.0|-1.0|-1.0");
  // And it reads back whole.
  auto r = db_->FindSessionResultByDateAndSessionType(nullptr, ctx_, 0,
                                                       Time::Date(2025, 9, 1, 20, 0, 0, 0, Location::UTC()),
                                                       SessionType::kRace);
  ASSERT_TRUE(r) << r.error().Message();
  // The file has two collisions, one in each session, so a single one here shows that loading
  // keeps to the session asked for.
  ASSERT_EQ(Items(r->Collisions).size(), 1u);
  EXPECT_EQ((*r->Collisions)[0].Magnitude, 17.0);
  // The -1 filled in by the upgrade comes through the loader unchanged and is not turned into
  // zero.
  EXPECT_EQ((*r->Collisions)[0].Normal.NormalZ, -1.0);
  EXPECT_EQ(r->CreatedAtUTC, r->Date);
}

TEST_F(ResultsDatabaseSchema, AFileThatCannotBeUpgradedIsLeftAsItWas) {
  std::filesystem::create_directories(dir_ / "databases");
  // The next step adds has_pitted, which this file already has.
  std::string sabotaged = kDriversRelease +
                          "INSERT INTO schema_versions (version_id, is_applied) VALUES (20260420142559, 1);"
                          "ALTER TABLE session_result ADD COLUMN created_at_utc datetime NOT NULL DEFAULT '';"
                          "ALTER TABLE session_lap ADD COLUMN has_pitted int;";
  // The file records the created_at_utc step and has its column, so the upgrade resumes at
  // has_pitted and fails on the duplicate column.
  ASSERT_TRUE(Raw()->Exec(ctx_, sabotaged));
  // The snapshot joins the recorded versions with the definition and rows of session_collisions, a
  // table that later steps change. If a failed open went on to those steps or recorded one, the
  // comparison below would differ.
  std::string before = Rows("SELECT group_concat(version_id) FROM schema_versions") + "/" +
                       Rows("SELECT sql FROM sqlite_master WHERE name = 'session_collisions'") + "/" +
                       Rows("SELECT * FROM session_collisions");
  // OpenAt returns the error for inspection; Open would report a test failure and then use a
  // database that does not exist.
  auto db = OpenAt(Path());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Message(),
            "schema step 20260421154356_add_has_pitted_lap_column: duplicate column name: has_pitted");
  EXPECT_EQ(Rows("SELECT group_concat(version_id) FROM schema_versions") + "/" +
                Rows("SELECT sql FROM sqlite_master WHERE name = 'session_collisions'") + "/" +
                Rows("SELECT * FROM session_collisions"),
            before);

  // A file that is no database at all is not touched either.
  std::string garbage = (dir_ / "databases" / "garbage.db").string();
  // The temporary stream closes at the end of the statement, so the bytes are on file before the
  // open. The file must not be empty, because SQLite takes an empty file for a new database.
  std::ofstream(garbage) << std::string(8192, 'x');
  auto bad = OpenAt(garbage);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "file is not a database");
  std::ifstream in(garbage);
  // Reading the whole file back shows that neither the journal setting nor the schema wrote to it.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(8192, 'x'));

  // A file where the folder should be.
  std::ofstream(dir_ / "blocked") << "file";
  // The parent is a regular file, so mkdir fails with EEXIST and MakeFolder reports it as ENOTDIR,
  // which gives the text checked below.
  auto blocked = OpenAt((dir_ / "blocked" / "results.db").string());
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().Message().find("Not a directory"), std::string::npos) << blocked.error().Message();
}

class ResultsDatabasePlans : public DatabaseTest {
 protected:
  // The scans SQLite plans for the query: tables read whole.
  std::vector<std::string> Scans(const char* sql) {
    // A fresh connection plans with the schema and statistics that are in the file at that moment,
    // including an index dropped just before.
    auto c = Raw();
    // The statement is planned but not run, so its parameters can stay unbound.
    auto st = c->Prepare(ctx_, std::string("EXPLAIN QUERY PLAN ") + sql);
    EXPECT_TRUE(st) << sql;
    std::vector<std::string> out;
    while (st && *st->Step()) {
      // The plan's columns are id, parent, an unused one and the detail text, so the text is at
      // index 3.
      std::string detail(st->Text(3));
      // The test is for a prefix: index lookups begin with SEARCH. Walking a whole index also
      // begins with SCAN and is counted.
      if (detail.rfind("SCAN ", 0) == 0) out.push_back(detail);
    }
    return out;
  }
};

TEST_F(ResultsDatabasePlans, LoadingExistenceAndTheDriversLookupUseIndexes) {
  // A few rows of everything, so that the planner has statistics to go by.
  Database& db = Open();
  for (int i = 0; i < 3; i++) {
    ResultBuilder b;
    // Each session gets its own day, so a lookup by date has different values to tell apart.
    b.Date(Time::Date(2026, 3, 5 + i, 14, 7, 9, 0, Location::UTC()));
    b.Car("g1", "Alice").Laps(3, 2).Penalty("DT").Car("g2", "Bob").Laps(2, 2).Collision("g1", "g2");
    SessionResult r = b.Build();
    ASSERT_TRUE(db.CreateSessionResult(nullptr, ctx_, r));
  }
  // The open analysed empty tables, and AnalyzeIfGrown does nothing below 1000 laps, so the
  // statistics are refreshed by hand.
  ASSERT_TRUE(Raw()->Exec(ctx_, "ANALYZE"));
  const char* queries[] = {queries::kLoadSession,       queries::kLoadLaps,       queries::kLoadSectors,
                           queries::kLoadPlaces,        queries::kLoadPlaceDrivers, queries::kLoadPenalties,
                           queries::kLoadCollisions,    queries::kSessionExists,  queries::kFindDriver,
                           queries::kCountSessions};
  // Comparing with an empty list, and not just its size, makes a failure print the scans that were
  // planned.
  for (const char* q : queries) EXPECT_EQ(Scans(q), std::vector<std::string>{}) << q;

  // Without its index the lookup reads the whole table, and the check above says so.
  ASSERT_TRUE(Raw()->Exec(ctx_, "DROP INDEX drivers_guid_index"));
  // This is the counter-check: if Scans could not see a full read, the loop above would pass for
  // any query.
  EXPECT_EQ(Scans(queries::kFindDriver), std::vector<std::string>{"SCAN drivers"});
}

class ResultsDatabasePool : public DatabaseTest {};

TEST_F(ResultsDatabasePool, AHundredReadersAtOnceAndTheNextWaits) {
  DatabaseOptions o;
  // A zero interval turns the timed sweep off, so the number of open connections changes only
  // through what the test does.
  o.sweep_every = Duration();
  Database& db = Open(o);
  std::vector<sqlite::Lease> leases;
  for (int i = 0; i < kMaxReaders; i++) {
    auto l = db.Reader().Acquire(ctx_);
    ASSERT_TRUE(l) << i << ": " << l.error().Message();
    leases.push_back(std::move(*l));
  }
  EXPECT_EQ(db.Reader().GetStats().open, 100);
  // Acquire blocks when all connections are leased, so the 101st request runs on a thread of its
  // own.
  auto next = std::async(std::launch::async, [&] { return db.Reader().Acquire(ctx_); });
  // Still waiting after 300 ms means the pool neither refused the request nor opened another
  // connection.
  EXPECT_EQ(next.wait_for(300ms), std::future_status::timeout);
  // One returned lease is enough to let the waiting thread go on.
  leases.back().Release();
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(next.get());
  // The count stays at 100 because the returned connection was handed on and not replaced by a new
  // one.
  EXPECT_EQ(db.Reader().GetStats().open, 100);

  // The writer is one connection.
  auto w = db.Writer().Acquire(ctx_);
  ASSERT_TRUE(w);
  // The writer's lease is still held, so without this deadline the second Acquire would wait
  // forever.
  auto [short_ctx, cancel] = ctx_.WithTimeout(Duration::Milliseconds(200));
  EXPECT_FALSE(db.Writer().Acquire(short_ctx));
  cancel();
}

TEST_F(ResultsDatabasePool, IdleConnectionsCloseAfterSixtySeconds) {
  // The pools take their time from this variable, so the test can move sixty seconds ahead without
  // sleeping.
  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::time_point{} + 1h};
  DatabaseOptions o;
  o.now = [&] { return now.load(); };
  o.sweep_every = Duration();
  Database& db = Open(o);
  {
    std::vector<sqlite::Lease> leases;
    // All three leases are held at once, which forces three connections; ending the scope returns
    // them together and starts their idle time.
    for (int i = 0; i < 3; i++) leases.push_back(std::move(*db.Reader().Acquire(ctx_)));
  }
  EXPECT_EQ(db.Reader().GetStats().open, 3);
  // One second short of the 60 set in NewDatabase, so both sweeps must leave the connections open.
  now = now.load() + 59s;
  db.Reader().Sweep();
  db.Writer().Sweep();
  EXPECT_EQ(db.Reader().GetStats().open, 3);
  EXPECT_EQ(db.Writer().GetStats().open, 1);
  // The idle time is now exactly 60 seconds, which shows that the limit itself already counts as
  // expired.
  now = now.load() + 1s;
  db.Reader().Sweep();
  db.Writer().Sweep();
  EXPECT_EQ(db.Reader().GetStats().open, 0);
  EXPECT_EQ(db.Writer().GetStats().open, 0);
  // Reopened on demand, with the settings.
  auto exists = db.SessionResultExists(ctx_, Time(), SessionType::kRace);
  // Both pools were empty, so this read had to open a new connection. No session is stored, and
  // the answer is false and not an error.
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
}

class ResultsDatabaseBusy : public DatabaseTest {};

TEST_F(ResultsDatabaseBusy, AWriteWaitsFiveSecondsThenFails) {
  Database& db = Open();
  auto other = Raw();
  // This takes the write lock without writing anything, as a second program using the file might.
  ASSERT_TRUE(other->Exec(ctx_, "BEGIN IMMEDIATE"));
  SessionResult r = ResultBuilder().Car("g1", "Alice").Build();
  auto start = std::chrono::steady_clock::now();
  // With no transaction passed in, the store begins its own on the writer, and that is where it
  // meets the lock.
  auto st = db.CreateSessionResult(nullptr, ctx_, r);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(sqlite::ErrBusy));
  EXPECT_EQ(st.error().Message(), "database is locked");
  // The busy time-out is 5000 ms. The lower bound leaves half a second for timer slack, and the
  // upper one allows for a slow machine but not for three full waits.
  EXPECT_GE(waited, 4500ms);
  EXPECT_LT(waited, 15s);
  ASSERT_TRUE(other->Exec(ctx_, "ROLLBACK"));
  // The same result is stored again once the lock is gone, which shows that the failed attempt
  // left the writer connection usable.
  EXPECT_TRUE(db.CreateSessionResult(nullptr, ctx_, r));
}

class ResultsDatabaseTimes : public DatabaseTest {};

TEST_F(ResultsDatabaseTimes, ReadsEveryStoredForm) {
  Open();
  // Pairs a text as it may be in a date column with the time it must be read as.
  struct Case {
    const char* text;
    const char* want;  // RFC 3339; empty: the scan fails
  };
  // A text without a zone is read as UTC, and missing seconds or a missing time of day count as
  // zero. A given offset is kept: a zone name after it, or a Z as in "-05:30Z", does not alter the
  // result. Fractions go down to nine digits. The failing texts are an offset without colon or
  // zone name, a day-first date, a day the month does not have, and empty text.
  const Case cases[] = {
      {"2026-03-05 14:07:09.25 +0000 UTC", "2026-03-05T14:07:09.25Z"},
      {"2026-03-05 16:07:09.5 +0200 CEST", "2026-03-05T16:07:09.5+02:00"},
      {"2026-03-05 14:07:09+02:00", "2026-03-05T14:07:09+02:00"},
      {"2026-03-05 14:07:09.123456789-05:30Z", "2026-03-05T14:07:09.123456789-05:30"},
      {"2026-03-05T14:07:09+00:00", "2026-03-05T14:07:09Z"},
      {"2026-03-05 14:07:09", "2026-03-05T14:07:09Z"},
      {"2026-03-05 14:07:09.000001", "2026-03-05T14:07:09.000001Z"},
      {"2026-03-05T14:07:09Z", "2026-03-05T14:07:09Z"},
      {"2026-03-05 14:07", "2026-03-05T14:07:00Z"},
      {"2026-03-05T14:07", "2026-03-05T14:07:00Z"},
      {"2026-03-05", "2026-03-05T00:00:00Z"},
      {"2026-03-05 14:07:09 +0000", ""},
      {"05/03/2026", ""},
      {"2026-02-30", ""},
      {"", ""},
  };
  auto c = Raw();
  // A temporary table belongs to its connection and leaves the results file alone, so the inserts
  // and the select all have to use c. The column is declared datetime like those in the real
  // tables.
  ASSERT_TRUE(c->Exec(ctx_, "CREATE TEMP TABLE t (id INTEGER PRIMARY KEY, at datetime)"));
  for (const Case& tc : cases) {
    auto ins = c->Prepare(ctx_, "INSERT INTO t (at) VALUES (?)");
    ASSERT_TRUE(ins->Bind(1, tc.text).Run());
  }
  ASSERT_TRUE(c->Exec(ctx_, "INSERT INTO t (at) VALUES (NULL)"));
  // Ids rise in insertion order, so the rows come back in step with the cases and the NULL row
  // comes last.
  auto st = c->Prepare(ctx_, "SELECT at FROM t ORDER BY id");
  for (const Case& tc : cases) {
    ASSERT_TRUE(*st->Step());
    auto t = ScanTime(*st, 0);
    // An empty expectation marks a text that must be refused, and the error has to be ErrBadTime,
    // not just any failure.
    if (!*tc.want) {
      ASSERT_FALSE(t) << tc.text;
      EXPECT_TRUE(t.error().Is(ErrBadTime)) << tc.text;
      continue;
    }
    ASSERT_TRUE(t) << tc.text << ": " << t.error().Message();
    // Comparing the formatted text also checks the offset and the fraction; two times at the same
    // instant in different zones would not match.
    EXPECT_EQ(t->RFC3339Nano(), tc.want) << tc.text;
  }
  ASSERT_TRUE(*st->Step());
  // A NULL is refused as well and does not turn into a zero time.
  EXPECT_FALSE(ScanTime(*st, 0));  // NULL
}

}  // namespace
}  // namespace orvalo::results
