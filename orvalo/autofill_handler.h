#pragma once
// The remembered entrants' pages: the list, create, edit and delete. The game
// mounts the routes; entry-list forms read the list through their pages.

#include <memory>

#include "libs/httpd/http.h"
#include "libs/httprouter/router.h"
#include "libs/permissions/access.h"
#include "orvalo/base_handler.h"
#include "orvalo/game.h"
#include "orvalo/navigation.h"
#include "orvalo/store_manager.h"

namespace orvalo {

class AutoFillEntrantHandler {
 public:
  struct Deps {
    std::shared_ptr<BaseHandler> base;
    const GameDetails* game = nullptr;  // not owned: the game holds this handler
    std::shared_ptr<ManagerStore> store;
  };
  explicit AutoFillEntrantHandler(Deps deps) : deps_(std::move(deps)) {}

  // "/autofill-entrants".
  void List(httpd::ResponseWriter& w, httpd::Request& r);
  // "/autofill-entrants/new" and "/autofill-entrants/{entrantID}/edit": GET shows, POST saves.
  void Edit(httpd::ResponseWriter& w, httpd::Request& r);
  // "/autofill-entrants/{entrantID}/delete".
  void Delete(httpd::ResponseWriter& w, httpd::Request& r);

 private:
  Deps deps_;
};

// A new entrant with a random ID.
AutoFillEntrant NewAutoFillEntrant(const GameDetails& game);

// The four routes behind "autofill-entrants.autofill-entrants.manage"; the delete is state-changing.
void AutoFillEntrantRoutes(httprouter::Router& router, permissions::PermissionAccessHandler& access,
                           const std::shared_ptr<AutoFillEntrantHandler>& h);
// The "Manager" dropdown's entry.
std::shared_ptr<MenuItem> AutoFillEntrantMenuItem();

}  // namespace orvalo
