#pragma once
// The start-up sequence, from the command line to serving, and the shutdown on
// an interrupt. A failed step serves the failure banner instead of ending.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvalo/game.h"
#include "orvalo/app/startup_flags.h"

namespace orvalo {

using GameFactory = std::function<std::shared_ptr<GameDetails>()>;

// The whole program after main has blocked the shutdown signals; gives the exit status.
int Main(const std::vector<std::string>& argv, const GameFactory& new_game);

// The start-up steps after the flags; gives the exit status.
int Run(const Flags& flags, const GameFactory& new_game);

}  // namespace orvalo
