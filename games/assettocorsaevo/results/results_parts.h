#pragma once
// The results side of a game over the Resolver: the results database, the
// result-file importer (its watcher started once the program is ready) and the
// results pages with their routes and menu. The adapter holds one.

#include <memory>
#include <vector>

#include "games/assettocorsaevo/results/importer.h"
#include "internal/results/handler.h"
#include "libs/core/expected.h"
#include "libs/httprouter/router.h"
#include "libs/permissions/access.h"
#include "orvalo/navigation.h"
#include "pkg/apiutil/apiutil.h"
#include "pkg/results/database.h"

namespace orvalo {
class Resolver;
}

namespace orvalo::assettocorsaevo::results {

class ResultsParts {
 public:
  // Activates the "results" keys, opens "<data>/databases/results.db", builds
  // the importer (registering its rebuild task) and the handler.
  static Expected<std::unique_ptr<ResultsParts>> New(Resolver& r,
                                                     std::shared_ptr<const orvalo::results::ContentNamer> namer);
  ~ResultsParts();

  // Starts watching the servers' results folders.
  Status Start() { return importer_->Init(); }
  // Ends the watcher, then closes the database.
  Status Close();
  void Routes(httprouter::Router& router, permissions::PermissionAccessHandler& access);
  std::vector<std::shared_ptr<MenuItem>> Navigation() const { return orvalo::results::Navigation(); }

  const std::shared_ptr<orvalo::results::Database>& Database() const { return db_; }
  const std::shared_ptr<Manager>& Importer() const { return importer_; }

 private:
  ResultsParts() = default;
  std::shared_ptr<orvalo::results::Database> db_;
  std::shared_ptr<Manager> importer_;
  std::shared_ptr<orvalo::results::Handler> handler_;
  // The list API: 5 calls a client in 20 seconds.
  apiutil::FixedWindowLimiter api_limiter_;
};

}  // namespace orvalo::assettocorsaevo::results
