#pragma once
// The one HTTP handler of the manager: the middleware chain, the core's route
// table behind its permission gates, the game's routes, the per-server routes
// under "/server/" and the embedded static files. Also the core's permission keys.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libs/core/expected.h"
#include "libs/embed/embed.h"
#include "libs/httpd/http.h"
#include "libs/httprouter/router.h"
#include "libs/logview/logview.h"
#include "libs/permissions/access.h"
#include "orvalo/account_handler.h"
#include "orvalo/accounts.h"
#include "orvalo/audit_log_handler.h"
#include "orvalo/config.h"
#include "orvalo/game.h"
#include "orvalo/intro.h"
#include "orvalo/multiserver.h"

namespace orvalo {

class ServerUpdater;

// The core's permission keys, registered with PermissionsApp() in this order
// while the program initialises; "gridwarden" and "multi-server" are active,
// "hosted" never is.
extern const permissions::Permission PermissionAutoFillEntrantsManage;
extern const permissions::Permission PermissionQuickEventCreate;
extern const permissions::Permission PermissionPresetList;
extern const permissions::Permission PermissionPresetEdit;
extern const permissions::Permission PermissionPresetDelete;
extern const permissions::Permission PermissionPresetExport;
extern const permissions::Permission PermissionPresetEditDefault;
extern const permissions::Permission PermissionCalendarView;
extern const permissions::Permission PermissionCalendarFeed;
extern const permissions::Permission PermissionServerProcessManage;
extern const permissions::Permission PermissionServerLogsView;
extern const permissions::Permission PermissionServerLogsDownload;
extern const permissions::Permission PermissionServerLogsDownloadDebugBundle;
extern const permissions::Permission PermissionServerOptionsEdit;
extern const permissions::Permission PermissionAuditLogsView;
extern const permissions::Permission PermissionAccountsManage;
extern const permissions::Permission PermissionHostedUpdateNotifications;
extern const permissions::Permission PermissionHostedSteamUpdateServer;
extern const permissions::Permission PermissionAddServers;
extern const permissions::Permission PermissionDeleteServers;

// The core's keys in registration order.
const std::vector<permissions::Permission>& CorePermissions();


class ManagerAdministrationHandler;
class CookieHandler;
class HealthcheckHandler;
class Debugger;

struct RouterParts {
  const embed::FS* static_files = nullptr;  // served under "/static/"
  std::shared_ptr<GameDetails> game;        // may be null: no game routes
  std::shared_ptr<AccountManager> accounts;
  std::shared_ptr<AccountHandler> account_handler;      // null: the account pages answer 501
  std::shared_ptr<AuditLogHandler> audit_log_handler;   // null: the audit pages answer 501
  std::shared_ptr<IntroHandler> intro;  // null: the intro pages answer 501
  std::shared_ptr<logview::LogViewer> manager_log_viewer;
  std::shared_ptr<MultiGridwarden> fleet;  // null: no servers
  bool can_steam_update = false;  // registers the "/updates" routes
  std::shared_ptr<ServerUpdater> server_updater;  // their handlers; null: not built
  bool debug = false;             // DEBUG: no panic recovery
  // Null: those routes answer 501.
  std::shared_ptr<ManagerAdministrationHandler> administration;
  std::shared_ptr<CookieHandler> cookies;
  std::shared_ptr<HealthcheckHandler> health;
  std::shared_ptr<Debugger> debugger;
};

// The permission guards of every route: the request's account, refused with an
// error flash and a 302 to "/login" (No Access group) or to "/".
std::shared_ptr<permissions::PermissionAccessHandler> NewAccessHandler();
void OnPermissionDenied(httpd::ResponseWriter& w, httpd::Request& r, const permissions::Account* account);

// Serves h only for a logged-in account; else an error flash and a 302 to "/".
httpd::Handler MustBeLoggedInMiddleware(httpd::Handler h);

// The whole handler; the configuration gives the trusted proxies, the base URL
// and the cross-origin switch. Fails only on a bad trusted-proxy list.
Expected<httpd::Handler> Router(const RouterParts& parts, const HTTPConfig& http);

// 501 plain text for a route whose page is not built yet.
void NotBuiltYet(httpd::ResponseWriter& w, httpd::Request& r);

// One endpoint of a handler built once; 501 while the handler is not there.
template <typename H>
httpd::Handler Endpoint(const std::shared_ptr<H>& h, void (H::*method)(httpd::ResponseWriter&, httpd::Request&)) {
  if (!h) return NotBuiltYet;
  return [h, method](httpd::ResponseWriter& w, httpd::Request& r) { ((*h).*method)(w, r); };
}

}  // namespace orvalo
