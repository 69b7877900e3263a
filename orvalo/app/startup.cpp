#include "orvalo/app/startup.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "embedded/orvalo_static_embedded.h"
#include "embedded/orvalo_views_embedded.h"
#include "internal/acknowledgements/acknowledgements.h"
#include "internal/maintenance/maintenance.h"
#include "internal/migrations/migrations.h"
#include "libs/audit/audit.h"
#include "libs/cookiesession/cookiesession.h"
#include "libs/formulate/session_store.h"
#include "libs/httpd/server.h"
#include "libs/janitor/janitor.h"
#include "libs/logview/logview.h"
#include "libs/views/repeatable/repeatable.h"
#include "orvalo/base_install.h"
#include "orvalo/config_record.h"
#include "orvalo/multiserver.h"
#include "orvalo/app/banner.h"
#include "orvalo/config.h"
#include "orvalo/manager_options_record.h"
#include "orvalo/account_handler.h"
#include "orvalo/cookies_handler.h"
#include "orvalo/accounts.h"
#include "orvalo/permissions_app.h"
#include "orvalo/presets_record.h"
#include "orvalo/app/resolver.h"
#include "orvalo/app/router.h"
#include "orvalo/store_manager.h"
#include "orvalo/app/startup_logging.h"
#include "orvalo/app/startup_signals.h"
#include "orvalo/version.h"
#include "pkg/formhelpers/formhelpers.h"
#include "pkg/logging/logging.h"
#include "pkg/paniccapture/paniccapture.h"
#include "pkg/search/search.h"

namespace orvalo {
namespace {

// What start-up builds and the later steps use.
struct Startup {
  Flags flags;
  std::shared_ptr<GameDetails> game;
  std::shared_ptr<logview::LogViewer> viewer;
  InterruptWatcher* watcher = nullptr;
  std::vector<paniccapture::Task> tasks;
  std::shared_ptr<ManagerStore> store;  // opened by BuildServices
  migrations::Servers servers;          // the loaded servers' stores, in ID order (LoadServers)
  std::shared_ptr<janitor::Janitor> janitor;
  std::unique_ptr<Resolver> resolver;
  ViewRenderer* renderer = nullptr;  // owned by the Resolver
  std::shared_ptr<MultiGridwarden> fleet;  // taken from the Resolver once the base server is installed
  std::shared_ptr<Scheduler> scheduler;    // taken from the Resolver before the scheduled presets load
  // The updater the pages ask whether an update is available; filled with the router.
  // Weak: the updater holds the renderer, which holds this question.
  std::shared_ptr<std::weak_ptr<ServerUpdater>> updater = std::make_shared<std::weak_ptr<ServerUpdater>>();
  // Set once the interrupt watcher is started: an interrupt then stops the servers' processes too.
  bool watching_processes = false;

