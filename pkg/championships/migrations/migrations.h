#pragma once
// The championship data migrations: each run once per data directory, at
// start-up, after the manager's and the game's. The count of those done is
// ChampionshipVersion of the meta record "manager_versions"; it is saved once,
// after the last one, so a failure makes the next start run every migration
// from the old count again (each of them repeats harmlessly).

#include <memory>
#include <string>
#include <vector>

#include "libs/core/context.h"
#include "libs/core/expected.h"
#include "orvalo/game.h"
#include "pkg/championships/repairs.h"
#include "pkg/championships/store.h"

namespace orvalo::championships {

inline const orvalo::MigrationType kChampionshipMigrationType{"Championship"};

class Migration {
 public:
  virtual ~Migration() = default;
  virtual Status Migrate(const Context& ctx, Store& store) = 0;
  virtual orvalo::MigrationType MigrationType() const = 0;
  // May be empty: then nothing is logged and no action is set.
  virtual std::string String() const = 0;
};
using MigrationPtr = std::shared_ptr<Migration>;

// The eight migrations, in the order they run.
const std::vector<MigrationPtr>& ChampionshipMigrations();

// Runs the pending migrations as the internal actor "Migration".
Status Migrate(const Context& ctx, Store& store);
// The same over another list.
Status Migrate(const Context& ctx, Store& store, const std::vector<MigrationPtr>& all);

}  // namespace orvalo::championships
