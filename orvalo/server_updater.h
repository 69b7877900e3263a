#pragma once
// The server updater: brings the dedicated server's base installation up to date
// through the one steamcmd runner, on a task of its own that can be cancelled,
// while every server refuses starts. Its output (time-prefixed) is kept in an
// update log and shown on standard output. The pages sit behind a permission no
// account holds in this system; the updater itself works all the same.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/core/context.h"
#include "libs/core/expected.h"
#include "libs/httpd/http.h"
#include "libs/logview/logview.h"
#include "libs/steamcmd/steamcmd.h"
#include "orvalo/base_handler.h"
#include "orvalo/game.h"
#include "orvalo/registrar.h"
#include "orvalo/server_process.h"
#include "pkg/paniccapture/paniccapture.h"

namespace orvalo {

class MultiGridwarden;

extern const Error ErrUpdateInProgress;  // "orvalo: a server update is already running"

// What an update needs of one server.
struct UpdatableServer {
  int ID = 0;
  std::shared_ptr<ServerProcess> process;
  std::shared_ptr<GameServer> game;
  // Copies the base installation into the server's own folder.
  std::function<Status()> install;
};
// The current server list.
using UpdatableServerList = std::function<std::vector<UpdatableServer>()>;

class ServerUpdater {
 public:
  struct Deps {
    std::shared_ptr<BaseHandler> base;
    std::shared_ptr<GameDetails> game;
    std::shared_ptr<steamcmd::SteamCMD> runner;
    UpdatableServerList servers;
    std::string base_install_path;  // where steamcmd installs
  };
  // Takes over the runner's output.
  explicit ServerUpdater(Deps deps);
  // Cancels a running update and waits for its end.
  ~ServerUpdater();
  ServerUpdater(const ServerUpdater&) = delete;
  ServerUpdater& operator=(const ServerUpdater&) = delete;

  // "/updates": the update page with the update log.
  void Index(httpd::ResponseWriter& w, httpd::Request& r);
  // "/updates/start-update": starts an update, then back to "/updates".
  void UpdateServer(httpd::ResponseWriter& w, httpd::Request& r);
  // "/updates/cancel-update": cancels the running update, then back to "/updates".
  void CancelServerUpdate(httpd::ResponseWriter& w, httpd::Request& r);
  // "/api/update-logs": the update log as plain text.
  void Output(httpd::ResponseWriter& w, httpd::Request& r);

  // Starts an update on its own task; ErrUpdateInProgress while one runs. The
  // actor of ctx is not used: stops are audited as the internal actor "Updater".
  Status Start(const Context& ctx);
  // Cancels the running update (the tool is killed); false when none runs.
  bool Cancel();
  bool IsUpdating() const { return updating_.load(); }
  // Waits for the running update to end, if any; its result (success before any).
  Status Wait();

  // Asks steamcmd whether a newer build is published and remembers the answer.
  Expected<bool> CheckForUpdate(const Context& ctx);
  // A newer build was found by the last check and no update is running.
  bool ServerUpdateAvailable() const { return update_available_.load() && !updating_.load(); }

  std::string Log() const { return log_->String(); }
  std::shared_ptr<logview::LogBuffer> LogBuffer() const { return log_; }

 private:
  class OutputWriter;
  Status Run(const Context& ctx);

  const Deps deps_;
  std::shared_ptr<logview::LogBuffer> log_;
  std::shared_ptr<OutputWriter> output_;

  std::atomic<bool> updating_{false};
  std::atomic<bool> update_available_{false};
  std::mutex mu_;  // guards the task, its cancellation and its result
  std::function<void()> cancel_;
  std::optional<paniccapture::Task> task_;
  Status result_ = Ok();
};

std::shared_ptr<ServerUpdater> NewServerUpdater(ServerUpdater::Deps deps);
// Over the fleet's current list, installing into its base installation.
std::shared_ptr<ServerUpdater> NewServerUpdater(std::shared_ptr<BaseHandler> base, std::shared_ptr<GameDetails> game,
                                                std::shared_ptr<steamcmd::SteamCMD> runner,
                                                std::shared_ptr<MultiGridwarden> fleet);

// Its pages, behind "hosted.steam.update-server" (a key no account holds here).
void ServerUpdaterRoutes(Registrar& reg, const std::shared_ptr<ServerUpdater>& h);

}  // namespace orvalo
