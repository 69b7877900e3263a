#pragma once
// Route guards: serve a handler only when the request's account may use a key.

#include <functional>
#include <memory>
#include <vector>

#include "libs/httpd/http.h"
#include "libs/permissions/permissions.h"

namespace orvalo::permissions {

// The request's account, or nullptr when there is none.
using GetAccountFunc = std::function<std::shared_ptr<const Account>(httpd::Request&)>;
// Answers a refusal; account is nullptr when the request had none.
using OnFailFunc = std::function<void(httpd::ResponseWriter&, httpd::Request&, const Account* account)>;

class PermissionAccessHandler {
 public:
  // app must outlive the handler and every handler function made from it.
  PermissionAccessHandler(const App& app, GetAccountFunc get_account, OnFailFunc fail);

  // h when the account's group holds the key, else the refusal.
  httpd::Handler MustHave(const Permission& key, httpd::Handler h) const;
  // The same check as middleware for a route group.
  httpd::Middleware MustHaveGroup(const Permission& key) const;
  // h when the account's group holds at least one of the keys (tested in order);
  // an empty list always refuses.
  httpd::Handler MustHaveOr(std::vector<Permission> keys, httpd::Handler h) const;

 private:
  struct State {
    const App* app;
    GetAccountFunc get_account;
    OnFailFunc fail;
  };
  std::shared_ptr<const State> state_;
};

std::shared_ptr<PermissionAccessHandler> NewPermissionAccessHandler(const App& app, GetAccountFunc get_account,
                                                                    OnFailFunc fail);

}  // namespace orvalo::permissions
