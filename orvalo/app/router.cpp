#include "orvalo/app/router.h"

#include "libs/audit/audit.h"
#include "libs/cookiesession/cookiesession.h"
#include "libs/httprouter/file_server.h"
#include "libs/httprouter/middleware.h"
#include "orvalo/cookies_handler.h"
#include "orvalo/debug_bundle.h"
#include "orvalo/healthcheck.h"
#include "orvalo/logs_handler.h"
#include "orvalo/manager_administration.h"
#include "orvalo/pages/pages.h"
#include "orvalo/permission_keys.h"
#include "orvalo/presets_handler.h"
#include "orvalo/registrar.h"
#include "orvalo/server_updater.h"
#include "orvalo/app/startup_logging.h"
#include "pkg/logging/logging.h"

namespace orvalo {

using permissions::Permission;

namespace {

// Sends "admin" into the first-run intro until it is completed.
httpd::Handler IntroCheck(httpd::Handler next) { return ShouldCompleteIntro(std::move(next)); }

// The core's route table, in table order: each feature registers its own routes.
void CoreRoutes(Registrar& reg, const RouterParts& parts) {
  httprouter::Router& root = reg.Root();
  permissions::PermissionAccessHandler& access = reg.Access();
  const auto& shared_access = reg.SharedAccess();

  HealthcheckRoutes(reg, parts.health);
  DebugBundleRoutes(reg, parts.debugger);
  CookieRoutes(reg, parts.cookies);
  CalendarRoutes(reg, parts.calendar);

  root.Group(
      [&](httprouter::Router& b) {
        Registrar pages(root, b, shared_access, reg.Menu());
        if (parts.game) parts.game->ManagerRoutes(b, access);
        FleetRoutes(pages, parts.fleet);
        AccountRoutes(pages, parts.account_handler, parts.accounts);
        IntroRoutes(pages, parts.intro);

        PresetRoutes(pages, parts.presets);

        ManagerAdministrationRoutes(pages, parts.administration);
        if (parts.manager_logs) LogRoutes(b, access, parts.manager_logs);

        AuditLogRoutes(pages, parts.audit_log_handler);

        if (parts.can_steam_update) ServerUpdaterRoutes(pages, parts.server_updater);
      },
      {IntroCheck});

  if (parts.static_files) httprouter::FileServer(root, "/static", *parts.static_files, false);
}

}  // namespace

Expected<httpd::Handler> Router(const RouterParts& parts, const HTTPConfig& http) {
  httprouter::RealIPOptions real_ip;
  real_ip.trusted_proxies = http.TrustedProxies;
  auto real_ip_mw = httprouter::RealIP(real_ip);
  if (!real_ip_mw) return Unexpected(real_ip_mw.error().Wrap("http.trusted_proxies"));

  // An empty or invalid http.base_url is logged once, by the protection itself:
  // it still refuses cross-site writes and only trusts no extra origin.
  auto root = std::make_shared<httprouter::Router>();
  root->Use(httprouter::SecurityHeaders());
  root->Use(httprouter::RequestID());
  root->Use(*real_ip_mw);
  root->Use(httprouter::Compress(5));
  if (!parts.debug) root->Use(PanicRecoverer());
  root->Use(audit::Middleware);
  if (parts.accounts) root->Use(parts.accounts->Middleware());
  root->Use(httprouter::CrossOriginProtection({.base_url = http.BaseURL, .disable = http.DisableCSRFProtection}));

  auto access = NewAccessHandler();
  Registrar reg(*root, *root, access, parts.menu);
  CoreRoutes(reg, parts);
  if (!parts.static_files) {
    return httpd::Handler([root, access](httpd::ResponseWriter& w, httpd::Request& r) { root->ServeHTTP(w, r); });
  }

  // The embedded files are public and change nothing: of the chain above they
  // need only the headers every answer carries (and panic recovery).
  auto assets = std::make_shared<httprouter::Router>();
  assets->Use(httprouter::SecurityHeaders());
  if (!parts.debug) assets->Use(PanicRecoverer());
  httprouter::FileServer(*assets, "/static", *parts.static_files, false);
  return httpd::Handler([root, assets, access](httpd::ResponseWriter& w, httpd::Request& r) {
    if (r.path.rfind("/static/", 0) == 0) return assets->ServeHTTP(w, r);
    root->ServeHTTP(w, r);
  });
}

}  // namespace orvalo
