#pragma once
// The Assetto Corsa EVO adapter: the game object and the game server of one
// server instance. Answers that need the event model, the stores, the results
// or the championships are marked seams until those parts land.

#include <memory>
#include <string>
#include <string_view>

#include "games/assettocorsaevo/data/game_store.h"
#include "orvalo/game.h"

namespace orvalo::results {
class Database;
}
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

inline constexpr const char* kGameName = "Assetto Corsa EVO";
inline constexpr const char* kExecutable = "AssettoCorsaEVOServer.exe";

// Entries of the base installation a server's folder does not get: steamcmd's
// records, the manager's own folder, the redistributables and the launchers.
inline bool LeftOutOfInstall(std::string_view name) {
  return name == "steamapps" || name == "_manager" || name == "_CommonRedist" || name.rfind("ServerLauncher", 0) == 0;
}

// Given by the parts of the adapter that are not built yet.
extern const Error ErrNotBuilt;  // "assettocorsaevo: not available in this build yet"

class Game : public GameDetails, public data::GameStoreOwner {
 public:
  Game();
  ~Game() override;
  bool CanInstallWithSteamAnonymousAccount() const override { return false; }
  // Ends the result-file watcher, then closes the results database.
  Status Close() override;
  ConfigFile DefaultPreset() const override;
  ConfigFile DefaultServerConfig() const override;
  std::string ExecutablePath() const override { return kExecutable; }
  Status InitWithResolver(Resolver& r) override;
  Status Install(const std::string& source, const std::string& target) override;
  std::vector<std::shared_ptr<MenuItem>> ManagerNavigation() const override;
  void ManagerRoutes(httprouter::Router& router, permissions::PermissionAccessHandler& access) override;
  orvalo::MigrationType MigrationType() const override { return {"AssettoCorsaEVO"}; }
  std::string Name() const override { return kGameName; }
  std::shared_ptr<GameServer> NewServer() override;
  Status OnReady() override;
  ConfigFile QuickOptions() const override;
  std::pair<int64_t, int64_t> SteamAppID() const override { return {4564210, 3058630}; }
  std::string SteamForcePlatformType() const override { return "windows"; }

  // Opened by InitWithResolver; empty before.
  const std::shared_ptr<orvalo::results::Database>& ResultsDatabase() const;
  // The result-file importer, made by InitWithResolver and watching from OnReady.
  const std::shared_ptr<results::Manager>& ResultImporter() const;
  // The balance-of-performance presets, for the event form; empty before InitWithResolver.
  std::shared_ptr<data::GameStore> GameStore() const override;
  std::shared_ptr<assettocorsaevo::Store> GetGameStore() const;

 private:
  std::unique_ptr<results::ResultsParts> results_;  // database, importer and pages
  std::shared_ptr<AutoFillEntrantHandler> autofill_handler_;
  std::shared_ptr<GameExtras> extras_;  // the balance-of-performance, car-list and crash-dump parts
};

// A new game object, as start-up creates it.
std::shared_ptr<Game> NewGame();

class GameServerImpl : public GameServer, public PostUpdater {
 public:
  explicit GameServerImpl(Game& game) : game_(game) {}

  bool CanInstallWithSteamAnonymousAccount() const override { return game_.CanInstallWithSteamAnonymousAccount(); }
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
  Expected<std::vector<ConfigFile>> FinalConfigFiles(const ConfigFile& server_options, const Preset& preset) override;
  Expected<Command> GetCommand(const Context& ctx, const std::string& server_folder, const Preset& preset) override;
  Status Init(Server& server) override;
  Status OnStart() override { return Ok(); }
  std::pair<bool, Ports> PortsToOpen(const ConfigFile& server_options) const override;
  std::string ServerName(const ConfigFile& server_options) const override;
  void ServerRoutes(httprouter::Router& router, permissions::PermissionAccessHandler& access) override;
  Status SetupPorts(ConfigFile& server_options, const std::set<uint16_t>& used) override;
  Status PostUpdate() override;

 private:
  Game& game_;
  Server* server_ = nullptr;
};

}  // namespace orvalo::assettocorsaevo
