/*
 * Builds the manager's single HTTP handler from the parts it is given and registers the permission
 * keys its gates ask for. The keys come into being during static initialisation, so Router has to
 * be called after that. Router checks the proxy list, lays out the middleware, makes one set of
 * gates and has CoreRoutes fill the table. What a null part means is settled at that moment: some
 * routes then answer 501, others are not registered at all. A part that arrives later therefore
 * needs a new call to Router.
 */
#include "orvalo/router.h"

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
#include "orvalo/permissions_app.h"
#include "orvalo/server_updater.h"
#include "orvalo/startup_logging.h"
#include "pkg/logging/logging.h"

namespace orvalo {

using permissions::Permission;
using permissions::Type;

namespace {

// Registers the key as it creates it, so moving a definition below changes the order in which
// PermissionsApp() learns the keys.
Permission Key(Type type, std::string_view key, std::string description) {
  return PermissionsApp().NewWithDescription(type, key, std::move(description));
}

}  // namespace

// Registration order is the order of these definitions (one translation unit).
const Permission PermissionAutoFillEntrantsManage =
    Key(Type::Write, "autofill-entrants.autofill-entrants.manage", "Manage AutoFill Entrants.");
const Permission PermissionQuickEventCreate =
    Key(Type::Write, "gridwarden.quick-event.create", "Create and start Quick Presets.");
const Permission PermissionPresetList =
    Key(Type::Read, "gridwarden.preset.list", "List preset events and view their settings via the details popup.");
const Permission PermissionPresetEdit = Key(Type::Write, "gridwarden.preset.edit", "Edit and schedule preset events.");
const Permission PermissionPresetDelete = Key(Type::Delete, "gridwarden.preset.delete", "Delete preset events.");
const Permission PermissionPresetExport = Key(Type::Write, "gridwarden.preset.export", "Export preset events.");
const Permission PermissionPresetEditDefault =
    Key(Type::Admin, "gridwarden.preset.edit-default", "Edit the default preset settings");
const Permission PermissionCalendarView =
    Key(Type::Read, "gridwarden.calendar.view", "View the calendar page and any events that are scheduled.");
const Permission PermissionCalendarFeed =
    Key(Type::Read, "gridwarden.calendar.feed", "Allows access to the iCal event feed from Gridwarden.");
const Permission PermissionServerProcessManage =
    Key(Type::Write, "gridwarden.server-process.manage",
        "Start, schedule, stop and restart any event running on the server.");
const Permission PermissionServerLogsView =
    Key(Type::Write, "gridwarden.server-logs.view", "View the logs for the Gridwarden and game server.");
// Viewing does not include downloading: "/logs" and "/api/logs" ask for the key above,
// "/api/log-download/{logType}" for this one.
const Permission PermissionServerLogsDownload =
    Key(Type::Admin, "gridwarden.server-logs.download", "Download the logs for the Gridwarden and game server.");
const Permission PermissionServerLogsDownloadDebugBundle =
    Key(Type::Admin, "gridwarden.server-logs.download-debug-bundle",
        "Download full Gridwarden and game server debug bundle.");
const Permission PermissionServerOptionsEdit =
    Key(Type::Admin, "gridwarden.server-options.edit", "Edit Server Options and Manager Options.");
const Permission PermissionAuditLogsView =
    Key(Type::Admin, "gridwarden.audit-logs.view", "View Audit Log actions and download them as a CSV file.");
const Permission PermissionAccountsManage =
    Key(Type::Admin, "gridwarden.accounts.manage", "Create, edit and delete accounts and groups.");
const Permission PermissionHostedUpdateNotifications =
    Key(Type::Admin, "hosted.gridwarden.update-notifications", "View Gridwarden update notifications.");
const Permission PermissionHostedSteamUpdateServer =
    Key(Type::Admin, "hosted.steam.update-server",
        "Allows the game server to be updated via the web UI, and workshop mods (if compatible) to be installed.");
const Permission PermissionAddServers =
    Key(Type::Admin, "multi-server.servers.add-servers", "Add new servers to the Gridwarden.");
const Permission PermissionDeleteServers =
    Key(Type::Admin, "multi-server.servers.delete-servers", "Delete servers from the Gridwarden.");

namespace {
// After the keys. "hosted" stays off, so nobody, Admin included, holds its keys.
const bool kNamespacesActive = [] {
  // A key belongs to the namespace before its first dot: "multi-server.servers.add-servers" is
  // covered by "multi-server".
  PermissionsApp().AddActiveNamespaces({"gridwarden", "multi-server"});
  // The value carries no information; it gives the call above an initialiser to run in, and Router
  // touches it only to mark it used.
  return true;
}();
}  // namespace

// The list is filled with copies on the first call, so that call has to come after the keys above
// are initialised; a caller in another file's static initialiser could copy keys not yet
// constructed. A new key must be added here by hand, at the same place as among the definitions.
const std::vector<Permission>& CorePermissions() {
  static const std::vector<Permission> keys = {
      PermissionAutoFillEntrantsManage,  PermissionQuickEventCreate,
      PermissionPresetList,              PermissionPresetEdit,
      PermissionPresetDelete,            PermissionPresetExport,
      PermissionPresetEditDefault,       PermissionCalendarView,
      PermissionCalendarFeed,            PermissionServerProcessManage,
      PermissionServerLogsView,          PermissionServerLogsDownload,
      PermissionServerLogsDownloadDebugBundle, PermissionServerOptionsEdit,
      PermissionAuditLogsView,           PermissionAccountsManage,
      PermissionHostedUpdateNotifications, PermissionHostedSteamUpdateServer,
      PermissionAddServers,              PermissionDeleteServers,
  };
  return keys;
}

// Has the shape of a handler, so Endpoint can return it and a gate can wrap it. Behind a gate, the
// 501 is seen only by an account that holds the key.
void NotBuiltYet(httpd::ResponseWriter& w, httpd::Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(501);
  w.Write("501 not built yet\n");
}

// The null test comes first because Group() is read through the pointer. A refused account that
// may use other pages goes to "/", which has no permission gate in CoreRoutes, so the redirect
// does not lead straight back here.
void OnPermissionDenied(httpd::ResponseWriter& w, httpd::Request& r, const permissions::Account* account) {
  if (account == nullptr || account->Group() == permissions::NoAccessGroupID) {
    cookiesession::AddErrorFlash(w, r, "You do not have permission to access this Gridwarden instance.");
    pages::Redirect(w, "/login");
    return;
  }
  cookiesession::AddErrorFlash(w, r, "You do not have permission to view this page.");
  pages::Redirect(w, "/");
}

// Router calls this once and passes the same object to the core routes and to the per-server
// router, so both refuse in the same way.
std::shared_ptr<permissions::PermissionAccessHandler> NewAccessHandler() {
  return permissions::NewPermissionAccessHandler(PermissionsApp(), AccountGetter(), OnPermissionDenied);
}

// Relies on AccountFromRequest giving a non-null pointer, as the result is dereferenced directly;
// a visitor is an account for which IsLoggedIn is false.
httpd::Handler MustBeLoggedInMiddleware(httpd::Handler h) {
  return [h = std::move(h)](httpd::ResponseWriter& w, httpd::Request& r) {
    if (IsLoggedIn(*AccountFromRequest(r))) {
      h(w, r);
      return;
    }
    cookiesession::AddErrorFlash(w, r, "You do not have permission to view this page.");
    pages::Redirect(w, "/");
  };
}

namespace {

// Sends "admin" into the first-run intro until it is completed.
httpd::Handler IntroCheck(httpd::Handler next) { return ShouldCompleteIntro(std::move(next)); }

// Belongs on a route where a plain GET already changes something, such as "/logout". The Post
// route of "/presets/import" does without it.
const httprouter::RouteOptions kChanges{.state_changing = true};

// The cookie side of the choice, and the logged-in account's stored copy.
httpd::Handler CookiePreferenceHandler(std::shared_ptr<AccountManager> accounts) {
  return [accounts = std::move(accounts)](httpd::ResponseWriter& w, httpd::Request& r) {
    std::shared_ptr<const Account> acting = AccountFromRequest(r);
    // Stays empty for a visitor or without an account manager; ManagePreference then has no stored
    // copy to update.
    std::function<void(cookiesession::CookiePreference)> save;
    if (accounts && IsLoggedIn(*acting)) {
      // Captures locals by reference, so it may run only while ManagePreference below is still on
      // the stack.
      save = [&](cookiesession::CookiePreference p) {
        // The request's account is const and shared, so the change goes into a copy. UpsertAccount
        // gets the whole account, with its other fields as the request saw them.
        Account a = *acting;
        a.CookiePreference = static_cast<int>(p);
        // A failed save is logged and nothing more, so it does not turn the visitor's cookie
        // choice into an error.
        if (auto st = accounts->Store().UpsertAccount(r.ctx, a); !st) {
          logging::WithError(st.error()).Errorf("Could not save cookie preference for account");
        }
      };
    }
    cookiesession::ManagePreference(w, r, save);
  };
}

// Takes the gates twice: the reference wraps handlers here, the shared pointer goes to the fleet's
// router, which keeps them. The helper lambdas borrow locals of this function, but the handlers
// that Endpoint returns hold their own shared pointers and outlive it.
void CoreRoutes(httprouter::Router& root, const RouterParts& parts, permissions::PermissionAccessHandler& access,
                const std::shared_ptr<permissions::PermissionAccessHandler>& shared_access) {
  // For pages not built yet: the key is checked first, then the answer is 501.
  auto gate = [&](const Permission& key) { return access.MustHave(key, NotBuiltYet); };
  auto account = [&](void (AccountHandler::*m)(httpd::ResponseWriter&, httpd::Request&)) {
    return Endpoint(parts.account_handler, m);
  };
  auto audit_logs = [&](void (AuditLogHandler::*m)(httpd::ResponseWriter&, httpd::Request&)) {
    return Endpoint(parts.audit_log_handler, m);
  };
  const auto& admin = parts.administration;
  using Admin = ManagerAdministrationHandler;

  // This route is on the root router, so it needs the intro check spelled out; the routes beside
  // it skip the check and answer before the intro is completed.
  root.With({IntroCheck}).Get("/", Endpoint(admin, &Admin::Home));
  root.Any("/healthcheck.json", Endpoint(parts.health, &HealthcheckHandler::ServeHTTP));
  root.Get("/debug/bundle",
           access.MustHave(PermissionServerLogsDownloadDebugBundle, Endpoint(parts.debugger, &Debugger::ServeHTTP)));
  root.Get("/changelog", Endpoint(admin, &Admin::Changelog));
  root.Get("/about", Endpoint(admin, &Admin::About));
  root.Get("/help", Endpoint(admin, &Admin::Help));
  root.Get("/cookies", Endpoint(parts.cookies, &CookieHandler::CookiePolicy));
  // Marked although it is a GET, because it stores the visitor's choice.
  root.Get("/cookie-preference", CookiePreferenceHandler(parts.accounts), kChanges);
  root.Any("/robots.txt", Endpoint(admin, &Admin::Robots));
  root.Get("/calendar", gate(PermissionCalendarView));
  root.Get("/calendar/events.json", gate(PermissionCalendarView));
  // The feed has a key of its own, so a group can be given the feed without the calendar page.
  root.Get("/calendar.ics", gate(PermissionCalendarFeed));
  root.Get("/presets", gate(PermissionPresetList));

  // The routes in this group pass the intro check first, then the guard of an inner group or of
  // the single route.
  root.Group(
      [&](httprouter::Router& b) {
        // The game adds its own routes to this group with the same gates, so they get the intro
        // check as well.
        if (parts.game) parts.game->ManagerRoutes(b, access);
        if (parts.fleet) b.Mount("/server", parts.fleet->Handler(shared_access));
        // Endpoint sits inside the gate: without a fleet, an account that lacks the key is still
        // refused and only a holder sees the 501.
        b.Get("/servers/new",
              access.MustHave(PermissionAddServers, Endpoint(parts.fleet, &MultiGridwarden::CreateServerHandler)),
              kChanges);
        b.Any("/login", account(&AccountHandler::Login));
        // Logging out needs only the account manager, so it works without the account pages: the
        // full handler is preferred, then the manager itself, and 501 is left for when both are
        // null.
        if (parts.account_handler) {
          b.Any("/logout", account(&AccountHandler::Logout), kChanges);
        } else if (parts.accounts) {
          // The lambda holds its own shared pointer, since parts is only borrowed during
          // registration.
          b.Any("/logout",
                [accounts = parts.accounts](httpd::ResponseWriter& w, httpd::Request& r) { accounts->Logout(w, r); },
                kChanges);
        } else {
          b.Any("/logout", NotBuiltYet, kChanges);
        }
        b.Get("/intro/checks", Endpoint(parts.intro, &IntroHandler::checks));
        b.Any("/intro/server-options", Endpoint(parts.intro, &IntroHandler::serverOptions));
        b.Get("/intro/complete", Endpoint(parts.intro, &IntroHandler::complete), kChanges);

        // These pages need a login but no particular permission key.
        b.Group(
            [&](httprouter::Router& c) {
              c.Any("/account/new-password", account(&AccountHandler::NewPassword));
              c.Any("/account/settings", account(&AccountHandler::AccountSettings));
              c.Any("/account/delete-login-session/{loginSessionID}", account(&AccountHandler::DeleteLoginSession),
                    kChanges);
              c.Any("/account/dismiss-changelog", account(&AccountHandler::DismissChangelog), kChanges);
              c.Any("/account/dismiss-intro", account(&AccountHandler::DismissIntro), kChanges);
            },
            {MustBeLoggedInMiddleware});

        b.Get("/quick", gate(PermissionQuickEventCreate));
        b.Get("/presets/new", gate(PermissionPresetEdit));
        b.Any("/presets/edit/{id}", gate(PermissionPresetEdit));
        // Deleting works through a plain link, so the GET has to be marked as changing state.
        b.Get("/presets/delete/{id}", gate(PermissionPresetDelete), kChanges);
        b.Get("/presets/star/{id}", gate(PermissionPresetEdit), kChanges);
        b.Get("/presets/{id}/export", gate(PermissionPresetExport));
        b.Get("/presets/import", gate(PermissionPresetEdit));
        b.Post("/presets/import", gate(PermissionPresetEdit));
        b.Any("/presets/edit-default", gate(PermissionPresetEditDefault));

        // MustHaveGroup guards the whole group, where MustHave wraps one handler. A route added
        // inside is covered without naming the key again.
        b.Group(
            [&](httprouter::Router& d) {
              d.Any("/manager-options", Endpoint(admin, &Admin::Options));
              d.Any("/maintenance-task/{taskID}/start", Endpoint(admin, &Admin::StartMaintenanceTask), kChanges);
            },
            {access.MustHaveGroup(PermissionServerOptionsEdit)});

        b.Get("/logs", access.MustHave(PermissionServerLogsView, Endpoint(admin, &Admin::ManagerLogs)));
        // Without a viewer these two routes do not exist, unlike "/logs" above, which would answer
        // 501 without its handler.
        if (parts.manager_log_viewer) {
          b.Get("/api/logs", access.MustHave(PermissionServerLogsView, LogWebsocketHandler(parts.manager_log_viewer)));
          b.Get("/api/log-download/{logType}",
                access.MustHave(PermissionServerLogsDownload, LogDownloadHandler(parts.manager_log_viewer)));
        }

        b.Group(
            [&](httprouter::Router& e) {
              e.Any("/audit-logs", audit_logs(&AuditLogHandler::ViewLogs));
              e.Any("/audit-logs/download.csv", audit_logs(&AuditLogHandler::DownloadCSV));
            },
            {access.MustHaveGroup(PermissionAuditLogsView)});

        b.Group(
            [&](httprouter::Router& f) {
              // Creating and editing share one endpoint; only the edit route carries an {id} in
              // its path. The group pages below do the same with {groupID}.
              f.Any("/accounts/new", account(&AccountHandler::CreateOrEditAccount));
              f.Any("/accounts/edit/{id}", account(&AccountHandler::CreateOrEditAccount));
              f.Any("/accounts/delete/{id}", account(&AccountHandler::DeleteAccount), kChanges);
              f.Any("/accounts/reset-password/{id}", account(&AccountHandler::ResetPassword), kChanges);
              f.Any("/accounts/toggle-open", account(&AccountHandler::ToggleServerOpenStatus), kChanges);
              f.Any("/accounts", account(&AccountHandler::ManageAccounts));
              f.Any("/accounts/group/{groupID}/edit", account(&AccountHandler::EditGroup));
              f.Any("/accounts/group/{groupID}/delete", account(&AccountHandler::DeleteGroup), kChanges);
              f.Any("/accounts/groups/new", account(&AccountHandler::EditGroup));
            },
            {access.MustHaveGroup(PermissionAccountsManage)});

        // Two switches apply: without can_steam_update the routes are not registered, and with it
        // but without an updater they answer 501 behind the gate.
        if (parts.can_steam_update) {
          b.Group(
              [&](httprouter::Router& g) {
                const auto& u = parts.server_updater;
                g.Any("/updates", Endpoint(u, &ServerUpdater::Index));
                g.Any("/updates/start-update", Endpoint(u, &ServerUpdater::UpdateServer), kChanges);
                g.Any("/updates/cancel-update", Endpoint(u, &ServerUpdater::CancelServerUpdate), kChanges);
                g.Any("/api/update-logs", Endpoint(u, &ServerUpdater::Output));
              },
              {access.MustHaveGroup(PermissionHostedSteamUpdateServer)});
        }
      },
      {IntroCheck});

  // The files sit on the root router, outside the intro group, so they can be loaded before the
  // intro is completed.
  if (parts.static_files) httprouter::FileServer(root, "/static", *parts.static_files, false);
}

}  // namespace

// The proxy list is checked before a router is made, so a failure leaves nothing half built.
Expected<httpd::Handler> Router(const RouterParts& parts, const HTTPConfig& http) {
  (void)kNamespacesActive;
  httprouter::RealIPOptions real_ip;
  real_ip.trusted_proxies = http.TrustedProxies;
  auto real_ip_mw = httprouter::RealIP(real_ip);
  // The wrap names the setting, so whoever reads the error knows which entry of the configuration
  // to correct.
  if (!real_ip_mw) return Unexpected(real_ip_mw.error().Wrap("http.trusted_proxies"));

  // An empty or invalid http.base_url is logged once, by the protection itself:
  // it still refuses cross-site writes and only trusts no extra origin.
  auto root = std::make_shared<httprouter::Router>();
  // The order of these calls is the order of the chain. The client's address is worked out before
  // the audit and account steps, and the cross-origin check is added last.
  root->Use(httprouter::RequestID());
  root->Use(*real_ip_mw);
  root->Use(httprouter::Compress(5));
  if (!parts.debug) root->Use(PanicRecoverer());
  root->Use(audit::Middleware);
  // Without an account manager this step is left out, and no middleware here attaches an account
  // to the request.
  if (parts.accounts) root->Use(parts.accounts->Middleware());
  root->Use(httprouter::CrossOriginProtection({.base_url = http.BaseURL, .disable = http.DisableCSRFProtection}));

  auto access = NewAccessHandler();
  CoreRoutes(*root, parts, *access, access);
  // The returned handler owns the router and the gates; the local pointers end with this function,
  // while requests go on using both.
  return httpd::Handler([root, access](httpd::ResponseWriter& w, httpd::Request& r) { root->ServeHTTP(w, r); });
}

}  // namespace orvalo
