/*
 * Opens the results file and holds its plumbing: transactions, planner statistics and a few small
 * queries. NewDatabase makes the folder, sets two pools over one path, creates the base tables,
 * applies the schema steps, checks the best-lap summary if asked, and refreshes the statistics, in
 * that order. Later calls lease a connection or use the caller's transaction, then prepare, bind
 * and step a statement, passing errors up as values. The writer pool has one connection, so code
 * holding its lease must not ask for another.
 */
#include "pkg/results/database.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "libs/core/time_text.h"
#include "libs/sqlite/migrate.h"
#include "pkg/logging/logging.h"
#include "pkg/results/migrations/migrations.h"
#include "pkg/results/queries.h"

namespace orvalo::results {

namespace fs = std::filesystem;

// WAL lets readers go on while the writer works. With foreign_keys off SQLite neither checks nor
// cascades, so a delete has to remove child rows itself. Keep the final semicolon: NewDatabase
// appends kWriterSettings straight to this text.
const char* const kConnectionSettings =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA mmap_size = 30000000000;"
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA automatic_index = true;"
    "PRAGMA foreign_keys = OFF;"
    "PRAGMA analysis_limit = 1000;"
    "PRAGMA trusted_schema = OFF;";

// Checkpoints run on the committing connection and sync the log and the file.
// After every 1,000 pages (the default) a store of one session paid for two
// syncs every dozen stores; after 10,000 they are rare enough for stores to
// keep pace with bulk inserts.
const char* const kWriterSettings = "PRAGMA wal_autocheckpoint = 10000;";

namespace {

// Creates the folder and its missing parents with mode 0755, whatever the umask.
Status MakeFolder(const fs::path& dir) {
  std::error_code ec;
  // A bare file name has an empty parent, which counts as present. Folders that already exist
  // return here with their mode unchanged.
  if (dir.empty() || fs::is_directory(dir, ec)) return Ok();
  // mkdir makes one level, so parents come first. The root is its own parent, and the comparison
  // ends the recursion there.
  if (dir.has_parent_path() && dir.parent_path() != dir) ORVALO_TRY(MakeFolder(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int err = errno;
    // EEXIST is a success if a directory appeared since the check above; a file of that name is
    // reported as ENOTDIR. errno was saved because is_directory may overwrite it.
    if (err != EEXIST || !fs::is_directory(dir, ec)) {
      return Unexpected(Error::Format("mkdir {}: {}", dir.string(), std::strerror(err == EEXIST ? ENOTDIR : err)));
    }
    return Ok();
  }
  ::chmod(dir.c_str(), 0755);
  return Ok();
}

}  // namespace

Expected<std::shared_ptr<Database>> NewDatabase(std::string path, std::shared_ptr<const ContentNamer> namer,
                                                AuditEntryWriter audit, DatabaseOptions options) {
  if (!namer) throw std::invalid_argument("results: the database needs a content namer");
  ORVALO_TRY(MakeFolder(fs::path(path).parent_path()));
  std::shared_ptr<Database> db(new Database(std::move(namer), std::move(audit)));
  sqlite::PoolOptions pool;
  pool.max_idle = Duration::Seconds(60);
  pool.setup = kConnectionSettings;
  pool.now = options.now;
  pool.sweep_every = options.sweep_every;
  pool.max_open = kMaxReaders;
  db->reader_ = std::make_unique<sqlite::Pool>(path, pool);
  pool.max_open = 1;
  pool.setup = std::string(kConnectionSettings) + kWriterSettings;
  db->writer_ = std::make_unique<sqlite::Pool>(path, pool);

  Context ctx;
  // CreateStructures gives its lease back on return, which frees the single writer connection for
  // the Acquire below.
  ORVALO_TRY(db->CreateStructures(ctx));
  auto writer = db->writer_->Acquire(ctx);
  if (!writer) return Unexpected(writer.error());
  sqlite::MigrateOptions steps;
  steps.log = [](const std::string& line) { logging::NewGooseLogger().Printf("{}", line); };
  ORVALO_TRY(sqlite::Migrate(ctx, **writer, migrations::Steps(), steps));
  // The block with Analyze leases this same connection and would wait without a deadline if the
  // lease were kept.
  writer->Release();
  db->best_laps_ = options.best_laps;
  if (db->best_laps_) ORVALO_TRY(db->CheckBestLaps(ctx));
  {
    auto conn = db->writer_->Acquire(ctx);
    if (!conn) return Unexpected(conn.error());
    ORVALO_TRY(db->Analyze(ctx, **conn));
  }
  return db;
}

Database::~Database() { (void)Close(); }

Status Database::Analyze(const Context& ctx, sqlite::Connection& conn) {
  ORVALO_TRY(conn.Exec(ctx, "ANALYZE"));
  auto st = conn.Prepare(ctx, queries::kCountLaps);
  if (!st) return Unexpected(st.error());
  auto row = st->Step();
  if (!row) return Unexpected(row.error());
  analyzed_laps_ = st->Int(0);
  return Ok();
}

Status Database::AnalyzeIfGrown(sqlite::Tx& tx, const Context& ctx) {
  auto st = tx.Prepare(ctx, queries::kKeptLapCount);
  if (!st) return Unexpected(st.error());
  auto row = st->Step();
  if (!row) return Unexpected(row.error());
  int64_t laps = st->Int(0);
  // With 600 laps at the last refresh, 1199 laps do nothing and 1200 refresh. From an empty file
  // the floor of 1000 decides, so small files are not analysed again and again.
  if (laps < 1000 || laps < 2 * analyzed_laps_.load()) return Ok();
  return Analyze(ctx, tx.Conn());
}

Status Database::CreateStructures(const Context& ctx) {
  auto writer = writer_->Acquire(ctx);
  if (!writer) return Unexpected(writer.error());
  return (*writer)->Exec(ctx, migrations::kBaseSchema);
}

Status Database::DoTx(const Context& ctx, const std::function<Status(sqlite::Tx&)>& fn) {
  auto writer = writer_->Acquire(ctx);
  if (!writer) return Unexpected(writer.error());
  // An immediate transaction takes the write lock here, so waiting for another writer happens
  // before fn has done any work. fn must use the transaction it is given, since this one holds the
  // only writer connection.
  auto tx = sqlite::Tx::Begin(ctx, std::move(*writer), sqlite::TxMode::kImmediate);
  if (!tx) return Unexpected(tx.error());
  // The caller gets fn's own error, unless the rollback fails too; then the rollback's error is
  // returned.
  if (auto st = fn(*tx); !st) {
    ORVALO_TRY(tx->Rollback());
    return st;
  }
  return tx->Commit();
}

Status Database::Close() {
  if (writer_) ORVALO_TRY(writer_->Close());
  if (reader_) return reader_->Close();
  return Ok();
}

Expected<bool> Database::SessionResultExists(const Context& ctx, const Time& date, SessionType type) {
  auto reader = reader_->Acquire(ctx);
  if (!reader) return Unexpected(reader.error());
  auto st = (*reader)->Prepare(ctx, queries::kSessionExists);
  if (!st) return Unexpected(st.error());
  st->BindAll(DateTimeText(date), static_cast<int64_t>(type));
  auto row = st->Step();
  if (!row) return Unexpected(row.error());
  return st->Int(0) > 0;
}

// Running in the caller's transaction, the count includes rows that transaction has stored but not
// yet committed.
Expected<int64_t> Database::CountResultsByDateSessionType(sqlite::Tx& tx, const Context& ctx, int server_id,
                                                          const Time& date, SessionType type) {
  auto st = tx.Prepare(ctx, queries::kCountSessions);
  if (!st) return Unexpected(st.error());
  st->BindAll(server_id, DateTimeText(date), static_cast<int64_t>(type));
  auto row = st->Step();
  if (!row) return Unexpected(row.error());
  return st->Int(0);
}

Expected<int64_t> Database::CountResultsByFileName(sqlite::Tx& tx, const Context& ctx, int server_id,
                                                   const std::string& original_file_name) {
  auto st = tx.Prepare(ctx, queries::kCountSessionsByFileName);
  if (!st) return Unexpected(st.error());
  st->BindAll(server_id, original_file_name);
  auto row = st->Step();
  if (!row) return Unexpected(row.error());
  return st->Int(0);
}

Status Database::AttachChampionshipIDToResultsID(const Context& ctx, int64_t session_id, const Uuid& championship) {
  // A write through a reader connection: SQLite's lock and the busy time-out
  // order it against the writer.
  auto reader = reader_->Acquire(ctx);
  if (!reader) return Unexpected(reader.error());
  auto st = (*reader)->Prepare(ctx, queries::kAttachChampionship);
  if (!st) return Unexpected(st.error());
  return st->BindAll(championship.String(), session_id).Run();
}

}  // namespace orvalo::results
