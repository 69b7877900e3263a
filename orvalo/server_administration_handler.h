#pragma once
// The options page of one server.

#include <memory>
#include <string>

#include "libs/httpd/http.h"
#include "libs/httprouter/router.h"
#include "libs/permissions/access.h"
#include "orvalo/base_handler.h"
#include "orvalo/game.h"
#include "orvalo/notifications.h"
#include "orvalo/store_server.h"

namespace orvalo {

class ServerAdministrationHandler {
 public:
  struct Deps {
    std::shared_ptr<BaseHandler> base;
    std::shared_ptr<NotificationManager> notifications;
    std::shared_ptr<GameServer> game;
    std::shared_ptr<ServerStore> store;
    std::string install_path;
  };
  explicit ServerAdministrationHandler(Deps deps) : deps_(std::move(deps)) {}

  // "/options" of the server, every method: a valid POST saves the server
  // options, the notification options and the per-server options, in this
  // order, and the page is rendered in the same answer.
  void Options(httpd::ResponseWriter& w, httpd::Request& r);

  // The game's default server configuration with the stored options over it.
  Expected<ConfigFile> LoadServerOptionsOrDefaults() const;

 private:
  Deps deps_;
};

// "/options" under the server's path, behind "gridwarden.server-options.edit".
void ServerAdministrationRoutes(httprouter::Router& r, permissions::PermissionAccessHandler& access,
                                const std::shared_ptr<ServerAdministrationHandler>& h);

}  // namespace orvalo
