// A championship's events and rounds: the event form, clearing results, the
// leaderboard import.
#include <fmt/format.h>

#include "libs/cookiesession/cookiesession.h"
#include "orvalo/formulate.h"
#include "orvalo/pages/pages.h"
#include "orvalo/preset_data.h"
#include "pkg/championships/handler.h"

namespace orvalo::championships {

using views::Dict;
using views::Value;

// The championship is passed by reference, so the manager works on the caller's object and not on
// a copy.
Status ChampionshipHandler::ReimportResults(const Context& ctx, Championship& c) const {
  return deps_.manager->ReimportChampionshipResults(ctx, c);
}

// Serves the form for both a new and an existing event; an eventID among the route parameters
// decides which. A new event exists only to fill the form, as nothing here writes to the store.
void ChampionshipHandler::CreateOrEditEvent(httpd::ResponseWriter& w, httpd::Request& r) {
  auto c = FindChampionship(r);
  if (!c) return HandleError(w, r, c.error(), "find championship");
  ChampionshipEvent event;
  if (r.params.count("eventID")) {
    auto found = c->FindEventByID(r.Param("eventID"));
    // An event without a preset has nothing to edit and is treated as not found. The check also
    // guarantees the preset that is dereferenced further down.
    if (!found || !(*found)->Preset) return pages::NotFound(w, r);
    event = **found;
  } else {
    const auto& events = Items(c->Events);
    // With three events already present, the new one is named "Event 4".
    Preset p = NewPreset(fmt::format("Event {}", events.size() + 1));
    p.ChampionshipName = c->Name;
    // A new event starts from the settings of the last one in the list. If there is none, or it
    // has no preset, the default data is loaded where a preset source exists.
    if (!events.empty() && events.back().Preset) {
      p.Data = events.back().Preset->Data;
    } else if (deps_.presets) {
      p.Data = deps_.presets->LoadDefaultPresetData();
    }
    auto made = NewChampionshipEvent(std::move(p));
    if (!made) return HandleError(w, r, made.error(), "encode championship event preset");
    event = std::move(*made);
  }
  Preset& preset = *event.Preset;
  // Only data that implements PresetBuilder needs this preparation, and it has to happen before
  // the form is encoded.
  if (auto* b = PresetDataAs<PresetBuilder>(preset.Data); b && deps_.fleet) {
    b->InitPresetTemplate(*deps_.base->ViewRenderer, *deps_.manager_store, *deps_.fleet);
  }
  // Declared outside the block because the reference taken below may point into it and must stay
  // valid until the form has been encoded.
  record::Any override_value;
  if (auto* o = PresetDataAs<PresetFormOverride>(preset.Data)) {
    auto made = o->ToForm(*deps_.game);
    if (!made) return HandleError(w, r, made.error(), "encode championship event preset (encodable)");
    override_value = std::move(*made);
  }
  // Data that supplies its own form object is encoded from that object; other data is encoded
  // directly.
  record::Ref target = override_value.HasValue() ? override_value.ref() : preset.Data.ref();
  auto form = EncodeFormData(r, w, target, "preset", "", ShowConditions());
  if (!form) return HandleError(w, r, form.error(), "encode championship event preset");

  BaseTemplateVars vars;
  vars.ScrollspySidebar = true;
  if (form->decorator) vars.ScrollspyLinks = form->decorator->ScrollspyLinks;
  // The event's entrants are the championship's.
  for (auto& l : vars.ScrollspyLinks) {
    if (l.ID == "entry-list-link") l.Hidden = true;
  }
  vars.ScrollspyLinks.push_back({"save", "Save Championship Event", false});
  views::List servers;
  if (deps_.fleet) {
    const int chosen = event.ScheduledServerID();
    for (const auto& [id, s] : deps_.fleet->GetServerStatus()) {
      servers.push_back(Dict({{"ID", Value(id)}, {"Name", Value(s.ServerName)}, {"Selected", Value(id == chosen)}}));
    }
  }
  // An event with no schedule has a zero time, which reaches the page as an empty string and not
  // as a date.
  const Time scheduled = event.ScheduledTime();
  vars.Set("Preset", Dict({{"ID", Value(preset.ID.String())},
                           {"Name", Value(preset.Name)},
                           {"IsDefault", Value(false)},
                           {"ScheduleEnabled", Value(preset.ScheduleEnabled)}}))
      .Set("ScheduleServers", Value(std::move(servers)))
      .Set("ScheduledTime", Value(scheduled.IsZero() ? std::string() : scheduled.UTC().RFC3339()))
      .SetHTML("Form", std::move(form->html))
      .Set("IsChampionship", true)
      .Set("AutoFillEntrants", Value(views::List{}))
      .Set("Championship", Dict({{"ID", Value(c->ID.String())}, {"Name", Value(c->Name)}}))
      .Set("Event", Dict({{"ID", Value(event.ID.String())},
                          {"Multiplier", Value(event.ChampionshipPointsMultiplier)}}));
  deps_.base->MustLoadTemplate(w, r, "presets/edit.html", &vars);
}

void ChampionshipHandler::ClearResults(httpd::ResponseWriter& w, httpd::Request& r) {
  auto c = FindChampionship(r);
  // If the championship was not found, its error is carried over into e. The one check below then
  // covers both lookups, and c is not touched before it.
  Expected<ChampionshipEvent*> e = c ? c->FindEventByID(r.Param("eventID")) : Unexpected(c.error());
  if (!e) return HandleError(w, r, e.error(), "find championship and event");
  // A reference into the loaded championship, so the changes below are part of what gets saved.
  ChampionshipEvent& event = **e;
  event.StartedTime = Time();
  event.CompletedTime = Time();
  // The sessions themselves stay; only their results and completion times are cleared, so the
  // event can be run again.
  for (ChampionshipSession& s : Fill(event.Sessions)) {
    s.Results.reset();
    s.CompletedTime = Time();
  }
  if (Status st = deps_.store->UpsertChampionship(r.ctx, *c); !st) {
    return HandleError(w, r, st.error(), "save championship after clearing results");
  }
  pages::RedirectWithFlash(w, r, "/championship/" + c->ID.String(),
                           fmt::format("Successfully cleared results from event: {}",
                                       event.Preset ? event.Preset->Name : event.ID.String()));
}

// Any method but POST lists the leaderboards to choose from. POST adds the chosen one to the
// championship, unless it is already there.
void ChampionshipHandler::ImportLeaderboard(httpd::ResponseWriter& w, httpd::Request& r) {
  auto c = FindChampionship(r);
  if (!c) return HandleError(w, r, c.error(), "find championship");
  const std::string to = "/championship/" + c->ID.String();
  if (r.method != "POST") {
    auto listed = leaderboards_->ListLeaderboardFilters();
    if (!listed) return HandleError(w, r, listed.error(), "list leaderboards");
    views::List options;
    for (const auto& f : *listed) options.push_back(Dict({{"ID", Value(f.ID.String())}, {"Name", Value(f.Name)}}));
    BaseTemplateVars vars;
    vars.Set("Championship", Dict({{"ID", Value(c->ID.String())}, {"Name", Value(c->Name)}}))
        .Set("LeaderboardFilters", Value(std::move(options)));
    return deps_.base->MustLoadTemplate(w, r, "championships/import-leaderboard.html", &vars);
  }
  const std::string id = pages::FormValue(pages::PostedForm(r), "Leaderboard");
  if (c->GetLeaderboardByID(id)) {
    return pages::RedirectWithError(w, r, to, "That Leaderboard has already been added to this Championship!");
  }
  // Confirms that the leaderboard exists before it is linked. The new entry takes only its ID, not
  // the filters.
  auto filters = leaderboards_->FindLeaderboardFiltersByID(id);
  if (!filters) return HandleError(w, r, filters.error(), "find leaderboard");
  ChampionshipLeaderboard round;
  round.LeaderboardID = filters->ID;
  Fill(c->Leaderboards).push_back(std::move(round));
  if (Status st = deps_.store->UpsertChampionship(r.ctx, *c); !st) return HandleError(w, r, st.error(), "save championship");
  pages::Redirect(w, to);
}

}  // namespace orvalo::championships
