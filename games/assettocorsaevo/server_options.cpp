/*
 * Converts a server's game settings to and from their stored JSON. FromJSON lays the keys it finds
 * over the values the object already has, so an absent or null key leaves a default standing,
 * while ToJSON writes each setting. The two spell the key names out separately, so a new setting
 * needs a line in both to survive a save and a reload.
 */
#include "games/assettocorsaevo/server_options.h"

namespace orvalo::assettocorsaevo {
namespace {

// Sets out from j[key] when the key is there and not null.
template <typename T>
void Take(const record::Json& j, const char* key, T& out) {
  // A value of the wrong type makes get throw; FromJSON catches that and returns it as an error.
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}

}  // namespace

// Fields are set one after another, so after an error those read before the bad value hold the new
// settings and the others the old. Text in "max_players", for instance, comes after the name and
// ports have been taken.
Status ServerOptions::FromJSON(const record::Json& j) {
  if (!j.is_object()) return Unexpected(Error::New("assettocorsaevo: server options are not a JSON object"));
  try {
    // A section that is absent or not an object is passed over, and its settings stay as they are.
    if (auto it = j.find("ServerConfig"); it != j.end() && it->is_object()) {
      const auto& c = *it;
      auto& s = ServerConfig;
      Take(c, "server_name", s.ServerName);
      Take(c, "server_tcp_listener_port", s.ServerTCPListenerPort);
      Take(c, "server_udp_listener_port", s.ServerUDPListenerPort);
      Take(c, "server_tcp_internal_port", s.ServerTCPInternalPort);
      Take(c, "server_udp_internal_port", s.ServerUDPInternalPort);
      Take(c, "server_http_port", s.ServerHTTPPort);
      Take(c, "max_players", s.MaxPlayers);
      Take(c, "cycle", s.Cycle);
      Take(c, "allowed_cars_list_full", s.AllowedCarsListFull);
      Take(c, "driver_password", s.DriverPassword);
      Take(c, "spectator_password", s.SpectatorPassword);
      Take(c, "admin_password", s.AdminPassword);
      Take(c, "type", s.Type);
      Take(c, "entry_list_path", s.EntryListPath);
      Take(c, "results_path", s.ResultsPath);
      Take(c, "tuning_type", s.TuningType);
    }
    if (auto it = j.find("ServerFlags"); it != j.end() && it->is_object()) Take(*it, "NoLobby", ServerFlags.NoLobby);
    if (auto it = j.find("GridwardenServerOptions"); it != j.end() && it->is_object()) {
      Take(*it, "RestartCurrentEventOnServerCrash", GridwardenServerOptions.RestartCurrentEventOnServerCrash);
      if (auto b = it->find("BlockListedSteamIDs"); b != it->end() && b->is_array()) {
        // A stored array replaces the list, even when it is empty. Without the clear, loading into
        // an object that has rows would append to them.
        GridwardenServerOptions.BlockListedSteamIDs.clear();
        for (const auto& row : *b) {
          BlocklistedSteamID id;
          Take(row, "Name", id.Name);
          Take(row, "SteamID", id.SteamID);
          Take(row, "Reason", id.Reason);
          GridwardenServerOptions.BlockListedSteamIDs.push_back(std::move(id));
        }
      }
    }
  } catch (const record::Json::exception& e) {
    return Unexpected(Error::Format("assettocorsaevo: server options: {}", e.what()));
  }
  return Ok();
}

record::Json ServerOptions::ToJSON() const {
  const auto& s = ServerConfig;
  record::Json config = {
      {"server_name", s.ServerName},
      {"server_tcp_listener_port", s.ServerTCPListenerPort},
      {"server_udp_listener_port", s.ServerUDPListenerPort},
      {"server_tcp_internal_port", s.ServerTCPInternalPort},
      {"server_udp_internal_port", s.ServerUDPInternalPort},
      {"server_http_port", s.ServerHTTPPort},
      {"max_players", s.MaxPlayers},
      {"cycle", s.Cycle},
      {"allowed_cars_list_full", s.AllowedCarsListFull},
      {"driver_password", s.DriverPassword},
      {"spectator_password", s.SpectatorPassword},
      {"admin_password", s.AdminPassword},
      {"type", s.Type},
      {"entry_list_path", s.EntryListPath},
      {"results_path", s.ResultsPath},
      {"tuning_type", s.TuningType},
  };
  // Made an array explicitly: a default Json is null, and an empty blocklist would then be stored
  // as null, which FromJSON ignores.
  record::Json blocked = record::Json::array();
  for (const auto& b : GridwardenServerOptions.BlockListedSteamIDs) {
    blocked.push_back({{"Name", b.Name}, {"SteamID", b.SteamID}, {"Reason", b.Reason}});
  }
  record::Json out;
  out["ServerConfig"] = std::move(config);
  out["ServerFlags"] = {{"NoLobby", ServerFlags.NoLobby}};
  out["GridwardenServerOptions"] = {
      {"RestartCurrentEventOnServerCrash", GridwardenServerOptions.RestartCurrentEventOnServerCrash},
      {"BlockListedSteamIDs", blocked}};
  return out;
}

// Changes the object itself, so a later ToJSON writes the mask. Empty passwords are masked too,
// which hides whether one was set.
void ServerOptions::RedactPlainTextPasswords(const std::string& mask) {
  ServerConfig.DriverPassword = mask;
  ServerConfig.SpectatorPassword = mask;
  ServerConfig.AdminPassword = mask;
}

}  // namespace orvalo::assettocorsaevo
