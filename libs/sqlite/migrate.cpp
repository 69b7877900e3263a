/*
 * Brings a database schema forward by applying numbered steps and recording each one in a version
 * table. Migrate makes sure the table exists, reads the highest applied version, then runs the
 * later steps in order up to the target. Each step has its own transaction, so those before a
 * failing step stay committed.
 */
#include "libs/sqlite/migrate.h"

#include <algorithm>
#include <chrono>

namespace orvalo::sqlite {

namespace {

Status EnsureTable(const Context& ctx, Connection& conn, const std::string& table) {
  // Immediate mode takes SQLite's write lock at the start, so no other connection can create the
  // table between the check and the CREATE.
  auto tx = Tx::Begin(ctx, conn, TxMode::kImmediate);
  if (!tx) return Unexpected(tx.error());
  auto exists = conn.Prepare(ctx, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
  if (!exists) return Unexpected(exists.error());
  exists->Bind(1, table);
  auto row = exists->Step();
  if (!row) return Unexpected(row.error());
  bool found = exists->Int(0) > 0;
  // One Step leaves the query open; this ends it before the schema changes and the transaction
  // commits.
  exists->Reset();
  if (!found) {
    ORVALO_TRY(conn.Exec(ctx, "CREATE TABLE " + table +
                                  " (id INTEGER PRIMARY KEY AUTOINCREMENT, version_id INTEGER NOT NULL,"
                                  " is_applied INTEGER NOT NULL, tstamp TIMESTAMP DEFAULT (datetime('now')))"));
    ORVALO_TRY(conn.Exec(ctx, "INSERT INTO " + table + " (version_id, is_applied) VALUES (0, 1)"));
  }
  return tx->Commit();
}

// The step's SQL and its version row commit together, so a recorded version means the step was
// done. SQLite does not nest BEGIN, so step.up must not open a transaction itself.
Status Apply(const Context& ctx, Connection& conn, const Step& step, const std::string& table) {
  auto tx = Tx::Begin(ctx, conn, TxMode::kImmediate);
  if (!tx) return Unexpected(tx.error());
  ORVALO_TRY(conn.Exec(ctx, step.up));
  auto ins = conn.Prepare(ctx, "INSERT INTO " + table + " (version_id, is_applied) VALUES (?, 1)");
  if (!ins) return Unexpected(ins.error());
  ORVALO_TRY(ins->Bind(1, step.version).Run());
  return tx->Commit();
}

}  // namespace

Expected<int64_t> CurrentVersion(const Context& ctx, Connection& conn, const std::string& table) {
  // max over no rows is NULL, which coalesce turns into 0.
  auto st = conn.Prepare(ctx, "SELECT coalesce(max(version_id), 0) FROM " + table + " WHERE is_applied = 1");
  if (!st) return Unexpected(st.error());
  auto row = st->Step();
  if (!row) return Unexpected(row.error());
  return st->Int(0);
}

Status Migrate(const Context& ctx, Connection& conn, std::vector<Step> steps, const MigrateOptions& options) {
  auto log = [&](const std::string& line) {
    if (options.log) options.log(line);
  };
  ORVALO_TRY(EnsureTable(ctx, conn, options.table));
  auto current = CurrentVersion(ctx, conn, options.table);
  if (!current) return Unexpected(current.error());
  std::sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.version < b.version; });
  int64_t version = *current;
  for (const Step& step : steps) {
    // version rises with each applied step, so a repeated number runs once. From version 3 with
    // target 5, steps 2, 4, 4 and 6 run a single 4.
    if (step.version <= version || step.version > options.target) continue;
    auto start = std::chrono::steady_clock::now();
    if (auto st = Apply(ctx, conn, step, options.table); !st) {
      return Unexpected(st.error().Wrapf("schema step {}_{}", step.version, step.name));
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    log(fmt::format("Applied schema step {}_{} ({} ms)", step.version, step.name, ms.count()));
    version = step.version;
  }
  if (version == *current) {
    log(fmt::format("Schema is up to date at version {}", version));
  } else {
    log(fmt::format("Schema migrated to version {}", version));
  }
  return Ok();
}

}  // namespace orvalo::sqlite
