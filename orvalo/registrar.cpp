/*
 * Answers a request that may not go on to its page: an unbuilt page gets a fixed 501 text, while a
 * refused account gets an error flash and a redirect. The access gates refuse through
 * OnPermissionDenied, and the login guard wraps a single handler.
 */
#include "orvalo/registrar.h"

#include "libs/cookiesession/cookiesession.h"
#include "orvalo/accounts.h"
#include "orvalo/pages/pages.h"
#include "orvalo/permissions_app.h"

namespace orvalo {

void NotBuiltYet(httpd::ResponseWriter& w, httpd::Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(501);
  w.Write("501 not built yet\n");
}

void OnPermissionDenied(httpd::ResponseWriter& w, httpd::Request& r, const permissions::Account* account) {
  if (account == nullptr || account->Group() == permissions::NoAccessGroupID) {
    // The flash goes before the redirect, since a header such as its cookie can no longer be added
    // once the status is written.
    cookiesession::AddErrorFlash(w, r, "You do not have permission to access this Gridwarden instance.");
    pages::Redirect(w, "/login");
    return;
  }
  cookiesession::AddErrorFlash(w, r, "You do not have permission to view this page.");
  pages::Redirect(w, "/");
}

std::shared_ptr<permissions::PermissionAccessHandler> NewAccessHandler() {
  return permissions::NewPermissionAccessHandler(PermissionsApp(), AccountGetter(), OnPermissionDenied);
}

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

}  // namespace orvalo
