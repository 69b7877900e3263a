// The event and entry list as championships see them, and the sign-up form.

#include "games/assettocorsaevo/config/config.h"
#include "games/assettocorsaevo/data/event.h"
#include "games/assettocorsaevo/data/registration.h"

namespace orvalo::assettocorsaevo::data {

using championships::ChampionshipSessionMeta;
using ResultType = orvalo::results::SessionType;

// Takes over what a sign-up supplies. Ballast, Restrictor and TransferExistingPointsToNewTeam are
// left as they are, so signing up again does not reset what was set on the entrant.
void Entrant::OverwritePropertiesOnRegistration(const Entrant& from) {
  Name = from.Name;
  SteamID = from.SteamID;
  Team = from.Team;
  OverwriteNameInResultsFiles = from.OverwriteNameInResultsFiles;
}

std::vector<championships::Entrant> EntryList::ChampionshipEntrants() const {
  std::vector<championships::Entrant> out;
  // A disabled list gives no entrants, even if some are still stored in it.
  if (!Enabled) return out;
  for (const Entrant& e : Entrants) {
    championships::Entrant c;
    c.Team = e.Team;
    // Each entrant becomes a championship entrant with exactly one driver.
    c.Drivers = {{e.Name, e.SteamID}};
    c.TransferExistingPointsToNewTeam = e.TransferExistingPointsToNewTeam;
    out.push_back(std::move(c));
  }
  return out;
}

record::Any EntryList::NewRegistrationForm(const championships::RegistrationOptions&) const {
  return record::Any::Of(ChampionshipRegistrationForm());
}

Status EntryList::RemoveEntrantFromRegistrationForm(const championships::RegistrationForm& f,
                                                    const championships::RegistrationOptions&) {
  const std::string& steam_id = f.BaseRegistration().SteamID;
  // Removes each entrant with this SteamID. Finding none is still a success, and Enabled stays as
  // it was.
  std::erase_if(Entrants, [&](const Entrant& e) { return e.SteamID == steam_id; });
  return Ok();
}

Status EntryList::UpsertEntrantFromRegistrationForm(const championships::RegistrationForm& f,
                                                    const championships::RegistrationOptions& o) {
  // Another game's form or options would be a wiring fault: refused, nothing changed.
  const auto* form = dynamic_cast<const ChampionshipRegistrationForm*>(&f);
  const auto* options = championships::PartAs<ChampionshipRegistrationFormOptions>(o.GameRegistrationFormOptions);
  if (!form || !options) return Unexpected(championships::ErrPresetIncompatible.Wrap("registration form"));
  // Without this the new entrant would be stored but left out of ChampionshipEntrants.
  Enabled = true;
  Entrant e;
  e.Name = form->Name;
  e.Team = form->Team;
  e.SteamID = form->Base.SteamID;
  e.OverwriteNameInResultsFiles = options->OverwriteNameInResultsFiles;
  // The SteamID decides whether this is a new entrant. The first match is updated in place and
  // keeps its position; a second sign-up with another name therefore renames the entrant instead
  // of adding one.
  for (Entrant& existing : Entrants) {
    if (existing.SteamID != e.SteamID) continue;
    existing.OverwritePropertiesOnRegistration(e);
    return Ok();
  }
  Entrants.push_back(std::move(e));
  return Ok();
}

std::vector<ChampionshipSessionMeta> Event::ChampionshipSessions() const {
  const config::GameConfig& gc = EventConfig.GameConfig;
  std::vector<ChampionshipSessionMeta> out;
  // The unit of length depends on timed: seconds when true, laps when false. Only the matching
  // field of the session is set.
  auto add = [&](const char* id, ResultType type, const char* name, bool timed, int length) {
    ChampionshipSessionMeta m;
    m.ID = id;
    m.Type = type;
    m.Name = name;
    m.IsTimed = timed;
    if (timed) {
      m.Duration = Duration::Seconds(length);
    } else {
      m.NumLaps = length;
    }
    out.push_back(std::move(m));
  };
  if (GridwardenData.PracticeEnabled) add("Practice", ResultType::kPractice, "Practice", true, gc.PracticeDuration);
  // The ID is "Qualify", the spelling AsResultsType knows; "Qualifying" is only the name for
  // display.
  if (GridwardenData.QualifyEnabled) add("Qualify", ResultType::kQualifying, "Qualifying", true, gc.QualifyDuration);
  if (GridwardenData.WarmUpEnabled) add("WarmUp", ResultType::kWarmUp, "Warm Up", true, gc.WarmupDuration);
  if (GridwardenData.RaceEnabled) {
    // RaceDuration has two meanings: 1200 is a race of 20 minutes when the type is time, while 15
    // is a race of 15 laps otherwise.
    add("Race", ResultType::kRace, "Race", gc.RaceDurationType == config::kRaceDurationTime, gc.RaceDuration);
  }
  return out;
}

ExtraShowConditions ChampionshipRegistrationFormOptions::ShowConditions() const {
  // Copied so that the returned condition does not depend on these options staying alive.
  bool ask = AskForTeam;
  return {{"championships.AskForTeam", [ask](const formulate::StructField&) { return ask; }}};
}

void RegisterChampionshipParts() {
  // The initialiser of a local static runs once, even with concurrent callers, so repeated calls
  // register nothing twice.
  static const bool done [[maybe_unused]] = [] {
    championships::RegisterPart<EntryList>();
    championships::RegisterPart<ChampionshipRegistrationForm>();
    championships::RegisterPart<ChampionshipRegistrationFormOptions>();
    return true;
  }();
}

}  // namespace orvalo::assettocorsaevo::data
