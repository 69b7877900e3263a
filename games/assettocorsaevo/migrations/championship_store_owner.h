#pragma once
// How the example championship reaches the game's championship store.

#include <memory>

namespace orvalo::championships {
class Store;
}

namespace orvalo::assettocorsaevo::migrations {

// On this game's game object; any other game details are an unknown game.
class ChampionshipStoreOwner {
 public:
  virtual ~ChampionshipStoreOwner() = default;
  // Empty before the game's InitWithResolver.
  virtual std::shared_ptr<championships::Store> GetChampionshipStore() const = 0;
};

}  // namespace orvalo::assettocorsaevo::migrations
