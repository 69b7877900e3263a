/*
 * Builds the game's store and page handlers, and looks up the preset an event starts with. The
 * preset handler and the event lookup share one store.
 */
#include "games/assettocorsaevo/handlers/extras.h"

#include "pkg/logging/logging.h"

namespace orvalo::assettocorsaevo {

std::optional<data::BalanceOfPerformancePreset> GameExtras::BalanceOfPerformancePresetFor(const std::string& id) const {
  // An empty id means that no preset was chosen, so it returns without a warning, unlike an id
  // that cannot be found.
  if (!store || id.empty()) return std::nullopt;
  auto found = store->FindBalanceOfPerformancePresetByID(id);
  if (!found) {
    logging::WithError(found.error()).Warnf("Balance of Performance preset {} is not available, starting without it", id);
    return std::nullopt;
  }
  return std::move(*found);
}

GameExtras NewGameExtras(std::shared_ptr<BaseHandler> base, std::shared_ptr<ManagerStore> store,
                         std::shared_ptr<MultiGridwarden> fleet, janitor::Janitor& tasks) {
  GameExtras e;
  e.store = std::make_shared<Store>(std::move(store));
  e.balance_of_performance =
      std::make_shared<BalanceOfPerformanceHandler>(BalanceOfPerformanceHandler::Deps{base, e.store});
  e.cars = std::make_shared<CarsHandler>(CarsHandler::Deps{base});
  // This comes last because base is moved away here, after the handlers above have taken their
  // copies.
  e.crash_dumps = NewCrashDumpsHandler(std::move(base), std::move(fleet), tasks);
  return e;
}

}  // namespace orvalo::assettocorsaevo
