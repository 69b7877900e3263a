/*
 * Wires the adapter together at start-up and drives one dedicated server per GameServerImpl.
 * InitWithResolver builds the results part first, then the championship parts that use its
 * database, then the extras; OnReady starts the result watching and Close takes the parts down
 * again. Each GameServerImpl refers back to its Game for lookups, the game store and the clock. On
 * a start, FinalConfigFiles converts and merges the preset and points the status client at the
 * server's HTTP port. When the process ends, the hook set in Init asks the crash detector whether
 * the event should be restarted.
 */
#include "games/assettocorsaevo/game.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "games/assettocorsaevo/championship_bridge.h"
#include "games/assettocorsaevo/config/encoder.h"
#include "games/assettocorsaevo/content/content.h"
#include "games/assettocorsaevo/data/defaults/defaults.h"
#include "games/assettocorsaevo/data/merge.h"
#include "games/assettocorsaevo/forms/forms.h"
#include "games/assettocorsaevo/httputil/httputil.h"
#include "games/assettocorsaevo/logmodifiers/logmodifiers.h"
#include "games/assettocorsaevo/result_download.h"
#include "games/assettocorsaevo/handlers/extras.h"
#include "games/assettocorsaevo/migrations/migrations.h"
#include "games/assettocorsaevo/results/results_parts.h"
#include "games/assettocorsaevo/store/store.h"
#include "orvalo/app/resolver.h"
#include "orvalo/autofill_handler.h"
#include "orvalo/base_install.h"
#include "orvalo/event_name.h"
#include "orvalo/multiserver.h"
#include "orvalo/permissions_app.h"
#include "orvalo/registrar.h"
#include "orvalo/server_process.h"
#include "orvalo/store_manager.h"
#include "pkg/championships/handler.h"
#include "pkg/championships/manager.h"
#include "pkg/championships/migrations/migrations.h"
#include "pkg/championships/store.h"
#include "pkg/logging/logging.h"
#include "pkg/portutil/portutil.h"
#include "pkg/results/database.h"

namespace orvalo::assettocorsaevo {

// Used for two cases: server options of the wrong type, where it is wrapped with "server options",
// and a preset that holds neither an event nor quick options.
const Error ErrPresetEncodingIncorrect = Error::New("assettocorsaevo: preset encoding is incorrect");

namespace fs = std::filesystem;

namespace {

// Measured from the last automatic restart with a strict comparison: a crash 29 seconds after it
// counts as a loop, one exactly 30 seconds after it is restarted again.
constexpr auto kCrashRestartWindow = std::chrono::seconds(30);

// The results subsystem names cars and tracks through the content lists' namer.
class ResultsNamer : public orvalo::results::ContentNamer {
 public:
  std::string CarName(const std::string& model) const override { return namer_.CarName(model); }
  std::string TrackName(const std::string& track, const std::string& layout) const override {
    return namer_.TrackName(track, layout);
  }

