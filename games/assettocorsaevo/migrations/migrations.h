#pragma once
// The game's data migrations, run once each, in order, after the manager's own:
// starter presets and an example championship, server options that later
// versions added, and new permission keys for the groups that already hold a
// related key. New migrations are only ever appended: the stored count says how
// many have run.

#include <vector>

#include "games/assettocorsaevo/migrations/championship_store_owner.h"
#include "internal/migrations/migrations.h"

namespace orvalo::assettocorsaevo::migrations {

using orvalo::migrations::MigrationPtr;

extern const Error ErrUnknownGameType;  // "migrations: unknown game type"

// The game's list in running order.
std::vector<MigrationPtr> GameMigrations();
// Appends the list to the runner's registry, once per process.
void RegisterGameMigrations();

}  // namespace orvalo::assettocorsaevo::migrations
