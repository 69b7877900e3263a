#pragma once
// Repairs of records stored by older versions, run by the data migrations and
// on every imported championship.

#include "libs/core/context.h"
#include "libs/core/expected.h"
#include "pkg/championships/championship.h"
#include "pkg/championships/store.h"

namespace orvalo::championships {

// Gives the sessions of every event not completed the IDs of its preset's
// sessions, by position, when the counts agree; saves those presets.
Status MigrateChampionshipAddSessionIDs(const Context& ctx, Store& store, Championship& c);
// Place IDs, teams from the event, a driver list from the place's own driver and
// each lap's driver, for results stored before places had them. In memory only.
void MigrateChampionshipAddResultsPlaceDrivers(const Context& ctx, Championship& c);

}  // namespace orvalo::championships
