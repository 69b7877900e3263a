#pragma once
// The manager's own pages: home, manager options (settings form, servers,
// maintenance tasks), a maintenance task run by hand, changelog, about, help,
// the manager log page and "/robots.txt". Built once; holds no request state.

#include <memory>
#include <string>

#include "libs/httpd/http.h"
#include "libs/janitor/janitor.h"
#include "orvalo/base_handler.h"
#include "orvalo/game.h"
#include "orvalo/registrar.h"
#include "orvalo/store_manager.h"

namespace orvalo {

class MultiGridwarden;

class ManagerAdministrationHandler {
 public:
  struct Deps {
    std::shared_ptr<BaseHandler> base;
    std::shared_ptr<GameDetails> game;
    std::shared_ptr<MultiGridwarden> fleet;
    std::shared_ptr<ManagerStore> store;
    std::shared_ptr<janitor::Janitor> janitor;
  };
  explicit ManagerAdministrationHandler(Deps deps) : deps_(std::move(deps)) {}

  // GET "/": visitors are sent to the login while public access is closed.
  void Home(httpd::ResponseWriter& w, httpd::Request& r);
  // Any method, "/manager-options".
  void Options(httpd::ResponseWriter& w, httpd::Request& r);
  // "/maintenance-task/{taskID}/start": the ID in canonical lower-case text.
  void StartMaintenanceTask(httpd::ResponseWriter& w, httpd::Request& r);
  void Changelog(httpd::ResponseWriter& w, httpd::Request& r);
  void About(httpd::ResponseWriter& w, httpd::Request& r);
  void Help(httpd::ResponseWriter& w, httpd::Request& r);
  // GET "/logs"
  void ManagerLogs(httpd::ResponseWriter& w, httpd::Request& r);
  void Robots(httpd::ResponseWriter& w, httpd::Request& r);

 private:
  Deps deps_;
};

// "/" behind the intro check; changelog, about, help and "/robots.txt" outside
// it; the options and task runs behind "gridwarden.server-options.edit"; the
// log page behind "gridwarden.server-logs.view".
void ManagerAdministrationRoutes(Registrar& reg, const std::shared_ptr<ManagerAdministrationHandler>& h);

}  // namespace orvalo
