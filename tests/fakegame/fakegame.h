/*
 * Lets a test run the core against a game without a real installation: fill in Answers, build a
 * FakeGame with it, then read the CallLog. NewServer gives out FakeServers that keep a reference
 * to the game, so the game must outlive them. They read the answers through that reference at each
 * call, so a change made by the test reaches existing servers too. Configuration is held in Record
 * objects around plain JSON.
 */
#pragma once
// A game for tests: answers the contract from plain fields, records the calls it
// gets and fails where a test asks it to.

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "orvalo/game.h"

namespace orvalo::fakegame {

// A record kept as a JSON object; decoding merges keys over it.
class Record : public ConfigData {
 public:
  // The default is an empty object, not a JSON null, so a new Record encodes as {} and is ready
  // for merging.
  explicit Record(record::Json j = record::Json::object()) : value(std::move(j)) {}
  Status FromJSON(const record::Json& j) override;
  record::Json ToJSON() const override { return value; }
  record::Json value;
};

// Encodes a Record (any ConfigData) as its JSON text.
Status EncodeJSON(const ConfigData& data, std::string& out);

// Shared by a game and its servers, so a test sees every call in order.
struct CallLog {
  void Add(std::string call);
  std::vector<std::string> All() const;
  // Mutable because All() is const and still has to take the lock.
  mutable std::mutex mu;
  // Reading this directly takes no lock; use All() while other threads may still be adding.
  std::vector<std::string> calls;
};

// The settings of a game and its servers. The defaults describe a working game, so a test sets
// only what it cares about.
struct Answers {
  std::string name = "Fake Game";
  std::pair<int64_t, int64_t> steam_app_id = {1000, 0};
  std::string platform = "linux";
  bool anonymous = true;
  std::string executable = "fakeserver";
  std::string migration_type = "FakeGame";
  // "name" and "port" are the keys FakeServer reads; a replacement without them gives an empty
  // server name and port 0.
  record::Json default_server_options = {{"name", "Fake Server"}, {"port", 9600}};
  record::Json default_preset = {{"track", "ring"}};
  // Errors to give, empty for success.
  Error init_with_resolver, on_ready, server_init, server_on_start, post_update;
  // Only this server index (0-based, in NewServer order) fails Init or OnStart; -1: every one.
  int failing_server = -1;
};

class FakeServer;

class FakeGame : public GameDetails {
 public:
  // The default argument is evaluated per construction, so each game gets its own log. Pass one
  // log to several games to see their calls in a single sequence. It must not be null, as the
  // methods use it unchecked.
  explicit FakeGame(Answers a = {}, std::shared_ptr<CallLog> log = std::make_shared<CallLog>())
      : answers(std::move(a)), log(std::move(log)) {}

  bool CanInstallWithSteamAnonymousAccount() const override { return answers.anonymous; }
  Status Close() override;
  ConfigFile DefaultPreset() const override;
  ConfigFile DefaultServerConfig() const override;
  std::string ExecutablePath() const override { return answers.executable; }
  Status InitWithResolver(Resolver& r) override;
  Status Install(const std::string& source, const std::string& target) override;
  std::vector<std::shared_ptr<MenuItem>> ManagerNavigation() const override { return {}; }
  // Leaves a log entry but adds no routes.
  void ManagerRoutes(httprouter::Router&, permissions::PermissionAccessHandler&) override { log->Add("ManagerRoutes"); }
  orvalo::MigrationType MigrationType() const override { return {answers.migration_type}; }
  std::string Name() const override { return answers.name; }
  std::shared_ptr<GameServer> NewServer() override;
  Status OnReady() override;
  ConfigFile QuickOptions() const override { return {"", "", std::make_shared<Record>(), nullptr}; }
  std::pair<int64_t, int64_t> SteamAppID() const override { return answers.steam_app_id; }
  std::string SteamForcePlatformType() const override { return answers.platform; }

  // Read at each call and not cached, so a test can change an answer or an error between two
  // calls.
  Answers answers;
  std::shared_ptr<CallLog> log;
  // Doubles as the index of the next server: the first gets 0, the second 1. It is not lowered
  // when a server goes away.
  int servers_made = 0;
};

// The same game with the post-update capability.
class FakeGameWithPostUpdate : public FakeGame, public PostUpdater {
 public:
  using FakeGame::FakeGame;
  // Logs first, then gives the post_update error if one is set. Plain FakeGame does not implement
  // PostUpdater, so the pair covers games with and without this step.
  Status PostUpdate() override;
};

// One server of a FakeGame. Questions about the game are forwarded to it, so both give the same
// answer, while the start-up calls and the port and file methods are the server's own.
class FakeServer : public GameServer {
 public:
  FakeServer(FakeGame& game, int index) : game_(game), index_(index) {}

  bool CanInstallWithSteamAnonymousAccount() const override { return game_.CanInstallWithSteamAnonymousAccount(); }
  // Succeeds without logging, so a "Close" in the log comes from the game itself. InitWithResolver
  // and OnReady below are silent in the same way.
  Status Close() override { return Ok(); }
  ConfigFile DefaultPreset() const override { return game_.DefaultPreset(); }
  ConfigFile DefaultServerConfig() const override { return game_.DefaultServerConfig(); }
  std::string ExecutablePath() const override { return game_.ExecutablePath(); }
  Status InitWithResolver(Resolver&) override { return Ok(); }
  // Goes through the game's virtual method, so a derived game's Install is used here as well.
  Status Install(const std::string& s, const std::string& t) override { return game_.Install(s, t); }
  std::vector<std::shared_ptr<MenuItem>> ManagerNavigation() const override { return {}; }
  void ManagerRoutes(httprouter::Router&, permissions::PermissionAccessHandler&) override {}
  orvalo::MigrationType MigrationType() const override { return game_.MigrationType(); }
  std::string Name() const override { return game_.Name(); }
  // Servers made through a server come from the same game and continue its numbering.
  std::shared_ptr<GameServer> NewServer() override { return game_.NewServer(); }
  Status OnReady() override { return Ok(); }
  ConfigFile QuickOptions() const override { return game_.QuickOptions(); }
  std::pair<int64_t, int64_t> SteamAppID() const override { return game_.SteamAppID(); }
  std::string SteamForcePlatformType() const override { return game_.SteamForcePlatformType(); }

  std::vector<std::string> AllCurrentConfigFilePaths() const override { return {"server.json"}; }
  Expected<std::vector<ConfigFile>> FinalConfigFiles(const ConfigFile& options, Preset&) override;
  Expected<Command> GetCommand(const Context& ctx, const std::string& folder, const Preset&) override;
  Status Init(Server&) override;
  Status OnStart() override;
  std::pair<bool, Ports> PortsToOpen(const ConfigFile& options) const override;
  std::string ServerName(const ConfigFile& options) const override;
  void ServerRoutes(httprouter::Router&, permissions::PermissionAccessHandler&) override {}
  Status SetupPorts(ConfigFile& options, const std::set<uint16_t>& used) override;

  int Index() const { return index_; }

 private:
  // With failing_server at -1 every server qualifies; with 1 only the second one does. Callers
  // also require that an error is set, so this alone makes nothing fail.
  bool Fails() const { return game_.answers.failing_server < 0 || game_.answers.failing_server == index_; }
  FakeGame& game_;
  int index_;
};

}  // namespace orvalo::fakegame
