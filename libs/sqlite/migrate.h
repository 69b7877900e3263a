#pragma once
// Numbered schema steps. Each step runs once, in version order, in its own
// IMMEDIATE transaction together with the row that records its version; a step
// that fails is rolled back with its row and stops the run, leaving the file at
// the step before it.

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "libs/sqlite/sqlite.h"

namespace orvalo::sqlite {

struct Step {
  int64_t version = 0;  // a 14-digit time stamp
  std::string name;     // what it does, in snake case
  std::string up;       // SQL run to apply it
  std::string down;     // SQL that would undo it; nothing runs it
};

struct MigrateOptions {
  // The version table: id, version_id, is_applied and tstamp; made with a row
  // for version 0 when missing.
  std::string table = "schema_versions";
  // Receives one line per applied step and one at the end.
  std::function<void(const std::string&)> log;
  // Steps above this version are left for later.
  int64_t target = std::numeric_limits<int64_t>::max();
};

// The highest applied version; 0 for a file whose table holds only version 0.
Expected<int64_t> CurrentVersion(const Context& ctx, Connection& conn, const std::string& table);

// Applies every step newer than the file's version, up to the target. Steps
// must have distinct versions; they may come in any order.
Status Migrate(const Context& ctx, Connection& conn, std::vector<Step> steps, const MigrateOptions& options = {});

}  // namespace orvalo::sqlite
