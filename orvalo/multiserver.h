#pragma once
// The server instances and the fleet manager that owns their list.
//
// A Server is shared-owned: the fleet holds it while it is listed, and a request,
// a hook or another subsystem that took it keeps it alive after its deletion. A
// deleted server's process is closed, so using it fails fast
// (ErrServerProcessClosed) instead of waiting on a loop that is gone.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/context.h"
#include "libs/core/expected.h"
#include "libs/httpd/http.h"
#include "libs/httprouter/router.h"
#include "libs/logview/logview.h"
#include "libs/permissions/access.h"
#include "orvalo/base_handler.h"
#include "orvalo/game.h"
#include "orvalo/logs_handler.h"
#include "orvalo/notifications.h"
#include "orvalo/presets_record.h"
#include "orvalo/registrar.h"
#include "orvalo/server_administration_handler.h"
#include "orvalo/server_process.h"
#include "orvalo/server_process_handler.h"
#include "orvalo/server_status.h"
#include "orvalo/store_manager.h"
#include "orvalo/store_server.h"

namespace orvalo {

extern const Error ErrServerNotFound;  // "orvalo: server not found"

// <base>/_manager/servers/server_<id>
std::string ServerInstallPath(const std::string& base_install_path, int id);

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  int GetID() const { return id_; }
  const std::shared_ptr<GameServer>& GetGame() const { return game_; }
  const std::shared_ptr<ServerStore>& GetStore() const { return store_; }
  const std::string& GetInstallPath() const { return install_path_; }
  const std::shared_ptr<logview::LogViewer>& GetLogViewer() const { return log_viewer_; }
  const std::shared_ptr<ServerProcess>& GetProcess() const { return process_; }
  const std::shared_ptr<NotificationManager>& GetNotificationManager() const { return notification_manager_; }
  const std::shared_ptr<ServerProcessHandler>& GetServerProcessHandler() const { return process_handler_; }
  const std::shared_ptr<ServerAdministrationHandler>& GetServerAdministrationHandler() const {
    return administration_handler_;
  }

  // Start of the server's process.
  Status StartPreset(const Context& ctx, Preset& preset);

  // Creates the install folder (0755, with parents) and copies the base
  // installation into it through the game's Install.
  Status Install();

  // The server's own routes: the process pages, logs, options and the game's.
  void Router(httprouter::Router& r, permissions::PermissionAccessHandler& access);

  // Closes the process (a running one is stopped, keeping its last preset) and
  // the log viewer. Later starts fail with ErrServerProcessClosed.
  void Close();

  // The player count, asked of the game at most once every 15 seconds.
  ConnectedDriversLimiter& ConnectedDrivers() { return connected_drivers_; }
  const std::shared_ptr<GameDetails>& GetGameDetails() const { return game_details_; }

 private:
  friend Expected<std::shared_ptr<Server>> NewServer(int, std::shared_ptr<GameDetails>, std::shared_ptr<BaseHandler>,
                                                     std::shared_ptr<ManagerStore>, const std::string&,
                                                     ServerProcessTuning, NotificationManager::Seams);
  Server() = default;

  int id_ = 0;
  std::string base_install_path_;
  std::string install_path_;
  std::shared_ptr<GameDetails> game_details_;
  std::shared_ptr<GameServer> game_;
  std::shared_ptr<ServerStore> store_;
  std::shared_ptr<logview::LogViewer> log_viewer_;
  std::shared_ptr<ServerProcess> process_;
  std::shared_ptr<NotificationManager> notification_manager_;
  std::shared_ptr<ServerProcessHandler> process_handler_;
  std::shared_ptr<ServerAdministrationHandler> administration_handler_;
  std::shared_ptr<LogsHandler> logs_handler_;
  ConnectedDriversLimiter connected_drivers_;
};

using ServerPtr = std::shared_ptr<Server>;
using Servers = std::vector<ServerPtr>;

