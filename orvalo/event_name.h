#pragma once
// The name a server shows in the game's lobby: the server's own name, or its
// name template filled with the event and championship.

#include <string>
#include <utility>

#include "libs/core/error.h"
#include "orvalo/presets_record.h"
#include "orvalo/store_server.h"

namespace orvalo {

// The name to use, and the error that made it fall back to server_name (or
// none). Every failure still gives a usable name: the plain server name.
std::pair<std::string, std::optional<Error>> GetEventName(const ServerStore& store, const Preset& preset,
                                                          const std::string& server_name,
                                                          const std::string& championship_name);

}  // namespace orvalo
