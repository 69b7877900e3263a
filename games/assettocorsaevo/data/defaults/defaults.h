#pragma once
// The game's defaults: the event every new preset starts from and the options of
// a new server.

#include "games/assettocorsaevo/data/event.h"
#include "games/assettocorsaevo/data/server_options.h"

namespace orvalo::assettocorsaevo::defaults {

// A new default event on every call.
data::Event Event();
// The quick race's defaults: a race weekend at plain track and layout names
// (which no option matches, so the page picks the first), qualifying 10 and a
// 20-minute race, the range over the current car list.
forms::QuickOptions DefaultQuickEvent();
// A new default server configuration on every call.
data::ServerOptions ServerOptions();

}  // namespace orvalo::assettocorsaevo::defaults
