/*
 * Runs one server update at a time on its own task and serves the pages that start, cancel and
 * show it. Start launches Run, which marks the servers as updating, stops the running ones, has
 * the steamcmd runner update the base installation, copies it to the servers and calls the
 * post-update hooks. Text from the runner and from Run passes through OutputWriter into the log
 * buffer the pages read. Start, Cancel, Wait and the end of the task meet under one mutex, while
 * the updating flag is atomic so it can be read without it.
 */
#include "orvalo/server_updater.h"

#include "libs/audit/audit.h"
#include "libs/logview/time_prefix.h"
#include "orvalo/multiserver.h"
#include "orvalo/permission_keys.h"
#include "orvalo/pages/pages.h"
#include "pkg/logging/logging.h"

namespace orvalo {

const Error ErrUpdateInProgress = Error::New("orvalo: a server update is already running");

// The runner's output: cut into lines, time-prefixed, then kept in the update log
// and shown on standard output. The runner writes from its terminal reader and
// then its closing message; the lock keeps the line cutter to one writer anyway.
class ServerUpdater::OutputWriter {
 public:
  explicit OutputWriter(std::shared_ptr<logview::LogBuffer> log)
      : lines_(std::make_shared<Tee>(std::move(log)), {std::make_shared<logview::TimePrefixLogModifier>()}) {}

  void Write(std::string_view s) {
    std::lock_guard lock(mu_);
    (void)lines_.Write(s);
  }
  // One line of the updater's own, also logged.
  void Note(const std::string& line) {
    logging::Infof("{}", line);
    Write(line + "\n");
  }

 private:
  class Tee : public logview::Writer {
   public:
    explicit Tee(std::shared_ptr<logview::LogBuffer> log) : log_(std::move(log)), stdout_(steamcmd::StandardOutput()) {}
    Expected<size_t> Write(std::string_view data) override {
      stdout_(data);
      return log_->Write(data);
    }

   private:
    std::shared_ptr<logview::LogBuffer> log_;
    steamcmd::Writer stdout_;
  };

  std::mutex mu_;
  logview::LogModifierWriter lines_;
};

ServerUpdater::ServerUpdater(Deps deps)
    : deps_(std::move(deps)),
      log_(std::make_shared<logview::LogBuffer>(logview::kBufferSize)),
      output_(std::make_shared<OutputWriter>(log_)) {
  // The callback shares ownership of the writer instead of capturing this, so the runner may
  // outlive the updater and still have somewhere valid to write.
  if (deps_.runner) deps_.runner->SetOutput([out = output_](std::string_view s) { out->Write(s); });
}

ServerUpdater::~ServerUpdater() {
  // The task uses this object, so it must end before the members are destroyed; cancelling first
  // keeps Wait from sitting through a whole install.
  Cancel();
  (void)Wait();
}

std::shared_ptr<ServerUpdater> NewServerUpdater(ServerUpdater::Deps deps) {
  return std::make_shared<ServerUpdater>(std::move(deps));
}

std::shared_ptr<ServerUpdater> NewServerUpdater(std::shared_ptr<BaseHandler> base, std::shared_ptr<GameDetails> game,
                                                std::shared_ptr<steamcmd::SteamCMD> runner,
                                                std::shared_ptr<MultiGridwarden> fleet) {
  std::string path = fleet->BaseInstallPath();
  // Called at the start of each run, so an update covers the servers the fleet has then, not those
  // present at construction.
  UpdatableServerList list = [fleet = std::move(fleet)] {
    std::vector<UpdatableServer> out;
    for (const ServerPtr& s : fleet->GetServers()) {
      out.push_back({s->GetID(), s->GetProcess(), s->GetGame(), [s] { return s->Install(); }});
    }
    return out;
  };
  return NewServerUpdater({std::move(base), std::move(game), std::move(runner), std::move(list), std::move(path)});
}

Status ServerUpdater::Start(const Context& ctx) {
  std::lock_guard lock(mu_);
  // Tested and set under one lock, so of two simultaneous calls one gets the error. Joining below
  // with the lock held cannot deadlock: the task clears this flag in its last locked block and
  // does not need the lock again.
  if (updating_.load()) return Unexpected(ErrUpdateInProgress);
  // The previous update has ended; its task only has to be joined.
  if (task_) task_->Join();
  auto [run_ctx, cancel] = audit::WithInternalActor(ctx.Detached(), "Updater").WithCancel();
  cancel_ = cancel;
  // Set before the task is launched. The task needs the lock for its closing block, so even an
  // update that fails at once cannot clear the flag before Start has stored the task.
  updating_.store(true);
  task_ = paniccapture::Go("server update", [this, run_ctx = run_ctx] {
    Status st = Run(run_ctx);
    std::lock_guard done(mu_);
    result_ = st;
    cancel_ = nullptr;
    updating_.store(false);
  });
  return Ok();
}

bool ServerUpdater::Cancel() {
  std::lock_guard lock(mu_);
  if (!updating_.load() || !cancel_) return false;
  logging::Infof("Cancelling server update");
  // Only signals the task; the updating flag stays set until the run has ended, which is what Wait
  // is for.
  cancel_();
  return true;
}

Status ServerUpdater::Wait() {
  std::optional<paniccapture::Task> task;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but joined outside it, because the task needs the lock to store its
    // result before it can end.
    task.swap(task_);
  }
  if (task) task->Join();
  std::lock_guard lock(mu_);
  return result_;
}

