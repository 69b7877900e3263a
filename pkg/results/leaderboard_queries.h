#pragma once
// The leaderboard's SQL: fixed fragments put together by the filters that are
// set, every value bound by number (?1 track ... ?12 championship, ?13 and ?14
// the page), so each fragment binds the same parameter wherever it appears.

namespace orvalo::results::queries {

// ---- The full query over the laps ----

// Without show-all: one line per GUID, car, track and layout; the plain
// columns come from the row holding the single min() (SQLite's rule).
inline constexpr const char* kLbBestHead =
    "SELECT sr.id, sl.id, rpd.name, rpd.guid, d.id, rp.car_model_id, rp.car_model, rp.class,"
    " min(sl.lap_time) AS lap_time, sr.track_id, sr.track_layout_id, sr.server_id, sr.session_type,"
    " sr.date AS result_date, rp.ballast, rp.cup_category, min(min(sl.lap_time)) OVER () AS leaderboard_best_time,"
    " count(*) AS num_laps, count(*) OVER () AS total";
inline constexpr const char* kLbAllHead =
    "SELECT sr.id, sl.id, rpd.name, rpd.guid, d.id, rp.car_model_id, rp.car_model, rp.class,"
    " sl.lap_time AS lap_time, sr.track_id, sr.track_layout_id, sr.server_id, sr.session_type,"
    " sr.date AS result_date, rp.ballast, rp.cup_category, min(sl.lap_time) OVER () AS leaderboard_best_time,"
    " 0 AS num_laps, count(*) OVER () AS total";

inline constexpr const char* kLbFrom =
    " FROM session_lap sl"
    " JOIN session_result sr ON sr.id = sl.session_result_id"
    " JOIN results_place_driver rpd ON rpd.id = sl.results_place_driver_id AND rpd.session_result_id = sr.id"
    " JOIN results_place rp ON rp.id = rpd.results_place_id AND rp.session_result_id = sr.id"
    " JOIN drivers d ON d.guid = rpd.guid"
    " WHERE sl.lap_time > 0 AND rp.disqualified = 0 AND rpd.is_player = 1";
inline constexpr const char* kLbValid = " AND sl.is_valid = 1 AND sl.num_cuts = 0";
inline constexpr const char* kLbTrack = " AND sr.track_id = ?1";
inline constexpr const char* kLbLayout = " AND sr.track_layout_id = ?2";
inline constexpr const char* kLbClass = " AND rp.class = ?3";
inline constexpr const char* kLbCars = " AND rp.car_model_id IN (SELECT value FROM json_each(?4))";
inline constexpr const char* kLbStart = " AND sr.date >= ?5";
inline constexpr const char* kLbEnd = " AND sr.date <= ?6";
inline constexpr const char* kLbServer = " AND sr.server_id = ?7";
inline constexpr const char* kLbSessionType = " AND sr.session_type = ?8";
inline constexpr const char* kLbDriver = " AND rpd.guid = (SELECT guid FROM results_place_driver WHERE id = ?9)";
inline constexpr const char* kLbCupCategory = " AND rp.cup_category = ?10";
inline constexpr const char* kLbPreset = " AND sr.preset_id = ?11";
inline constexpr const char* kLbChampionship = " AND sr.championship_id = ?12";
inline constexpr const char* kLbGroup = " GROUP BY rpd.guid, rp.car_model_id, sr.track_id, sr.track_layout_id";
inline constexpr const char* kLbTail = " ORDER BY lap_time ASC, result_date ASC LIMIT ?13 OFFSET ?14";

// ---- The same lines from the best-lap summary ----
// Used when only track, layout, cars and driver are set: the page comes from
// the summary's ordered index, the total and the best time from the same rows.
// With a class as well, the per-class summary (same columns and the class)
// stands in for it: kLbClassSummary names it.

inline constexpr const char* kLbSummaryHead =
    "SELECT sr.id, sl.id, rpd.name, rpd.guid, d.id, rp.car_model_id, rp.car_model, rp.class,"
    " b.best_time AS lap_time, sr.track_id, sr.track_layout_id, sr.server_id, sr.session_type,"
    " sr.date AS result_date, rp.ballast, rp.cup_category,"
    " (SELECT min(b.best_time) FROM leaderboard_best_laps b WHERE 1";
inline constexpr const char* kLbSummaryCount = "), b.num_laps, (SELECT count(*) FROM leaderboard_best_laps b WHERE 1";
inline constexpr const char* kLbSummaryFrom =
    ") FROM leaderboard_best_laps b"
    " JOIN session_lap sl ON sl.id = b.best_lap_id"
    " JOIN session_result sr ON sr.id = sl.session_result_id"
    " JOIN results_place_driver rpd ON rpd.id = sl.results_place_driver_id"
    " JOIN results_place rp ON rp.id = rpd.results_place_id"
    " JOIN drivers d ON d.guid = b.guid"
    " WHERE 1";
inline constexpr const char* kLbSummaryTrack = " AND b.track_id = ?1";
inline constexpr const char* kLbSummaryClass = " AND b.class = ?3";
inline constexpr const char* kLbSummaryLayout = " AND b.track_layout_id = ?2";
inline constexpr const char* kLbSummaryCars = " AND b.car_model_id IN (SELECT value FROM json_each(?4))";
inline constexpr const char* kLbSummaryDriver =
    " AND b.guid = (SELECT guid FROM results_place_driver WHERE id = ?9)";
inline constexpr const char* kLbSummaryTable = "leaderboard_best_laps b";
inline constexpr const char* kLbClassSummary = "leaderboard_class_best_laps b";
inline constexpr const char* kLbSummaryTail = " ORDER BY b.best_time, b.best_date LIMIT ?13 OFFSET ?14";

// The sectors of a page's laps, ?1 a JSON array of lap ids.
inline constexpr const char* kLbSectors =
    "SELECT id, session_lap_id, sector_time, is_valid, num_cuts FROM session_lap_sector"
    " WHERE session_lap_id IN (SELECT value FROM json_each(?1)) ORDER BY id";

// ---- Keeping the summary ----

// The laps the default leaderboard counts, per group, best first, limited to
// one group by ?1 to ?4 (a store counts its own laps as it writes them). The
// class summary's groups put the class first (cls: "class, ", rp: "rp.class, ").
#define ORVALO_LB_GROUP_LAPS(cls, rp, where)                                                                \
  "SELECT " cls "guid, car_model_id, track_id, track_layout_id, lap_id, lap_time, date, n FROM ("         \
  " SELECT " rp "rpd.guid, rp.car_model_id, sr.track_id, coalesce(sr.track_layout_id, '') AS track_layout_id," \
  " sl.id AS lap_id, sl.lap_time, sr.date,"                                                                \
  " row_number() OVER (PARTITION BY " rp "rpd.guid, rp.car_model_id, sr.track_id, coalesce(sr.track_layout_id, '')" \
  " ORDER BY sl.lap_time, sr.date, sl.id) AS r,"                                                           \
  " count(*) OVER (PARTITION BY " rp "rpd.guid, rp.car_model_id, sr.track_id, coalesce(sr.track_layout_id, '')) AS n" \
  " FROM session_lap sl"                                                                                   \
  " JOIN session_result sr ON sr.id = sl.session_result_id"                                                \
  " JOIN results_place_driver rpd ON rpd.id = sl.results_place_driver_id AND rpd.session_result_id = sr.id" \
  " JOIN results_place rp ON rp.id = rpd.results_place_id AND rp.session_result_id = sr.id"                \
  " WHERE sl.lap_time > 0 AND sl.is_valid = 1 AND sl.num_cuts = 0 AND rp.disqualified = 0"                 \
  " AND rpd.is_player = 1 AND EXISTS (SELECT 1 FROM drivers d WHERE d.guid = rpd.guid) AND " where        \
  ") WHERE r = 1"
#define ORVALO_LB_CLASS_LAPS(where) ORVALO_LB_GROUP_LAPS("class, ", "rp.class, ", "rp.class != '' AND " where)
// A session's groups merged into those stored: the counts add up, the better lap wins.
#define ORVALO_LB_MERGE                                                                  \
  " num_laps = num_laps + excluded.num_laps,"                                            \
  " best_lap_id = CASE WHEN (excluded.best_time, excluded.best_date, excluded.best_lap_id)" \
  " < (best_time, best_date, best_lap_id) THEN excluded.best_lap_id ELSE best_lap_id END," \
  " best_date = CASE WHEN (excluded.best_time, excluded.best_date, excluded.best_lap_id)"  \
  " < (best_time, best_date, best_lap_id) THEN excluded.best_date ELSE best_date END,"     \
  " best_time = CASE WHEN (excluded.best_time, excluded.best_date, excluded.best_lap_id)"  \
  " < (best_time, best_date, best_lap_id) THEN excluded.best_time ELSE best_time END"
#define ORVALO_LB_GROUP_KEY "guid = ?1 AND car_model_id = ?2 AND track_id = ?3 AND track_layout_id = ?4"
#define ORVALO_LB_LAPS_OF_GROUP \
  "rpd.guid = ?1 AND rp.car_model_id = ?2 AND sr.track_id = ?3 AND coalesce(sr.track_layout_id, '') = ?4"
#define ORVALO_LB_COLUMNS "guid, car_model_id, track_id, track_layout_id, best_lap_id, best_time, best_date, num_laps"

// One group of a stored session merged into the summary: ?1 to ?8 the columns
// in their order (the class table's ?1 is the class).
inline constexpr const char* kBestLapsAddGroup =
    "INSERT INTO leaderboard_best_laps (" ORVALO_LB_COLUMNS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"
    " ON CONFLICT (guid, car_model_id, track_id, track_layout_id) DO UPDATE SET" ORVALO_LB_MERGE;
inline constexpr const char* kClassBestLapsAddGroup =
    "INSERT INTO leaderboard_class_best_laps (class, " ORVALO_LB_COLUMNS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"
    " ON CONFLICT (class, guid, car_model_id, track_id, track_layout_id) DO UPDATE SET" ORVALO_LB_MERGE;
inline constexpr const char* kBestLapsGroupsOf =
    "SELECT DISTINCT rpd.guid, rp.car_model_id, sr.track_id, coalesce(sr.track_layout_id, '')"
    " FROM session_lap sl"
    " JOIN session_result sr ON sr.id = sl.session_result_id"
    " JOIN results_place_driver rpd ON rpd.id = sl.results_place_driver_id"
    " JOIN results_place rp ON rp.id = rpd.results_place_id"
    " WHERE sl.session_result_id = ?1";
inline constexpr const char* kBestLapsDropGroup = "DELETE FROM leaderboard_best_laps WHERE " ORVALO_LB_GROUP_KEY;
inline constexpr const char* kBestLapsRecountGroup =
    "INSERT INTO leaderboard_best_laps (" ORVALO_LB_COLUMNS ") " ORVALO_LB_GROUP_LAPS("", "", ORVALO_LB_LAPS_OF_GROUP);
// A group's every class is dropped and counted again.
inline constexpr const char* kClassBestLapsDropGroup =
    "DELETE FROM leaderboard_class_best_laps WHERE " ORVALO_LB_GROUP_KEY;
inline constexpr const char* kClassBestLapsRecountGroup =
    "INSERT INTO leaderboard_class_best_laps (class, " ORVALO_LB_COLUMNS ") " ORVALO_LB_CLASS_LAPS(ORVALO_LB_LAPS_OF_GROUP);
#undef ORVALO_LB_CLASS_LAPS
#undef ORVALO_LB_GROUP_LAPS
#undef ORVALO_LB_MERGE
#undef ORVALO_LB_GROUP_KEY
#undef ORVALO_LB_LAPS_OF_GROUP
#undef ORVALO_LB_COLUMNS

// What the summary was made from, kept current by stores and deletes.
inline constexpr const char* kBestLapsSourceAdd =
    "UPDATE leaderboard_best_laps_source SET num_laps = num_laps + ?1,"
    " max_lap_id = (SELECT coalesce(max(id), 0) FROM session_lap)";
inline constexpr const char* kBestLapsSourceMatches =
    "SELECT count(*) FROM leaderboard_best_laps_source"
    " WHERE num_laps = (SELECT count(*) FROM session_lap)"
    " AND max_lap_id = (SELECT coalesce(max(id), 0) FROM session_lap)";

// ---- Filter choices ----
// Each distinct value is found by one seek in its index past the one before
// (a recursive walk), so a choice costs its number of values, not of rows.

#define ORVALO_LB_DISTINCT(col, table, first)                                                     \
  "WITH RECURSIVE v(x) AS (SELECT (SELECT min(" col ") FROM " table " WHERE " first ")"          \
  " UNION ALL SELECT (SELECT min(" col ") FROM " table " WHERE " col " > v.x) FROM v WHERE v.x IS NOT NULL)"

inline constexpr const char* kChoiceTracks =
    "SELECT DISTINCT track_id, coalesce(track_layout_id, '') FROM session_result ORDER BY 1, 2";
// Ordered by display name: the (car, name) index gives each car's first name.
inline constexpr const char* kChoiceCars =
    ORVALO_LB_DISTINCT("car_model_id", "results_place", "1")
    " SELECT x FROM v WHERE x IS NOT NULL"
    " ORDER BY (SELECT min(car_model) FROM results_place WHERE car_model_id = v.x), x";
// One row of each GUID that has a named player row.
inline constexpr const char* kChoiceDrivers =
    ORVALO_LB_DISTINCT("guid", "results_place_driver", "guid > ''")
    " SELECT d.id, d.name FROM v JOIN results_place_driver d ON d.id = (SELECT id FROM results_place_driver"
    " WHERE guid = v.x AND is_player = 1 AND name != '' LIMIT 1)"
    " ORDER BY d.name";
inline constexpr const char* kChoiceClasses =
    ORVALO_LB_DISTINCT("class", "results_place", "class > ''") " SELECT x FROM v WHERE x IS NOT NULL";
inline constexpr const char* kChoiceCupCategories =
    ORVALO_LB_DISTINCT("cup_category", "results_place", "1") " SELECT x FROM v WHERE x IS NOT NULL";
#undef ORVALO_LB_DISTINCT

}  // namespace orvalo::results::queries
