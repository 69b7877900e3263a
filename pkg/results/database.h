#pragma once
// The results database: every stored session of every server in one SQLite
// file, read through a pool of up to 100 connections and written through one.
// Storing, finding, searching, listing and deleting results are its operations;
// every value reaches SQLite as a bound parameter.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/audit/audit.h"
#include "libs/core/context.h"
#include "libs/core/expected.h"
#include "libs/core/time.h"
#include "libs/core/uuid.h"
#include "libs/sqlite/sqlite.h"
#include "pkg/results/leaderboard.h"
#include "pkg/results/session_result.h"
#include "pkg/results/statistics.h"

namespace orvalo::results {

// One page of a list.
template <typename T, typename L = std::vector<T>>
struct SearchResult {
  L Results;
  int PageSize = 0;
  int NumPages = 0;
  int Total = 0;  // matches over all pages
  int Offset = 0;
  orvalo::Duration Duration;  // time the query took
};

// Writes one audit entry (the manager store's audit log).
using AuditEntryWriter = std::function<Status(const Context&, const audit::LogEntry&)>;

inline constexpr int kMaxReaders = 100;

struct DatabaseOptions {
  // The pools' clock; the steady clock when empty.
  sqlite::Clock now;
  // How often idle connections are looked for; zero leaves it to Sweep().
  orvalo::Duration sweep_every = orvalo::Duration::Seconds(5);
  // Off: leaderboards always run the full query over the laps and the open does
  // not check the best-lap summary (for comparing the two, and for files
  // without it).
  bool best_laps = true;
};

// A lap as a store wrote it, with the place and driver it was written under.
struct StoredLap {
  const Place* place;
  const PlaceDriver* driver;
  const Lap* lap;
};

class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Stores the result with its whole tree in the given transaction, or in one of
  // its own on the writer. Row ids are written back into the result.
  Status CreateSessionResult(sqlite::Tx* tx, const Context& ctx, SessionResult& result);

  // The whole result of that server, date (to the second) and type, read in the
  // given transaction or in a read transaction of its own; sqlite::ErrNoRows
  // when there is none.
  Expected<SessionResult> FindSessionResultByDateAndSessionType(sqlite::Tx* tx, const Context& ctx, int server_id,
                                                                const Time& date, SessionType type);
  // Sessions with at least one place and driver, newest first, filtered by the
  // full-text query (empty: all), the server (-1: any) and the dates of start and
  // end (the end day excluded; a zero end is tomorrow).
  Expected<SearchResult<File>> SearchForSessionResults(const Context& ctx, int page_size, int offset,
                                                       std::string_view query, int server_id, const Time& start,
                                                       const Time& end);
  // Deletes the session and its tree (the drivers table keeps its rows) and
  // writes the audit entry "Delete session results".
  Status DeleteSessionResultByDateAndSessionType(const Context& ctx, const Time& date, SessionType type,
                                                 int server_id);
  // Whether a session of that date and type is stored, on any server.
  Expected<bool> SessionResultExists(const Context& ctx, const Time& date, SessionType type);
  // server_id -1: on any server.
  Expected<int64_t> CountResultsByDateSessionType(sqlite::Tx& tx, const Context& ctx, int server_id,
                                                  const Time& date, SessionType type);
  // Sessions of that server stored from a result file of that name.
  Expected<int64_t> CountResultsByFileName(sqlite::Tx& tx, const Context& ctx, int server_id,
                                           const std::string& original_file_name);
  // Sessions whose date lies between start and end (both inclusive, each in its
  // own clock), in the order they were stored.
  Expected<std::vector<File>> FindResultsInDateRange(const Context& ctx, int server_id, const Time& start,
                                                     const Time& end);
  // The same by creation time, start and end taken in UTC.
  Expected<std::vector<File>> FindResultsCreatedInDateRange(const Context& ctx, int server_id, const Time& start,
                                                            const Time& end);
  // Every session, newest first.
  Expected<std::vector<File>> ListAllResults(const Context& ctx);
  // Tags the session row with the championship; a missing row is no error.
  Status AttachChampionshipIDToResultsID(const Context& ctx, int64_t session_id, const Uuid& championship);
  // One page of lap times: by default the best valid lap of each player per
  // car, track and layout, narrowed by the filters; fastest first.
  Expected<SearchResult<LeaderboardLine, results::Leaderboard>> Leaderboard(const Context& ctx,
                                                                            const results::LeaderboardFilters& f,
                                                                            int page_size, int offset);
  // The values the filter form offers; the presets come from the caller.
  using PresetSource = std::function<Expected<std::vector<PresetChoice>>()>;
  Expected<AvailableFilters> LeaderboardFilters(const Context& ctx, const PresetSource& presets);

