/*
 * Holds the fixed SELECT texts behind the driver and overall statistics. The readers take columns
 * by position, so the order in each SELECT is part of its contract with the code that scans it.
 * The driver query is glued together from macros that end in an open WHERE clause, to which a
 * sub-query can add its own AND conditions; they are undefined again after it. Session types are
 * compared as numbers: 0 is practice, 1 qualifying, and above 1 a race or a warm-up.
 */
#pragma once
// The statistics' SQL; ?1 is the driver's id (the driver query), GUID (recent
// sessions) or a list's limit.

namespace orvalo::results::queries {

// Every column a sub-query over the driver's place-driver rows (by GUID).
#define ORVALO_ST_ROWS " FROM results_place_driver rpd WHERE rpd.guid = d.guid"
// One row for each place-driver row, not for each place: every driver of a shared car is counted
// with the place's position and its full race time.
#define ORVALO_ST_PLACES                                                            \
  " FROM results_place_driver rpd JOIN results_place rp ON rp.id = rpd.results_place_id" \
  " JOIN session_result sr ON sr.id = rpd.session_result_id WHERE rpd.guid = d.guid"
#define ORVALO_ST_LAPS \
  " FROM session_lap sl JOIN results_place_driver rpd ON rpd.id = sl.results_place_driver_id WHERE rpd.guid = d.guid"

// Sums are wrapped in coalesce because SQL's sum over no rows is NULL. The race time limit is
// kUnknownRaceTime written out, so the two must change together. A session with valid laps of 60 s
// and 66 s averages 63 s, 5 percent over the fastest, and scores 95.
inline constexpr const char* kDriverStats =
    "SELECT d.guid,"
    " (SELECT rpd.name" ORVALO_ST_ROWS " ORDER BY rpd.id DESC LIMIT 1) AS name,"
    " (SELECT count(*)" ORVALO_ST_PLACES " AND sr.session_type > 1) AS num_races,"
    " (SELECT count(*)" ORVALO_ST_PLACES " AND sr.session_type > 1 AND rp.position = 1) AS num_wins,"
    " (SELECT count(*)" ORVALO_ST_PLACES " AND sr.session_type > 1 AND rp.position < 4) AS num_podiums,"
    " (SELECT count(*)" ORVALO_ST_PLACES " AND sr.session_type = 1) AS num_qualifyings,"
    " (SELECT count(*)" ORVALO_ST_PLACES " AND sr.session_type = 1 AND rp.position = 1) AS num_pole_positions,"
    " (SELECT count(*)" ORVALO_ST_PLACES " AND sr.session_type = 0) AS num_practices,"
    " (SELECT coalesce(sum(rp.total_race_time), 0)" ORVALO_ST_PLACES
    " AND rp.total_race_time < 2147483647000000) AS time_spent_driving,"
    " (SELECT coalesce(sum(rp.disqualified), 0)" ORVALO_ST_PLACES ") AS num_dqs,"
    " (SELECT coalesce(sum(sl.num_cuts), 0)" ORVALO_ST_LAPS ") AS num_cuts,"
    " (SELECT count(*)" ORVALO_ST_LAPS " AND sl.is_valid != 1) AS num_invalid,"
    " (SELECT count(*)" ORVALO_ST_LAPS ") AS num_laps,"
    " (SELECT count(*) FROM session_collisions c JOIN results_place_driver rpd"
    " ON rpd.id = c.results_place_driver_id WHERE rpd.guid = d.guid) AS num_crashes,"
    // Per session with valid laps: 100 less the average's excess over the
    // fastest, in percent of the fastest; then their mean.
    " (SELECT coalesce(avg(per_session), 0) FROM (SELECT 100.0 - ((avg(sl.lap_time) - min(sl.lap_time))"
    " / min(sl.lap_time)) * 100.0 AS per_session" ORVALO_ST_LAPS
    " AND sl.is_valid = 1 GROUP BY sl.session_result_id)) AS consistency"
    " FROM drivers d WHERE d.id = ?1";

#undef ORVALO_ST_ROWS
#undef ORVALO_ST_PLACES
#undef ORVALO_ST_LAPS

// The id breaks ties between sessions of the same date, which keeps their order fixed.
inline constexpr const char* kDriverRecentSessions =
    "SELECT sr.id, sr.session_type, sr.date, sr.server_id, sr.track_id, sr.track_layout_id, sr.championship_id,"
    " sr.original_file_name, rp.position, rp.car_model, rp.class, rp.team, rp.race_number, rp.disqualified,"
    " rp.cup_category FROM results_place_driver rpd"
    " JOIN session_result sr ON sr.id = rpd.session_result_id"
    " JOIN results_place rp ON rp.id = rpd.results_place_id"
    " WHERE rpd.guid = ?1 ORDER BY sr.date DESC, sr.id DESC LIMIT 10";

// Each time is cut to whole seconds before the sum, so two places of 1,999 ms add up to 2 s, not
// 3.
inline constexpr const char* kOverallTotals =
    "SELECT (SELECT count(*) FROM session_result WHERE session_type = 0),"
    " (SELECT count(*) FROM session_result WHERE session_type = 1),"
    " (SELECT count(*) FROM session_result WHERE session_type > 1),"
    " (SELECT count(*) FROM drivers),"
    " (SELECT count(*) FROM session_lap),"
    " (SELECT coalesce(sum(num_cuts), 0) FROM session_lap),"
    " (SELECT count(*) FROM results_place WHERE disqualified = 1),"
    " (SELECT count(*) FROM session_collisions),"
    " (SELECT coalesce(sum(total_race_time / 1000000000), 0) FROM results_place"
    " WHERE total_race_time < 2147483647000000)";

// Rows with is_player other than 1 are left out, so a driver stored just as a non-player is not
// listed.
inline constexpr const char* kMostActiveDrivers =
    "SELECT d.id, rpd.name, count(*) AS num_sessions FROM results_place_driver rpd"
    " JOIN drivers d ON d.guid = rpd.guid WHERE rpd.is_player = 1"
    " GROUP BY rpd.guid ORDER BY num_sessions DESC LIMIT ?1";
inline constexpr const char* kMostPopularCars =
    "SELECT car_model, count(*) AS times_used FROM results_place GROUP BY car_model_id"
    " ORDER BY times_used DESC LIMIT ?1";
// Two layouts of one track are two entries, each with its own count.
inline constexpr const char* kMostPopularTracks =
    "SELECT track_id, track_layout_id, count(*) AS times_used FROM session_result"
    " GROUP BY track_id, track_layout_id ORDER BY times_used DESC LIMIT ?1";

}  // namespace orvalo::results::queries
