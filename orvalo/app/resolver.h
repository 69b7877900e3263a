#pragma once
// The composition root: the shared services start-up creates, and every manager
// and handler of the core built from them once, on first use, so that all users
// share one instance. Used only on the start-up task, before serving begins.

#include <memory>
#include <string>

#include "libs/core/expected.h"
#include "libs/embed/embed.h"
#include "libs/httpd/http.h"
#include "libs/janitor/janitor.h"
#include "libs/logview/logview.h"
#include "libs/steamcmd/steamcmd.h"
#include "orvalo/accounts.h"
#include "orvalo/base_install.h"
#include "orvalo/base_handler.h"
#include "orvalo/config.h"
#include "orvalo/cookies_handler.h"
#include "orvalo/debug_bundle.h"
#include "orvalo/healthcheck.h"
#include "orvalo/game.h"
#include "orvalo/intro.h"
#include "orvalo/manager_administration.h"
#include "orvalo/multiserver.h"
#include "orvalo/app/router.h"
#include "orvalo/presets.h"
#include "orvalo/presets_handler.h"
#include "orvalo/scheduler.h"
#include "orvalo/server_updater.h"
#include "orvalo/store_manager.h"
#include "orvalo/templates.h"

namespace orvalo {

class Resolver {
 public:
  Resolver(std::shared_ptr<ManagerStore> store, ManagerConfig* config, std::shared_ptr<GameDetails> game,
           std::shared_ptr<janitor::Janitor> janitor, std::shared_ptr<logview::LogViewer> manager_log_viewer,
           std::shared_ptr<Renderer> view_renderer);
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  const std::shared_ptr<janitor::Janitor>& ResolveJanitor() const { return janitor_; }
  const std::shared_ptr<Renderer>& ResolveViewRenderer() const { return view_renderer_; }
  const std::shared_ptr<ManagerStore>& ResolveManagerStore() const { return store_; }
  const std::shared_ptr<GameDetails>& ResolveGame() const { return game_; }
  const std::shared_ptr<logview::LogViewer>& ResolveManagerLogViewer() const { return manager_log_viewer_; }
  ManagerConfig& ResolveConfig() const { return *config_; }
  // Cached; over the store.
  const std::shared_ptr<AccountManager>& ResolveAccountManager();
  const std::shared_ptr<AccountHandler>& ResolveAccountHandler();
  const std::shared_ptr<AuditLogHandler>& ResolveAuditLogHandler();
  // Cached; the one steamcmd runner, with the game's account rule.
  const std::shared_ptr<steamcmd::SteamCMD>& ResolveSteamCMD();
  // Cached; the first-run intro's pages.
  const std::shared_ptr<IntroHandler>& ResolveIntroHandler();

  // The whole HTTP handler over the static files and the current server list;
  // called once by start-up. Fails only on a bad http.trusted_proxies.
  Expected<httpd::Handler> ResolveRouter(const embed::FS& static_files, bool debug);

  // Cached; over the renderer.
  const std::shared_ptr<BaseHandler>& ResolveBaseHandler();
  // Cached; the fleet manager over the base handler, the game, the store and the
  // base installation path (BaseServerInstallPath, set by start-up before the first call).
  const std::shared_ptr<MultiGridwarden>& ResolveMultiGridwarden();
  // Cached; over the runner and the fleet manager (it takes over the runner's output).
  const std::shared_ptr<ServerUpdater>& ResolveServerUpdater();
  // Cached.
  const std::shared_ptr<ManagerAdministrationHandler>& ResolveManagerAdministrationHandler();
  const std::shared_ptr<CookieHandler>& ResolveCookieHandler();
  const std::shared_ptr<HealthcheckHandler>& ResolveHealthcheckHandler();
  const std::shared_ptr<Debugger>& ResolveDebugger();
  // Cached; null without the manager log viewer.
  const std::shared_ptr<LogsHandler>& ResolveManagerLogsHandler();
  // Cached; over the store and the fleet manager. Its loop starts with it.
  const std::shared_ptr<Scheduler>& ResolveScheduler();
  // Cached; over the store, the game and the scheduler.
  const std::shared_ptr<PresetManager>& ResolvePresetManager();
  // Cached; the preset pages.
  const std::shared_ptr<PresetHandler>& ResolvePresetHandler();
  // Cached; over the scheduler, the store and the fleet manager.
  const std::shared_ptr<CalendarHandler>& ResolveCalendarHandler();


 private:
  // Gives field, building it first when it is empty.
  template <typename T, typename Build>
  const std::shared_ptr<T>& Cached(std::shared_ptr<T>& field, Build build) {
    if (!field) field = build();
    return field;
  }

  std::shared_ptr<ManagerStore> store_;
  ManagerConfig* config_;
  std::shared_ptr<GameDetails> game_;
  std::shared_ptr<janitor::Janitor> janitor_;
  std::shared_ptr<logview::LogViewer> manager_log_viewer_;
  std::shared_ptr<Renderer> view_renderer_;
  std::shared_ptr<AccountManager> account_manager_;
  std::shared_ptr<IntroHandler> intro_handler_;
  std::shared_ptr<steamcmd::SteamCMD> steamcmd_;
  std::shared_ptr<BaseHandler> base_handler_;
  std::shared_ptr<MultiGridwarden> multi_gridwarden_;
  std::shared_ptr<AccountHandler> account_handler_;
  std::shared_ptr<AuditLogHandler> audit_log_handler_;
  std::shared_ptr<CalendarHandler> calendar_handler_;
  std::shared_ptr<ServerUpdater> server_updater_;
  std::shared_ptr<ManagerAdministrationHandler> administration_handler_;
  std::shared_ptr<CookieHandler> cookie_handler_;
  std::shared_ptr<HealthcheckHandler> healthcheck_handler_;
  std::shared_ptr<Debugger> debugger_;
  std::shared_ptr<LogsHandler> manager_logs_handler_;
  std::shared_ptr<Scheduler> scheduler_;
  std::shared_ptr<PresetManager> preset_manager_;
  std::shared_ptr<PresetHandler> preset_handler_;

};

std::unique_ptr<Resolver> NewResolver(std::shared_ptr<ManagerStore> store, ManagerConfig* config,
                                      std::shared_ptr<GameDetails> game, std::shared_ptr<janitor::Janitor> janitor,
                                      std::shared_ptr<logview::LogViewer> manager_log_viewer,
                                      std::shared_ptr<Renderer> view_renderer);

// The manager's own initialisation, after the game's: the public-access setting
// (written, closed, by the actor "Internal" on a fresh data directory), the
// manager options and the stored permission groups.
Status InitWithResolver(Resolver& r);

}  // namespace orvalo
