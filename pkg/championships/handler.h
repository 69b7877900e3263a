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
#include "orvalo/steam_login.h"
#include "orvalo/store_manager.h"
#include "pkg/apiutil/apiutil.h"
#include "pkg/championships/bridge.h"
#include "pkg/championships/championship.h"
#include "pkg/championships/manager.h"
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
    std::shared_ptr<ChampionshipManager> manager;  // the event actions; the game owns it
    SteamLoginHandler steam;  // the sign-up's Steam sign-in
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
  // POST ".../event/{eventID}/edit".
  void UpdateEvent(httpd::ResponseWriter& w, httpd::Request& r);
  // "/server/{serverID}/championship/{championshipID}/event/{eventID}/start", "/practice", "/start-inverse-grid".
  void StartEvent(httpd::ResponseWriter& w, httpd::Request& r);
  void StartPracticeEvent(httpd::ResponseWriter& w, httpd::Request& r);
  void StartInverseGridEvent(httpd::ResponseWriter& w, httpd::Request& r);
  // ".../event/{eventID}/restart" and ".../cancel".
  void RestartEvent(httpd::ResponseWriter& w, httpd::Request& r);
  void CancelEvent(httpd::ResponseWriter& w, httpd::Request& r);
  // ".../event/{eventID}/delete", ".../leaderboard/{leaderboardID}/delete", ".../delete".
  void DeleteEvent(httpd::ResponseWriter& w, httpd::Request& r);
  void DeleteLeaderboard(httpd::ResponseWriter& w, httpd::Request& r);
  void DeleteChampionship(httpd::ResponseWriter& w, httpd::Request& r);
  // ".../duplicate".
  void Duplicate(httpd::ResponseWriter& w, httpd::Request& r);
  // ".../event/{eventID}/import-results": GET lists the stored results, POST attaches the chosen ones.
  void ImportResults(httpd::ResponseWriter& w, httpd::Request& r);
  // ".../import-event": GET lists the presets, POST adds one as an event.
  void ImportEvent(httpd::ResponseWriter& w, httpd::Request& r);
  // ".../reorder-events": a JSON list of event IDs.
  void ReorderEvents(httpd::ResponseWriter& w, httpd::Request& r);
  // ".../penalty", ".../{eventID}/penalty" and ".../time-penalty/...".
  void ApplyPenalty(httpd::ResponseWriter& w, httpd::Request& r);
  void ApplyEventPenalty(httpd::ResponseWriter& w, httpd::Request& r);
  void ApplyTimePenalty(httpd::ResponseWriter& w, httpd::Request& r);

  // ".../export": the championship as one JSON file, with its presets.
  void Export(httpd::ResponseWriter& w, httpd::Request& r);
  // "/championship/import": GET shows the upload form, POST imports the file.
  void ImportChampionship(httpd::ResponseWriter& w, httpd::Request& r);
  // "/api/championship/list.json" and ".../{championshipID}/standings.json".
  void ChampionshipListAPI(httpd::ResponseWriter& w, httpd::Request& r);
  void StandingsAPI(httpd::ResponseWriter& w, httpd::Request& r);

  // Whether the game takes sign-ups: the sign-up routes are mounted only then.
  bool SignUpAvailable() const { return deps_.bridge && deps_.bridge->CanRegisterEntrants(); }
  // Sign-up (registration_pages.cpp). "/championship/{championshipID}/register":
  // the form, and its submission.
  void Register(httpd::ResponseWriter& w, httpd::Request& r);
  // ".../de-register": withdraws the request of the session's Steam ID.
  void DeRegister(httpd::ResponseWriter& w, httpd::Request& r);
  // ".../register/steam": Steam sign-in, back to the form.
  void RegisterWithSteam(httpd::ResponseWriter& w, httpd::Request& r);
  // ".../registrations", ".../registrations.csv" and ".../registration/{registrationID}?action=".
  void ViewRegistrations(httpd::ResponseWriter& w, httpd::Request& r);
  void DownloadRegistrationsCSV(httpd::ResponseWriter& w, httpd::Request& r);
  void ManageRegistration(httpd::ResponseWriter& w, httpd::Request& r);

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
  // The same, a deleted one not found either.
  Expected<Championship> FindLiveChampionship(const httpd::Request& r) const;
  ExtraShowConditions ShowConditions() const;
  // Every event's results read again, after the multiclass settings changed.
  Status ReimportResults(const Context& ctx, Championship& c) const;
  void Start(httpd::ResponseWriter& w, httpd::Request& r, bool practice);
  // To the server's logs for those who may read them, else home.
  void RedirectAfterProcessStart(httpd::ResponseWriter& w, httpd::Request& r, int server_id);
  // The manager options' Access-Control-Allow-Origin, when one is set.
  void AllowOrigin(httpd::ResponseWriter& w) const;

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
    std::shared_ptr<results::Database> db, std::shared_ptr<ChampionshipManager> manager);

// Where a time penalty returns to: the Referer with its "event-id" and
// "session-index" replaced by the given ones (kept when event_id is empty).
std::string TimePenaltyRedirect(std::string_view referer, std::string_view event_id, std::string_view session_index);

// Every championship route in table order, behind its key; routes whose
// handler is not built answer 501. The three start routes sit under "/server/"
// and must be mounted before the per-server router. The JSON API counts each
// client address in a fixed window (5 per 20 s) before any key is tested.
void Router(httprouter::Router& r, permissions::PermissionAccessHandler& access,
            const std::shared_ptr<ChampionshipHandler>& h, apiutil::FixedWindowOptions api_limit = {});

// The "Championships" menu entry.
std::vector<std::shared_ptr<MenuItem>> Navigation();

}  // namespace orvalo::championships
