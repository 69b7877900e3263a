#pragma once
// A fake game server whose command runs the fake dedicated server through the
// fake wine, as the real adapter starts it: for tests that need a process that
// keeps running until it is stopped. Link orvalo_test_doubles for the paths.

#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/fakegame/fakegame.h"
#include "tests/fakeserver/doubles.h"

extern char** environ;

namespace orvalo::fakegame {

// The fake dedicated server's command in folder, as the real adapter gives it,
// run by program: the test's environment with the fake wine first on PATH and
// none of the fake server's own settings, which the caller adds.
inline Command FakeServerCommand(const std::string& program, const std::string& folder) {
  Command c;
  c.Path = program;
  c.Args = {folder + "/AssettoCorsaEVOServer.exe", "-configjson", "server_config.json", "-seasonjson",
            "season_definition.json"};
  c.Dir = folder;
  for (char** e = environ; e && *e; ++e) {
    std::string v = *e;
    if (v.rfind("PATH=", 0) == 0) v = "PATH=" + testdoubles::FakeWineDir() + ":" + v.substr(5);
    if (v.rfind("FAKESERVER_", 0) == 0 || v.rfind("ORVALO_PTY_ENABLED=", 0) == 0) continue;
    c.Env.push_back(v);
  }
  return c;
}

// The two files that command names.
inline std::vector<ConfigFile> FakeServerConfigFiles() {
  auto config = std::make_shared<Record>(record::Json{{"server_name", "Test"}});
  auto season = std::make_shared<Record>(record::Json{{"event", {{"track", "ring"}}}});
  return {{"Server Config", "server_config.json", config, EncodeJSON},
          {"Season", "season_definition.json", season, EncodeJSON}};
}

class RunningServer : public FakeServer {
 public:
  // dir receives the process's pid file.
  RunningServer(FakeGame& game, std::string dir) : FakeServer(game, 0), dir_(std::move(dir)) {}

  std::vector<std::string> AllCurrentConfigFilePaths() const override {
    return {"season_definition.json", "server_config.json", "entry_list.json"};
  }

  Expected<std::vector<ConfigFile>> FinalConfigFiles(const ConfigFile&, Preset&) override {
    return FakeServerConfigFiles();
  }

  Expected<Command> GetCommand(const Context& ctx, const std::string& folder, const Preset&) override {
    Command c = FakeServerCommand("wine", folder);
    c.Env.push_back("FAKESERVER_QUIET=1");
    c.Env.push_back("FAKESERVER_PID_FILE=" + dir_ + "/pid");
    c.Env.push_back("FAKESERVER_SCRIPT=line started");
    // Unbound, cancelling the run leaves the process alone: only a kill ends it.
    c.Ctx = bind_ctx ? ctx : Context::Background();
    return c;
  }

  std::pair<bool, Ports> PortsToOpen(const ConfigFile&) const override { return {false, {}}; }

  bool bind_ctx = true;

 private:
  std::string dir_;
};

// The same with the post-update capability, recorded in the game's call log.
class RunningServerWithPostUpdate : public RunningServer, public PostUpdater {
 public:
  RunningServerWithPostUpdate(FakeGame& game, std::string dir) : RunningServer(game, dir), game_(game) {}
  Status PostUpdate() override {
    game_.log->Add("Server PostUpdate");
    return Ok();
  }

 private:
  FakeGame& game_;
};

}  // namespace orvalo::fakegame