  // The HTTP server being served (the banner or the router), for the interrupt.
  std::mutex serving_mu;
  httpd::Server* serving = nullptr;
  bool interrupted = false;
};

void StopServerProcesses(const std::shared_ptr<MultiGridwarden>& fleet);

// On the watcher's task: the processes (once watched), then the HTTP server;
// an interrupt before serving makes the next serve end at once.
void OnInterrupt(Startup& s, bool stop_processes) {
  if (stop_processes) {
    // No scheduled start may begin once the processes are being stopped.
    if (s.scheduler) s.scheduler->Stop();
    StopServerProcesses(s.fleet);
  }
  std::lock_guard lock(s.serving_mu);
  s.interrupted = true;
  if (s.serving) s.serving->Shutdown(Duration::Seconds(5));
}

void WatchInterrupts(Startup& s) {
  s.watcher->SetHandler([&s, stop = s.watching_processes] { OnInterrupt(s, stop); });
}

// Registers (or, with null, clears) the server being served; one that arrives
// after an interrupt is shut down before it serves.
void SetServing(Startup& s, httpd::Server* server) {
  std::lock_guard lock(s.serving_mu);
  s.serving = server;
  if (server && s.interrupted) server->Shutdown(Duration::Seconds(5));
}

// A failed step: where the banner goes and what it says.
struct Failure {
  std::string address;
  std::string cause;
  Error error;
};

// Serves the banner; the interrupt watcher shuts it down. Gives the exit status.
int ServeBanner(Startup& s, const Failure& f) {
  WatchInterrupts(s);
  ServeHTTPWithError(
      f.address, f.cause, f.error, [&](httpd::Server& server) { SetServing(s, &server); },
      [&](httpd::Server&) { SetServing(s, nullptr); });
  return 0;
}

// The about page's notices, joined once before serving.
void JoinAcknowledgements() { (void)acknowledgements::Text(); }

// What the store takes from the game: stored presets' data is decoded into the
// type of the game's default event; manager.json's defaults name the game.
// The game holds the store (its results database audits through it), so the
// store holds the game only weakly.
StoreGame StoreGameOf(const std::shared_ptr<GameDetails>& game) {
  StoreGame sg;
  sg.DefaultPresetData = [weak = std::weak_ptr<GameDetails>(game)] {
    auto g = weak.lock();
    return g ? RecordOf(g->DefaultPreset().Data.get()) : record::Any();
  };
  sg.NewManagerOptions = [name = game->Name()] { return NewManagerOptions(name); };
  return sg;
}

// The file store, the maintenance-task runner in local time, the page renderer
// and the Resolver over them.
std::optional<Failure> BuildServices(Startup& s) {
  const ManagerConfig& cfg = *Config();
  s.store = NewManagerStore(cfg.Store.Path, StoreGameOf(s.game), static_cast<size_t>(cfg.Store.CacheSizeBytes()));
  if (auto swept = s.store->Disk().RemoveStaleTemporaryFiles(); !swept) {
    logging::WithError(swept.error()).Warnf("Could not remove the store's stale temporary files");
  } else if (*swept > 0) {
    logging::Infof("Removed {} stale temporary files of interrupted writes from the store", *swept);
  }
  s.janitor = janitor::NewJanitor(Location::Local());
  PageSources sources;
  sources.user = PageUserFromRequest;
  sources.cookie_preference = [](httpd::Request& r) -> std::optional<int> {
    auto [pref, set] = GetCookiePreference(r);
    return set ? std::optional<int>(pref) : std::nullopt;
  };
  sources.can_steam_update = [can = CanSteamUpdate(*s.game, cfg)] { return can; };
  sources.server_update_available = [updater = s.updater] {
    auto u = updater->lock();
    return u && u->ServerUpdateAvailable();
  };
  auto renderer =
      ViewRenderer::New(views::EmbeddedFiles(embed::ViewsFS()), false, s.store.get(), s.game, std::move(sources));
  if (!renderer) return Failure{cfg.HTTP.Hostname, "Initialise view renderer", renderer.error()};
  s.renderer = renderer->get();
  s.resolver = NewResolver(s.store, MutableConfig(), s.game, s.janitor, s.viewer, std::move(*renderer));
  return std::nullopt;
}

// When the executable is missing, or -install was given: the steamcmd install of
// the game's first Steam app and the post-update hook; exit_now after -install.
std::optional<Failure> InstallBaseServer(Startup& s, bool& exit_now) {
  const std::string base = BaseServerInstallPath();
  if (!s.flags.Install && IsBaseServerInstalled(*s.game, base)) return std::nullopt;
  if (auto f = RunFirstInstall(*s.game, *Config(), base, *s.resolver->ResolveSteamCMD())) {
    return Failure{Config()->HTTP.Hostname, f->cause, f->error};
  }
  exit_now = s.flags.Install;
  return std::nullopt;
}

// The fleet manager loads the servers, then each game server's Init and OnStart
// run in list order; the first failure names its server.
std::optional<Failure> LoadServers(Startup& s) {
  const std::string& address = Config()->HTTP.Hostname;
  s.fleet = s.resolver->ResolveMultiGridwarden();
  s.renderer->SetMultiGridwarden(s.fleet.get());
  if (auto st = s.fleet->LoadServers(); !st) return Failure{address, "Load servers", st.error()};
  for (const ServerPtr& server : s.fleet->GetServers()) {
    if (auto st = server->GetGame()->Init(*server); !st) {
      return Failure{address, fmt::format("Initialise server: {}", server->GetID()), st.error()};
    }
    if (auto st = server->GetGame()->OnStart(); !st) {
      return Failure{address, fmt::format("OnStart server: {}", server->GetID()), st.error()};
    }
    s.servers.push_back(server->GetStore());
  }
  return std::nullopt;
}

std::optional<Failure> InitGame(Startup& s) {
  if (auto st = s.game->InitWithResolver(*s.resolver); !st) {
    return Failure{Config()->HTTP.Hostname, "Initialise game", st.error()};
  }
  return std::nullopt;
}

// Server-account options, manager options and stored groups.
std::optional<Failure> InitManager(Startup& s) {
  if (auto st = InitWithResolver(*s.resolver); !st) {
    return Failure{Config()->HTTP.Hostname, "Initialise gridwarden", st.error()};
  }
  return std::nullopt;
}

// The manager's data migrations, then the game's (whatever the game registered).
// What the migrations need of the permission registry and the public-access switch.
void SetMigrationEnvironment() {
  migrations::Environment env;
  env.ListPermissions = [] {
    std::vector<migrations::PermissionInfo> out;
    for (const auto& [category, keys] : PermissionsApp().ListPermissions()) {
      for (const permissions::MetaData& m : keys) out.push_back({m.Permission.String(), static_cast<int>(m.Type)});
    }
    return out;
  };
  env.IsNamespaceActive = [](std::string_view ns) { return PermissionsApp().IsNamespaceActive(ns); };
  env.GetServerAccountOptions = [] { return GetServerAccountOptions(); };
  env.SetServerAccountOptions = [](const ServerAccountOptions& o) { SetServerAccountOptions(o); };
  env.RebuildAllIndices = search::RebuildAllIndices;
  migrations::SetEnvironment(std::move(env));
}

std::optional<Failure> Migrate(Startup& s) {
  SetMigrationEnvironment();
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

// Each server's last preset is started again as the internal actor "Scheduler";
// a failure is logged and the next server goes on.
void RestartLastEvents(Startup& s) {
  logging::Infof("Looking for any previously running events to restart");
  if (!s.fleet) return;
  Context ctx = audit::WithInternalActor(Context::Background(), "Scheduler");
  for (const ServerPtr& server : s.fleet->GetServers()) {
    auto preset = server->GetStore()->LoadLastPreset();
    if (!preset) continue;
    logging::Infof("Automatically starting event: {} on Server ID: {}", preset->Name, server->GetID());
    if (auto st = server->GetProcess()->Start(ctx, *preset); !st) {
      logging::WithError(st.error()).Errorf("Could not start last running event");
    }
  }
}

// The Resolver's preset manager opens its search index.
Status InitPresetManager(Startup& s) { return s.resolver->ResolvePresetManager()->Init(); }

void ReloadScheduledPresets(Scheduler& scheduler) {
  if (auto st = scheduler.LoadScheduledPresets(); !st) {
    logging::WithError(st.error()).Errorf("Could not load scheduled races");
  }
}

// The scheduler the game took from the Resolver, or a new one for a game that did not.
void LoadScheduledPresets(Startup& s) {
  s.scheduler = s.resolver->ResolveScheduler();
  ReloadScheduledPresets(*s.scheduler);
}

void StartPresetManager(Startup& s) {
  if (auto st = InitPresetManager(s); !st) {
    logging::WithError(st.error()).Errorf("Could not initialise preset manager");
  }
}

void StartScheduledEventCheckLoop(Startup& s) {
  Duration every = Config()->Store.ScheduledEventCheckLoop;
  if (every <= Duration()) return;
  logging::Infof(
      "Experimental Scheduled Event Check loop feature enabled. Checking for new scheduled events every {}",
      every.String());
  s.tasks.push_back(paniccapture::Go("scheduled event check loop", [every, scheduler = s.scheduler](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, st, std::chrono::nanoseconds(every.Count()), [] { return false; })) {
      if (st.stop_requested()) return;
      paniccapture::RunWithRecover("scheduled event check", [&] { ReloadScheduledPresets(*scheduler); });
    }
  }));
}

// The maintenance tasks' views of the file store.
class StoreLoginSessions : public maintenance::LoginSessionStore {
 public:
  explicit StoreLoginSessions(std::shared_ptr<ManagerStore> store) : store_(std::move(store)) {}
  Expected<std::vector<maintenance::LoginSessionInfo>> ListLoginSessions() override {
    auto all = store_->ListLoginSessions();
    if (!all) return Unexpected(all.error());
    std::vector<maintenance::LoginSessionInfo> out;
    for (const LoginSession& l : *all) out.push_back({l.Selector, l.Expires});
    return out;
  }
  Status DeleteLoginSession(const Context& ctx, const std::string& selector) override {
    return store_->DeleteLoginSession(ctx, selector);
  }

