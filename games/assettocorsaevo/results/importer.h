#pragma once
// The import of the dedicated server's result files into the results database:
// a watch on every server's "results" folder, one import per file once it is
// complete, and the on-demand task that imports every file again.
//
// Threads: the watcher loop is one task (through paniccapture::Go) that owns
// the inotify reads; the server hooks and Close may run on any thread. One
// mutex guards the pending imports. Imports from the watcher and the rebuild
// task run side by side; each test-and-store is one writer transaction.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "games/assettocorsaevo/results/result_file.h"
#include "libs/core/duration.h"
#include "libs/core/expected.h"
#include "libs/inotify/inotify.h"
#include "libs/janitor/janitor.h"
#include "orvalo/multiserver.h"
#include "pkg/paniccapture/paniccapture.h"
#include "pkg/results/database.h"

namespace orvalo::assettocorsaevo::results {

// A result file that could not be opened or read.
extern const Error ErrResultFileUnreadable;  // "assettocorsaevo: result file cannot be read"
// The rebuild ended after skipping files that could not be read or decoded.
extern const Error ErrFilesSkipped;  // "assettocorsaevo: result files skipped"

// Announces a session the watcher has just stored.
using Notifier = std::function<Status(const orvalo::results::SessionResult&)>;

// What a server runs at the moment of an import.
struct RunningEvent {
  std::shared_ptr<const Preset> preset;  // null before any start
  Time started;                          // zero before any start
};

// <server install folder>/results
std::string ResultsFolder(const Server& server);

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  struct Deps {
    std::shared_ptr<MultiGridwarden> fleet;
    std::shared_ptr<orvalo::results::Database> db;
    Notifier notify;  // empty: nothing is announced
    // empty: the server's process (its current preset and last start time)
    std::function<RunningEvent(const Server&)> running;
    // A file still open for writing is imported once it was this long without an event.
    Duration quiet = Duration::Milliseconds(250);
  };
  explicit Manager(Deps deps) : deps_(std::move(deps)) {}
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Watches every server's results folder (made 0755 with its parents), follows
  // creations and deletions of servers, and starts the watcher loop. The manager
  // must be shared-owned.
  Status Init();
  // Ends the watcher loop and waits for it; pending imports are dropped.
  void Close();

  // Imports one file of one server: stamps it with the process's last start time
  // when it has none, stores it unless that date and type is stored on any server,
  // and announces a stored session when notify is set.
  Status SaveResultToResultsDatabase(int server_id, const std::string& file_name, bool notify);
  Expected<Result> LoadResult(const std::string& file_name, int server_id);
  // Writes the file back with the result's stamp.
  Status UpsertResult(const Result& r, const std::string& file_name, int server_id);
  // The names of the files in the server's results folder, newest first by the
  // date in the name; a missing folder is an empty list.
  Expected<std::vector<std::string>> ListResultsForServer(int server_id);
  // Imports every file of every server again, announcing nothing. A file that
  // cannot be read or decoded is logged and skipped (ErrFilesSkipped at the end,
  // naming them); any other failure ends it at once.
  Status Rebuild(const Context& ctx);

  // The watched folders (for tests).
  std::vector<std::string> WatchedFolders() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    int server_id = 0;
    std::string name;
    Clock::time_point due;
  };
  Expected<ServerPtr> Find(int server_id) const;
  void Loop();
  void Handle(const inotify::Event& e);
  // Takes the imports that are due; the wait until the next one (negative: none).
  std::vector<Pending> TakeDue(Duration& wait);
  void Import(const Pending& p);

  const Deps deps_;
  std::unique_ptr<inotify::Watcher> watcher_;
  paniccapture::Task task_;
  // Guards pending_ and which watcher there is; the loop reads watcher_ without
  // it, as Close resets it only after the loop ended.
  mutable std::mutex mu_;
  std::map<std::string, Pending> pending_;
};

// "Rebuild Results Database": on demand only.
class RebuildResultsDatabaseMaintenanceTask : public janitor::MaintenanceTask {
 public:
  explicit RebuildResultsDatabaseMaintenanceTask(std::shared_ptr<Manager> manager) : manager_(std::move(manager)) {}
  std::string CronSpec() const override { return ""; }
  std::string Name() const override { return "Rebuild Results Database"; }
  std::string Description() const override;
  Status Run(const Context& ctx) override { return manager_->Rebuild(ctx); }

 private:
  std::shared_ptr<Manager> manager_;
};

// The importer, with its rebuild task registered with the runner.
Expected<std::shared_ptr<Manager>> NewManager(Manager::Deps deps, janitor::Janitor& runner);

}  // namespace orvalo::assettocorsaevo::results
