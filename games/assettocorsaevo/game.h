#pragma once
// The Assetto Corsa EVO adapter: the game object and the game server of one
// server instance. The game builds the adapter's parts from the Resolver once at
// start-up; each server turns a preset into the dedicated server's three files
// and command line and watches the running server.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "games/assettocorsaevo/data/balance_of_performance.h"
#include "games/assettocorsaevo/data/event.h"
#include "games/assettocorsaevo/data/server_options.h"
#include "games/assettocorsaevo/data/game_store.h"
#include "games/assettocorsaevo/migrations/championship_store_owner.h"
#include "orvalo/game.h"
#include "orvalo/navigation.h"

namespace orvalo {
struct BaseHandler;
class ManagerStore;
class MultiGridwarden;
class PresetManager;
class ServerProcess;
struct ProcessEnd;
class ServerStore;
class Registrar;
namespace janitor {
class Janitor;
}
}  // namespace orvalo

namespace orvalo::results {
class Database;
}
namespace orvalo::championships {
class ChampionshipHandler;
class ChampionshipManager;
class Store;
}  // namespace orvalo::championships
namespace orvalo::assettocorsaevo::results {
class Manager;
class ResultsParts;
}
namespace orvalo {
class AutoFillEntrantHandler;
}
namespace orvalo::assettocorsaevo {
struct GameExtras;
class Store;
}

namespace orvalo::assettocorsaevo {

namespace httputil {
class ServerHTTPAPIClient;
}
namespace logmodifiers {
class CurrentSessionLogModifier;
class CrashDetector;
}  // namespace logmodifiers

inline constexpr const char* kGameName = "Assetto Corsa EVO";
inline constexpr const char* kExecutable = "AssettoCorsaEVOServer.exe";

// Entries of the base installation a server's folder does not get: steamcmd's
// records, the manager's own folder, the redistributables and the launchers.
inline bool LeftOutOfInstall(std::string_view name) {
  return name == "steamapps" || name == "_manager" || name == "_CommonRedist" || name.rfind("ServerLauncher", 0) == 0;
}

extern const Error ErrPresetEncodingIncorrect;  // "assettocorsaevo: preset encoding is incorrect"

// The steady clock, or a test's.
using MonitorClock = std::function<std::chrono::steady_clock::time_point()>;

// Lookups for the start, each may be empty: the championship store fills in the
// name; a balance-of-performance lookup replaces the game store's (tests).
struct GameLookups {
  // A championship's name by ID; empty when there is none.
  std::function<std::string(const Uuid& championship_id)> championship_name;
  // A balance-of-performance preset by ID; none when missing or deleted.
  std::function<std::optional<data::BalanceOfPerformancePreset>(const std::string& id)> balance_of_performance;
};

// The game's route groups and menu entries, one function per feature, mounted
// in this order by ManagerRoutes: results, championships, balance of
// performance, auto-fill entrants, car list, crash dumps.
using GameFeatureRoutes = std::function<void(Registrar& reg)>;

class Game : public GameDetails, public data::GameStoreOwner, public migrations::ChampionshipStoreOwner {
 public:
  Game();
  ~Game() override;
  bool CanInstallWithSteamAnonymousAccount() const override { return false; }
  // Ends the championship watchers and the result-file watcher, then closes the
  // results database.
  Status Close() override;
  ConfigFile DefaultPreset() const override;
  ConfigFile DefaultServerConfig() const override;
  std::string ExecutablePath() const override { return kExecutable; }
  Status InitWithResolver(Resolver& r) override;
  Status Install(const std::string& source, const std::string& target) override;
  // The entries the features added while ManagerRoutes mounted them.
  std::vector<std::shared_ptr<MenuItem>> ManagerNavigation() const override;
  void ManagerRoutes(httprouter::Router& router, permissions::PermissionAccessHandler& access) override;
  orvalo::MigrationType MigrationType() const override { return {"AssettoCorsaEVO"}; }
  std::string Name() const override { return kGameName; }
  std::shared_ptr<GameServer> NewServer() override;
  Status OnReady() override;
  ConfigFile QuickOptions() const override;
  std::pair<int64_t, int64_t> SteamAppID() const override { return {4564210, 3058630}; }
  std::string SteamForcePlatformType() const override { return "windows"; }

  // Before start-up's InitWithResolver; the features' route functions in the
  // order above.
  void AddFeatureRoutes(GameFeatureRoutes routes) { feature_routes_.push_back(std::move(routes)); }
  GameLookups& Lookups() { return lookups_; }
  const GameLookups& Lookups() const { return lookups_; }
  // For tests: the clock of the crash-restart window and the status refresh.
  void SetMonitorClock(MonitorClock clock) { clock_ = std::move(clock); }
  const MonitorClock& Clock() const { return clock_; }

  // Opened by InitWithResolver; empty before.
  const std::shared_ptr<orvalo::results::Database>& ResultsDatabase() const;
  // The result-file importer, made by InitWithResolver and watching from OnReady.
  const std::shared_ptr<results::Manager>& ResultImporter() const;
  // The balance-of-performance presets, for the event form; empty before InitWithResolver.
  std::shared_ptr<data::GameStore> GameStore() const override;
  std::shared_ptr<assettocorsaevo::Store> GetGameStore() const;
  // The championships and their manager, made by InitWithResolver; empty before.
  std::shared_ptr<championships::Store> GetChampionshipStore() const override { return championship_store_; }
  std::shared_ptr<championships::ChampionshipManager> ChampionshipManager() const { return championship_manager_; }
  const std::shared_ptr<ManagerStore>& FileStore() const { return store_; }
  std::shared_ptr<MultiGridwarden> Fleet() const { return fleet_.lock(); }
  std::shared_ptr<BaseHandler> Base() const { return base_handler_.lock(); }
  std::shared_ptr<PresetManager> Presets() const { return preset_manager_.lock(); }
  std::shared_ptr<janitor::Janitor> Janitor() const { return janitor_.lock(); }