 private:
  std::shared_ptr<ManagerStore> store_;
};

class StoreAuditLog : public maintenance::AuditLogStore {
 public:
  explicit StoreAuditLog(std::shared_ptr<ManagerStore> store) : store_(std::move(store)) {}
  Expected<std::vector<maintenance::AuditEntryInfo>> ListAuditEntries() override {
    auto page = store_->ListAuditEntries(-1);
    if (!page) return Unexpected(page.error());
    std::lock_guard lock(mu_);
    listed_.clear();
    std::vector<maintenance::AuditEntryInfo> out;
    for (audit::LogEntry& e : page->entries) {
      std::string ref = audit::EntryKey(e);
      out.push_back({e.Time, ref});
      listed_.emplace(std::move(ref), std::move(e));
    }
    return out;
  }
  Status DeleteAuditEntry(const maintenance::AuditEntryInfo& entry) override {
    std::lock_guard lock(mu_);
    auto it = listed_.find(entry.ref);
    if (it == listed_.end()) return Ok();
    return store_->DeleteAuditEntry(it->second);
  }

 private:
  std::shared_ptr<ManagerStore> store_;
  std::mutex mu_;
  std::map<std::string, audit::LogEntry> listed_;  // of the last listing, by ref
};

// Starts the cron runner and registers the core's tasks; a failure ends the program.
void StartMaintenanceTasks(Startup& s) {
  s.janitor->SetScheduledContext([](const Context& ctx) { return audit::WithInternalActor(ctx, "Maintenance Task"); });
  s.janitor->Run();
  s.janitor->MustRegisterTask(std::make_shared<maintenance::RebuildSearchIndicesMaintenanceTask>(search::RebuildAllIndices));
  s.janitor->MustRegisterTask(maintenance::NewLoginSessionsCleanupTask(std::make_shared<StoreLoginSessions>(s.store)));
  s.janitor->MustRegisterTask(maintenance::NewAuditLogCleanupTask(std::make_shared<StoreAuditLog>(s.store)));
  auto form_files = std::make_shared<maintenance::TemporaryFormFilesCleanupTask>(
      [] { return formulate::sessions::CleanUpTemporaryFiles(); });
  // Files left by an earlier run go before anything is served.
  (void)form_files->Run(Context::Background());
  s.janitor->MustRegisterTask(form_files);
}

// The running server processes, one after another, without auditing and keeping
// their last preset, so that the next start restarts them.
void StopServerProcesses(const std::shared_ptr<MultiGridwarden>& fleet) {
  if (!fleet) return;
  Context ctx = audit::WithAuditExclusion(Context::Background());
  for (const ServerPtr& server : fleet->GetServers()) {
    if (!server->GetProcess()->IsRunning()) continue;
    logging::Infof("Shutting down process for server: {}", server->GetID());
    if (auto st = server->GetProcess()->StopForShutdown(ctx); !st) {
      logging::WithError(st.error()).Errorf("Failed to shutdown process for server: {}", server->GetID());
    }
  }
}

// The signed cookie sessions every handler reads and writes, made with the
// configuration. An empty key makes every signing fail in the store.
void CreateSessionStore() {
  const ManagerConfig& cfg = *Config();
  cookiesession::StoreOptions options;
  options.session_key = cfg.HTTP.SessionKey;
  options.max_age_seconds = cfg.HTTP.SessionMaxAgeSeconds();
  options.cookie_prefix = cfg.HTTP.ValidSessionNamePrefix();
  options.base_url = cfg.HTTP.BaseURL;
  cookiesession::SetDefaultStore(std::make_shared<cookiesession::Store>(std::move(options)));
}

// Listens, then builds the router and serves it until the interrupt.
int Serve(Startup& s) {
  const ManagerConfig& cfg = *Config();
  const bool debug = logging::LevelFromEnvironment() == logging::Level::kDebug;
  // Connections, not the default 1,024 descriptors, bound what the server takes.
  if (auto raised = httpd::RaiseOpenFileLimit(); !raised) {
    logging::WithError(raised.error()).Warnf("Could not raise the open file limit");
  }
  httpd::ServerOptions options;
  options.tls.enabled = cfg.HTTP.TLS.Enabled;
  options.tls.cert_path = cfg.HTTP.TLS.CertPath;
  options.tls.key_path = cfg.HTTP.TLS.KeyPath;
  options.max_body_bytes = static_cast<uint64_t>(std::max<int64_t>(cfg.HTTP.MaxBodySize, 0));
  options.debug = debug;
  // One I/O thread per core, within reason: the embedded files are answered on them.
  options.io_threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  // The embedded files never block: answered on the I/O thread.
  options.run_inline = [](const httpd::Request& r) { return r.path.rfind("/static/", 0) == 0; };
  // The router is built after listening; nothing is served before Serve.
  auto routed = std::make_shared<httpd::Handler>();
  auto server = std::make_unique<httpd::Server>(
      [routed](httpd::ResponseWriter& w, httpd::Request& r) { (*routed)(w, r); }, options);
  // An empty hostname listens on every address at a port the system picks.
  std::string address = cfg.HTTP.Hostname.empty() ? ":0" : cfg.HTTP.Hostname;
  if (auto l = server->Listen(address); !l) {
    server.reset();
    return ServeBanner(s, {FallbackBannerAddress(), fmt::format("Listen (HTTP) on hostname: {}", cfg.HTTP.Hostname),
                           l.error()});
  }
  logging::Infof("Starting {} Gridwarden on: {}", s.game->Name(), cfg.HTTP.Hostname);
  auto handler = s.resolver->ResolveRouter(embed::StaticFS(), debug);
  if (!handler) {
    server.reset();  // frees the address for the banner
    return ServeBanner(s, {cfg.HTTP.Hostname, "Build router", handler.error()});
  }
  *routed = std::move(*handler);
  *s.updater = s.resolver->ResolveServerUpdater();
  SetServing(s, server.get());
  auto served = server->Serve();
  SetServing(s, nullptr);
  if (!served) {
    if (cfg.HTTP.TLS.Enabled) logging::WithError(served.error()).Fatalf("Could not start TLS server");
    logging::WithError(served.error()).Fatalf("Could not start server");
  }
  return 0;
}

int Steps(Startup& s, const GameFactory& new_game) {
  // 2. The configuration, and the cookie sessions made from it.
  auto cfg = ReadConfig(s.flags.Config);
  if (!cfg) {
    return ServeBanner(s, {FallbackBannerAddress(), fmt::format("Read configuration file ({})", s.flags.Config),
                           cfg.error()});
  }
  CreateSessionStore();
  // 3. The game object names the game.
  s.game = new_game();
  MutableConfig()->Game.Name = s.game->Name();
  logging::Infof("Launching {} Gridwarden/{}", s.game->Name(), BuildVersion);

  // 5. The base-server install path.
  SetBaseServerInstallPath(Config()->Game.InstallPath);

  JoinAcknowledgements();
  if (!Config()->Monitoring.Disabled && std::string_view(BuildVersion).rfind("dev-", 0) != 0) InitMonitoring();
  InitMimeTypes();
  formhelpers::SetMaxClientsLimit(Config()->Game.GetMaxClientsOverride());
  // Posted list rows are capped no lower than the largest player count a form takes.
  views::SetMaxRepeatableRows(std::max(views::kDefaultMaxRepeatableRows, formhelpers::MaxClientsLimit()));

  if (auto f = BuildServices(s)) return ServeBanner(s, *f);
  bool exit_now = false;
  if (auto f = InstallBaseServer(s, exit_now)) return ServeBanner(s, *f);
  if (exit_now) return 0;
  for (auto step : {LoadServers, InitGame, InitManager, Migrate, GameReady}) {
    if (auto f = step(s)) return ServeBanner(s, *f);
  }
  RestartLastEvents(s);
  LoadScheduledPresets(s);
  StartPresetManager(s);
  StartScheduledEventCheckLoop(s);
  // 26. From here an interrupt stops the servers' processes first.
  s.watching_processes = true;
  WatchInterrupts(s);
  StartMaintenanceTasks(s);
  return Serve(s);
}

}  // namespace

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
  int status = Steps(s, new_game);
  // The processes were stopped and the HTTP server shut down on the watcher's
  // task; the background tasks are joined before the servers close.
  watcher.Stop();
  for (auto& t : s.tasks) t.RequestStop();
  s.tasks.clear();
  if (s.scheduler) s.scheduler->Stop();
  if (s.janitor) s.janitor->Stop();
  // The game's watchers and databases end before the servers they follow.
  if (s.game) {
    if (auto st = s.game->Close(); !st) logging::WithError(st.error()).Errorf("Could not close the game");
  }
  if (s.fleet) s.fleet->Close();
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
