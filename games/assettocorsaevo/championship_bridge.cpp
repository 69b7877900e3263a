/*
 * Rewrites the event data inside a championship event's preset so that it runs as part of the
 * championship, and derives a practice-only preset from such an event. Both paths read the
 * preset's type-erased payload as data::Event and return ErrPresetIncompatible when it holds
 * something else. The override path edits the caller's preset in place, while the practice path
 * edits a clone and returns it.
 */
#include "games/assettocorsaevo/championship_bridge.h"

#include "games/assettocorsaevo/config/config.h"
#include "games/assettocorsaevo/data/event.h"
#include "games/assettocorsaevo/data/registration.h"
#include "orvalo/preset_data.h"
#include "pkg/championships/manager.h"

namespace orvalo::assettocorsaevo {

using championships::Championship;
using championships::ChampionshipEvent;
using championships::ErrPresetIncompatible;

ChampionshipBridge::ChampionshipBridge(std::shared_ptr<orvalo::results::Database> db,
                                       std::shared_ptr<PresetManager> presets)
    : results_(std::move(db)), presets_(std::move(presets)) {
  data::RegisterChampionshipParts();
}

Status ChampionshipBridge::ApplyChampionshipEventOverrides(Championship& c, ChampionshipEvent& e) {
  // A missing preset and a foreign payload both end as null here, ahead of the first write, so a
  // refused event is left as it was.
  data::Event* event = e.Preset ? PresetDataAs<data::Event>(e.Preset->Data) : nullptr;
  if (!event) return Unexpected(ErrPresetIncompatible);
  event->EventConfig.GameType = config::kGameTypeRaceWeekend;
  event->ServerConfig.Cycle = false;
  const auto& password = c.ServerPasswordOverride.T;
  // Assigning nullopt also clears an override left by an earlier call on the same event.
  event->GridwardenData.ServerPasswordOverride =
      password ? std::optional<std::string>(static_cast<const std::string&>(*password)) : std::nullopt;
  // If the championship's list is not this game's type, the event keeps its own entry list.
  if (const auto* list = championships::PartAs<data::EntryList>(c.EntryList)) {
    event->EntryList.MaxPlayers = list->MaxPlayers;
    event->EntryList.Enabled = list->Enabled;
    event->EntryList.Entrants = list->Entrants;
  }
  return Ok();
}

Expected<Preset> ChampionshipBridge::GeneratePreChampionshipPractice(const Championship& c,
                                                                    const ChampionshipEvent& e) {
  if (!e.Preset) return Unexpected(championships::ErrEventHasNoPreset);
  auto clone = presets_->ClonePreset(*e.Preset);
  if (!clone) return Unexpected(clone.error());
  data::Event* event = PresetDataAs<data::Event>(clone->Data);
  if (!event) return Unexpected(ErrPresetIncompatible);
  event->ServerConfig.Cycle = true;
  event->GridwardenData.PracticeEnabled = true;
  event->GridwardenData.QualifyEnabled = false;
  event->GridwardenData.WarmUpEnabled = false;
  event->GridwardenData.RaceEnabled = false;
  // Minutes to seconds: 45 becomes 2700.
  event->EventConfig.GameConfig.PracticeDuration = c.LoopingPracticeSessionDuration * 60;
  return clone;
}

record::Any ChampionshipBridge::NewEntryList() { return record::Any::Of(data::EntryList()); }

record::Any ChampionshipBridge::RegistrationFormOptions() {
  return record::Any::Of(data::ChampionshipRegistrationFormOptions());
}

}  // namespace orvalo::assettocorsaevo