 private:
  content::Namer namer_;
};

// Null when the config holds another type or no data at all. The pointer refers into the config's
// own data, so it must not be kept longer than that data lives.
const data::ServerOptions* OptionsOf(const ConfigFile& f) {
  return dynamic_cast<const data::ServerOptions*>(f.Data.get());
}

// Pairs the value with config::Encoder. The default configs further down have a null encoder
// instead, as they carry data without a file name or location.
template <typename T>
ConfigFile File(std::string name, std::string location, T value) {
  return {std::move(name), std::move(location), std::make_shared<DescribedConfigData<T>>(std::move(value)),
          config::Encoder};
}

// The championship import finds the game by its name; registered before main runs.
// This unit is always linked: start-up calls NewGame from it.
const bool kRegistered = [] {
  // This instance is separate from the one NewGame returns, so nothing that InitWithResolver
  // builds on that one can be reached through this one.
  RegisterGame(std::make_shared<Game>());
  return true;
}();

}  // namespace

// Constructor and destructor are defined here because the header only forward-declares
// ResultsParts, and the unique_ptr holding it needs the complete type to delete it.
Game::Game() = default;
Game::~Game() = default;

std::shared_ptr<Game> NewGame() {
  (void)kRegistered;
  migrations::RegisterGameMigrations();
  return std::make_shared<Game>();
}

// Makes a new object on every call, so a caller such as SetupPorts can change the result without
// touching the defaults.
ConfigFile Game::DefaultServerConfig() const {
  return {"", "", std::make_shared<data::ServerOptions>(defaults::ServerOptions()), nullptr};
}

ConfigFile Game::DefaultPreset() const { return {"", "", std::make_shared<data::Event>(defaults::Event()), nullptr}; }

// Holds the short quick form rather than an event; FinalConfigFiles turns it into a full event at
// the start.
ConfigFile Game::QuickOptions() const {
  return {"", "", std::make_shared<forms::QuickOptions>(defaults::DefaultQuickEvent()), nullptr};
}

Status Game::InitWithResolver(Resolver& r) {
  PermissionsApp().AddActiveNamespaces({"assetto-corsa-evo", "results", "championships", "autofill-entrants"});
  // Read before any part is built, so a rejected setting ends the start before the Resolver is
  // asked for anything.
  auto tick = championships::WatcherTickFromSetting(std::getenv(championships::kWatcherTickVariable));
  if (!tick) return Unexpected(tick.error());

  store_ = r.ResolveManagerStore();
  fleet_ = r.ResolveMultiGridwarden();
  base_handler_ = r.ResolveBaseHandler();
  preset_manager_ = r.ResolvePresetManager();
  janitor_ = r.ResolveJanitor();

  // One namer serves both the results pages and the championship handler, so both take car and
  // track names from the same source.
  auto namer = std::make_shared<ResultsNamer>();
  auto parts = results::ResultsParts::New(r, namer);
  if (!parts) return Unexpected(parts.error());
  results_ = std::move(*parts);

  // The order from here is fixed by what each part takes: the bridge needs the results database,
  // the store needs the bridge, the manager needs the store, and the handler needs the manager.
  auto bridge = std::make_shared<ChampionshipBridge>(results_->Database(), r.ResolvePresetManager());
  championship_store_ = std::make_shared<championships::Store>(store_, bridge);
  // The manager does not own the game: the Resolver does, and the game holds the manager.
  championship_manager_ = championships::NewChampionshipManager(
      {std::shared_ptr<GameDetails>(std::shared_ptr<void>(), this), championship_store_, r.ResolvePresetManager(),
       r.ResolveMultiGridwarden(), bridge, *tick});
  championship_handler_ = championships::BuildChampionshipHandler(
      championship_manager_->Game(), championship_store_, r.ResolveMultiGridwarden(), r.ResolveBaseHandler(),
      r.ResolvePresetManager(), bridge, store_, namer, results_->Database(), championship_manager_);
  // A lookup set beforehand through Lookups() is kept. The weak pointer stops copies of the lookup
  // from prolonging the store's life; a store that is gone or a championship that is not found
  // gives an empty name.
  if (!lookups_.championship_name) {
    lookups_.championship_name = [weak = std::weak_ptr(championship_store_)](const Uuid& id) -> std::string {
      auto store = weak.lock();
      if (!store) return "";
      auto c = store->FindChampionshipByID(id.String());
      return c ? c->Name : "";
    };
  }
  extras_ = std::make_shared<GameExtras>(
      NewGameExtras(r.ResolveBaseHandler(), store_, r.ResolveMultiGridwarden(), *r.ResolveJanitor()));
  autofill_handler_ = std::make_shared<AutoFillEntrantHandler>(
      AutoFillEntrantHandler::Deps{r.ResolveBaseHandler(), this, store_});

  // From the base installation, also right after its first install.
  const std::string base = BaseServerInstallPath();
  ORVALO_TRY(content::LoadTracks(base));
  return content::LoadCars(base);
}

// The watcher goes first: it imports into the database.
Status Game::Close() {
  if (championship_manager_) championship_manager_->Close();  // its watchers read the database
  championship_handler_.reset();  // it holds the fleet and the base handler
  autofill_handler_.reset();  // its renderer holds this game
  extras_.reset();            // so do these, and the crash dumps hold the fleet
  // results_ is still null when InitWithResolver never ran or failed before building it; there is
  // nothing to close then, and that counts as success.
  return results_ ? results_->Close() : Status();
}

std::shared_ptr<data::GameStore> Game::GameStore() const { return GetGameStore(); }
std::shared_ptr<Store> Game::GetGameStore() const { return extras_ ? extras_->store : nullptr; }

// The championship migrations, then the result-file watcher.
Status Game::OnReady() {
  // A failed migration returns here, so the result-file watcher does not start on championships
  // that have not been migrated.
  if (championship_store_) ORVALO_TRY(championships::Migrate(Context::Background(), *championship_store_));
  return results_ ? results_->Start() : Status();
}

const std::shared_ptr<orvalo::results::Database>& Game::ResultsDatabase() const {
  // The method returns a reference, so the empty case needs an object that outlives the call.
  // ResultImporter does the same.
  static const std::shared_ptr<orvalo::results::Database> kNone;
  return results_ ? results_->Database() : kNone;
}

const std::shared_ptr<results::Manager>& Game::ResultImporter() const {
  static const std::shared_ptr<results::Manager> kNone;
  return results_ ? results_->Importer() : kNone;
}

std::vector<std::shared_ptr<MenuItem>> Game::ManagerNavigation() const { return menu_.Entries(); }

void Game::ManagerRoutes(httprouter::Router& router, permissions::PermissionAccessHandler& access) {
  // The handler the router serves owns the gates; the registrar only passes them on.
  std::shared_ptr<permissions::PermissionAccessHandler> gates(std::shared_ptr<void>(), &access);
  // Starting from a fresh registry means that mounting again replaces the menu entries instead of
  // doubling them.
  menu_ = MenuRegistry();
  Registrar reg(router, router, gates, &menu_);
  // Results, then championships; their start routes sit under "/server/", so
  // they must come before the per-server router, which the core mounts later.
  if (results_) {
    results_->Routes(router, access);
    reg.AddMenu([] { return orvalo::results::Navigation(); });
  }
  if (championship_handler_) {
    championships::Router(router, access, championship_handler_);
    reg.AddMenu([] { return championships::Navigation(); });
  }
  // Without extras_ the routes below are still mounted, with the empty handlers of a default
  // GameExtras. Results and championships differ: they are skipped altogether when absent.
  const GameExtras extras = extras_ ? *extras_ : GameExtras{};
  reg.AddMenu([] {
    return std::vector<std::shared_ptr<MenuItem>>{BalanceOfPerformanceNavigation(), AutoFillEntrantMenuItem(),
                                                  CarsNavigation(), CrashDumpsNavigation()};
  });
  BalanceOfPerformanceRoutes(router, access, extras.balance_of_performance);
  AutoFillEntrantRoutes(router, access, autofill_handler_);
  CarsRoutes(router, access, extras.cars);
  CrashDumpsRoutes(router, access, extras.crash_dumps);
  // Run last and in the order AddFeatureRoutes received them. They share the registrar, so the
  // menu entries they add end up in menu_ too.
  for (const GameFeatureRoutes& routes : feature_routes_) routes(reg);
}

// Copies the installation entry by entry and overwrites what is already there, but does not delete
// files that exist only in the target. The first failed copy ends the run and leaves the earlier
// entries in place.
Status Game::Install(const std::string& source, const std::string& target) {
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return Unexpected(Error::Format("read {}: {}", source, ec.message()));
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    // Only top-level names are tested: "ServerLauncher.exe" is skipped by its prefix, while a file
    // of that name inside a copied folder goes along.
    if (LeftOutOfInstall(name)) continue;
    fs::path to = fs::path(target) / name;
    auto opts = fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks;
    // With other options set but not recursive, fs::copy does nothing for a directory and reports
    // no error, so the flag is what gets folders copied.
    if (entry.is_directory(ec)) opts |= fs::copy_options::recursive;
    fs::create_directories(target, ec);
    fs::copy(entry.path(), to, opts, ec);
    if (ec) return Unexpected(Error::Format("copy {} to {}: {}", entry.path().string(), to.string(), ec.message()));
  }
  return Ok();
}

