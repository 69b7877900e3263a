#pragma once
// The options page of one server. Registered by Server::Router under the server's path.

#include <memory>
#include <string>

#include "libs/httpd/http.h"
#include "orvalo/base_handler.h"
#include "orvalo/game.h"
#include "orvalo/notifications.h"
#include "orvalo/store_server.h"

namespace orvalo {

class ServerAdministrationHandler {
 public:
  ServerAdministrationHandler(std::shared_ptr<BaseHandler> base, std::shared_ptr<NotificationManager> notifications,
                              std::shared_ptr<GameServer> game, std::shared_ptr<ServerStore> store,
                              std::string install_path);

  // "/options" of the server, every method: a valid POST saves the server
  // options, the notification options and the per-server options, in this
  // order, and the page is rendered in the same answer.
  void options(httpd::ResponseWriter& w, httpd::Request& r);

  // The game's default server configuration with the stored options over it.
  Expected<ConfigFile> loadServerOptionsOrDefaults() const;

 private:
  std::shared_ptr<BaseHandler> base_;
  std::shared_ptr<NotificationManager> notifications_;
  std::shared_ptr<GameServer> game_;
  std::shared_ptr<ServerStore> store_;
  std::string install_path_;
};

}  // namespace orvalo
