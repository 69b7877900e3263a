#pragma once
// A leaderboard as CSV for spreadsheets: the export's header and one record per
// line, text cells made formula-safe, numbers kept as numbers, line feeds.

#include <string>

#include "pkg/results/leaderboard.h"

namespace orvalo::results {

std::string LeaderboardCSV(const Leaderboard& lb, const ContentNamer& namer);

}  // namespace orvalo::results