// The server keeps a reference to this game, so the game must outlive every server made here.
std::shared_ptr<GameServer> Game::NewServer() { return std::make_shared<GameServerImpl>(*this); }

// ---- The game server ----

GameServerImpl::GameServerImpl(Game& game)
    : game_(game), current_session_(std::make_shared<logmodifiers::CurrentSessionLogModifier>()) {}

GameServerImpl::~GameServerImpl() = default;

// Has to run before the server is used: until then there is no store, process or status client,
// and id_ is -1.
Status GameServerImpl::Init(Server& server) {
  id_ = server.GetID();
  install_path_ = server.GetInstallPath();
  store_ = server.GetStore();
  process_ = server.GetProcess();
  if (const auto& process = server.GetProcess()) {
    // The hook captures this object by raw pointer, so the object must still exist whenever the
    // process reports an end.
    process->OnStop([this](const ProcessEnd& end) { return OnServerStop(end); });
  }
  // The client asks through a weak pointer whether the process runs, so it does not keep the
  // process alive; a process that is gone counts as not running.
  status_client_ = std::make_shared<httputil::ServerHTTPAPIClient>(
      [process = process_] {
        auto p = process.lock();
        return p && p->IsRunning();
      },
      nullptr, game_.Clock());
  return Ok();
}

