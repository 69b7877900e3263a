#pragma once
// A results database on a real file in a folder of its own, and raw access to
// the same file for making fixtures and reading rows back.

#include <mutex>

#include "libs/sqlite/sqlite.h"
#include "libs/sqlite/temp_dir_test.h"
#include "pkg/results/database.h"
#include "pkg/results/result_builder.h"

namespace orvalo::results {

class FakeNamer : public ContentNamer {
 public:
  std::string CarName(const std::string& model) const override { return "Car " + model; }
  std::string TrackName(const std::string& track, const std::string& layout) const override {
    return "Autodromo " + track + (layout.empty() ? "" : " " + layout);
  }
};

class DatabaseTest : public sqlite::TempDirTest {
 protected:
  void TearDown() override {
    db_.reset();
    TempDirTest::TearDown();
  }

  std::string Path() const { return (dir_ / "databases" / "results.db").string(); }

  Expected<std::shared_ptr<Database>> OpenAt(const std::string& path, DatabaseOptions o = {}) {
    return NewDatabase(path, std::make_shared<FakeNamer>(), [this](const Context&, const audit::LogEntry& e) -> Status {
      std::lock_guard l(mu_);
      audited_.push_back(e);
      if (audit_error_) return Unexpected(audit_error_);
      return Ok();
    }, std::move(o));
  }
  Database& Open(DatabaseOptions o = {}) {
    auto db = OpenAt(Path(), std::move(o));
    if (!db) ADD_FAILURE() << db.error().Message();
    db_ = *db;
    return *db_;
  }

  // A plain connection to the file, outside the database's pools.
  std::unique_ptr<sqlite::Connection> Raw(const std::string& path = "") {
    auto c = sqlite::Connection::Open(path.empty() ? Path() : path);
    if (!c) ADD_FAILURE() << c.error().Message();
    (void)(*c)->Exec(ctx_, "PRAGMA busy_timeout = 5000");
    return std::move(*c);
  }
  // Every row of the query, columns joined by "|", rows by ";".
  std::string Rows(const std::string& sql, const std::string& path = "") {
    auto c = Raw(path);
    auto st = c->Prepare(ctx_, sql);
    if (!st) {
      ADD_FAILURE() << sql << ": " << st.error().Message();
      return "";
    }
    std::string out;
    while (true) {
      auto row = st->Step();
      if (!row) {
        ADD_FAILURE() << sql << ": " << row.error().Message();
        return out;
      }
      if (!*row) return out;
      if (!out.empty()) out += ";";
      for (int i = 0; i < st->ColumnCount(); i++) {
        if (i) out += "|";
        out += st->Type(i) == sqlite::ValueType::kNull ? "NULL" : std::string(st->Text(i));
      }
    }
  }
  // The builder's result, stored through the database.
  SessionResult Stored(ResultBuilder& b) {
    SessionResult r = b.Build();
    auto st = db_->CreateSessionResult(nullptr, ctx_, r);
    EXPECT_TRUE(st) << st.error().Message();
    return r;
  }
  int64_t Count(const std::string& table) { return std::stoll(Rows("SELECT count(*) FROM " + table)); }

  Context ctx_;
  std::shared_ptr<Database> db_;
  std::mutex mu_;
  std::vector<audit::LogEntry> audited_;
  Error audit_error_;
};

// The eight tables a stored session writes to, and the drivers table.
inline const char* const kSessionTables[] = {"session_result",     "results_place", "results_place_driver",
                                             "session_lap",        "session_lap_sector", "penalty",
                                             "session_collisions", "results_search"};

}  // namespace orvalo::results
