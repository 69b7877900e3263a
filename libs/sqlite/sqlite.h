#pragma once
// A small layer over SQLite's C API: connections with a cache of prepared
// statements, statements that take every value as a bound parameter,
// transactions that roll back unless committed, a pool of connections that
// closes idle ones, and a runner of numbered schema steps (migrate.h).
//
// Errors carry SQLite's own text unchanged; a busy database is the sentinel
// ErrBusy. A cancelled context stops a running statement with the context's error.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/context.h"
#include "libs/core/duration.h"
#include "libs/core/expected.h"
#include "pkg/paniccapture/paniccapture.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orvalo::sqlite {

extern const Error ErrBusy;    // "database is locked"
extern const Error ErrNoRows;  // "sqlite: no rows in result set"
extern const Error ErrClosed;  // "sqlite: database is closed"

enum class ValueType { kInteger = 1, kFloat = 2, kText = 3, kBlob = 4, kNull = 5 };

class Connection;

// One prepared statement, borrowed from its connection's cache and handed back
// (reset, bindings cleared) when destroyed. It must not outlive the connection.
class Statement {
 public:
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1. The first binding failure is returned by Step.
  Statement& Bind(int index, int64_t v);
  Statement& Bind(int index, int v) { return Bind(index, static_cast<int64_t>(v)); }
  Statement& Bind(int index, bool v) { return Bind(index, static_cast<int64_t>(v ? 1 : 0)); }
  Statement& Bind(int index, double v);
  Statement& Bind(int index, std::string_view v);
  Statement& Bind(int index, const std::string& v) { return Bind(index, std::string_view(v)); }
  Statement& Bind(int index, const char* v) { return Bind(index, std::string_view(v)); }
  Statement& Bind(int index, std::nullptr_t);
  // Binds the values to parameters 1, 2, ... in order.
  template <typename... A>
  Statement& BindAll(const A&... a) {
    int i = 1;
    (Bind(i++, a), ...);
    return *this;
  }

  // One step: true with a row to read, false when done.
  Expected<bool> Step();
  // Steps to the end; for statements that give no rows.
  Status Run();
  // Ready to run again with new bindings.
  void Reset();

  int ColumnCount() const;
  std::string ColumnName(int col) const;
  ValueType Type(int col) const;
  int64_t Int(int col) const;
  double Float(int col) const;
  // Valid until the next step or reset.
  std::string_view Text(int col) const;

 private:
  friend class Connection;
  Statement(Connection* conn, sqlite3_stmt* stmt, Context ctx) : conn_(conn), stmt_(stmt), ctx_(std::move(ctx)) {}
  void Keep(int rc);

  Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  Context ctx_;
  Error bind_error_;
};

// One open database file, used by one thread at a time.
class Connection {
 public:
  // Opens the file read-write, creating it when missing.
  static Expected<std::unique_ptr<Connection>> Open(const std::string& path);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs SQL that takes no values (schema, settings), statement after statement.
  Status Exec(const Context& ctx, std::string_view sql);
  // A statement of the connection's cache, prepared on its first use.
  Expected<Statement> Prepare(const Context& ctx, std::string_view sql);

  int64_t LastInsertRowID() const;
  int64_t Changes() const;
  bool InTransaction() const;
  // Finalizes the cached statements and closes the file.
  Status Close();

 private:
  friend class Statement;
  explicit Connection(sqlite3* db);
  Error ErrorOf(int rc, const Context& ctx) const;
  void GiveBack(sqlite3_stmt* stmt);
  static int OnProgress(void* self);

  sqlite3* db_ = nullptr;
  std::map<std::string, std::vector<sqlite3_stmt*>, std::less<>> cache_;
  size_t cached_ = 0;
  const Context* running_ = nullptr;  // the context of the statement being stepped
};

class Pool;

// A connection leased from a pool, given back when destroyed.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)) { o.pool_ = nullptr; }
  Lease& operator=(Lease&& o) noexcept;
  ~Lease() { Release(); }

  Connection* operator->() const { return conn_.get(); }
  Connection& operator*() const { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }
  void Release();

 private:
  friend class Pool;
  Lease(Pool* pool, std::unique_ptr<Connection> c) : pool_(pool), conn_(std::move(c)) {}
  Pool* pool_ = nullptr;
  std::unique_ptr<Connection> conn_;
};

enum class TxMode { kDeferred, kImmediate };

// A transaction on one connection; rolled back when destroyed unless ended.
class Tx {
 public:
  static Expected<Tx> Begin(const Context& ctx, Connection& conn, TxMode mode);
  // The transaction keeps the lease until it is destroyed.
  static Expected<Tx> Begin(const Context& ctx, Lease lease, TxMode mode);
  Tx(Tx&& o) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  Connection& Conn() const { return *conn_; }
  Expected<Statement> Prepare(const Context& ctx, std::string_view sql) const { return conn_->Prepare(ctx, sql); }
  Status Exec(const Context& ctx, std::string_view sql) const { return conn_->Exec(ctx, sql); }
  Status Commit();
  Status Rollback();
  bool Open() const { return open_; }

 private:
  Tx(Connection* conn, Lease lease) : conn_(conn), lease_(std::move(lease)) {}
  Connection* conn_ = nullptr;
  Lease lease_;
  bool open_ = true;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct PoolOptions {
  int max_open = 1;
  // Idle connections unused this long are closed.
  Duration max_idle = Duration::Seconds(60);
  // Run on every new connection before its first use; a failure fails that use.
  std::string setup;
  // The steady clock when empty.
  Clock now;
  // How often the pool's task closes idle connections; zero starts no task.
  Duration sweep_every = Duration::Seconds(5);
};

// Connections to one file: at most max_open at once, idle ones reused (the most
// recently returned first) and closed after max_idle.
class Pool {
 public:
  Pool(std::string path, PoolOptions options);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // An idle connection, a new one while fewer than max_open are open, or else
  // the next one given back; waits until then or until the context ends.
  Expected<Lease> Acquire(const Context& ctx);
  // Closes the idle connections unused for max_idle or longer.
  void Sweep();
  // Closes the idle connections now and the leased ones when given back; later
  // leases fail with ErrClosed. The first closing error is returned.
  Status Close();

  struct Stats {
    int open = 0;
    int idle = 0;
    int waiting = 0;
  };
  Stats GetStats() const;

 private:
  friend class Lease;
  struct Idle {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point since;
  };
  void GiveBack(std::unique_ptr<Connection> c);
  std::chrono::steady_clock::time_point Now() const;
  Expected<std::unique_ptr<Connection>> OpenOne(const Context& ctx);

  const std::string path_;
  const PoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable returned_;
  std::condition_variable stop_sweep_;
  std::vector<Idle> idle_;  // oldest first
  int open_ = 0;
  int waiting_ = 0;
  bool closed_ = false;
  paniccapture::Task sweeper_;
};

}  // namespace orvalo::sqlite
