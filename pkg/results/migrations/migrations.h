#pragma once
// The results database's schema: the tables of the first release, made when
// missing at every open, and the numbered steps that bring a file of any older
// release to the current tables.

#include <cstdint>
#include <vector>

#include "libs/sqlite/migrate.h"

namespace orvalo::results::migrations {

// Creates each first-release table that does not exist yet; changes nothing else.
extern const char* const kBaseSchema;

// The last step that changes tables or columns.
inline constexpr int64_t kEvoCollisionVariablesVersion = 20260506142440;
// Indexes for every lookup by session, place, driver or GUID; no table changes.
inline constexpr int64_t kLookupIndexesVersion = 20261227013000;
// The best-lap summary of the default leaderboard and the place indexes the
// filter choices scan; no table of older releases changes.
inline constexpr int64_t kBestLapsVersion = 20261227050000;
// The summary's order within one track whatever its layout.
inline constexpr int64_t kBestLapsTrackVersion = 20261227060000;

// The same summary per car class, for a leaderboard of one class.
inline constexpr int64_t kClassBestLapsVersion = 20261227070000;

// Refills the best-lap summary and its record of the laps it was made from.
extern const char* const kRebuildBestLaps;
// Refills the per-class summary (from the same laps).
extern const char* const kRebuildClassBestLaps;

// Every step, oldest first.
const std::vector<sqlite::Step>& Steps();

}  // namespace orvalo::results::migrations
