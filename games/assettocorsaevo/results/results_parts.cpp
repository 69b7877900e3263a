/*
 * Builds the results side of a game from the Resolver and takes it down again. New opens the
 * database first, because the importer and the handler both share it, and passes audit entries and
 * new-result notifications on through callbacks. Close stops the importer before the database it
 * writes to is closed.
 */
#include "games/assettocorsaevo/results/results_parts.h"

#include <filesystem>

#include "internal/results/leaderboard_store.h"
#include "internal/results/notification.h"
#include "internal/results/permission_keys.h"
#include "orvalo/app/resolver.h"
#include "orvalo/permissions_app.h"

namespace orvalo::assettocorsaevo::results {

namespace web = orvalo::results;

Expected<std::unique_ptr<ResultsParts>> ResultsParts::New(Resolver& r, std::shared_ptr<const web::ContentNamer> namer) {
  PermissionsApp().AddActiveNamespaces({web::kPermissionNamespace});
  std::unique_ptr<ResultsParts> parts(new ResultsParts());
  std::shared_ptr<ManagerStore> store = r.ResolveManagerStore();
  std::string path = (std::filesystem::path(store->BaseDir()) / "databases" / "results.db").string();
  // The callbacks capture shared pointers by value, so what they use stays alive after New
  // returns.
  auto db = web::NewDatabase(path, namer, [store](const Context& ctx, const audit::LogEntry& e) {
    return store->AddAuditEntry(ctx, e);
  });
  if (!db) return Unexpected(db.error());
  parts->db_ = *db;

  std::shared_ptr<MultiGridwarden> fleet = r.ResolveMultiGridwarden();
  Manager::Deps deps;
  deps.fleet = fleet;
  deps.db = parts->db_;
  deps.notify = [fleet, namer](const web::SessionResult& result) {
    return web::NotifyOnNewSessionResult(result, *fleet, *namer);
  };
  auto importer = NewManager(std::move(deps), *r.ResolveJanitor());
  if (!importer) {
    (void)parts->db_->Close();
    return Unexpected(importer.error());
  }
  parts->importer_ = *importer;

  web::Handler::Deps handler;
  handler.base = r.ResolveBaseHandler();
  handler.db = parts->db_;
  handler.content_name = namer;
  handler.leaderboard_store = std::make_shared<web::LeaderboardStore>(store);
  handler.fleet = fleet;
  parts->handler_ = std::make_shared<web::Handler>(std::move(handler));
  return parts;
}

ResultsParts::~ResultsParts() { (void)Close(); }

// The destructor calls this again after an explicit Close: importer_ is null by then and skipped,
// while db_ stays set and is closed once more. Start dereferences importer_, so it must not
// follow.
Status ResultsParts::Close() {
  if (importer_) importer_->Close();
  // Both hold the fleet, which holds the game that holds these parts.
  importer_.reset();
  handler_.reset();
  return db_ ? db_->Close() : Status();
}

void ResultsParts::Routes(httprouter::Router& router, permissions::PermissionAccessHandler& access) {
  web::Router(router, access, handler_, api_limiter_);
}

}  // namespace orvalo::assettocorsaevo::results
