#include "orvalo/server_process_handler.h"

#include "orvalo/router.h"

namespace orvalo {

ServerProcessHandler::ServerProcessHandler(std::shared_ptr<BaseHandler> base, std::shared_ptr<GameServer> game,
                                           std::shared_ptr<ManagerStore> store,
                                           std::shared_ptr<ServerProcess> process,
                                           std::shared_ptr<NotificationManager> notifications,
                                           std::string install_path)
    : base_(std::move(base)),
      game_(std::move(game)),
      store_(std::move(store)),
      process_(std::move(process)),
      notifications_(std::move(notifications)),
      install_path_(std::move(install_path)) {}

void ServerProcessHandler::startQuickEvent(httpd::ResponseWriter& w, httpd::Request& r) { NotBuiltYet(w, r); }
void ServerProcessHandler::startPreset(httpd::ResponseWriter& w, httpd::Request& r) { NotBuiltYet(w, r); }
void ServerProcessHandler::restart(httpd::ResponseWriter& w, httpd::Request& r) { NotBuiltYet(w, r); }
void ServerProcessHandler::stop(httpd::ResponseWriter& w, httpd::Request& r) { NotBuiltYet(w, r); }
void ServerProcessHandler::logs(httpd::ResponseWriter& w, httpd::Request& r) { NotBuiltYet(w, r); }

}  // namespace orvalo