Status ServerUpdater::Run(const Context& ctx) {
  // One snapshot serves the whole run, so the servers marked as updating are the same ones
  // released at the end.
  auto servers = deps_.servers ? deps_.servers() : std::vector<UpdatableServer>{};
  const int64_t app_id = deps_.game->SteamAppID().first;
  output_->Note(fmt::format("Starting server update of Steam app {}", app_id));

  // Every server refuses starts from here on; each waits for a start in progress.
  for (const UpdatableServer& s : servers) s.process->SetIsUpdating(true);
  // The steps sit in a lambda so that an early return on a failure still reaches the loop that
  // lets the servers start again.
  Status result = [&]() -> Status {
    for (const UpdatableServer& s : servers) {
      if (!s.process->IsRunning()) continue;
      output_->Note(fmt::format("Stopping server {} for the update", s.ID));
      // The last preset stays, so the next program start starts it again.
      if (auto st = s.process->Stop(ctx, false); !st) {
        return Unexpected(st.error().Wrap(fmt::format("stop server {}", s.ID)));
      }
    }
    // Catches a cancel that came while servers were being stopped, before the tool is launched.
    if (ctx.Done()) return Unexpected(ctx.Err());
    ORVALO_TRY(
        deps_.runner->AppUpdate(ctx, app_id, deps_.base_install_path, deps_.game->SteamForcePlatformType(), true));
    // Each server runs its own copy of the installation: bring the copies up to date.
    for (const UpdatableServer& s : servers) {
      if (!s.install) continue;
      output_->Note(fmt::format("Copying the updated installation to server {}", s.ID));
      if (auto st = s.install(); !st) return Unexpected(st.error().Wrap(fmt::format("install server {}", s.ID)));
    }
    if (auto* p = dynamic_cast<PostUpdater*>(deps_.game.get())) ORVALO_TRY(p->PostUpdate());
    for (const UpdatableServer& s : servers) {
      if (auto* p = dynamic_cast<PostUpdater*>(s.game.get())) ORVALO_TRY(p->PostUpdate());
    }
    return Ok();
  }();
  for (const UpdatableServer& s : servers) s.process->SetIsUpdating(false);

  // Tested before the context, so a cancel that arrives once the steps have all succeeded still
  // counts as a completed update.
  if (result) {
    update_available_.store(false);
    output_->Note("Server update completed");
  } else if (ctx.Done()) {
    output_->Note("Server update cancelled");
  } else {
    logging::WithError(result.error()).Errorf("Server update failed");
    // Written directly, because Note would log the failure a second time.
    output_->Write(fmt::format("Server update failed: {}\n", result.error().Message()));
  }
  return result;
}

Expected<bool> ServerUpdater::CheckForUpdate(const Context& ctx) {
  auto has = deps_.runner->AppHasUpdate(ctx, deps_.game->SteamAppID().first, deps_.base_install_path,
                                        deps_.game->SteamForcePlatformType());
  // A failed check leaves the last remembered answer as it was.
  if (!has) return has;
  update_available_.store(*has);
  return has;
}

void ServerUpdater::Index(httpd::ResponseWriter& w, httpd::Request& r) {
  BaseTemplateVars vars;
  vars.Set("IsUpdating", IsUpdating()).Set("UpdateLog", Log());
  deps_.base->MustLoadTemplate(w, r, "server/updates.html", &vars);
}

void ServerUpdater::UpdateServer(httpd::ResponseWriter& w, httpd::Request& r) {
  if (auto st = Start(r.ctx); !st) {
    return pages::RedirectWithError(w, r, "/updates", "A server update is already running.");
  }
  pages::RedirectWithFlash(w, r, "/updates",
                           "The server update has started. Servers cannot be started until it has finished.");
}

void ServerUpdater::CancelServerUpdate(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!Cancel()) return pages::RedirectWithError(w, r, "/updates", "No server update is running.");
  pages::RedirectWithFlash(w, r, "/updates", "The server update was cancelled.");
}

void ServerUpdater::Output(httpd::ResponseWriter& w, httpd::Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(Log());
}

void ServerUpdaterRoutes(Registrar& reg, const std::shared_ptr<ServerUpdater>& h) {
  reg.Pages().Group(
      [&](httprouter::Router& g) {
        g.Any("/updates", Endpoint(h, &ServerUpdater::Index));
        g.Any("/updates/start-update", Endpoint(h, &ServerUpdater::UpdateServer), kChanges);
        g.Any("/updates/cancel-update", Endpoint(h, &ServerUpdater::CancelServerUpdate), kChanges);
        g.Any("/api/update-logs", Endpoint(h, &ServerUpdater::Output));
      },
      {reg.Access().MustHaveGroup(PermissionHostedSteamUpdateServer)});
}

}  // namespace orvalo
