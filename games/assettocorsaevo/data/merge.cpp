/*
 * Brings an event, a server's options and an optional balance-of-performance preset together into
 * the configs of a start. The event is changed first, because its car list, with the preset's
 * values already in it, is then copied into the server options. The entry list is built fresh from
 * the rows that have a Steam ID.
 */
#include "games/assettocorsaevo/data/merge.h"

namespace orvalo::assettocorsaevo::data {

MergedConfig MergeServerConfigWithEvent(Event& event, ServerOptions& options, const BalanceOfPerformancePreset* bop) {
  config::GameConfig& gc = event.EventConfig.GameConfig;
  const GridwardenEventConfigData& on = event.GridwardenData;
  if (!on.PracticeEnabled) gc.PracticeDuration = 0;
  if (!on.QualifyEnabled) gc.QualifyDuration = 0;
  if (!on.WarmUpEnabled) gc.WarmupDuration = 0;
  if (!on.RaceEnabled) gc.RaceDuration = 0;

  if (bop) {
    for (config::Car& car : event.ServerConfig.AllowedCarsListFull) {
      for (const config::Car& b : bop->Cars) {
        // Cars are matched by name and the first match wins; a car the preset lacks keeps the
        // values it had.
        if (b.CarName != car.CarName) continue;
        car.Ballast = b.Ballast;
        car.Restrictor = b.Restrictor;
        break;
      }
    }
  }

  config::ServerConfig& sc = options.ServerConfig;
  sc.Cycle = event.ServerConfig.Cycle;
  sc.AllowedCarsListFull = event.ServerConfig.AllowedCarsListFull;
  sc.TuningType = event.ServerConfig.TuningType;

  // Lists stay null until something is added to them.
  config::EntryList entries;
  if (event.EntryList.Enabled) {
    for (const Entrant& e : event.EntryList.Entrants) {
      if (e.SteamID.empty()) continue;
      if (!entries.EntryList) entries.EntryList.emplace();
      if (!entries.SteamIDWhiteList) entries.SteamIDWhiteList.emplace();
      entries.EntryList->push_back({e.SteamID, e.Ballast.value_or(0), e.Restrictor.value_or(0)});
      entries.SteamIDWhiteList->push_back(e.SteamID);
    }
  }
  if (auto blocked = SteamIDs(options.GridwardenServerOptions.BlockListedSteamIDs); !blocked.empty()) {
    entries.SteamIDBlackList = std::move(blocked);
  }

  // Zero means the event sets no maximum, so the server's own stays.
  if (event.EntryList.MaxPlayers != 0) sc.MaxPlayers = event.EntryList.MaxPlayers;
  if (on.ServerPasswordOverride) sc.DriverPassword = *on.ServerPasswordOverride;

  return {sc, event.EventConfig, std::move(entries)};
}

}  // namespace orvalo::assettocorsaevo::data
