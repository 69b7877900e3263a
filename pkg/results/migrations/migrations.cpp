/*
 * Supplies the SQL that creates the results tables and carries them forward, as texts for a caller
 * to run; nothing here opens a database. The base schema has to run before the steps, because the
 * first step already alters session_result and results_place. Later steps build on earlier ones,
 * ending with summary tables of best laps that are derived wholly from the lap, driver, place and
 * session rows. The two rebuild texts serve twice: each is exported for use on its own and is also
 * appended to the step that creates its table, so an upgraded file has its summaries filled at
 * once.
 */
#include "pkg/results/migrations/migrations.h"

namespace orvalo::results::migrations {

// Keep these tables as they stand and put a new column in a step. IF NOT EXISTS skips a table that
// is already there, so a column added here would never reach an existing file. On a new file it
// would clash with the step that adds it: with preset_id listed here, ALTER TABLE ... ADD COLUMN
// preset_id in step 20250502133844 fails on a duplicate column. Parents come before the children
// that reference them. In the FTS5 table session_result_id is UNINDEXED, so it is stored and can
// be read back, but a search for 12 does not match session 12.
const char* const kBaseSchema = R"sql(
CREATE TABLE IF NOT EXISTS session_result (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_type int unsigned NOT NULL,
  date datetime NOT NULL,
  server_id int unsigned NOT NULL,
  track_id text NOT NULL,
  track_layout_id text NULL,
  championship_id text NOT NULL
);
CREATE TABLE IF NOT EXISTS results_place (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_result_id int NOT NULL,
  uuid varchar(36) NOT NULL,
  team text NOT NULL,
  car_model_id text NOT NULL,
  car_model text NOT NULL,
  class text NOT NULL,
  race_number int unsigned NOT NULL,
  position int unsigned NOT NULL,
  total_race_time int unsigned NOT NULL,
  time_penalty int unsigned NOT NULL,
  disqualified int unsigned NOT NULL,
  FOREIGN KEY (session_result_id) REFERENCES session_result (id)
);
CREATE TABLE IF NOT EXISTS results_place_driver (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_result_id int NOT NULL,
  results_place_id int NOT NULL,
  guid varchar(20) NOT NULL,
  name text NOT NULL,
  is_player int unsigned NOT NULL,
  FOREIGN KEY (session_result_id) REFERENCES session_result (id),
  FOREIGN KEY (results_place_id) REFERENCES results_place (id)
);
CREATE TABLE IF NOT EXISTS session_lap (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_result_id int NOT NULL,
  results_place_driver_id int NOT NULL,
  lap_time int NOT NULL,
  is_valid int NOT NULL,
  num_cuts int NOT NULL,
  race_position_on_lap int NOT NULL,
  FOREIGN KEY (session_result_id) REFERENCES session_result (id),
  FOREIGN KEY (results_place_driver_id) REFERENCES results_place_driver (id)
);
CREATE TABLE IF NOT EXISTS session_lap_sector (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_lap_id int NOT NULL,
  sector_time int NOT NULL,
  is_valid int NOT NULL,
  num_cuts int NOT NULL,
  FOREIGN KEY (session_lap_id) REFERENCES session_lap (id)
);
CREATE VIRTUAL TABLE IF NOT EXISTS results_search USING fts5(
  date, session_type_name, track_name, car_names, drivers_names, session_result_id UNINDEXED
);
)sql";

namespace {

// A column is rebuilt by moving it aside, adding it anew with its final
// declaration, copying the old values over and dropping the old column.
const char* const kDefaultDriverNamesAndCarModelIDs = R"sql(
ALTER TABLE session_result RENAME COLUMN driver_names TO driver_names_old;
ALTER TABLE session_result ADD COLUMN driver_names TEXT DEFAULT '' NOT NULL;
UPDATE session_result SET driver_names = coalesce(driver_names_old, '');
ALTER TABLE session_result DROP COLUMN driver_names_old;
ALTER TABLE session_result RENAME COLUMN car_model_ids TO car_model_ids_old;
ALTER TABLE session_result ADD COLUMN car_model_ids TEXT DEFAULT '' NOT NULL;
UPDATE session_result SET car_model_ids = coalesce(car_model_ids_old, '');
ALTER TABLE session_result DROP COLUMN car_model_ids_old;
)sql";

