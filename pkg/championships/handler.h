#pragma once
// The championship pages: the list, a championship's page, its create and edit
// form, its events (the event form, starts, results, imports, order) and its
// penalties. One handler holds what every endpoint needs; each request loads
// its own copy of the championship and saves it whole.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/results/leaderboard_store.h"
#include "libs/core/context.h"
#include "libs/core/error.h"
#include "libs/core/expected.h"
#include "libs/httpd/http.h"
#include "libs/httprouter/router.h"
#include "libs/permissions/access.h"
#include "orvalo/base_handler.h"
#include "orvalo/game.h"
#include "orvalo/multiserver.h"
#include "orvalo/navigation.h"
#include "orvalo/presets.h"
#include "orvalo/store_manager.h"
#include "pkg/championships/bridge.h"
#include "pkg/championships/championship.h"
#include "pkg/championships/store.h"
#include "pkg/results/database.h"

namespace orvalo::championships {

class ChampionshipHandler {
 public:
  struct Deps {
    std::shared_ptr<BaseHandler> base;
    std::shared_ptr<GameDetails> game;
    std::shared_ptr<Store> store;
    std::shared_ptr<PresetBridge> bridge;
    std::shared_ptr<MultiGridwarden> fleet;
    std::shared_ptr<const results::ContentNamer> content_namer;
    std::shared_ptr<ManagerStore> manager_store;
    std::shared_ptr<results::Database> db;
    std::shared_ptr<PresetManager> presets;  // the default event of a championship without events
  };
  explicit ChampionshipHandler(Deps deps);

  // "/championships".
  void Index(httpd::ResponseWriter& w, httpd::Request& r);
  // "/championship/{championshipID}"; "event-id" and "session-index" open one result.
  void View(httpd::ResponseWriter& w, httpd::Request& r);
  // "/championship/new" and "/championship/{championshipID}/edit": GET shows, POST saves.
  void CreateOrEdit(httpd::ResponseWriter& w, httpd::Request& r);

  // "/championship/{championshipID}/event" (a new event) and ".../event/{eventID}/edit".
  void CreateOrEditEvent(httpd::ResponseWriter& w, httpd::Request& r);
  // ".../event/{eventID}/clear-results".
  void ClearResults(httpd::ResponseWriter& w, httpd::Request& r);
  // ".../import-leaderboard": GET shows the saved leaderboards, POST adds one as a round.
  void ImportLeaderboard(httpd::ResponseWriter& w, httpd::Request& r);

  // The saved filters of the championship's rounds, in round order. A round
  // whose filters are gone is removed and the championship saved; an unlocked
  // round gets fresh lines, kept in memory only.
  Expected<std::vector<results::LeaderboardFilters>> LoadAndEnhanceLeaderboards(const Context& ctx,
                                                                               Championship& c) const;

 private:
  friend struct ChampionshipPage;
  // Logs "could not <action>" with the error and answers 500 with the same text.
  void HandleError(httpd::ResponseWriter& w, httpd::Request& r, const Error& err, std::string_view action) const;
  // The championship named by the path; a path ID that is not a UUID is not found.
  Expected<Championship> FindChampionship(const httpd::Request& r) const;
  ExtraShowConditions ShowConditions() const;
  // Every event's results read again, after the multiclass settings changed.
  Status ReimportResults(const Context& ctx, Championship& c) const;

  Deps deps_;
  std::shared_ptr<results::LeaderboardStore> leaderboards_;
};

// A stored description as the pages show it: sanitised, images inlined as
// raster data URIs kept.
std::string SafeDescription(std::string_view html);

// The handler as the game builds it at start-up.
std::shared_ptr<ChampionshipHandler> BuildChampionshipHandler(
    std::shared_ptr<GameDetails> game, std::shared_ptr<Store> store, std::shared_ptr<MultiGridwarden> fleet,
    std::shared_ptr<BaseHandler> base, std::shared_ptr<PresetManager> presets, std::shared_ptr<PresetBridge> bridge,
    std::shared_ptr<ManagerStore> manager_store, std::shared_ptr<const results::ContentNamer> content_namer,
    std::shared_ptr<results::Database> db);

// Every championship route in table order, behind its key; routes whose
// handler is not built answer 501. The three start routes sit under "/server/"
// and must be mounted before the per-server router.
void Router(httprouter::Router& r, permissions::PermissionAccessHandler& access,
            const std::shared_ptr<ChampionshipHandler>& h);

// The "Championships" menu entry.
std::vector<std::shared_ptr<MenuItem>> Navigation();

}  // namespace orvalo::championships
