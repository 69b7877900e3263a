#pragma once
// The game's own pages and store, built together at start-up: the
// balance-of-performance presets, the car list and the crash dumps.

#include <memory>
#include <optional>
#include <string>

#include "games/assettocorsaevo/handlers/bop.h"
#include "games/assettocorsaevo/handlers/cars.h"
#include "games/assettocorsaevo/handlers/crash_dumps.h"
#include "games/assettocorsaevo/store/store.h"

namespace orvalo::assettocorsaevo {

struct GameExtras {
  std::shared_ptr<Store> store;
  std::shared_ptr<BalanceOfPerformanceHandler> balance_of_performance;
  std::shared_ptr<CarsHandler> cars;
  std::shared_ptr<CrashDumpsHandler> crash_dumps;

  // The preset an event names; none when it is missing or deleted, so the event starts without one.
  std::optional<data::BalanceOfPerformancePreset> BalanceOfPerformancePresetFor(const std::string& id) const;
};

// Registers "Clean Up Crash Dumps" on the task runner (a failure ends the program).
GameExtras NewGameExtras(std::shared_ptr<BaseHandler> base, std::shared_ptr<ManagerStore> store,
                         std::shared_ptr<MultiGridwarden> fleet, janitor::Janitor& tasks);

}  // namespace orvalo::assettocorsaevo
