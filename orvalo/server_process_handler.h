#pragma once
// The process pages of one server: quick event, preset start, restart, stop and
// the log page.

#include <memory>
#include <string>

#include "libs/httpd/http.h"
#include "libs/httprouter/router.h"
#include "libs/permissions/access.h"
#include "orvalo/base_handler.h"
#include "orvalo/game.h"
#include "orvalo/notifications.h"
#include "orvalo/server_process.h"
#include "orvalo/store_manager.h"

namespace orvalo {

class ServerProcessHandler {
 public:
  struct Deps {
    std::shared_ptr<BaseHandler> base;
    std::shared_ptr<GameServer> game;
    std::shared_ptr<ManagerStore> store;
    std::shared_ptr<ServerProcess> process;
    std::shared_ptr<NotificationManager> notifications;
    std::string install_path;
  };
  explicit ServerProcessHandler(Deps deps) : deps_(std::move(deps)) {}

  void StartQuickEvent(httpd::ResponseWriter& w, httpd::Request& r);
  void StartPreset(httpd::ResponseWriter& w, httpd::Request& r);
  void Restart(httpd::ResponseWriter& w, httpd::Request& r);
  void Stop(httpd::ResponseWriter& w, httpd::Request& r);
  void Logs(httpd::ResponseWriter& w, httpd::Request& r);

 private:
  Deps deps_;
};

// Under the server's path: POST "/quick" ("gridwarden.quick-event.create"), the
// preset start, restart and stop ("gridwarden.server-process.manage") and the
// log page ("gridwarden.server-logs.view").
void ServerProcessRoutes(httprouter::Router& r, permissions::PermissionAccessHandler& access,
                         const std::shared_ptr<ServerProcessHandler>& h);

}  // namespace orvalo