// Turns the whole-number magnitude into a REAL; SQLite has no statement that changes a column's
// type in place. The rename comes first to free the name, and the drop comes last because the
// UPDATE still reads magnitude_old. A NOT NULL column can only be added with a default that is not
// null, hence -1, which the coalesce also gives for a null. A stored 12 becomes 12.0. The new
// column ends up last in the table, so statements on session_collisions should name their columns
// and not rely on their order.
const char* const kCollisionMagnitudeToFloat = R"sql(
ALTER TABLE session_collisions RENAME COLUMN magnitude TO magnitude_old;
ALTER TABLE session_collisions ADD COLUMN magnitude REAL DEFAULT -1 NOT NULL;
UPDATE session_collisions SET magnitude = coalesce(CAST(magnitude_old AS REAL), -1);
ALTER TABLE session_collisions DROP COLUMN magnitude_old;
)sql";

}  // namespace

// One row per player GUID, car, track and layout over the laps the default
// leaderboard counts, holding the best of them (fastest, then earliest session,
// then lowest row id) and how many there are.
const char* const kRebuildBestLaps = R"sql(
DELETE FROM leaderboard_best_laps;
INSERT INTO leaderboard_best_laps (guid, car_model_id, track_id, track_layout_id, best_lap_id, best_time, best_date,
                                   num_laps)
SELECT guid, car_model_id, track_id, track_layout_id, lap_id, lap_time, date, n FROM (
  SELECT rpd.guid, rp.car_model_id, sr.track_id, coalesce(sr.track_layout_id, '') AS track_layout_id,
         sl.id AS lap_id, sl.lap_time, sr.date,
         row_number() OVER (PARTITION BY rpd.guid, rp.car_model_id, sr.track_id, coalesce(sr.track_layout_id, '')
                            ORDER BY sl.lap_time, sr.date, sl.id) AS r,
         count(*) OVER (PARTITION BY rpd.guid, rp.car_model_id, sr.track_id, coalesce(sr.track_layout_id, '')) AS n
  FROM session_lap sl
  JOIN session_result sr ON sr.id = sl.session_result_id
  JOIN results_place_driver rpd ON rpd.id = sl.results_place_driver_id AND rpd.session_result_id = sr.id
  JOIN results_place rp ON rp.id = rpd.results_place_id AND rp.session_result_id = sr.id
  WHERE sl.lap_time > 0 AND sl.is_valid = 1 AND sl.num_cuts = 0 AND rp.disqualified = 0 AND rpd.is_player = 1
    AND EXISTS (SELECT 1 FROM drivers d WHERE d.guid = rpd.guid)
) WHERE r = 1;
DELETE FROM leaderboard_best_laps_source;
INSERT INTO leaderboard_best_laps_source (id, num_laps, max_lap_id)
  VALUES (1, (SELECT count(*) FROM session_lap), (SELECT coalesce(max(id), 0) FROM session_lap));
)sql";

// Ranks the laps within each class, GUID, car, track and layout and keeps rank 1. For laps of
// 90500, 90100 and 90100 the earlier-dated 90100 wins and num_laps is 3; the lap id settles equal
// dates, so one row per group fits the primary key. The DELETE must come first or the old rows
// would break that key. A null layout counts as ''. EXISTS is used because drivers.guid is not
// unique, and a join could count a lap twice. Places with an empty class are left out. Unlike
// kRebuildBestLaps, this leaves leaderboard_best_laps_source alone.
const char* const kRebuildClassBestLaps = R"sql(
DELETE FROM leaderboard_class_best_laps;
INSERT INTO leaderboard_class_best_laps (class, guid, car_model_id, track_id, track_layout_id, best_lap_id, best_time,
                                         best_date, num_laps)
