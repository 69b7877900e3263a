#pragma once
// What the game's page tests share: pages over the embedded views, accounts in
// groups of given keys, and one request served through a router as an account.

#include <gtest/gtest.h>

#include <initializer_list>

#include "libs/audit/audit.h"
#include "libs/httprouter/middleware.h"
#include "orvalo/account_handler.h"
#include "orvalo/accounts.h"
#include "orvalo/fixture_test.h"
#include "orvalo/permissions_app.h"
#include "orvalo/registrar.h"
#include "tests/fakegame/fakegame.h"

namespace orvalo::assettocorsaevo::testing {

inline std::shared_ptr<fakegame::FakeGame> EvoFakeGame() {
  fakegame::Answers a;
  a.name = "Assetto Corsa EVO";
  return std::make_shared<fakegame::FakeGame>(a);
}

// Pages over the embedded views that know the request's account, as the program's do.
inline std::shared_ptr<BaseHandler> Pages(ManagerStore& store) {
  PageSources sources;
  sources.user = PageUserFromRequest;
  return NewBaseHandler(fixture::NewRenderer(&store, EvoFakeGame(), std::move(sources)));
}

// An account in a new group holding exactly these keys.
inline Account AccountWith(std::initializer_list<permissions::Permission> keys) {
  permissions::Group g = PermissionsApp().NewGroup();
  for (const auto& k : keys) g.AddPermission(k);
  PermissionsApp().RegisterGroup(g);
  return fixture::AccountIn("tester", g.ID(), true);
}

// One request through the router as the account, after the cross-origin check.
class Site {
 public:
  Site() {
    fixture::UseSessionStore("game-pages-test-key");
    PermissionsApp().AddActiveNamespaces({"gridwarden", "assetto-corsa-evo"});
    router_.Use(httprouter::CrossOriginProtection({.base_url = ""}));
  }
  httprouter::Router& Router() { return router_; }
  permissions::PermissionAccessHandler& Access() { return *access_; }

  // One request through the router as the account, after the cross-origin
  // check; site is the browser's Sec-Fetch-Site.
  httprouter::Recorder Serve(const Account& as, std::string method, std::string target, std::string body = "",
                             std::string site = "same-origin") {
    return fixture::ServeAs(router_, as, std::move(method), std::move(target), std::move(body), std::move(site));
  }

 private:
  httprouter::Router router_;
  std::shared_ptr<permissions::PermissionAccessHandler> access_ = NewAccessHandler();
};

}  // namespace orvalo::assettocorsaevo::testing