// Builds a server without touching the disk; its process loop starts here.
Expected<std::shared_ptr<Server>> NewServer(int id, std::shared_ptr<GameDetails> game,
                                            std::shared_ptr<BaseHandler> base, std::shared_ptr<ManagerStore> store,
                                            const std::string& base_install_path, ServerProcessTuning tuning = {},
                                            NotificationManager::Seams notifications = {});

// Run after a creation or deletion, under the fleet's lock: a hook must not call
// the fleet's operations.
using ServerHook = std::function<Status(const ServerPtr& server)>;

class MultiGridwarden : public PageServerList {
 public:
  struct Deps {
    std::shared_ptr<BaseHandler> base;  // handed to each server's pages
    std::shared_ptr<GameDetails> game;
    std::shared_ptr<ManagerStore> store;
    std::string base_install_path;
    ServerProcessTuning tuning = {};
    NotificationManager::Seams notifications = {};  // each server's; tests point Discord elsewhere
  };
  explicit MultiGridwarden(Deps deps) : deps_(std::move(deps)) {}
  MultiGridwarden(const MultiGridwarden&) = delete;
  MultiGridwarden& operator=(const MultiGridwarden&) = delete;
  ~MultiGridwarden() override;

  // The stored servers (server 0 when there is none), each installed; the first
  // error ends the load, servers loaded before it stay listed.
  Status LoadServers();
  // template_server may be null.
  Expected<ServerPtr> CreateServer(const Context& ctx, ServerPtr template_server);
  Expected<ServerPtr> CreateServerFromTemplate(const Context& ctx, int id);
  Status DeleteServer(const Context& ctx, int id);
  Expected<ServerPtr> FindServerByID(int id) const;
  // A copy of the list.
  Servers GetServers() const;
  orvalo::ServerStatuses GetServerStatus() const;

  void OnServerCreate(ServerHook hook);
  void OnServerDelete(ServerHook hook);

  // Everything under "/server/": a router rebuilt per request from the current list.
  httpd::Handler Handler(std::shared_ptr<permissions::PermissionAccessHandler> access);

  // GET "/servers/new"
  void CreateServerHandler(httpd::ResponseWriter& w, httpd::Request& r);
  // GET "/server/{id}/use-as-template"
  void CreateServerFromTemplateHandler(httpd::ResponseWriter& w, httpd::Request& r);
  // GET "/server/{id}/delete"
  void DeleteServerHandler(httpd::ResponseWriter& w, httpd::Request& r);

  // PageServerList
  size_t NumServers() const override;
  views::Value ServerStatuses() const override;

  // Closes every listed server (the program's end).
  void Close();

  const std::string& BaseInstallPath() const { return deps_.base_install_path; }

 private:
  Status CompleteCreate(const Context& ctx, const ServerPtr& server, const ServerPtr& template_server);
  void RunHooks(const std::vector<ServerHook>& hooks, const ServerPtr& server, const char* message);

  const Deps deps_;

  // Guards servers_, reserved_ and both hook lists.
  mutable std::mutex mutex_;
  Servers servers_;
  std::set<int> reserved_;  // IDs of creations still copying their installation
  std::vector<ServerHook> on_create_;
  std::vector<ServerHook> on_delete_;
};

// Request helpers.
httpd::Middleware AttachServerIDToRequest(int id);
// The ID stored by AttachServerIDToRequest, -1 outside the per-server routes.
int ServerIDFromRequest(const httpd::Request& r);
// The route parameter "serverID" as a decimal integer, -1 when it does not parse.
int ServerIDFromURLParam(const httpd::Request& r);
// The number of the last path part holding "server_<digits>"; -1 and
// ErrServerNotFound when none does.
Expected<int> GetServerIDFromPath(std::string_view path);

// "/server/" (every server's pages, behind the fleet's own router) and GET
// "/servers/new" behind "multi-server.servers.add-servers"; 501 without a fleet.
void FleetRoutes(Registrar& reg, const std::shared_ptr<MultiGridwarden>& fleet);

}  // namespace orvalo