// Without a store it returns the untouched record rather than an error, so only a failed load
// reaches the caller as one.
Expected<data::ServerOptions> GameServerImpl::LoadServerOptions() const {
  data::ServerOptions options;
  if (!store_) return options;
  ORVALO_TRY(store_->LoadServerOptions(options));
  return options;
}

// The first half of the pair is false on both paths, so options of the wrong type show up only as
// an empty port list.
std::pair<bool, Ports> GameServerImpl::PortsToOpen(const ConfigFile& server_options) const {
  const data::ServerOptions* o = OptionsOf(server_options);
  if (o == nullptr) return {false, {}};
  const config::ServerConfig& c = o->ServerConfig;
  return {false, Ports{{"UDP Port", static_cast<uint16_t>(c.ServerUDPListenerPort)},
                       {"TCP Port", static_cast<uint16_t>(c.ServerTCPListenerPort)},
                       {"HTTP (TCP) Port", static_cast<uint16_t>(c.ServerHTTPPort)}}};
}

std::string GameServerImpl::ServerName(const ConfigFile& server_options) const {
  const data::ServerOptions* o = OptionsOf(server_options);
  return o ? o->ServerConfig.ServerName : std::string();
}

// Both ports are drawn before any is written, so a failed draw leaves the options unchanged. TCP
// and UDP must match, hence the shared number: a game port of 9601 goes into both listener fields.
Status GameServerImpl::SetupPorts(ConfigFile& server_options, const std::set<uint16_t>& used) {
  auto* o = dynamic_cast<data::ServerOptions*>(server_options.Data.get());
  if (o == nullptr) return Unexpected(ErrPresetEncodingIncorrect.Wrap("server options"));
  auto http = portutil::FreeTCPUDPPort(&used);
  if (!http) return Unexpected(http.error());
  auto game_port = portutil::FreeTCPUDPPort(&used);
  if (!game_port) return Unexpected(game_port.error());
  o->ServerConfig.ServerHTTPPort = *http;
  o->ServerConfig.ServerTCPListenerPort = *game_port;
  o->ServerConfig.ServerUDPListenerPort = *game_port;
  return Ok();
}

std::string GameServerImpl::ChampionshipNameOf(const Preset& preset) const {
  // A practice preset made ahead of its championship has no championship ID and carries the name
  // itself. With an ID the name comes from the lookup, and without either it stays empty.
  if (preset.ChampionshipID.IsNil()) return preset.IsPreChampionshipPractice ? preset.ChampionshipName : "";
  const auto& lookup = game_.Lookups().championship_name;
  return lookup ? lookup(preset.ChampionshipID) : "";
}

