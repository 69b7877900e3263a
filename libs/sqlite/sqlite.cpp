/*
 * Wraps SQLite's C handles in Connection, Statement and Tx. Prepare takes a compiled statement out
 * of the connection's cache or compiles one, and the Statement returns it through GiveBack when
 * destroyed. Step and Exec point running_ at their context for the length of the call, which lets
 * OnProgress stop SQLite when that context ends; ErrorOf then turns the result code into the
 * context's error, ErrBusy or SQLite's message. Tx ends its transaction under a background
 * context, so a cancelled caller can't prevent the rollback.
 */
#include "libs/sqlite/sqlite.h"

#include <sqlite3.h>

namespace orvalo::sqlite {

const Error ErrBusy = Error::New(sqlite3_errstr(SQLITE_BUSY));
const Error ErrNoRows = Error::New("sqlite: no rows in result set");
const Error ErrClosed = Error::New("sqlite: database is closed");

namespace {
// Statements kept per connection beyond this are finalized when given back.
constexpr size_t kMaxCached = 256;
// Virtual-machine steps between two looks at the context of a running statement.
constexpr int kProgressSteps = 1000;
}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept
    : conn_(o.conn_), stmt_(o.stmt_), ctx_(std::move(o.ctx_)), bind_error_(std::move(o.bind_error_)) {
  o.conn_ = nullptr;
  o.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_) conn_->GiveBack(stmt_);
    conn_ = o.conn_;
    stmt_ = o.stmt_;
    ctx_ = std::move(o.ctx_);
    bind_error_ = std::move(o.bind_error_);
    o.conn_ = nullptr;
    o.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) conn_->GiveBack(stmt_);
}

// Records only the first failure, since Bind returns the statement and not a status; Step refuses
// to run until Reset clears it.
void Statement::Keep(int rc) {
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = conn_->ErrorOf(rc, ctx_);
}

Statement& Statement::Bind(int index, int64_t v) {
  Keep(sqlite3_bind_int64(stmt_, index, v));
  return *this;
}

Statement& Statement::Bind(int index, double v) {
  Keep(sqlite3_bind_double(stmt_, index, v));
  return *this;
}

