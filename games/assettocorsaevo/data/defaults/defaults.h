#pragma once
// The game's defaults: the event every new preset starts from and the options of
// a new server.

#include "games/assettocorsaevo/data/event.h"
#include "games/assettocorsaevo/data/server_options.h"

namespace orvalo::assettocorsaevo::defaults {

// A new default event on every call.
data::Event Event();
// A new default server configuration on every call.
data::ServerOptions ServerOptions();

}  // namespace orvalo::assettocorsaevo::defaults
