/*
 * Turns one server's options into their form and back again, and also draws the blocked Steam IDs
 * from them and masks their passwords. FromForm builds the server config anew from the form alone,
 * so a config setting the form does not carry falls back to its default. ToForm and FromForm must
 * therefore stay in step: a setting handled by only one of them does not survive a save.
 */
#include "games/assettocorsaevo/data/server_options.h"

#include <stdexcept>

#include "games/assettocorsaevo/forms/server_config_form.h"

namespace orvalo::assettocorsaevo::data {

std::vector<std::string> SteamIDs(const BlocklistedSteamIDs& rows) {
  std::vector<std::string> out;
  for (const BlocklistedSteamID& r : rows) {
    if (!r.SteamID.empty()) out.push_back(r.SteamID);
  }
  return out;
}

void ServerOptions::RedactPlainTextPasswords(const std::string& mask) {
  ServerConfig.DriverPassword = mask;
  ServerConfig.SpectatorPassword = mask;
  ServerConfig.AdminPassword = mask;
}

Expected<record::Any> ServerOptions::ToForm(const GameDetails&) const {
  forms::ServerConfigForm f;
  const config::ServerConfig& s = ServerConfig;
  forms::ServerDetailsSection& d = f.ServerDetailsSection;
  d.ServerName = s.ServerName;
  d.MaxPlayers = s.MaxPlayers;
  d.DriverPassword = s.DriverPassword;
  d.SpectatorPassword = s.SpectatorPassword;
  d.AdminPassword = s.AdminPassword;
  d.ServerListSessionType = forms::ServerListSessionTypeSelect(s.Type);
  d.RestartCurrentEventOnServerCrash = GridwardenServerOptions.RestartCurrentEventOnServerCrash;

  forms::NetworkSettingsSection& n = f.NetworkSettingsSection;
  n.TCPPort = s.ServerTCPListenerPort;
  n.UDPPort = s.ServerUDPListenerPort;
  n.HTTPPort = s.ServerHTTPPort;
  // The form asks the positive question, so the flag is turned round here and again in FromForm.
  n.RegisterToLobby = !ServerFlags.NoLobby;

  for (const BlocklistedSteamID& b : GridwardenServerOptions.BlockListedSteamIDs) {
    f.BlocklistSection.BlocklistedSteamIDs.push_back({b.Name, b.SteamID, b.Reason});
  }
  return record::Any::Of(std::move(f));
}

Status ServerOptions::FromForm(const record::Any& any) {
  const forms::ServerConfigForm* f = any.Get<forms::ServerConfigForm>();
  // Get gives null for a record of another type and for an empty Any. That is a caller's mistake,
  // not bad input, so it throws instead of returning a Status.
  if (!f) throw std::logic_error("assettocorsaevo: server options are rebuilt only from their own form");
  const forms::ServerDetailsSection& d = f->ServerDetailsSection;
  const forms::NetworkSettingsSection& n = f->NetworkSettingsSection;

  // Cars, cycle, tuning type and paths are the event's and the start's.
  config::ServerConfig s;
  s.ServerName = d.ServerName;
  s.ServerTCPListenerPort = n.TCPPort;
  // The form has one port for each protocol; the internal port follows it, so a differing internal
  // port is not kept.
  s.ServerTCPInternalPort = n.TCPPort;
  s.ServerUDPListenerPort = n.UDPPort;
  s.ServerUDPInternalPort = n.UDPPort;
  s.ServerHTTPPort = n.HTTPPort;
  s.MaxPlayers = static_cast<int>(d.MaxPlayers.Int());
  s.DriverPassword = d.DriverPassword;
  s.SpectatorPassword = d.SpectatorPassword;
  s.AdminPassword = d.AdminPassword;
  s.Type = d.ServerListSessionType.Value();

  BlocklistedSteamIDs blocked;
  for (const forms::BlockListSteamID& row : f->BlocklistSection.BlocklistedSteamIDs) {
    blocked.push_back({row.Name, row.SteamID, row.Reason});
  }

  // Members are written only from here on, after the form check and the conversions.
  ServerConfig = std::move(s);
  ServerFlags.NoLobby = !n.RegisterToLobby;
  GridwardenServerOptions.RestartCurrentEventOnServerCrash = d.RestartCurrentEventOnServerCrash;
  GridwardenServerOptions.BlockListedSteamIDs = std::move(blocked);
  return Ok();
}

ORVALO_RECORD_DEFINE(ServerFlags);
ORVALO_RECORD_DEFINE(BlocklistedSteamID);
ORVALO_RECORD_DEFINE(GridwardenServerOptionsData);
ORVALO_RECORD_DEFINE(ServerOptions);

}  // namespace orvalo::assettocorsaevo::data