SELECT class, guid, car_model_id, track_id, track_layout_id, lap_id, lap_time, date, n FROM (
  SELECT rp.class, rpd.guid, rp.car_model_id, sr.track_id, coalesce(sr.track_layout_id, '') AS track_layout_id,
         sl.id AS lap_id, sl.lap_time, sr.date,
         row_number() OVER (PARTITION BY rp.class, rpd.guid, rp.car_model_id, sr.track_id,
                            coalesce(sr.track_layout_id, '') ORDER BY sl.lap_time, sr.date, sl.id) AS r,
         count(*) OVER (PARTITION BY rp.class, rpd.guid, rp.car_model_id, sr.track_id,
                        coalesce(sr.track_layout_id, '')) AS n
  FROM session_lap sl
  JOIN session_result sr ON sr.id = sl.session_result_id
  JOIN results_place_driver rpd ON rpd.id = sl.results_place_driver_id AND rpd.session_result_id = sr.id
  JOIN results_place rp ON rp.id = rpd.results_place_id AND rp.session_result_id = sr.id
  WHERE sl.lap_time > 0 AND sl.is_valid = 1 AND sl.num_cuts = 0 AND rp.disqualified = 0 AND rpd.is_player = 1
    AND rp.class != '' AND EXISTS (SELECT 1 FROM drivers d WHERE d.guid = rpd.guid)
) WHERE r = 1;
)sql";