  // The driver of that drivers-table id with its ten newest sessions;
  // sqlite::ErrNoRows for no such row, ErrDriverNotFound when none of the
  // driver's sessions is left.
  Expected<DriverWithSessions> Driver(const Context& ctx, int64_t driver_id);
  Expected<std::vector<DriverRecentSession>> RecentSessions(const Context& ctx, const std::string& guid);
  // The totals and the top 10 drivers, 5 cars and 5 tracks.
  Expected<results::OverallStats> OverallStats(const Context& ctx);
  Expected<std::vector<MostActiveDriver>> MostActiveDrivers(const Context& ctx, int limit);
  Expected<std::vector<MostPopularCar>> MostPopularCars(const Context& ctx, int limit);
  Expected<std::vector<MostPopularTrack>> MostPopularTracks(const Context& ctx, int limit);

  // Runs fn in a transaction on the writer, committed when fn succeeds.
  Status DoTx(const Context& ctx, const std::function<Status(sqlite::Tx&)>& fn);
  // Closes the writer, then the readers.
  Status Close();

  const ContentNamer& ContentName() const { return *content_name_; }
  sqlite::Pool& Reader() { return *reader_; }
  sqlite::Pool& Writer() { return *writer_; }

 private:
  friend Expected<std::shared_ptr<Database>> NewDatabase(std::string path, std::shared_ptr<const ContentNamer> namer,
                                                         AuditEntryWriter audit, DatabaseOptions options);
  Database(std::shared_ptr<const ContentNamer> namer, AuditEntryWriter audit) noexcept
      : content_name_(std::move(namer)), audit_(std::move(audit)) {}
  Status CreateStructures(const Context& ctx);
  Status Store(sqlite::Tx& tx, const Context& ctx, SessionResult& result);
  Expected<SessionResult> Load(sqlite::Tx& tx, const Context& ctx, int server_id, const Time& date,
                               SessionType type);
  // Every row of a read with one bound value, each read into a T.
  template <typename T, typename V>
  Expected<std::vector<T>> QueryAll(const Context& ctx, const char* sql, const V& value,
                                    Expected<T> (*read)(const sqlite::Statement&));
  // Runs one read on a reader connection, handing each row to read.
  Status Query(const Context& ctx, const char* sql, const std::function<void(sqlite::Statement&)>& bind,
               const std::function<Status(const sqlite::Statement&)>& read);
  // Merges a session being stored into the best-lap summary, from the laps as
  // they were written (date: the session's as stored).
  Status AddToBestLaps(sqlite::Tx& tx, const Context& ctx, const SessionResult& r, const std::string& date,
                       const std::vector<StoredLap>& laps);
  // The summary's groups a session's laps belong to, read before it is deleted,
  // and their recount once its laps are gone.
  using BestLapGroup = std::vector<std::string>;  // GUID, car, track, layout
  Expected<std::vector<BestLapGroup>> BestLapGroupsOf(sqlite::Tx& tx, const Context& ctx, int64_t session);
  Status RecountBestLaps(sqlite::Tx& tx, const Context& ctx, const std::vector<BestLapGroup>& groups,
                         int64_t removed_laps);
  // Refreshes the planner's statistics (bounded by analysis_limit), at open and
  // whenever the laps have doubled since: plans made from the counts of an
  // empty file read every lap of a session for each car.
  Status Analyze(const Context& ctx, sqlite::Connection& conn);
  Status AnalyzeIfGrown(sqlite::Tx& tx, const Context& ctx);
  // Rebuilds the summary when the laps differ from those it was made from.
  Status CheckBestLaps(const Context& ctx);
  Expected<std::vector<File>> ListFiles(const Context& ctx, std::string_view sql,
                                        const std::function<void(sqlite::Statement&)>& bind);

  std::shared_ptr<const ContentNamer> content_name_;
  AuditEntryWriter audit_;
  std::unique_ptr<sqlite::Pool> reader_;
  std::unique_ptr<sqlite::Pool> writer_;
  bool best_laps_ = true;
  // The lap count at the last refresh of the planner's statistics.
  std::atomic<int64_t> analyzed_laps_{0};
};

// Opens (creating the folder, mode 0755, and the file) the database at path and
// brings its schema up to date; the schema runner logs to the manager log.
Expected<std::shared_ptr<Database>> NewDatabase(std::string path, std::shared_ptr<const ContentNamer> namer,
                                                AuditEntryWriter audit, DatabaseOptions options = {});

// The settings every new connection runs before its first use.
extern const char* const kConnectionSettings;
// What the writer's connections run after them.
extern const char* const kWriterSettings;

}  // namespace orvalo::results
