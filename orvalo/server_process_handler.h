#pragma once
// The process pages of one server: quick event, preset start, restart, stop and
// the log page. Registered by Server::Router under the server's path.

#include <memory>
#include <string>

#include "libs/httpd/http.h"
#include "orvalo/base_handler.h"
#include "orvalo/game.h"
#include "orvalo/notifications.h"
#include "orvalo/server_process.h"
#include "orvalo/store_manager.h"

namespace orvalo {

class ServerProcessHandler {
 public:
  ServerProcessHandler(std::shared_ptr<BaseHandler> base, std::shared_ptr<GameServer> game,
                       std::shared_ptr<ManagerStore> store, std::shared_ptr<ServerProcess> process,
                       std::shared_ptr<NotificationManager> notifications, std::string install_path);

  void startQuickEvent(httpd::ResponseWriter& w, httpd::Request& r);
  void startPreset(httpd::ResponseWriter& w, httpd::Request& r);
  void restart(httpd::ResponseWriter& w, httpd::Request& r);
  void stop(httpd::ResponseWriter& w, httpd::Request& r);
  void logs(httpd::ResponseWriter& w, httpd::Request& r);

 private:
  std::shared_ptr<BaseHandler> base_;
  std::shared_ptr<GameServer> game_;
  std::shared_ptr<ManagerStore> store_;
  std::shared_ptr<ServerProcess> process_;
  std::shared_ptr<NotificationManager> notifications_;
  std::string install_path_;
};

}  // namespace orvalo