// Each entry holds a version, a name, the SQL that applies the step and the SQL that undoes it,
// empty where none is given. Add new steps at the end with a higher version, since a step may use
// only what earlier ones made: 20250724121410 renames the driver_names column that 20250410150210
// added, and its coalesce covers the null that group_concat gives for a session without drivers.
// The rebuild texts run inside their steps too, so they may name only columns that exist by then.
// The std::string is needed because two character pointers cannot be joined with +.
const std::vector<sqlite::Step>& Steps() {
  static const std::vector<sqlite::Step> steps = {
      {20250311140440, "add_acc_results_data", R"sql(
ALTER TABLE session_result ADD COLUMN is_wet_session int unsigned NOT NULL DEFAULT 0;
ALTER TABLE session_result ADD COLUMN original_file_name text NOT NULL DEFAULT '';
ALTER TABLE results_place ADD COLUMN cup_category int signed NOT NULL DEFAULT -1;
ALTER TABLE results_place ADD COLUMN ballast int signed NOT NULL DEFAULT 0;
CREATE TABLE penalty (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_result_id int NOT NULL,
  results_place_id int NOT NULL,
  results_place_driver_id int NOT NULL,
  penalty text NOT NULL,
  penalty_value int NOT NULL,
  reason text NOT NULL,
  violation_in_lap int NOT NULL,
  cleared_in_lap int NOT NULL,
  post_race int unsigned NOT NULL,
  FOREIGN KEY (session_result_id) REFERENCES session_result (id),
  FOREIGN KEY (results_place_id) REFERENCES results_place (id),
  FOREIGN KEY (results_place_driver_id) REFERENCES results_place_driver (id)
);
)sql",
       ""},
      {20250410150210, "add_driver_name_and_car_id_lists", R"sql(
ALTER TABLE session_result ADD COLUMN driver_names text;
ALTER TABLE session_result ADD COLUMN car_model_ids text;
UPDATE session_result SET
  car_model_ids = (SELECT group_concat(DISTINCT car_model_id) FROM results_place
                   WHERE results_place.session_result_id = session_result.id),
  driver_names = (SELECT replace(group_concat(DISTINCT name), ',', ', ') FROM results_place_driver
                  WHERE results_place_driver.session_result_id = session_result.id);
)sql",
       ""},
      {20250428141110, "add_indexes", R"sql(
CREATE INDEX session_lap_session_result_id_index ON session_lap (session_result_id);
CREATE INDEX session_lap_sector_session_lap_id_index ON session_lap_sector (session_lap_id);
)sql",
       ""},
      {20250502133844, "add_preset_id_to_session_result",
       "ALTER TABLE session_result ADD COLUMN preset_id text NOT NULL DEFAULT '';",
       "ALTER TABLE session_result DROP COLUMN preset_id;"},
      {20250513120200, "add_session_collisions", R"sql(
CREATE TABLE session_collisions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_result_id int NOT NULL,
  results_place_id int NOT NULL,
  results_place_driver_id int NOT NULL,
  results_other_place_id int NOT NULL,
  results_other_place_driver_id int NOT NULL,
  date datetime NOT NULL,
  lap int NOT NULL,
  magnitude int NOT NULL,
  FOREIGN KEY (session_result_id) REFERENCES session_result (id),
  FOREIGN KEY (results_place_id) REFERENCES results_place (id),
  FOREIGN KEY (results_place_driver_id) REFERENCES results_place_driver (id),
  FOREIGN KEY (results_other_place_id) REFERENCES results_place (id),
  FOREIGN KEY (results_other_place_driver_id) REFERENCES results_place_driver (id)
);
)sql",
       ""},
      {20250724121410, "add_default_values_to_driver_names_and_car_model_ids_session_result",
       kDefaultDriverNamesAndCarModelIDs, ""},
      {20250805125317, "add_driver_table", R"sql(
CREATE TABLE drivers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  guid varchar(20) NOT NULL
);
INSERT INTO drivers (guid) SELECT guid FROM results_place_driver GROUP BY guid;
)sql",
       ""},
      {20260420142559, "add_createdatutc_column", R"sql(
ALTER TABLE session_result ADD COLUMN created_at_utc datetime NOT NULL DEFAULT '';
UPDATE session_result SET created_at_utc = date;
)sql",
       ""},
      {20260421154356, "add_has_pitted_lap_column",
       "ALTER TABLE session_lap ADD COLUMN has_pitted int unsigned NOT NULL DEFAULT 0;", ""},
      {20260506133843, "switch_collision_magnitude_to_float64", kCollisionMagnitudeToFloat, ""},
      {kEvoCollisionVariablesVersion, "add_evo_collision_variables", R"sql(
ALTER TABLE session_result ADD COLUMN collision_magnitude_metric text NOT NULL DEFAULT '';
ALTER TABLE session_collisions ADD COLUMN caused_damage int unsigned NOT NULL DEFAULT 0;
ALTER TABLE session_collisions ADD COLUMN collider text NOT NULL DEFAULT '';
ALTER TABLE session_collisions ADD COLUMN world_x REAL DEFAULT -1 NOT NULL;
ALTER TABLE session_collisions ADD COLUMN world_y REAL DEFAULT -1 NOT NULL;
ALTER TABLE session_collisions ADD COLUMN world_z REAL DEFAULT -1 NOT NULL;
ALTER TABLE session_collisions ADD COLUMN relative_x REAL DEFAULT -1 NOT NULL;
ALTER TABLE session_collisions ADD COLUMN relative_y REAL DEFAULT -1 NOT NULL;
ALTER TABLE session_collisions ADD COLUMN relative_z REAL DEFAULT -1 NOT NULL;
ALTER TABLE session_collisions ADD COLUMN normal_x REAL DEFAULT -1 NOT NULL;
ALTER TABLE session_collisions ADD COLUMN normal_y REAL DEFAULT -1 NOT NULL;
ALTER TABLE session_collisions ADD COLUMN normal_z REAL DEFAULT -1 NOT NULL;
)sql",
       ""},
      // Without these every lookup by session, place, driver or GUID scans its table.
      {kLookupIndexesVersion, "add_lookup_indexes", R"sql(
CREATE INDEX results_place_session_result_id_index ON results_place (session_result_id);
CREATE INDEX results_place_driver_session_result_id_index ON results_place_driver (session_result_id);
CREATE INDEX results_place_driver_results_place_id_index ON results_place_driver (results_place_id);
CREATE INDEX results_place_driver_guid_index ON results_place_driver (guid);
CREATE INDEX session_lap_results_place_driver_id_index ON session_lap (results_place_driver_id);
CREATE INDEX penalty_session_result_id_index ON penalty (session_result_id);
CREATE INDEX session_collisions_session_result_id_index ON session_collisions (session_result_id);
CREATE INDEX session_collisions_results_place_driver_id_index ON session_collisions (results_place_driver_id);
CREATE INDEX drivers_guid_index ON drivers (guid);
CREATE INDEX session_result_date_session_type_index ON session_result (date, session_type);
CREATE INDEX session_result_track_index ON session_result (track_id, track_layout_id);
CREATE INDEX session_result_created_at_utc_index ON session_result (created_at_utc);
ANALYZE;
)sql",
       R"sql(