 private:
  std::shared_ptr<ManagerStore> store_;
  // The Resolver owns these, and each holds the game (the janitor through the
  // game's tasks): weak, so no cycle keeps them.
  std::weak_ptr<MultiGridwarden> fleet_;
  std::weak_ptr<BaseHandler> base_handler_;
  std::weak_ptr<PresetManager> preset_manager_;
  std::weak_ptr<janitor::Janitor> janitor_;
  std::unique_ptr<results::ResultsParts> results_;  // database, importer and pages
  GameLookups lookups_;
  MonitorClock clock_;
  std::vector<GameFeatureRoutes> feature_routes_;
  MenuRegistry menu_;
  std::shared_ptr<AutoFillEntrantHandler> autofill_handler_;
  std::shared_ptr<GameExtras> extras_;  // the balance-of-performance, car-list and crash-dump parts
  std::shared_ptr<championships::Store> championship_store_;
  std::shared_ptr<championships::ChampionshipManager> championship_manager_;
  std::shared_ptr<championships::ChampionshipHandler> championship_handler_;
};

// A new game object, as start-up creates it.
std::shared_ptr<Game> NewGame();

class GameServerImpl : public GameServer,
                       public PostUpdater,
                       public NumConnectedDriversReporter,
                       public CurrentSessionReporter,
                       public LogLineModifier {
 public:
  explicit GameServerImpl(Game& game);
  ~GameServerImpl() override;

  bool CanInstallWithSteamAnonymousAccount() const override { return game_.CanInstallWithSteamAnonymousAccount(); }
  // The results database is the game's to close.
  Status Close() override { return Ok(); }
  ConfigFile DefaultPreset() const override { return game_.DefaultPreset(); }
  ConfigFile DefaultServerConfig() const override { return game_.DefaultServerConfig(); }
  std::string ExecutablePath() const override { return game_.ExecutablePath(); }
  Status InitWithResolver(Resolver& r) override { return game_.InitWithResolver(r); }
  Status Install(const std::string& source, const std::string& target) override { return game_.Install(source, target); }
  std::vector<std::shared_ptr<MenuItem>> ManagerNavigation() const override { return game_.ManagerNavigation(); }
  void ManagerRoutes(httprouter::Router& router, permissions::PermissionAccessHandler& access) override {
    game_.ManagerRoutes(router, access);
  }
  orvalo::MigrationType MigrationType() const override { return game_.MigrationType(); }
  std::string Name() const override { return game_.Name(); }
  std::shared_ptr<GameServer> NewServer() override { return game_.NewServer(); }
  Status OnReady() override { return Ok(); }
  ConfigFile QuickOptions() const override { return game_.QuickOptions(); }
  std::pair<int64_t, int64_t> SteamAppID() const override { return game_.SteamAppID(); }
  std::string SteamForcePlatformType() const override { return game_.SteamForcePlatformType(); }

  std::vector<std::string> AllCurrentConfigFilePaths() const override {
    return {"season_definition.json", "server_config.json", "entry_list.json"};
  }
  Expected<std::vector<ConfigFile>> FinalConfigFiles(const ConfigFile& server_options, Preset& preset) override;
  Expected<Command> GetCommand(const Context& ctx, const std::string& server_folder, const Preset& preset) override;
  Status Init(Server& server) override;
  Status OnStart() override { return Ok(); }
  std::pair<bool, Ports> PortsToOpen(const ConfigFile& server_options) const override;
  std::string ServerName(const ConfigFile& server_options) const override;
  void ServerRoutes(httprouter::Router& router, permissions::PermissionAccessHandler& access) override;
  Status SetupPorts(ConfigFile& server_options, const std::set<uint16_t>& used) override;
  Status PostUpdate() override;

  // Monitoring.
  int NumConnectedDrivers() override;
  std::string CurrentSession() const override;
  std::vector<logview::LineModifierPtr> LogLineModifiers() override;

  // The stored options decoded over a record with everything zero and off.
  Expected<data::ServerOptions> LoadServerOptions() const;
  // The status client's "host:port"; empty before the first start.
  std::string StatusHost() const;

 private:
  // After every end of the process: restarts the event after a crash.
  Status OnServerStop(const ProcessEnd& end);
  std::string ChampionshipNameOf(const Preset& preset) const;

  Game& game_;
  int id_ = -1;
  std::string install_path_;
  std::shared_ptr<ServerStore> store_;
  std::weak_ptr<ServerProcess> process_;
  std::shared_ptr<httputil::ServerHTTPAPIClient> status_client_;
  std::shared_ptr<logmodifiers::CurrentSessionLogModifier> current_session_;
  // Replaced at each start under a terminal and read by the end hook: both on the process's loop task.
  std::shared_ptr<logmodifiers::CrashDetector> crash_detector_;
  std::optional<std::chrono::steady_clock::time_point> last_crash_restart_;
};

}  // namespace orvalo::assettocorsaevo
