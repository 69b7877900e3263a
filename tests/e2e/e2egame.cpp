/*
 * Adapts the fake game to Assetto Corsa EVO's names, ports, files and command line, while the
 * results side is a real ResultsParts. InitWithResolver builds results_, OnReady starts it, and
 * the later calls use it only when it exists. Each GameServer keeps the Server handed to Init,
 * because GetCommand reads the stored options through it. Ports travel as JSON keys: SetupPorts
 * writes them into the options record, and PortsToOpen and FinalConfigFiles read them back.
 */
#include "tests/e2e/e2egame.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "libs/fsutil/fsutil.h"
#include "orvalo/multiserver.h"
#include "orvalo/presets_record.h"
#include "pkg/portutil/portutil.h"

namespace orvalo::e2egame {
namespace {

fakegame::Answers GameAnswers() {
  fakegame::Answers a;
  a.name = assettocorsaevo::kGameName;
  a.steam_app_id = {4564210, 3058630};
  a.platform = "windows";
  a.anonymous = false;  // steamcmd signs in with the configured account
  a.executable = kExecutable;
  a.migration_type = "AssettoCorsaEVO";
  a.default_server_options = DefaultServerOptions();
  a.default_preset = DefaultEvent();
  return a;
}

// A ConfigFile without Data reads as an empty object, so callers can look up keys without a null
// check of their own.
record::Json OptionsJSON(const ConfigFile& f) { return f.Data ? f.Data->ToJSON() : record::Json::object(); }

// A missing key, a value that is not an integer and a number outside 1 to 65535 all give 0. The
// range check comes before the cast because narrowing would wrap: 65537 would turn into port 1.
uint16_t PortOf(const record::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return 0;
  int64_t v = it->get<int64_t>();
  return v > 0 && v <= 65535 ? static_cast<uint16_t>(v) : 0;
}

std::shared_ptr<ConfigData> RecordOf(record::Json j) { return std::make_shared<fakegame::Record>(std::move(j)); }

}  // namespace

// TCP and UDP have separate port spaces, so the two listeners can share 9800. HTTP runs over TCP
// and needs a number of its own.
record::Json DefaultServerOptions() {
  return {{"server_name", "Assetto Corsa EVO Server"},
          {"server_tcp_listener_port", 9800},
          {"server_udp_listener_port", 9800},
          {"server_tcp_internal_port", 9800},
          {"server_udp_internal_port", 9800},
          {"server_http_port", 9801},
          {"max_players", 16},
          {"no_lobby", false}};
}

record::Json DefaultEvent() {
  return {{"event", {{"track", "ks_brands_hatch"}, {"layout", "gp"}}},
          {"game_type", "GameModeType_RACE_WEEKEND"},
          {"game_config", {{"practice_duration", 600}, {"race_duration", 1200}}}};
}

Game::Game() : FakeGame(GameAnswers()) {}
Game::~Game() = default;

namespace {
// Content ids as names: the test program has no content lists.
class PlainNamer : public results::ContentNamer {
 public:
  std::string CarName(const std::string& model) const override { return model; }
  // "ks_brands_hatch" with layout "gp" gives "ks_brands_hatch (gp)"; with an empty layout the
  // track id stands alone.
  std::string TrackName(const std::string& track, const std::string& layout) const override {
    return layout.empty() ? track : track + " (" + layout + ")";
  }
};
}  // namespace

// The base step goes first, so its configured error returns before anything is built. results_
// stays null after that error or a failed New, which is why the other methods test it.
Status Game::InitWithResolver(Resolver& r) {
  ORVALO_TRY(FakeGame::InitWithResolver(r));
  auto parts = assettocorsaevo::results::ResultsParts::New(r, std::make_shared<PlainNamer>());
  if (!parts) return Unexpected(parts.error());
  results_ = std::move(*parts);
  return Ok();
}

Status Game::OnReady() {
  ORVALO_TRY(FakeGame::OnReady());
  return results_ ? results_->Start() : Status();
}

// The base Close only logs and returns Ok, so dropping its status loses nothing; the result that
// counts is that of results_.
Status Game::Close() {
  (void)FakeGame::Close();
  return results_ ? results_->Close() : Status();
}

std::vector<std::shared_ptr<MenuItem>> Game::ManagerNavigation() const {
  return results_ ? results_->Navigation() : std::vector<std::shared_ptr<MenuItem>>{};
}

// Does not call the base method, so "ManagerRoutes" does not appear in the call log for this game.
// The same holds for Install and NewServer.
void Game::ManagerRoutes(httprouter::Router& r, permissions::PermissionAccessHandler& a) {
  if (results_) results_->Routes(r, a);
}

// Everything of the base installation the adapter copies.
Status Game::Install(const std::string& source, const std::string& target) {
  namespace fs = std::filesystem;
  // With an error code passed in, a source folder that cannot be opened is reported through ec
  // instead of an exception.
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return Unexpected(Error::Format("read {}: {}", source, ec.message()));
  // The exclusion rule sees top-level names only; what lies inside a folder is left to CopyFolder.
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (assettocorsaevo::LeftOutOfInstall(name)) continue;
    std::string to = (fs::path(target) / name).string();
    Status st = entry.is_directory(ec) ? fsutil::CopyFolder(entry.path().string(), to)
                                       : fsutil::CopyFile(entry.path().string(), to);
    // The first failed copy ends the install, and entries copied before it stay in the target.
    if (!st) return st;
  }
  return Ok();
}