DROP INDEX results_place_session_result_id_index;
DROP INDEX results_place_driver_session_result_id_index;
DROP INDEX results_place_driver_results_place_id_index;
DROP INDEX results_place_driver_guid_index;
DROP INDEX session_lap_results_place_driver_id_index;
DROP INDEX penalty_session_result_id_index;
DROP INDEX session_collisions_session_result_id_index;
DROP INDEX session_collisions_results_place_driver_id_index;
DROP INDEX drivers_guid_index;
DROP INDEX session_result_date_session_type_index;
DROP INDEX session_result_track_index;
DROP INDEX session_result_created_at_utc_index;
)sql"},
      // The default leaderboard otherwise aggregates every lap on every view.
      {kBestLapsVersion, "add_leaderboard_best_laps",
       std::string(R"sql(
CREATE TABLE leaderboard_best_laps (
  guid text NOT NULL,
  car_model_id text NOT NULL,
  track_id text NOT NULL,
  track_layout_id text NOT NULL,
  best_lap_id int NOT NULL,
  best_time int NOT NULL,
  best_date datetime NOT NULL,
  num_laps int NOT NULL,
  PRIMARY KEY (guid, car_model_id, track_id, track_layout_id)
);
CREATE INDEX leaderboard_best_laps_time_index ON leaderboard_best_laps (best_time, best_date);
CREATE INDEX leaderboard_best_laps_track_time_index
  ON leaderboard_best_laps (track_id, track_layout_id, best_time, best_date);
CREATE TABLE leaderboard_best_laps_source (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  num_laps int NOT NULL,
  max_lap_id int NOT NULL
);
CREATE INDEX results_place_car_model_index ON results_place (car_model_id, car_model);
CREATE INDEX results_place_class_index ON results_place (class);
CREATE INDEX results_place_cup_category_index ON results_place (cup_category);
)sql") + kRebuildBestLaps + "ANALYZE;\n",
       R"sql(
DROP TABLE leaderboard_best_laps;
DROP TABLE leaderboard_best_laps_source;
DROP INDEX results_place_car_model_index;
DROP INDEX results_place_class_index;
DROP INDEX results_place_cup_category_index;
)sql"},
      // A track without a layout otherwise sorts all of its rows for each page.
      {kBestLapsTrackVersion, "add_leaderboard_best_laps_track_index",
       "CREATE INDEX leaderboard_best_laps_track_only_index ON leaderboard_best_laps (track_id, best_time, best_date);"
       "ANALYZE;",
       "DROP INDEX leaderboard_best_laps_track_only_index;"},
      // A class filter otherwise aggregates every lap of the class.
      {kClassBestLapsVersion, "add_leaderboard_class_best_laps",
       std::string(R"sql(
CREATE TABLE leaderboard_class_best_laps (
  class text NOT NULL,
  guid text NOT NULL,
  car_model_id text NOT NULL,
  track_id text NOT NULL,
  track_layout_id text NOT NULL,
  best_lap_id int NOT NULL,
  best_time int NOT NULL,
  best_date datetime NOT NULL,
  num_laps int NOT NULL,
  PRIMARY KEY (class, guid, car_model_id, track_id, track_layout_id)
);
CREATE INDEX leaderboard_class_best_laps_time_index ON leaderboard_class_best_laps (class, best_time, best_date);
)sql") + kRebuildClassBestLaps + "ANALYZE;\n",
       "DROP TABLE leaderboard_class_best_laps;"},
  };
  // The vector is built on the first call and lives until the program ends, so the reference stays
  // valid and later calls return the same steps. The undo texts work only from the newest step
  // back. Dropping leaderboard_best_laps also drops its indexes, so if that ran first, the DROP
  // INDEX of leaderboard_best_laps_track_only_index would fail, as it has no IF EXISTS. For the
  // same reason the undo texts of the two summary tables name no index of those tables, while the
  // indexes made on results_place are dropped one by one.
  return steps;
}

}  // namespace orvalo::results::migrations
