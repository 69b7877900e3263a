#include "orvalo/startup.h"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "internal/migrations/migrations.h"
#include "libs/httpd/server.h"
#include "libs/logview/logview.h"
#include "orvalo/banner.h"
#include "orvalo/config.h"
#include "orvalo/startup_logging.h"
#include "orvalo/startup_signals.h"
#include "orvalo/version.h"
#include "pkg/logging/logging.h"
#include "pkg/paniccapture/paniccapture.h"

namespace orvalo {
namespace {

// What start-up builds and the later steps use.
struct Startup {
  Flags flags;
  std::shared_ptr<GameDetails> game;
  std::shared_ptr<logview::LogViewer> viewer;
  std::string install_path;
  InterruptWatcher* watcher = nullptr;
  std::vector<paniccapture::Task> tasks;
  std::shared_ptr<ManagerStore> store;  // opened by BuildServices
  migrations::Servers servers;          // the loaded servers' stores, in ID order (LoadServers)
};

// A failed step: where the banner goes and what it says.
struct Failure {
  std::string address;
  std::string cause;
  Error error;
};

// Serves the banner; the interrupt watcher shuts it down. Gives the exit status.
int ServeBanner(Startup& s, const Failure& f) {
  std::mutex mu;
  httpd::Server* active = nullptr;
  s.watcher->SetHandler([&] {
    std::lock_guard lock(mu);
    if (active) active->Shutdown(Duration::Seconds(5));
  });
  ServeHTTPWithError(
      f.address, f.cause, f.error,
      [&](httpd::Server& server) {
        std::lock_guard lock(mu);
        active = &server;
      },
      [&](httpd::Server&) {
        std::lock_guard lock(mu);
        active = nullptr;
      });
  s.watcher->SetHandler(nullptr);
  return 0;
}

bool Installed(const Startup& s) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(s.install_path) / s.game->ExecutablePath(), ec);
}

// Seam: the attribution notices of the acknowledgements, joined for the about page.
void JoinAcknowledgements() {}

// Seam: the form engine's maximum-clients value is set from this.
void SetMaxClients(int64_t) {}

// Seam: the file store at store.path (read cache Store.CacheSizeBytes()), the
// maintenance-task runner in local time, the page renderer over the embedded
// templates (a failure is "Initialise view renderer") and the Resolver.
std::optional<Failure> BuildServices(Startup&) { return std::nullopt; }

// Seam: steamcmd install of the game's first Steam app (forced platform,
// validation on) and the post-update hook, when the executable is missing or
// -install was given; the failures are the "%s Server could not be found in %s"
// banners and "Could not perform post-update for game install".
std::optional<Failure> InstallBaseServer(Startup& s, bool& exit_now) {
  if (s.flags.Install) {
    logging::Errorf("Installing the game server is not available in this build yet");
    exit_now = true;
  } else if (!Installed(s)) {
    logging::Warnf("{} Server could not be found in {}", s.game->Name(), s.install_path);
  }
  return std::nullopt;
}

// Seam: the fleet manager loads the servers ("Load servers") and each game
// server's Init and OnStart run in list order ("Initialise server: %d", "OnStart server: %d").
std::optional<Failure> LoadServers(Startup&) { return std::nullopt; }

// Seam: the game's InitWithResolver with the Resolver ("Initialise game").
std::optional<Failure> InitGame(Startup&) { return std::nullopt; }

// Seam: server-account options, manager options and stored groups ("Initialise gridwarden").
std::optional<Failure> InitManager(Startup&) { return std::nullopt; }

// The manager's data migrations, then the game's (whatever the game registered).
std::optional<Failure> Migrate(Startup& s) {
  if (!s.store) return std::nullopt;  // no store opened yet: nothing to migrate
  if (auto r = migrations::Migrate(*s.store, *s.game, s.servers); !r) {
    return Failure{Config()->HTTP.Hostname, "Migrate gridwarden storage", r.error()};
  }
  return std::nullopt;
}

std::optional<Failure> GameReady(Startup& s) {
  if (auto r = s.game->OnReady(); !r) {
    return Failure{Config()->HTTP.Hostname, "Initialise gridwarden results system", r.error()};
  }
  return std::nullopt;
}

// Seam: each server's last preset is started as the internal actor "Scheduler".
void RestartLastEvents(Startup&) { logging::Infof("Looking for any previously running events to restart"); }

// Seam: the scheduler's LoadScheduledPresets ("Could not load scheduled races").
void LoadScheduledPresets() {}

// Seam: the preset manager's Init ("Could not initialise preset manager").
void InitPresetManager() {}

void StartScheduledEventCheckLoop(Startup& s) {
  Duration every = Config()->Store.ScheduledEventCheckLoop;
  if (every <= Duration()) return;
  logging::Infof(
      "Experimental Scheduled Event Check loop feature enabled. Checking for new scheduled events every {}",
      every.String());
  s.tasks.push_back(paniccapture::Go("scheduled event check loop", [every](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, st, std::chrono::nanoseconds(every.Count()), [] { return false; })) {
      if (st.stop_requested()) return;
      paniccapture::RunWithRecover("scheduled event check", [] { LoadScheduledPresets(); });
    }
  }));
}

