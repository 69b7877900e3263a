// Deleting, editing, ordering and duplicating championships and their events.

#include <charconv>
#include <cmath>
#include <set>

#include "orvalo/pages/pages.h"
#include "pkg/championships/manager.h"

namespace orvalo::championships {

// Accepts only text that is a finite number from start to end and gives 0 for everything else.
// "1.5" gives 1.5, while "1.5x" stops early and "" does not parse, so both give 0; "inf" parses
// but is caught by the isfinite check. Leading spaces are not skipped, and a negative number
// passes through.
double ParsePointsMultiplier(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return 0;
  return v;
}

// Presets go first and the championship last, so a preset that cannot be deleted leaves the
// championship in the store.
Status ChampionshipManager::DeleteChampionshipByID(const Context& ctx, std::string_view championship_id) {
  auto c = deps_.store->FindChampionshipByID(championship_id);
  if (!c) return Unexpected(c.error());
  // Loaded without its presets: deleting again would find none to delete.
  if (c->IsDeleted()) return Ok();
  for (const ChampionshipEvent& e : Items(c->Events)) {
    // An event loaded without its preset still has its own id, which serves as the preset's id,
    // just as when a single event is deleted.
    ORVALO_TRY(deps_.presets->DeletePreset(ctx, (e.Preset ? e.Preset->ID : e.ID).String()));
  }
  return deps_.store->DeleteChampionship(ctx, *c);
}

Status ChampionshipManager::DeleteChampionshipEventByID(const Context& ctx, std::string_view championship_id,
                                                        std::string_view event_id) {
  auto c = deps_.store->FindChampionshipByID(championship_id);
  if (!c) return Unexpected(c.error());
  // Changes only the loaded copy. The store sees it at the final upsert, which is not reached if
  // deleting the preset fails.
  c->DeleteEvent(event_id);
  ORVALO_TRY(deps_.presets->DeletePreset(ctx, event_id));
  return deps_.store->UpsertChampionship(ctx, *c);
}

// Takes the round out of the championship only; the leaderboard filters it refers to are not
// touched here.
Status ChampionshipManager::DeleteChampionshipLeaderboardByID(const Context& ctx, std::string_view championship_id,
                                                              std::string_view leaderboard_id) {
  auto c = deps_.store->FindChampionshipByID(championship_id);
  if (!c) return Unexpected(c.error());
  c->DeleteLeaderboard(leaderboard_id);
  return deps_.store->UpsertChampionship(ctx, *c);
}

// An event id found in the championship means an edit, ErrEventNotFound means a new event, and any
// other error is returned. Both paths save the posted preset first, then share the multiplier and
// the final upsert.
Expected<std::pair<Championship, ChampionshipEvent>> ChampionshipManager::HandleChampionshipEventCreateOrEdit(
    httpd::Request& r, httpd::ResponseWriter& w, std::string_view championship_id, std::string_view event_id) {
  auto c = deps_.store->FindChampionshipByID(championship_id);
  if (!c) return Unexpected(c.error());
  ChampionshipEvent* e = nullptr;
  if (auto found = c->FindEventByID(event_id); found) {
    auto p = deps_.presets->SavePreset(r, w, event_id, c->ID);
    if (!p) return Unexpected(p.error());
    e = *found;
    ORVALO_TRY(e->UpdatePreset(std::move(*p)));
  } else if (found.error().Is(ErrEventNotFound)) {
    // The empty id asks for a new preset, so the id from the request is not reused.
    auto p = deps_.presets->SavePreset(r, w, "", c->ID);
    if (!p) return Unexpected(p.error());
    auto made = NewChampionshipEvent(std::move(*p));
    if (!made) return Unexpected(made.error());
    c->AddEvent(std::move(*made));
    // Taken after the event is added, because growing the list can move its elements and leave
    // earlier pointers invalid.
    e = &c->Events->back();
  } else {
    return Unexpected(found.error());
  }
  e->ChampionshipPointsMultiplier = ParsePointsMultiplier(pages::FormValue(pages::PostedForm(r), "EventPointsMultiplier"));
  ORVALO_TRY(deps_.store->UpsertChampionship(r.ctx, *c));
  // Copied before the championship is moved out, since e points into its event list.
  ChampionshipEvent event = *e;
  return std::pair(std::move(*c), std::move(event));
}

// Builds the new order aside and assigns it only at the end, so an unknown or repeated id returns
// before anything is stored.
Status ChampionshipManager::ReorderChampionshipEvents(const Context& ctx, std::string_view championship_id,
                                                      const std::vector<std::string>& event_ids) {
  auto c = deps_.store->FindChampionshipByID(championship_id);
  if (!c) return Unexpected(c.error());
  std::vector<ChampionshipEvent> events;
  std::set<std::string> seen;
  for (const std::string& id : event_ids) {
    auto e = c->FindEventByID(id);
    if (!e) return Unexpected(e.error());
    // One event twice would count its points twice.
    if (!seen.insert(id).second) return Unexpected(ErrEventListedTwice);
    // Copied, not moved, because later ids are still looked up in the original list.
    events.push_back(**e);
  }
  c->Events = std::move(events);
  return deps_.store->UpsertChampionship(ctx, *c);
}

// Groups presets by the name of their championship, with those that belong to none under
// "Presets". Championships sharing a name share a group, and presets whose championship cannot be
// loaded are left out.
Expected<std::map<std::string, std::vector<Preset>>> ChampionshipManager::ListPresetsForEventImport() const {
  auto presets = deps_.store->Manager().ListPresets();
  if (!presets) return Unexpected(presets.error());
  std::map<std::string, std::vector<Preset>> out;
  std::map<Uuid, std::optional<std::string>> names;  // each championship loaded once
  for (Preset& p : *presets) {
    if (p.ChampionshipID.IsNil()) {
      out["Presets"].push_back(std::move(p));
      continue;
    }
    // A new entry starts without a name and stays so if loading fails, so a failed lookup is
    // remembered too.
    auto [it, fresh] = names.try_emplace(p.ChampionshipID);
    if (fresh) {
      if (auto c = deps_.store->FindChampionshipByID(p.ChampionshipID.String())) it->second = c->Name;
    }
    if (it->second) out[*it->second].push_back(std::move(p));
  }
  return out;
}

Expected<std::vector<Preset>> ChampionshipManager::ListPresets() const { return deps_.store->Manager().ListPresets(); }

Expected<Preset> ChampionshipManager::FindPresetByID(std::string_view id) const {
  return deps_.store->Manager().FindPresetByID(id);
}

Expected<std::vector<results::LeaderboardFilters>> ChampionshipManager::ListLeaderboardFilters() const {
  return leaderboards_.ListLeaderboardFilters();
}

Expected<results::LeaderboardFilters> ChampionshipManager::FindLeaderboardFilterByID(std::string_view id) const {
  return leaderboards_.FindLeaderboardFiltersByID(id);
}

// Turns the loaded copy into a new championship with fresh ids and no race history; the original
// is not written.
Expected<Championship> ChampionshipManager::DuplicateChampionshipByID(const Context& ctx,
                                                                     std::string_view championship_id) {
  auto c = deps_.store->FindChampionshipByID(championship_id);
  if (!c) return Unexpected(c.error());
  c->ID = Uuid::NewV4();
  c->Name += " Duplicate";
  for (ChampionshipEvent& e : Fill(c->Events)) {
    if (!e.Preset) return Unexpected(ErrEventHasNoPreset);
    auto clone = deps_.presets->ClonePreset(*e.Preset);
    if (!clone) return Unexpected(clone.error());
    clone->ID = Uuid::NewV4();
    clone->ChampionshipID = c->ID;
    // Schedules are dropped so that the copy does not take over the original's start times.
    clone->ScheduleEnabled = false;
    clone->Schedules.clear();
    ORVALO_TRY(e.UpdatePreset(std::move(*clone)));
    e.StartedTime = Time();
    e.CompletedTime = Time();
    e.InverseGridRaceStarting = false;
    for (ChampionshipSession& s : Fill(e.Sessions)) {
      // Sessions keep their setup but lose results and completion time, so the copied event counts
      // as not yet run.
      s.Results.reset();
      s.CompletedTime = Time();
    }
    ORVALO_TRY(deps_.presets->UpsertPreset(ctx, *e.Preset));
  }
  ORVALO_TRY(deps_.store->UpsertChampionship(ctx, *c));
  return c;
}

}  // namespace orvalo::championships
