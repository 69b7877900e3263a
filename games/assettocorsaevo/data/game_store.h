#pragma once
// How the event form reaches the game's balance-of-performance presets.

#include <memory>
#include <vector>

#include "libs/core/expected.h"

namespace orvalo::assettocorsaevo::data {

// Only declared, so the game's header stays free of the records.
struct BalanceOfPerformancePreset;

// The game's store of balance-of-performance presets, as the event form lists them.
class GameStore {
 public:
  virtual ~GameStore() = default;
  virtual Expected<std::vector<BalanceOfPerformancePreset>> ListBalanceOfPerformancePresets() const = 0;
};

// On the game object: its store, when it has one.
class GameStoreOwner {
 public:
  virtual ~GameStoreOwner() = default;
  virtual std::shared_ptr<data::GameStore> GameStore() const = 0;
};

}  // namespace orvalo::assettocorsaevo::data
