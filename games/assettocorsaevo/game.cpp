#include "games/assettocorsaevo/game.h"

#include <filesystem>

#include "games/assettocorsaevo/content/content.h"
#include "games/assettocorsaevo/data/defaults/defaults.h"
#include "games/assettocorsaevo/data/server_options.h"
#include "games/assettocorsaevo/handlers/extras.h"
#include "games/assettocorsaevo/migrations/migrations.h"
#include "games/assettocorsaevo/results/results_parts.h"
#include "orvalo/app/resolver.h"
#include "orvalo/base_install.h"
#include "orvalo/autofill_handler.h"
#include "orvalo/permissions_app.h"
#include "orvalo/store_manager.h"
#include "pkg/results/database.h"

namespace orvalo::assettocorsaevo {

const Error ErrNotBuilt = Error::New("assettocorsaevo: not available in this build yet");

namespace {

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

const data::ServerOptions* OptionsOf(const ConfigFile& f) {
  return dynamic_cast<const data::ServerOptions*>(f.Data.get());
}

// The championship import finds the game by its name; registered before main runs.
// This unit is always linked: start-up calls NewGame from it.
const bool kRegistered = [] {
  RegisterGame(std::make_shared<Game>());
  return true;
}();

}  // namespace

Game::Game() = default;
Game::~Game() = default;

std::shared_ptr<Game> NewGame() {
  (void)kRegistered;
  migrations::RegisterGameMigrations();
  return std::make_shared<Game>();
}

ConfigFile Game::DefaultServerConfig() const {
  return {"", "", std::make_shared<data::ServerOptions>(defaults::ServerOptions()), nullptr};
}

ConfigFile Game::DefaultPreset() const { return {"", "", std::make_shared<data::Event>(defaults::Event()), nullptr}; }

ConfigFile Game::QuickOptions() const {
  return {"", "", std::make_shared<forms::QuickOptions>(defaults::DefaultQuickEvent()), nullptr};
}

// Seam: permission namespaces, championship store and handlers, result import,
// results, balance-of-performance, car-list, crash-dump and auto-fill handlers, content lists.
Status Game::InitWithResolver(Resolver& r) {
  PermissionsApp().AddActiveNamespaces({"assetto-corsa-evo", "autofill-entrants"});
  auto parts = results::ResultsParts::New(r, std::make_shared<ResultsNamer>());
  if (!parts) return Unexpected(parts.error());
  results_ = std::move(*parts);
  extras_ = std::make_shared<GameExtras>(NewGameExtras(r.ResolveBaseHandler(), r.ResolveManagerStore(),
                                                       r.ResolveMultiGridwarden(), *r.ResolveJanitor()));
  autofill_handler_ = std::make_shared<AutoFillEntrantHandler>(
      AutoFillEntrantHandler::Deps{r.ResolveBaseHandler(), this, r.ResolveManagerStore()});
  // From the base installation, also right after its first install.
  ORVALO_TRY(content::LoadTracks(BaseServerInstallPath()));
  return content::LoadCars(BaseServerInstallPath());
}

// The watcher goes first: it imports into the database.
Status Game::Close() {
  autofill_handler_.reset();  // its renderer holds this game
  extras_.reset();            // so do these, and the crash dumps hold the fleet
  return results_ ? results_->Close() : Status();
}

std::shared_ptr<data::GameStore> Game::GameStore() const { return GetGameStore(); }
std::shared_ptr<Store> Game::GetGameStore() const { return extras_ ? extras_->store : nullptr; }

// Seam: championship migrations, before the results watch.
Status Game::OnReady() { return results_ ? results_->Start() : Status(); }

const std::shared_ptr<orvalo::results::Database>& Game::ResultsDatabase() const {
  static const std::shared_ptr<orvalo::results::Database> kNone;
  return results_ ? results_->Database() : kNone;
}

const std::shared_ptr<results::Manager>& Game::ResultImporter() const {
  static const std::shared_ptr<results::Manager> kNone;
  return results_ ? results_->Importer() : kNone;
}

// Seam: the menu entries of championships.
std::vector<std::shared_ptr<MenuItem>> Game::ManagerNavigation() const {
  auto items = orvalo::results::Navigation();
  for (auto& item : {BalanceOfPerformanceNavigation(), AutoFillEntrantMenuItem(), CarsNavigation(),
                     CrashDumpsNavigation()}) {
    items.push_back(item);
  }
  return items;
}

// Seam: championship, balance-of-performance, car-list and crash-dump routes.
void Game::ManagerRoutes(httprouter::Router& router, permissions::PermissionAccessHandler& access) {
  if (results_) results_->Routes(router, access);
  const GameExtras extras = extras_ ? *extras_ : GameExtras{};
  BalanceOfPerformanceRoutes(router, access, extras.balance_of_performance);
  AutoFillEntrantRoutes(router, access, autofill_handler_);
  CarsRoutes(router, access, extras.cars);
  CrashDumpsRoutes(router, access, extras.crash_dumps);
}

Status Game::Install(const std::string& source, const std::string& target) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return Unexpected(Error::Format("read {}: {}", source, ec.message()));
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (LeftOutOfInstall(name)) continue;
    fs::path to = fs::path(target) / name;
    auto opts = fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks;
    if (entry.is_directory(ec)) opts |= fs::copy_options::recursive;
    fs::create_directories(target, ec);
    fs::copy(entry.path(), to, opts, ec);
    if (ec) return Unexpected(Error::Format("copy {} to {}: {}", entry.path().string(), to.string(), ec.message()));
  }
  return Ok();
}

std::shared_ptr<GameServer> Game::NewServer() { return std::make_shared<GameServerImpl>(*this); }

// Seam: the server store, process stop hook, session tracker and status client
// are taken from the server once the fleet manager lands.
Status GameServerImpl::Init(Server& server) {
  server_ = &server;
  return Ok();
}

std::pair<bool, Ports> GameServerImpl::PortsToOpen(const ConfigFile& server_options) const {
  const data::ServerOptions* o = OptionsOf(server_options);
  if (o == nullptr) return {false, {}};
  auto udp = static_cast<uint16_t>(o->ServerConfig.ServerUDPListenerPort);
  return {false, Ports{{"UDP Port", udp}, {"TCP Port", udp}, {"HTTP (TCP) Port",
                                                              static_cast<uint16_t>(o->ServerConfig.ServerHTTPPort)}}};
}

std::string GameServerImpl::ServerName(const ConfigFile& server_options) const {
  const data::ServerOptions* o = OptionsOf(server_options);
  return o ? o->ServerConfig.ServerName : std::string();
}

// Seam: the three dedicated-server files built from the options and the preset's event.
Expected<std::vector<ConfigFile>> GameServerImpl::FinalConfigFiles(const ConfigFile&, const Preset&) {
  return Unexpected(ErrNotBuilt.Wrap("final config files"));
}

// Seam: "wine" with the server executable, reading the stored options for -no_lobby.
Expected<Command> GameServerImpl::GetCommand(const Context&, const std::string&, const Preset&) {
  return Unexpected(ErrNotBuilt.Wrap("server command"));
}

// Seam: free ports from the port finder.
Status GameServerImpl::SetupPorts(ConfigFile&, const std::set<uint16_t>&) {
  return Unexpected(ErrNotBuilt.Wrap("port set-up"));
}

// Seam: the results download route.
void GameServerImpl::ServerRoutes(httprouter::Router&, permissions::PermissionAccessHandler&) {}

// Seam: on server 0 the car and track lists are reloaded.
Status GameServerImpl::PostUpdate() { return Ok(); }

}  // namespace orvalo::assettocorsaevo
