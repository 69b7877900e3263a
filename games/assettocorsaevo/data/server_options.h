#pragma once
// One server's game settings, stored as serverOptions.json under "ServerConfig"
// (the keys of server_config.json), "ServerFlags" and "GridwardenServerOptions".

#include <string>
#include <vector>

#include "games/assettocorsaevo/config/config.h"
#include "libs/record/record.h"
#include "orvalo/config_record.h"
#include "orvalo/game.h"

namespace orvalo::assettocorsaevo::data {

struct ServerFlags {
  bool NoLobby = false;  // the server does not register with the game's lobby
};
ORVALO_RECORD_EXTERN(ServerFlags, ORVALO_FIELD(NoLobby));

struct BlocklistedSteamID {
  std::string Name;
  std::string SteamID;
  std::string Reason;
};
ORVALO_RECORD_EXTERN(BlocklistedSteamID, ORVALO_FIELD(Name), ORVALO_FIELD(SteamID), ORVALO_FIELD(Reason));

using BlocklistedSteamIDs = std::vector<BlocklistedSteamID>;
// The Steam ID of every row that has one, in row order.
std::vector<std::string> SteamIDs(const BlocklistedSteamIDs& rows);

struct GridwardenServerOptionsData {
  bool RestartCurrentEventOnServerCrash = false;
  BlocklistedSteamIDs BlockListedSteamIDs;
};
ORVALO_RECORD_EXTERN(GridwardenServerOptionsData, ORVALO_FIELD(RestartCurrentEventOnServerCrash),
              ORVALO_FIELD(BlockListedSteamIDs));

// The server's own name, ports, player maximum, passwords and list session type
// are in ServerConfig; its cars, cycle, tuning type and paths come from the
// event and the start.
class ServerOptions : public SelfDescribedConfigData<ServerOptions>,
                      public PlainTextPasswords,
                      public PresetFormOverride {
 public:
  config::ServerConfig ServerConfig;
  data::ServerFlags ServerFlags;
  GridwardenServerOptionsData GridwardenServerOptions;

  // The driver, spectator and admin passwords.
  void RedactPlainTextPasswords(const std::string& mask) override;
  // A forms::ServerConfigForm of these options.
  Expected<record::Any> ToForm(const GameDetails& game) const override;
  // Rebuilds the options from a decoded forms::ServerConfigForm: the server's own
  // settings only, the internal ports following the listener ports.
  Status FromForm(const record::Any& form) override;
};
ORVALO_RECORD_EXTERN(ServerOptions, ORVALO_FIELD(ServerConfig), ORVALO_FIELD(ServerFlags),
              ORVALO_FIELD(GridwardenServerOptions));

}  // namespace orvalo::assettocorsaevo::data