Expected<std::vector<ConfigFile>> GameServerImpl::FinalConfigFiles(const ConfigFile& server_options, Preset& preset) {
  const data::ServerOptions* stored = OptionsOf(server_options);
  if (stored == nullptr) return Unexpected(ErrPresetEncodingIncorrect.Wrap("server options"));

  data::Event event;
  // An event is copied as it stands, while quick options are converted on top of the default
  // event. The second case also changes the caller's preset, which from then on holds the event.
  if (const data::Event* e = preset.Data.Get<data::Event>()) {
    event = *e;
  } else if (const forms::QuickOptions* quick = preset.Data.Get<forms::QuickOptions>()) {
    auto converted = data::EventFromQuickOptions(*quick, defaults::Event());
    if (!converted) return Unexpected(converted.error());
    event = std::move(*converted);
    // The start's own copy: the saved last preset and the current preset hold the event.
    preset.Data = record::Any::Of(event);
  } else {
    return Unexpected(ErrPresetEncodingIncorrect);
  }

  std::optional<data::BalanceOfPerformancePreset> bop;
  const std::string& bop_id = event.GridwardenData.BalanceOfPerformancePresetID;
  if (!bop_id.empty()) {
    // A lookup that is set replaces the store completely: if it finds nothing, the store is not
    // asked. An empty ID skips both, and the merge gets a null pointer.
    if (game_.Lookups().balance_of_performance) {
      bop = game_.Lookups().balance_of_performance(bop_id);
    } else if (auto store = game_.GetGameStore()) {
      // Missing or deleted: the start goes on without one.
      if (auto found = store->FindBalanceOfPerformancePresetByID(bop_id); found && found->Deleted.IsZero()) {
        bop = std::move(*found);
      }
    }
  }

  // The merge gets a copy, so stored still has the configured server name that GetEventName takes
  // below.
  data::ServerOptions options = *stored;
  data::MergedConfig merged = data::MergeServerConfigWithEvent(event, options, bop ? &*bop : nullptr);

  const fs::path results = fs::path(install_path_) / "results";
  std::error_code ec;
  fs::create_directories(results, ec);
  if (ec) return Unexpected(Error::Format("mkdir {}: {}", results.string(), ec.message()));
  ::chmod(results.c_str(), 0755);
  // The joined path has no trailing separator, so one is added: an install path of /srv/a gives
  // /srv/a/results/.
  merged.ServerConfig.ResultsPath = results.string() + "/";
  // Must name the same file as the entry list returned at the end, or the server would be pointed
  // at a list that was not written for this start.
  merged.ServerConfig.EntryListPath = (fs::path(install_path_) / "entry_list.json").string();

  if (store_) {
    auto [name, err] =
        GetEventName(*store_, preset, stored->ServerConfig.ServerName, ChampionshipNameOf(preset));
    // A name that cannot be built does not stop the start; the server then runs under the name the
    // merge produced.
    if (err) {
      logging::WithError(*err).Errorf("Could not build server name");
    } else {
      merged.ServerConfig.ServerName = name;
    }
  }

  // Comes after the merge because the port is taken from the merged config, and is repeated at
  // every start so that a changed port is picked up.
  if (status_client_) status_client_->SetHost("127.0.0.1", merged.ServerConfig.ServerHTTPPort);

  // The first two file names appear again in GetCommand's arguments, and all three in
  // AllCurrentConfigFilePaths; a rename has to reach each of these places.
  return std::vector<ConfigFile>{File("Server Config", "server_config.json", std::move(merged.ServerConfig)),
                                 File("Season Config", "season_definition.json", std::move(merged.EventConfig)),
                                 File("Entry List", "entry_list.json", std::move(merged.EntryList))};
}

// The preset is not used, since the event reaches the server through the written files. The
// options are loaded from the store again here, so a load error prevents the start.
Expected<Command> GameServerImpl::GetCommand(const Context& ctx, const std::string& server_folder, const Preset&) {
  auto options = LoadServerOptions();
  if (!options) return Unexpected(options.error());
  Command cmd;
  // The server is a Windows executable, so wine is the program to run and the server's path
  // becomes its first argument.
  cmd.Path = "wine";
  cmd.Args = {(fs::path(server_folder) / kExecutable).string(), "-configjson", "server_config.json", "-seasonjson",
              "season_definition.json"};
  if (options->ServerFlags.NoLobby) cmd.Args.push_back("-no_lobby");
  // The JSON arguments are bare file names, so the command has to run in the server's folder to
  // find them.
  cmd.Dir = server_folder;
  cmd.Ctx = ctx;
  return cmd;
}

