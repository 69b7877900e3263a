#pragma once
// The game of the end-to-end program: answers the contract the way the game
// adapter does where the program's pages and processes touch it (executable
// name, install exclusions, ports, the three configuration files and the
// "wine" command line), so the real core runs the fake dedicated server
// through the fake wine.

#include <memory>
#include <string>

// The adapter's header only, for its names and install rule: linking the
// adapter would register its own game object beside this one.
#include "games/assettocorsaevo/game.h"
#include "games/assettocorsaevo/results/results_parts.h"
#include "tests/fakegame/fakegame.h"

namespace orvalo::e2egame {

using assettocorsaevo::kExecutable;

// The options record's keys are those of the dedicated server's server_config.json.
record::Json DefaultServerOptions();
// The event payload: its season becomes season_definition.json.
record::Json DefaultEvent();

class Game : public fakegame::FakeGame {
 public:
  Game();
  ~Game() override;
  Status Install(const std::string& source, const std::string& target) override;
  std::shared_ptr<GameServer> NewServer() override;
  // The results side as the adapter builds it: database, importer and pages.
  Status InitWithResolver(Resolver& r) override;
  Status OnReady() override;
  Status Close() override;
  std::vector<std::shared_ptr<MenuItem>> ManagerNavigation() const override;
  void ManagerRoutes(httprouter::Router& r, permissions::PermissionAccessHandler& a) override;

 private:
  std::unique_ptr<assettocorsaevo::results::ResultsParts> results_;
};

class GameServer : public fakegame::FakeServer {
 public:
  GameServer(Game& game, int index) : FakeServer(game, index) {}

  std::vector<std::string> AllCurrentConfigFilePaths() const override {
    return {"season_definition.json", "server_config.json", "entry_list.json"};
  }
  Expected<std::vector<ConfigFile>> FinalConfigFiles(const ConfigFile& options, Preset& preset) override;
  Expected<Command> GetCommand(const Context& ctx, const std::string& folder, const Preset& preset) override;
  Status Init(Server& server) override;
  std::pair<bool, Ports> PortsToOpen(const ConfigFile& options) const override;
  std::string ServerName(const ConfigFile& options) const override;
  Status SetupPorts(ConfigFile& options, const std::set<uint16_t>& used) override;

 private:
  Server* server_ = nullptr;
};

}  // namespace orvalo::e2egame
