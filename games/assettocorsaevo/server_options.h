/*
 * Keeps the settings in plain structs that ServerOptions gathers, one member for each stored
 * section. The initialisers matter beyond construction: FromJSON skips absent keys, so they are
 * what an older or partial document ends up with.
 */
#pragma once
// One server's game settings, stored as serverOptions.json under "ServerConfig"
// (the keys of the dedicated server's server_config.json), "ServerFlags" and
// "GridwardenServerOptions".

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "orvalo/game.h"

namespace orvalo::assettocorsaevo {

struct ServerConfig {
  std::string ServerName = "Assetto Corsa EVO Server";
  int ServerTCPListenerPort = 9800;
  int ServerUDPListenerPort = 9800;
  int ServerTCPInternalPort = 9800;
  int ServerUDPInternalPort = 9800;
  int ServerHTTPPort = 9801;
  int MaxPlayers = 16;
  bool Cycle = false;
  // Held as raw JSON, so the entries are written back as they were read, whatever their shape.
  record::Json AllowedCarsListFull = record::Json::array();
  std::string DriverPassword;
  std::string SpectatorPassword;
  std::string AdminPassword;
  std::string Type = "MultiplayerServerListSessionType_RANKED";
  std::string EntryListPath;
  std::string ResultsPath;
  std::string TuningType = "TuningAllowed";
};

struct ServerFlags {
  bool NoLobby = false;
};

struct BlocklistedSteamID {
  std::string Name;
  std::string SteamID;
  std::string Reason;
};

struct GridwardenServerOptionsData {
  bool RestartCurrentEventOnServerCrash = false;
  std::vector<BlocklistedSteamID> BlockListedSteamIDs;
};

class ServerOptions : public ConfigData, public PlainTextPasswords {
 public:
  // The types are written with their namespace because the first two members bear the names of
  // their types, which would otherwise change meaning inside the class.
  orvalo::assettocorsaevo::ServerConfig ServerConfig;
  orvalo::assettocorsaevo::ServerFlags ServerFlags;
  GridwardenServerOptionsData GridwardenServerOptions;

  Status FromJSON(const record::Json& j) override;
  record::Json ToJSON() const override;
  // The driver, spectator and admin passwords.
  void RedactPlainTextPasswords(const std::string& mask) override;
};

}  // namespace orvalo::assettocorsaevo