// The return type is qualified because this namespace has a GameServer of its own, which is the
// one make_shared builds. The post-increment numbers the servers from 0.
std::shared_ptr<orvalo::GameServer> Game::NewServer() { return std::make_shared<GameServer>(*this, servers_made++); }

// The pointer is stored before the base Init runs, so it is set even when that returns an error.
// It is not owned: the Server has to outlive the calls that use it.
Status GameServer::Init(Server& server) {
  server_ = &server;
  return FakeServer::Init(server);
}

Expected<std::vector<ConfigFile>> GameServer::FinalConfigFiles(const ConfigFile& options, Preset& preset) {
  record::Json season = DefaultEvent();
  // The default event stays in place unless the preset carries a JSON object. The payload is
  // copied through its text, so the preset itself is not changed.
  if (const record::Json* data = preset.Data.Get<record::Json>(); data && data->is_object()) {
    season = record::Json::parse(data->dump());
  }
  record::Json config = OptionsJSON(options);
  // no_lobby is left out of the written file because GetCommand passes it as a command-line switch
  // instead.
  config.erase("no_lobby");
  config["entry_list_path"] = "entry_list.json";
  // The first two file names must match the arguments in GetCommand, the third the entry_list_path
  // set above, and all three the list in AllCurrentConfigFilePaths.
  return std::vector<ConfigFile>{
      {"Server Config", "server_config.json", RecordOf(std::move(config)), fakegame::EncodeJSON},
      {"Season Definition", "season_definition.json", RecordOf(std::move(season)), fakegame::EncodeJSON},
      {"Entry List", "entry_list.json", RecordOf({{"entrylist", record::Json::array()}}), fakegame::EncodeJSON},
  };
}

// "wine" with the server executable and its two files; "-no_lobby" when the
// stored options ask for it. The program's own environment finds the fake wine.
Expected<Command> GameServer::GetCommand(const Context& ctx, const std::string& folder, const Preset&) {
  if (!server_) return Unexpected(Error::New("e2egame: server not initialised"));
  record::Json stored;
  // The options are loaded anew for each command, so a changed no_lobby counts from the next
  // start.
  ORVALO_TRY(server_->GetStore()->LoadServerOptions(stored));
  Command c;
  c.Path = "wine";
  // The executable carries the folder in its path, while the two JSON files are bare names that
  // rely on c.Dir.
  c.Args = {(std::filesystem::path(folder) / kExecutable).string(), "-configjson", "server_config.json", "-seasonjson",
            "season_definition.json"};
  // value() throws on anything but an object, so the type is checked first; a missing key counts
  // as false.
  if (stored.is_object() && stored.value("no_lobby", false)) c.Args.push_back("-no_lobby");
  c.Dir = folder;
  c.Ctx = ctx;
  return c;
}

// One lookup serves both game entries, because the default options and SetupPorts give the UDP and
// TCP listeners the same number.
std::pair<bool, Ports> GameServer::PortsToOpen(const ConfigFile& options) const {
  record::Json j = OptionsJSON(options);
  uint16_t udp = PortOf(j, "server_udp_listener_port");
  return {false, Ports{{"UDP Port", udp}, {"TCP Port", udp}, {"HTTP (TCP) Port", PortOf(j, "server_http_port")}}};
}

std::string GameServer::ServerName(const ConfigFile& options) const {
  return OptionsJSON(options).value("server_name", "");
}

// A free HTTP port first, then one more for both game listeners; the internal ports stay.
Status GameServer::SetupPorts(ConfigFile& options, const std::set<uint16_t>& used) {
  auto http = portutil::FreeTCPUDPPort(&used);
  if (!http) return Unexpected(http.error());
  auto game = portutil::FreeTCPUDPPort(&used);
  if (!game) return Unexpected(game.error());
  // Record::FromJSON merges keys, so naming just these three leaves the rest of the options as
  // they were. Data must be set here, since it is used without a check.
  return options.Data->FromJSON(
      {{"server_http_port", *http}, {"server_tcp_listener_port", *game}, {"server_udp_listener_port", *game}});
}

}  // namespace orvalo::e2egame
