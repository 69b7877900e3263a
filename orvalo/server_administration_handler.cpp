#include "orvalo/server_administration_handler.h"

#include "orvalo/router.h"

namespace orvalo {

ServerAdministrationHandler::ServerAdministrationHandler(std::shared_ptr<BaseHandler> base,
                                                         std::shared_ptr<NotificationManager> notifications,
                                                         std::shared_ptr<GameServer> game,
                                                         std::shared_ptr<ServerStore> store, std::string install_path)
    : base_(std::move(base)),
      notifications_(std::move(notifications)),
      game_(std::move(game)),
      store_(std::move(store)),
      install_path_(std::move(install_path)) {}

void ServerAdministrationHandler::options(httpd::ResponseWriter& w, httpd::Request& r) { NotBuiltYet(w, r); }

}  // namespace orvalo
