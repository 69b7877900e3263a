#pragma once
// The one HTTP handler of the manager: the middleware chain, the core's route
// table behind its permission gates, the game's routes, the per-server routes
// under "/server/" and the embedded static files.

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
#include "orvalo/calendar_handler.h"
#include "orvalo/config.h"
#include "orvalo/game.h"
#include "orvalo/intro.h"
#include "orvalo/multiserver.h"
#include "orvalo/permission_keys.h"
#include "orvalo/registrar.h"

namespace orvalo {

class ServerUpdater;
class ManagerAdministrationHandler;
class CookieHandler;
class HealthcheckHandler;
class Debugger;
class PresetHandler;

struct RouterParts {
  const embed::FS* static_files = nullptr;  // served under "/static/"
  std::shared_ptr<GameDetails> game;        // may be null: no game routes
  std::shared_ptr<AccountManager> accounts;
  std::shared_ptr<AccountHandler> account_handler;      // null: the account pages answer 501
  std::shared_ptr<AuditLogHandler> audit_log_handler;   // null: the audit pages answer 501
  std::shared_ptr<CalendarHandler> calendar;  // null: the calendar routes answer 501
  std::shared_ptr<IntroHandler> intro;  // null: the intro pages answer 501
  std::shared_ptr<LogsHandler> manager_logs;  // null: no manager log stream
  std::shared_ptr<MultiGridwarden> fleet;  // null: no servers
  bool can_steam_update = false;  // registers the "/updates" routes
  std::shared_ptr<ServerUpdater> server_updater;  // their handlers; null: not built
  bool debug = false;             // DEBUG: no panic recovery
  MenuRegistry* menu = nullptr;   // the features' menu entries; null: dropped
  // Null: those routes answer 501.
  std::shared_ptr<ManagerAdministrationHandler> administration;
  std::shared_ptr<CookieHandler> cookies;
  std::shared_ptr<HealthcheckHandler> health;
  std::shared_ptr<Debugger> debugger;
  std::shared_ptr<PresetHandler> presets;
};

// The whole handler; the configuration gives the trusted proxies, the base URL
// and the cross-origin switch. Fails only on a bad trusted-proxy list.
Expected<httpd::Handler> Router(const RouterParts& parts, const HTTPConfig& http);

}  // namespace orvalo
