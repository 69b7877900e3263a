/*
 * Expresses the dependency graph as nested calls: a Resolve method asks the others for what its
 * object needs, and Cached keeps the result. ResolveRouter gathers these objects into RouterParts
 * and passes them to Router, while InitWithResolver loads the stored settings and permission
 * groups. The graph must stay free of cycles, because a field is filled after its builder returns
 * and a cycle would recurse without end. Cached takes no lock, so calls must not overlap.
 */
#include "orvalo/app/resolver.h"

#include "libs/audit/audit.h"
#include "orvalo/manager_options_record.h"
#include "orvalo/permissions_app.h"
#include "orvalo/base_install.h"
#include "pkg/logging/logging.h"

namespace orvalo {

// config is borrowed, not owned, and must outlive the Resolver; the other services are shared.
Resolver::Resolver(std::shared_ptr<ManagerStore> store, ManagerConfig* config, std::shared_ptr<GameDetails> game,
                   std::shared_ptr<janitor::Janitor> janitor, std::shared_ptr<logview::LogViewer> manager_log_viewer,
                   std::shared_ptr<Renderer> view_renderer)
    : store_(std::move(store)),
      config_(config),
      game_(std::move(game)),
      janitor_(std::move(janitor)),
      manager_log_viewer_(std::move(manager_log_viewer)),
      view_renderer_(std::move(view_renderer)) {}

std::unique_ptr<Resolver> NewResolver(std::shared_ptr<ManagerStore> store, ManagerConfig* config,
                                      std::shared_ptr<GameDetails> game, std::shared_ptr<janitor::Janitor> janitor,
                                      std::shared_ptr<logview::LogViewer> manager_log_viewer,
                                      std::shared_ptr<Renderer> view_renderer) {
  return std::make_unique<Resolver>(std::move(store), config, std::move(game), std::move(janitor),
                                    std::move(manager_log_viewer), std::move(view_renderer));
}

// The reference returned is to the cached field itself, so it is valid as long as the Resolver;
// copy the pointer to keep the manager longer.
const std::shared_ptr<AccountManager>& Resolver::ResolveAccountManager() {
  return Cached(account_manager_, [&] { return NewAccountManager(store_); });
}

const std::shared_ptr<steamcmd::SteamCMD>& Resolver::ResolveSteamCMD() {
  return Cached(steamcmd_, [&] { return NewSteamCMDFor(*game_, *config_); });
}

// Braced initialisers run left to right, so the base handler exists before the fleet is asked for.
// The fleet's builder requests the base handler too and gets that same instance.
const std::shared_ptr<IntroHandler>& Resolver::ResolveIntroHandler() {
  return Cached(intro_handler_, [&] {
    return NewIntroHandler({ResolveBaseHandler(), game_, store_, ResolveMultiGridwarden(), config_, {}});
  });
}

const std::shared_ptr<BaseHandler>& Resolver::ResolveBaseHandler() {
  return Cached(base_handler_, [&] { return NewBaseHandler(view_renderer_); });
}

// The installation path is read inside the builder, so the first call decides it; setting the path
// later does not rebuild the fleet.
const std::shared_ptr<MultiGridwarden>& Resolver::ResolveMultiGridwarden() {
  return Cached(multi_gridwarden_, [&] {
    return std::make_shared<MultiGridwarden>(
        MultiGridwarden::Deps{ResolveBaseHandler(), game_, store_, BaseServerInstallPath()});
  });
}

const std::shared_ptr<AccountHandler>& Resolver::ResolveAccountHandler() {
  return Cached(account_handler_,
                [&] { return NewAccountHandler({ResolveBaseHandler(), store_, ResolveAccountManager()}); });
}

const std::shared_ptr<AuditLogHandler>& Resolver::ResolveAuditLogHandler() {
  return Cached(audit_log_handler_,
                [&] { return std::make_shared<AuditLogHandler>(AuditLogHandler::Deps{ResolveBaseHandler(), store_}); });
}

// C++ leaves the evaluation order of these arguments open. Caching makes that harmless: whichever
// runs first, the base handler given here is the one the fleet holds.
const std::shared_ptr<ServerUpdater>& Resolver::ResolveServerUpdater() {
  return Cached(server_updater_, [&] {
    return NewServerUpdater(ResolveBaseHandler(), game_, ResolveSteamCMD(), ResolveMultiGridwarden());
  });
}

const std::shared_ptr<ManagerAdministrationHandler>& Resolver::ResolveManagerAdministrationHandler() {
  return Cached(administration_handler_, [&] {
    return std::make_shared<ManagerAdministrationHandler>(
        ManagerAdministrationHandler::Deps{ResolveBaseHandler(), game_, ResolveMultiGridwarden(), store_, janitor_});
  });
}

const std::shared_ptr<CookieHandler>& Resolver::ResolveCookieHandler() {
  return Cached(cookie_handler_,
                [&] { return std::make_shared<CookieHandler>(CookieHandler::Deps{ResolveBaseHandler(), store_}); });
}

const std::shared_ptr<HealthcheckHandler>& Resolver::ResolveHealthcheckHandler() {
  return Cached(healthcheck_handler_, [&] {
    return std::make_shared<HealthcheckHandler>(
        HealthcheckHandler::Deps{game_, ResolveMultiGridwarden(), BaseServerInstallPath()});
  });
}

// Without a viewer the field stays empty, so a later call runs the builder again and gets null
// again. The lambda names its return type because nullptr and the shared pointer would not deduce
// to one type.
const std::shared_ptr<LogsHandler>& Resolver::ResolveManagerLogsHandler() {
  return Cached(manager_logs_handler_, [&]() -> std::shared_ptr<LogsHandler> {
    if (!manager_log_viewer_) return nullptr;
    return std::make_shared<LogsHandler>(LogsHandler::Deps{manager_log_viewer_, {}});
  });
}

const std::shared_ptr<Debugger>& Resolver::ResolveDebugger() {
  return Cached(debugger_, [&] {
    return std::make_shared<Debugger>(
        Debugger::Deps{game_, ResolveHealthcheckHandler(), ResolveMultiGridwarden(), store_, manager_log_viewer_});
  });
}

const std::shared_ptr<Scheduler>& Resolver::ResolveScheduler() {
  return Cached(scheduler_, [&] { return NewScheduler(store_, ResolveMultiGridwarden()); });
}

// Takes the fleet indirectly, through the scheduler, so the first call here can also be what
// builds the scheduler and starts its loop.
const std::shared_ptr<PresetManager>& Resolver::ResolvePresetManager() {
  return Cached(preset_manager_, [&] { return NewPresetManager(store_, game_, ResolveScheduler()); });
}

const std::shared_ptr<PresetHandler>& Resolver::ResolvePresetHandler() {
  return Cached(preset_handler_, [&] {
    return std::make_shared<PresetHandler>(PresetHandler::Deps{ResolveBaseHandler(), game_, ResolvePresetManager(),
                                                               ResolveMultiGridwarden(), store_});
  });
}

// The CalendarManager has no cached field: it is made here and handed to this handler, so no other
// Resolve method can share it.
const std::shared_ptr<CalendarHandler>& Resolver::ResolveCalendarHandler() {
  return Cached(calendar_handler_, [&] {
    return std::make_shared<CalendarHandler>(
        CalendarHandler::Deps{ResolveBaseHandler(), std::make_shared<CalendarManager>(ResolveMultiGridwarden()),
                              ResolveScheduler(), store_});
  });
}

// Without a renderer the account, audit log, calendar and preset parts and the menu are left
// unset, while the remaining parts are still resolved. The first resolution of a part also builds
// whatever it depends on, so later lines often find their objects cached.
Expected<httpd::Handler> Resolver::ResolveRouter(const embed::FS& static_files, bool debug) {
  // Built in this order, each once; the preset and calendar handlers join here
  // with the events subsystem (ResolvePresetHandler, ResolveCalendarHandler).
  RouterParts parts;
  // Kept as an address, so the files must outlive this call.
  parts.static_files = &static_files;
  parts.game = game_;
  parts.accounts = ResolveAccountManager();
  if (view_renderer_) parts.account_handler = ResolveAccountHandler();
  parts.administration = ResolveManagerAdministrationHandler();
  if (view_renderer_) parts.audit_log_handler = ResolveAuditLogHandler();
  if (view_renderer_) parts.calendar = ResolveCalendarHandler();
  parts.intro = ResolveIntroHandler();
  parts.cookies = ResolveCookieHandler();
  parts.fleet = ResolveMultiGridwarden();
  parts.health = ResolveHealthcheckHandler();
  parts.debugger = ResolveDebugger();
  parts.server_updater = ResolveServerUpdater();
  // Its routes are registered only when steamcmd can be used.
  parts.can_steam_update = game_ && CanSteamUpdate(*game_, *config_);
  parts.manager_logs = ResolveManagerLogsHandler();
  if (view_renderer_ && game_) parts.presets = ResolvePresetHandler();
  parts.debug = debug;
  if (view_renderer_) parts.menu = &view_renderer_->Menu();
  return Router(parts, config_->HTTP);
}

// Steps run in order and the first failure is returned, leaving the later ones undone: public
// access, manager options, then groups.
Status InitWithResolver(Resolver& r) {
  ManagerStore& store = *r.ResolveManagerStore();
  // The process-wide public-access switch takes what is stored (closed when nothing is).
  ORVALO_TRY(LoadServerAccountOptions(Context::Background(), store));

  ORVALO_TRY(store.LoadManagerOptions());

  // Must precede ListGroups: groups listed without a registrar would not reach PermissionsApp().
  store.SetGroupRegistrar([](const Group& g) { PermissionsApp().RegisterGroup(g); });
  // Listed for the registration it triggers; the result is used just to detect failure.
  auto groups = store.ListGroups();
  if (!groups) return Unexpected(groups.error());
  // Listing registers each group with the permission registry through the
  // store's group registrar, in list order.

  if (r.ResolveConfig().HTTP.DisableCSRFProtection) {
    // A warning and no more: initialisation still succeeds with the protection off.
    logging::Warnf(
        "CSRF Protection is disabled. This is not recommended for most users. CSRF Protection can be enabled in the "
        "config.yml.");
  }
  return Ok();
}

}  // namespace orvalo