// Seam: the cron runner starts and registers "Rebuild Search Indices",
// "Login Sessions Clean Up" and "Audit Log Clean Up"; a failure ends the program.
void StartMaintenanceTasks(Startup&) {}

// Seam: the running server processes are stopped without auditing, keeping their last preset.
void StopServerProcesses() {}

// Seam: the router (ResolveRouter with the embedded static files) replaces this.
void NotFound(httpd::ResponseWriter& w, httpd::Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

int Serve(Startup& s) {
  const ManagerConfig& cfg = *Config();
  httpd::ServerOptions options;
  options.tls.enabled = cfg.HTTP.TLS.Enabled;
  options.tls.cert_path = cfg.HTTP.TLS.CertPath;
  options.tls.key_path = cfg.HTTP.TLS.KeyPath;
  httpd::Server server(NotFound, options);
  // An empty hostname listens on every address at a port the system picks.
  std::string address = cfg.HTTP.Hostname.empty() ? ":0" : cfg.HTTP.Hostname;
  if (auto l = server.Listen(address); !l) {
    return ServeBanner(s, {kFallbackBannerAddress, fmt::format("Listen (HTTP) on hostname: {}", cfg.HTTP.Hostname),
                           l.error()});
  }
  logging::Infof("Starting {} Gridwarden on: {}", s.game->Name(), cfg.HTTP.Hostname);
  s.watcher->SetHandler([&server] {
    StopServerProcesses();
    server.Shutdown(Duration::Seconds(5));
  });
  auto served = server.Serve();
  s.watcher->SetHandler(nullptr);
  if (!served) {
    if (cfg.HTTP.TLS.Enabled) logging::WithError(served.error()).Fatalf("Could not start TLS server");
    logging::WithError(served.error()).Fatalf("Could not start server");
  }
  return 0;
}

int Steps(Startup& s) {
  // 2. The configuration.
  auto cfg = ReadConfig(s.flags.Config);
  if (!cfg) {
    return ServeBanner(s, {kFallbackBannerAddress, fmt::format("Read configuration file ({})", s.flags.Config),
                           cfg.error()});
  }
  // 3. The game object names the game.
  MutableConfig()->Game.Name = s.game->Name();
  logging::Infof("Launching {} Gridwarden/{}", s.game->Name(), BuildVersion);

  // 5. The base-server install path.
  auto install = BaseServerInstallPath(Config()->Game.InstallPath);
  if (!install) logging::WithError(install.error()).Fatalf("unable to get working directory. can't install server");
  s.install_path = *install;

  JoinAcknowledgements();
  if (!Config()->Monitoring.Disabled && std::string_view(BuildVersion).rfind("dev-", 0) != 0) InitMonitoring();
  InitMimeTypes();
  SetMaxClients(Config()->Game.GetMaxClientsOverride());

  if (auto f = BuildServices(s)) return ServeBanner(s, *f);
  bool exit_now = false;
  if (auto f = InstallBaseServer(s, exit_now)) return ServeBanner(s, *f);
  if (exit_now) return 1;
  for (auto step : {LoadServers, InitGame, InitManager, Migrate, GameReady}) {
    if (auto f = step(s)) return ServeBanner(s, *f);
  }
  RestartLastEvents(s);
  LoadScheduledPresets();
  InitPresetManager();
  StartScheduledEventCheckLoop(s);
  StartMaintenanceTasks(s);
  return Serve(s);
}

}  // namespace

Expected<std::string> BaseServerInstallPath(const std::string& install_path) {
  std::filesystem::path p(install_path);
  if (p.is_absolute()) return p.string();
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Unexpected(Error::Format("getwd: {}", ec.message()));
  return (cwd / p).lexically_normal().string();
}

int Run(const Flags& flags, const GameFactory& new_game) {
  InterruptWatcher watcher;
  if (auto w = watcher.Start(); !w) {
    logging::WithError(w.error()).Errorf("Could not watch for interrupts");
    return 1;
  }
  Startup s;
  s.flags = flags;
  s.watcher = &watcher;
  // 1. The manager's log viewer and logging.
  s.viewer = std::make_shared<logview::LogViewer>(std::make_shared<logview::Broadcaster>(logview::kBroadcastQueue));
  InitLogging(flags.Log, *s.viewer);
  s.game = new_game();
  int status = Steps(s);
  watcher.Stop();
  for (auto& t : s.tasks) t.RequestStop();
  s.tasks.clear();
  ResetLogging();
  s.viewer->Close();
  return status;
}

int Main(const std::vector<std::string>& argv, const GameFactory& new_game) {
  std::string program = argv.empty() ? "orvalo" : argv[0];
  auto parsed = ParseFlags(program, std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end()));
  if (parsed.exit_code) return *parsed.exit_code;
  return Run(parsed.flags, new_game);
}

}  // namespace orvalo
