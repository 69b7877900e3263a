/*
 * Completes championship records that lack newer fields, editing the passed object in place. One
 * repair takes session IDs from an event's preset and writes that preset back through the store;
 * the other fills places and laps from data already in the results and the event. Events that
 * cannot be repaired are skipped, while a failed preset save ends the first repair with the events
 * before it already changed.
 */
#include "pkg/championships/repairs.h"

#include <algorithm>

#include "pkg/championships/bridge.h"
#include "pkg/logging/logging.h"

namespace orvalo::championships {

Status MigrateChampionshipAddSessionIDs(const Context& ctx, Store& store, Championship& c) {
  if (!c.Events) return Ok();
  for (ChampionshipEvent& e : *c.Events) {
    if (e.Completed() || !e.Sessions) continue;
    auto& sessions = *e.Sessions;
    // One empty ID is enough to reassign the whole event: sessions "a" and "" both take the
    // preset's IDs.
    bool missing = std::any_of(sessions.begin(), sessions.end(), [](const ChampionshipSession& s) { return s.ID.empty(); });
    if (!missing) continue;
    const ChampionshipPreset* data = e.Preset ? ChampionshipPresetOf(*e.Preset) : nullptr;
    if (!data) {
      logging::Warnf("Attempted to migrate championship: {}, event: {} to have session IDs, but its preset has no "
                     "championship sessions",
                     c.ID.String(), e.ID.String());
      continue;
    }
    auto listed = data->ChampionshipSessions();
    // With unequal counts the index loop below would pair sessions with the wrong IDs or read past
    // the end of listed.
    if (listed.size() != sessions.size()) {
      logging::Warnf(
          "Attempted to migrate championship: {}, event: {} to have session IDs, but session length was unexpected "
          "({} vs {})",
          c.ID.String(), e.ID.String(), listed.size(), sessions.size());
      continue;
    }
    for (size_t i = 0; i < sessions.size(); i++) sessions[i].ID = listed[i].ID;
    ORVALO_TRY(store.Manager().UpsertPreset(ctx, *e.Preset));
  }
  return Ok();
}

void MigrateChampionshipAddResultsPlaceDrivers(const Context&, Championship& c) {
  if (!c.Events) return;
  for (ChampionshipEvent& e : *c.Events) {
    const auto& teams = Entries(e.Teams);
    if (!e.Sessions) continue;
    for (ChampionshipSession& s : *e.Sessions) {
      if (!s.Completed() || !s.Results || !s.Results->Places) continue;
      for (results::Place& p : *s.Results->Places) {
        // Filling only what is nil or empty lets this run again on the same record without
        // changing IDs given earlier.
        if (p.ID.IsNil()) p.ID = Uuid::NewV4();
        if (p.Team.empty()) {
          if (auto it = teams.find(p.DriverGUID); it != teams.end()) p.Team = it->second;
        }
        if (Items(p.Drivers).empty()) {
          results::PlaceDriver d;
          d.GUID = p.DriverGUID;
          d.Name = p.DriverName;
          d.IsPlayer = p.IsPlayer;
          p.Drivers = std::vector<results::PlaceDriver>{d};
        }
        if (!p.Laps) continue;
        for (results::Lap& l : *p.Laps) {
          // Both fields are replaced together, so a lap never pairs one driver's GUID with
          // another's name.
          if (l.DriverGUID.empty() || l.DriverName.empty()) {
            l.DriverGUID = p.DriverGUID;
            l.DriverName = p.DriverName;
          }
        }
      }
    }
  }
}

}  // namespace orvalo::championships
