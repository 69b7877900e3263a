/*
 * Wraps route handlers so that a request reaches them only after App::GroupHasPermission accepts
 * its account's group; otherwise the fail callback answers. The account and the permission are
 * looked up anew on each request, so re-registering a group changes routes that are already built.
 * The wrappers share one State through a shared_ptr, so they keep working after the
 * PermissionAccessHandler that made them is destroyed.
 */
#include "libs/permissions/access.h"

namespace orvalo::permissions {

PermissionAccessHandler::PermissionAccessHandler(const App& app, GetAccountFunc get_account, OnFailFunc fail)
    : state_(std::make_shared<State>(State{&app, std::move(get_account), std::move(fail)})) {}

httpd::Middleware PermissionAccessHandler::MustHaveGroup(const Permission& key) const {
  return [state = state_, key](httpd::Handler next) -> httpd::Handler {
    return [state, key, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
      std::shared_ptr<const Account> account = state->get_account ? state->get_account(r) : nullptr;
      if (account && state->app->GroupHasPermission(account->Group(), key)) {
        next(w, r);
        return;
      }
      // With no fail callback the request ends here unanswered, and next still does not run.
      if (state->fail) state->fail(w, r, account.get());
    };
  };
}

httpd::Handler PermissionAccessHandler::MustHave(const Permission& key, httpd::Handler h) const {
  return MustHaveGroup(key)(std::move(h));
}

httpd::Handler PermissionAccessHandler::MustHaveOr(std::vector<Permission> keys, httpd::Handler h) const {
  return [state = state_, keys = std::move(keys), h = std::move(h)](httpd::ResponseWriter& w, httpd::Request& r) {
    std::shared_ptr<const Account> account = state->get_account ? state->get_account(r) : nullptr;
    if (account) {
      // Group() is asked again for each key until one is granted.
      for (const Permission& key : keys) {
        if (state->app->GroupHasPermission(account->Group(), key)) {
          h(w, r);
          return;
        }
      }
    }
    if (state->fail) state->fail(w, r, account.get());
  };
}

std::shared_ptr<PermissionAccessHandler> NewPermissionAccessHandler(const App& app, GetAccountFunc get_account,
                                                                    OnFailFunc fail) {
  return std::make_shared<PermissionAccessHandler>(app, std::move(get_account), std::move(fail));
}

}  // namespace orvalo::permissions
