#pragma once
// Where each feature puts its routes and menu entries. The main router hands
// every feature the same registrar: its route groups (each behind the guard the
// router gives it), the permission gates and the menu. A feature has one
// function that registers all of them, so the router's table is one line per
// feature, in table order:
//
//   void AuditLogRoutes(Registrar& reg, const std::shared_ptr<AuditLogHandler>& h) {
//     reg.Pages().Group([&](httprouter::Router& g) {
//       g.Any("/audit-logs", Endpoint(h, &AuditLogHandler::ViewLogs));
//     }, {reg.Access().MustHaveGroup(PermissionAuditLogsView)});
//   }
//
// A feature whose handler is not built keeps its routes; they answer 501.

#include <memory>

#include "libs/httpd/http.h"
#include "libs/httprouter/router.h"
#include "libs/permissions/access.h"
#include "orvalo/navigation.h"

namespace orvalo {

class Registrar {
 public:
  // menu: where the features' menu entries go; null drops them.
  Registrar(httprouter::Router& root, httprouter::Router& pages,
            std::shared_ptr<permissions::PermissionAccessHandler> access, MenuRegistry* menu = nullptr)
      : root_(root), pages_(pages), access_(std::move(access)), menu_(menu) {}

  // Outside the first-run intro check: "/healthcheck.json", "/about", ...
  httprouter::Router& Root() const { return root_; }
  // Behind it: the manager's pages.
  httprouter::Router& Pages() const { return pages_; }
  permissions::PermissionAccessHandler& Access() const { return *access_; }
  // For a handler that keeps the gates (the per-server router).
  const std::shared_ptr<permissions::PermissionAccessHandler>& SharedAccess() const { return access_; }
  MenuRegistry* Menu() const { return menu_; }
  // The feature's menu entries, merged into the core's menu like the game's.
  void AddMenu(MenuEntries entries) const {
    if (menu_) menu_->Add(std::move(entries));
  }

 private:
  httprouter::Router& root_;
  httprouter::Router& pages_;
  std::shared_ptr<permissions::PermissionAccessHandler> access_;
  MenuRegistry* menu_;
};

// A GET (or any-method) route that changes state: guarded against cross-site requests.
inline constexpr httprouter::RouteOptions kChanges{.state_changing = true};

// 501 plain text for a route whose page is not built yet.
void NotBuiltYet(httpd::ResponseWriter& w, httpd::Request& r);

// One endpoint of a handler built once; 501 while the handler is not there.
template <typename H>
httpd::Handler Endpoint(const std::shared_ptr<H>& h, void (H::*method)(httpd::ResponseWriter&, httpd::Request&)) {
  if (!h) return NotBuiltYet;
  return [h, method](httpd::ResponseWriter& w, httpd::Request& r) { ((*h).*method)(w, r); };
}

// The refusal of every permission gate: an error flash and a 302 to "/login"
// (no account, or the No Access group) or to "/".
void OnPermissionDenied(httpd::ResponseWriter& w, httpd::Request& r, const permissions::Account* account);
// The gates over the request's account, refusing with OnPermissionDenied.
std::shared_ptr<permissions::PermissionAccessHandler> NewAccessHandler();

// Serves h only for a logged-in account; else an error flash and a 302 to "/".
httpd::Handler MustBeLoggedInMiddleware(httpd::Handler h);

}  // namespace orvalo
