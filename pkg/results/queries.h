/*
 * Groups the statements by the path of a result: stored, loaded, counted, listed, searched and
 * deleted. Storing goes from parent to child, since each place, driver, lap and sector row carries
 * the id of the row above it. Loading starts with kLoadSession, whose id the other loads take.
 * Values are bound and columns read by position, so a change to a column list must be matched in
 * the code that binds or reads it.
 */
#pragma once
// The SQL of the results database's operations, in one place so that the tests
// can ask SQLite how each one runs. Only these fixed texts reach SQLite; every
// value is bound.

namespace orvalo::results::queries {

// ---- Storing ----

inline constexpr const char* kInsertSession =
    "INSERT INTO session_result (created_at_utc, session_type, date, server_id, track_id, track_layout_id,"
    " championship_id, preset_id, original_file_name, is_wet_session, driver_names, car_model_ids,"
    " collision_magnitude_metric) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Needs the id of the stored session.
inline constexpr const char* kInsertPlace =
    "INSERT INTO results_place (session_result_id, uuid, team, car_model_id, car_model, class, cup_category,"
    " race_number, position, total_race_time, time_penalty, disqualified, ballast)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The session id must be the one its place carries; the best-lap rebuilds join on both and would
// skip the driver's laps otherwise.
inline constexpr const char* kInsertPlaceDriver =
    "INSERT INTO results_place_driver (session_result_id, results_place_id, guid, name, is_player)"
    " VALUES (?, ?, ?, ?, ?)";
// Needs the session, place and driver rows first, as it carries all three ids.
inline constexpr const char* kInsertPenalty =
    "INSERT INTO penalty (session_result_id, results_place_id, results_place_driver_id, penalty, penalty_value,"
    " reason, violation_in_lap, cleared_in_lap, post_race) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Run this before kInsertDriver: no unique constraint guards guid, and a second row would make
// kLoadPlaceDrivers return the driver twice.
inline constexpr const char* kFindDriver = "SELECT id FROM drivers WHERE guid = ? LIMIT 1";
// The new row's id becomes the driver's public id.
inline constexpr const char* kInsertDriver = "INSERT INTO drivers (guid) VALUES (?)";
// Laps with no time, a cut or is_valid 0 are stored too; the best-lap rebuilds filter them out.
inline constexpr const char* kInsertLap =
    "INSERT INTO session_lap (session_result_id, results_place_driver_id, lap_time, is_valid, num_cuts,"
    " race_position_on_lap, has_pitted) VALUES (?, ?, ?, ?, ?, ?, ?)";
// Carries only the lap's id, so sectors are loaded and deleted by way of session_lap.
inline constexpr const char* kInsertSector =
    "INSERT INTO session_lap_sector (session_lap_id, sector_time, is_valid, num_cuts) VALUES (?, ?, ?, ?)";
// Here magnitude comes before date and lap, while kLoadCollisions returns it after them. The other
// place and driver ids are NOT NULL, so a null there makes the insert fail.
inline constexpr const char* kInsertCollision =
    "INSERT INTO session_collisions (session_result_id, results_place_id, results_place_driver_id,"
    " results_other_place_id, results_other_place_driver_id, magnitude, date, lap, caused_damage, collider,"
    " world_x, world_y, world_z, relative_x, relative_y, relative_z, normal_x, normal_y, normal_z)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The session id ties the text to its session; kSearchText reads it back.
inline constexpr const char* kInsertSearchRow =
    "INSERT INTO results_search (date, session_type_name, track_name, car_names, drivers_names, session_result_id)"
    " VALUES (?, ?, ?, ?, ?, ?)";

// ---- Loading one result ----

inline constexpr const char* kLoadSession =
    "SELECT id, created_at_utc, session_type, date, server_id, track_id, track_layout_id, preset_id,"
    " championship_id, driver_names, car_model_ids, original_file_name, is_wet_session,"
    " collision_magnitude_metric FROM session_result"
    " WHERE server_id = ? AND date = ? AND session_type = ? ORDER BY id LIMIT 1";
// Ids rise as rows are added, so laps come back in the order they were stored.
inline constexpr const char* kLoadLaps =
    "SELECT id, session_result_id, results_place_driver_id, lap_time, is_valid, num_cuts, race_position_on_lap,"
    " has_pitted FROM session_lap WHERE session_result_id = ? ORDER BY id";
// Fetches the sectors of the whole session at once; session_lap_id tells which lap each belongs
// to.
inline constexpr const char* kLoadSectors =
    "SELECT s.id, s.session_lap_id, s.sector_time, s.is_valid, s.num_cuts FROM session_lap_sector s"
    " JOIN session_lap l ON l.id = s.session_lap_id WHERE l.session_result_id = ? ORDER BY s.id";
// Places that share a position come in id order.
inline constexpr const char* kLoadPlaces =
    "SELECT id, session_result_id, uuid, team, car_model_id, car_model, class, cup_category, race_number,"
    " position, total_race_time, time_penalty, disqualified, ballast FROM results_place"
    " WHERE session_result_id = ? ORDER BY position, id";
// The drivers of one place, each with its public id; a driver whose GUID has no
// drivers row is left out.
inline constexpr const char* kLoadPlaceDrivers =
    "SELECT rpd.id, rpd.session_result_id, rpd.results_place_id, rpd.guid, rpd.name, rpd.is_player, d.id"
    " FROM results_place_driver rpd JOIN drivers d ON d.guid = rpd.guid"
    " WHERE rpd.results_place_id = ? ORDER BY rpd.id";
// The penalties of one driver in the session.
inline constexpr const char* kLoadPenalties =
    "SELECT id, session_result_id, results_place_id, results_place_driver_id, penalty, penalty_value, reason,"
    " violation_in_lap, cleared_in_lap, post_race FROM penalty"
    " WHERE session_result_id = ? AND results_place_driver_id = ? ORDER BY id";
// Collisions with the same date keep the order they were stored in.
inline constexpr const char* kLoadCollisions =
    "SELECT id, session_result_id, results_place_id, results_place_driver_id, results_other_place_id,"
    " results_other_place_driver_id, date, lap, magnitude, caused_damage, collider, world_x, world_y, world_z,"
    " relative_x, relative_y, relative_z, normal_x, normal_y, normal_z FROM session_collisions"
    " WHERE session_result_id = ? ORDER BY date, id";

// ---- Existence and counts ----

// Every lap, counted (at open); and the count the stores and deletes keep.
inline constexpr const char* kCountLaps = "SELECT count(*) FROM session_lap";
// The aggregate yields one row even from an empty table, and coalesce makes it 0.
inline constexpr const char* kKeptLapCount = "SELECT coalesce(max(num_laps), 0) FROM leaderboard_best_laps_source";

// Counts across all servers.
inline constexpr const char* kSessionExists =
    "SELECT count(*) FROM session_result WHERE date = ? AND session_type = ?";
// A server of -1 means every server; the numbered ?1 is bound once though used twice.
inline constexpr const char* kCountSessions =
    "SELECT count(*) FROM session_result WHERE (?1 = -1 OR server_id = ?1) AND date = ?2 AND session_type = ?3";
// Rows from before the column was added hold '', so an empty name counts those as well.
inline constexpr const char* kCountSessionsByFileName =
    "SELECT count(*) FROM session_result WHERE server_id = ? AND original_file_name = ?";

// ---- Lists ----

// The columns of a list entry, in the order the readers take them.
#define ORVALO_RESULTS_FILE_COLUMNS \
  "sr.id, sr.session_type, sr.date, sr.server_id, sr.track_id, sr.track_layout_id, sr.championship_id," \
  " sr.original_file_name"

// Newest first, with the higher id first on equal dates.
inline constexpr const char* kListAll =
    "SELECT " ORVALO_RESULTS_FILE_COLUMNS " FROM session_result sr ORDER BY sr.date DESC, sr.id DESC";
// Both ends of the range are included, and the order is by id, not by date as in kListAll.
inline constexpr const char* kInDateRange =
    "SELECT " ORVALO_RESULTS_FILE_COLUMNS " FROM session_result sr"
    " WHERE sr.date BETWEEN ?1 AND ?2 AND (?3 = -1 OR sr.server_id = ?3) ORDER BY sr.id";
// For rows older than the created_at_utc column this is the session date, copied by the step that
// added it.
inline constexpr const char* kCreatedInDateRange =
    "SELECT " ORVALO_RESULTS_FILE_COLUMNS " FROM session_result sr"
    " WHERE sr.created_at_utc BETWEEN ?1 AND ?2 AND (?3 = -1 OR sr.server_id = ?3) ORDER BY sr.id";

// The search is put together from these fixed parts: ?1 and ?2 the dates, ?3 the
// server, ?4 the full-text query, ?5 and ?6 the page.
inline constexpr const char* kSearchHead =
    "SELECT " ORVALO_RESULTS_FILE_COLUMNS ", sr.driver_names, sr.car_model_ids, count(*) OVER () AS total"
    " FROM session_result sr"
    " JOIN results_place rp ON rp.session_result_id = sr.id"
    " JOIN results_place_driver rpd ON rpd.results_place_id = rp.id"
    " WHERE sr.date BETWEEN ?1 AND ?2";
// Leave this part out to search all servers; -1 has no special meaning here. The numbered
// parameters keep their places without it.
inline constexpr const char* kSearchServer = " AND sr.server_id = ?3";
// ?4 is read as FTS5 query syntax, so malformed text fails when the statement runs.
inline constexpr const char* kSearchText =
    " AND sr.id IN (SELECT session_result_id FROM results_search WHERE results_search MATCH ?4)";
// The joins give a row per driver, and GROUP BY folds them into one per session. The total is
// counted after that but before LIMIT: two matching sessions with three drivers each and a page
// size of 1 give one row with a total of 2. A page past the end has no rows and so no total.
inline constexpr const char* kSearchTail = " GROUP BY sr.id ORDER BY sr.date DESC, sr.id DESC LIMIT ?5 OFFSET ?6";

#undef ORVALO_RESULTS_FILE_COLUMNS

// ---- Changes ----

inline constexpr const char* kAttachChampionship = "UPDATE session_result SET championship_id = ? WHERE id = ?";

// Deleting one session, children first.
inline constexpr const char* kDeleteSession[] = {
    "DELETE FROM session_lap_sector WHERE session_lap_id IN (SELECT id FROM session_lap WHERE session_result_id = ?)",
    "DELETE FROM session_lap WHERE session_result_id = ?",
    "DELETE FROM penalty WHERE session_result_id = ?",
    "DELETE FROM session_collisions WHERE session_result_id = ?",
    "DELETE FROM results_place_driver WHERE session_result_id = ?",
    "DELETE FROM results_place WHERE session_result_id = ?",
    "DELETE FROM results_search WHERE session_result_id = ?",
    "DELETE FROM session_result WHERE id = ?",
};

}  // namespace orvalo::results::queries
