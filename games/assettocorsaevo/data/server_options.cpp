#include "games/assettocorsaevo/data/server_options.h"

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

}  // namespace orvalo::assettocorsaevo::data
