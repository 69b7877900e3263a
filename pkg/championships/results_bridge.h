#pragma once
// The results operations of a game's bridge over the results database: it
// remembers when a championship event last started on each server and finds the
// results stored since then, tagging them with the championship.

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "libs/core/context.h"
#include "libs/core/expected.h"
#include "libs/core/time.h"
#include "pkg/championships/championship.h"
#include "pkg/results/database.h"

namespace orvalo::championships {

class ResultsBridge {
 public:
  explicit ResultsBridge(std::shared_ptr<results::Database> db) : db_(std::move(db)) {}

  // Records now as the server's start; never fails.
  Status BeforeStart(const Context& ctx, int server_id, const Championship& c, const ChampionshipEvent& e);
  // The results of the server created since its last start, each tagged with the
  // championship; ErrServerNotFound without a start, ErrNoNewResultFound when none.
  Expected<std::vector<results::SessionResult>> Results(const Context& ctx, int server_id, const Championship& c,
                                                       const ChampionshipEvent& e);
  // The stored result of that server, date and type (an inverse-grid race is
  // stored as a race), tagged with the championship.
  Expected<results::SessionResult> ImportResultsFileByDateAndSessionType(const Context& ctx, int server_id,
                                                                       const Championship& c, const Time& date,
                                                                       results::SessionType type);
  Expected<std::vector<results::File>> ListAllResultFiles(const Context& ctx);
  results::Leaderboard EnhanceLeaderboard(results::Leaderboard l, const Championship&) { return l; }

 private:
  std::shared_ptr<results::Database> db_;
  std::mutex mu_;  // guards starts_ only; the database is called outside it
  std::map<int, Time> starts_;
};

}  // namespace orvalo::championships