void GameServerImpl::ServerRoutes(httprouter::Router& router, permissions::PermissionAccessHandler& access) {
  // Takes the install path and store as they are now, so Init must have run before the routes are
  // mounted.
  auto h = std::make_shared<ResultDownloadHandler>(ResultDownloadHandler::Deps{install_path_, store_});
  ResultDownloadRoutes(router, access, h);
}

Status GameServerImpl::PostUpdate() {
  // The content lists are read from the base installation rather than a server's folder, so one
  // reload is enough and the server with ID 0 does it. The others, and a server before Init with
  // ID -1, return at once.
  if (id_ != 0) return Ok();
  const std::string base = BaseServerInstallPath();
  ORVALO_TRY(content::LoadCars(base));
  return content::LoadTracks(base);
}

// ---- Monitoring ----

int GameServerImpl::NumConnectedDrivers() { return status_client_ ? status_client_->GetNumConnectedPlayers() : -1; }

// Needs no null check, unlike the status client: the modifier is made in the constructor and not
// replaced.
std::string GameServerImpl::CurrentSession() const { return current_session_->CurrentSession(); }

std::string GameServerImpl::StatusHost() const { return status_client_ ? status_client_->Host() : ""; }

// A new detector each time keeps a crash banner from one run from counting in the next. The same
// object goes to the log reader and stays here, which is how OnServerStop learns what the log
// showed.
std::vector<logview::LineModifierPtr> GameServerImpl::LogLineModifiers() {
  crash_detector_ = std::make_shared<logmodifiers::CrashDetector>();
  return {current_session_, crash_detector_};
}

Status GameServerImpl::OnServerStop(const ProcessEnd& end) {
  // A stop's kill may come after the banner; the user's stop stands.
  if (end.stopped) return Ok();
  // The detector is null until LogLineModifiers has been called; an end without a detected crash
  // is left alone as well.
  if (!crash_detector_ || !crash_detector_->CrashDetected()) return Ok();
  // Loaded at the time of the crash, so a change to the restart setting applies without starting
  // the server again.
  auto options = LoadServerOptions();
  if (!options) return Unexpected(options.error());
  if (!options->GridwardenServerOptions.RestartCurrentEventOnServerCrash) {
    logging::Warnf(
        "Detected Assetto Corsa EVO server crash, but 'Restart Current Event on Server Crash' is disabled. Event will "
        "not be restarted.");
    return Ok();
  }
  const auto now = game_.Clock() ? game_.Clock()() : std::chrono::steady_clock::now();
  // A refused restart does not move the window. After an automatic restart at 0 seconds, a crash
  // at 10 is left down; if the server is then started by hand and crashes at 31, it is restarted.
  if (last_crash_restart_ && now - *last_crash_restart_ < kCrashRestartWindow) {
    logging::Warnf("Detected Assetto Corsa EVO server crash loop. The server will not restart automatically.");
    return Ok();
  }
  // Recorded before the restart is requested, so a restart that fails or crashes straight away
  // still counts towards the loop check.
  last_crash_restart_ = now;
  logging::Warnf("Detected Assetto Corsa EVO server crash. Restarting current event.");
  auto process = process_.lock();
  if (!process) return Ok();
  // Runs in the background because this hook is itself part of handling the process's end.
  // Returning Ok means that the restart was requested, not that it worked; a later failure is only
  // logged.
  process->RestartInBackground(audit::WithInternalActor(Context::Background(), "Crash Detector"),
                               [](const Status& st) {
                                 if (!st) logging::WithError(st.error()).Errorf("Failed to restart event following server crash.");
                               });
  return Ok();
}

}  // namespace orvalo::assettocorsaevo
