/*
 * Carries out the fake game's calls by logging them and returning the outcome configured in
 * Answers. Servers write to their game's log and take their errors from its answers. Options stay
 * in one Record: SetupPorts merges a port into it, and PortsToOpen, ServerName and
 * FinalConfigFiles read from it.
 */
#include "tests/fakegame/fakegame.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvalo::fakegame {

Status Record::FromJSON(const record::Json& j) {
  if (!j.is_object()) return Unexpected(Error::New("fakegame: record is not an object"));
  // Merges at the top level only: {"port": 9601} over {"name": "A", "port": 9600} keeps the name,
  // but a nested object is replaced whole.
  for (const auto& [k, v] : j.items()) value[k] = v;
  return Ok();
}

Status EncodeJSON(const ConfigData& data, std::string& out) {
  out = data.ToJSON().dump();
  return Ok();
}

void CallLog::Add(std::string call) {
  std::lock_guard lock(mu);
  calls.push_back(std::move(call));
}

// Returns a copy made under the lock, so the caller can walk it while other threads still add
// calls.
std::vector<std::string> CallLog::All() const {
  std::lock_guard lock(mu);
  return calls;
}

Status FakeGame::Close() {
  log->Add("Close");
  return Ok();
}

// Each call wraps a new copy, so editing the returned record does not alter the configured
// answers.
ConfigFile FakeGame::DefaultPreset() const { return {"", "", std::make_shared<Record>(answers.default_preset), nullptr}; }

ConfigFile FakeGame::DefaultServerConfig() const {
  return {"", "", std::make_shared<Record>(answers.default_server_options), nullptr};
}

Status FakeGame::InitWithResolver(Resolver&) {
  log->Add("InitWithResolver");
  if (answers.init_with_resolver) return Unexpected(answers.init_with_resolver);
  return Ok();
}

Status FakeGame::Install(const std::string& source, const std::string& target) {
  log->Add(fmt::format("Install {} {}", source, target));
  return Ok();
}

std::shared_ptr<GameServer> FakeGame::NewServer() {
  log->Add("NewServer");
  return std::make_shared<FakeServer>(*this, servers_made++);
}

Status FakeGame::OnReady() {
  log->Add("OnReady");
  if (answers.on_ready) return Unexpected(answers.on_ready);
  return Ok();
}

Status FakeGameWithPostUpdate::PostUpdate() {
  log->Add("PostUpdate");
  if (answers.post_update) return Unexpected(answers.post_update);
  return Ok();
}

Expected<std::vector<ConfigFile>> FakeServer::FinalConfigFiles(const ConfigFile& options, Preset&) {
  // Passes on the same Data pointer, not a copy, so the file is encoded from the options as they
  // are at that time.
  return std::vector<ConfigFile>{{"Server Config", "server.json", options.Data, EncodeJSON}};
}

Expected<Command> FakeServer::GetCommand(const Context& ctx, const std::string& folder, const Preset&) {
  Command c;
  c.Path = folder + "/" + game_.ExecutablePath();
  c.Dir = folder;
  c.Ctx = ctx;
  return c;
}

Status FakeServer::Init(Server&) {
  // Logged before the failure check, so a refused Init still shows in the log.
  game_.log->Add(fmt::format("Init {}", index_));
  if (game_.answers.server_init && Fails()) return Unexpected(game_.answers.server_init);
  return Ok();
}

Status FakeServer::OnStart() {
  game_.log->Add(fmt::format("OnStart {}", index_));
  if (game_.answers.server_on_start && Fails()) return Unexpected(game_.answers.server_on_start);
  return Ok();
}

std::pair<bool, Ports> FakeServer::PortsToOpen(const ConfigFile& options) const {
  // Options without Data or without a "port" key give port 0.
  int port = options.Data ? options.Data->ToJSON().value("port", 0) : 0;
  return {false, Ports{{"Port", static_cast<uint16_t>(port)}}};
}

std::string FakeServer::ServerName(const ConfigFile& options) const {
  return options.Data ? options.Data->ToJSON().value("name", "") : "";
}

Status FakeServer::SetupPorts(ConfigFile& options, const std::set<uint16_t>& used) {
  // Takes the first number from 9600 up that is not in the set: with 9600 and 9601 used, it picks
  // 9602. Only the set is consulted; no socket is opened.
  uint16_t port = 9600;
  while (used.count(port)) ++port;
  return options.Data->FromJSON({{"port", port}});
}

}  // namespace orvalo::fakegame