Statement& Statement::Bind(int index, std::string_view v) {
  // An empty view may have no data pointer, which SQLite would bind as NULL.
  const char* data = v.data() ? v.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need last only for this call.
  Keep(sqlite3_bind_text64(stmt_, index, data, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::Bind(int index, std::nullptr_t) {
  Keep(sqlite3_bind_null(stmt_, index));
  return *this;
}

Expected<bool> Statement::Step() {
  if (bind_error_) return Unexpected(bind_error_);
  if (ctx_.Done()) return Unexpected(ctx_.Err());
  conn_->running_ = &ctx_;
  int rc = sqlite3_step(stmt_);
  conn_->running_ = nullptr;
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = conn_->ErrorOf(rc, ctx_);
  sqlite3_reset(stmt_);
  return Unexpected(e);
}

Status Statement::Run() {
  while (true) {
    auto row = Step();
    if (!row) return Unexpected(row.error());
    if (!*row) return Ok();
  }
}

// sqlite3_reset keeps the old bindings, so they are cleared separately; a parameter not bound
// again is then NULL.
void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_ = Error();
}

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

std::string Statement::ColumnName(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}

// The cast holds because ValueType uses SQLite's own type codes, 1 to 5. Call it before Text,
// whose conversion can change what SQLite reports.
ValueType Statement::Type(int col) const { return static_cast<ValueType>(sqlite3_column_type(stmt_, col)); }

int64_t Statement::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

double Statement::Float(int col) const { return sqlite3_column_double(stmt_, col); }

std::string_view Statement::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (!p) return {};
  // The length is asked for after the text, since the conversion to UTF-8 can change it.
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

// ---- Connection ----

Connection::Connection(sqlite3* db) : db_(db) { sqlite3_progress_handler(db_, kProgressSteps, &OnProgress, this); }

Connection::~Connection() {
  // Statements still borrowed keep the file open until they are finalized.
  if (!Close() && db_) sqlite3_close_v2(db_);
}

// Called by SQLite about every kProgressSteps steps; a result of 1 interrupts the statement, which
// then fails with SQLITE_INTERRUPT.
int Connection::OnProgress(void* self) {
  const Context* ctx = static_cast<Connection*>(self)->running_;
  return ctx && ctx->Done() ? 1 : 0;
}

Expected<std::unique_ptr<Connection>> Connection::Open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails; it holds the message, so that is
    // read before the handle is closed.
    Error e = Error::New(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return Unexpected(e);
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Connection>(new Connection(db));
}

Error Connection::ErrorOf(int rc, const Context& ctx) const {
  // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5,
  // SQLITE_BUSY.
  if ((rc & 0xff) == SQLITE_BUSY) return ErrBusy;
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx.Done()) return ctx.Err();
  return Error::New(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
}

Status Connection::Exec(const Context& ctx, std::string_view sql) {
  if (!db_) return Unexpected(ErrClosed);
  if (ctx.Done()) return Unexpected(ctx.Err());
  // sqlite3_exec needs a terminating zero, which a view need not have.
  std::string text(sql);
  running_ = &ctx;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  running_ = nullptr;
  if (rc != SQLITE_OK) return Unexpected(ErrorOf(rc, ctx));
  return Ok();
}

Expected<Statement> Connection::Prepare(const Context& ctx, std::string_view sql) {
  if (!db_) return Unexpected(ErrClosed);
  // A statement leaves the cache while borrowed, so a second request for the same text during that
  // time compiles another. The context given here governs each later Step.
  if (auto it = cache_.find(sql); it != cache_.end() && !it->second.empty()) {
    sqlite3_stmt* s = it->second.back();
    it->second.pop_back();
    cached_--;
    return Statement(this, s, ctx);
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) return Unexpected(ErrorOf(rc, ctx));
  if (!s) return Unexpected(Error::New("sqlite: no statement in the text"));
  return Statement(this, s, ctx);
}

// Keyed by SQLite's copy of the text, which belongs to the statement and is copied into the map.
// Once 256 are kept, the next one is finalized.
void Connection::GiveBack(sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  const char* sql = sqlite3_sql(stmt);
  if (!db_ || !sql || cached_ >= kMaxCached) {
    sqlite3_finalize(stmt);
    return;
  }
  cache_[sql].push_back(stmt);
  cached_++;
}

int64_t Connection::LastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }

int64_t Connection::Changes() const { return sqlite3_changes64(db_); }

bool Connection::InTransaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

Status Connection::Close() {
  if (!db_) return Ok();
  for (auto& [sql, stmts] : cache_) {
    for (sqlite3_stmt* s : stmts) sqlite3_finalize(s);
  }
  cache_.clear();
  cached_ = 0;
  int rc = sqlite3_close(db_);
  // Fails while a Statement is still borrowed. db_ then stays set, so the connection remains
  // usable and Close can be called again.
  if (rc != SQLITE_OK) return Unexpected(Error::New(sqlite3_errmsg(db_)));
  db_ = nullptr;
  return Ok();
}

// ---- Transactions ----

Expected<Tx> Tx::Begin(const Context& ctx, Connection& conn, TxMode mode) {
  ORVALO_TRY(conn.Exec(ctx, mode == TxMode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Tx(&conn, Lease());
}

Expected<Tx> Tx::Begin(const Context& ctx, Lease lease, TxMode mode) {
  // The address stays valid after the lease moves, since the connection itself is on the heap. If
  // BEGIN fails, lease gives the connection back on return.
  Connection* conn = &*lease;
  ORVALO_TRY(conn->Exec(ctx, mode == TxMode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Tx(conn, std::move(lease));
}

Tx::Tx(Tx&& o) noexcept : conn_(o.conn_), lease_(std::move(o.lease_)), open_(o.open_) { o.open_ = false; }

// Runs before lease_ is destroyed, so the rollback comes before a leased connection goes back to
// its pool.
Tx::~Tx() {
  if (open_) (void)Rollback();
}

Status Tx::Commit() {
  if (!open_) return Unexpected(Error::New("sqlite: transaction has already been committed or rolled back"));
  auto st = conn_->Exec(Context::Background(), "COMMIT");
  // A failed commit may leave the transaction open; it is then rolled back.
  open_ = conn_->InTransaction();
  return st;
}

Status Tx::Rollback() {
  if (!open_) return Ok();
  open_ = false;
  // Some failures end the transaction inside SQLite already.
  if (!conn_->InTransaction()) return Ok();
  return conn_->Exec(Context::Background(), "ROLLBACK");
}

}  // namespace orvalo::sqlite
