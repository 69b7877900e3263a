/*
 * Builds session metas and event presets, turns sign-up forms into entrants and answers the
 * bridge's calls. A submitted form becomes a FakeEntrant found by its GUID, and
 * ChampionshipEntrants converts the stored list into the core's Entrant type. The bridge passes
 * its results calls on to an optional ResultsBridge and has a fixed answer for each when there is
 * none.
 */
#include "tests/fakechampionships/fakechampionships.h"

#include <algorithm>

#include "orvalo/preset_data.h"

namespace orvalo::fakechampionships {

using namespace championships;

ChampionshipSessionMeta Session(const std::string& id) {
  ChampionshipSessionMeta m;
  m.ID = id;
  if (id == "Practice") {
    m.Type = results::SessionType::kPractice;
    m.Name = "Practice";
  } else if (id == "Qualify") {
    m.Type = results::SessionType::kQualifying;
    m.Name = "Qualifying";
  } else if (id == "WarmUp") {
    m.Type = results::SessionType::kWarmUp;
    m.Name = "Warm Up";
  } else {
    m.Type = results::SessionType::kRace;
    m.Name = "Race";
  }
  // The type and the format are decided separately. "Race" is untimed with 10 laps, but another
  // unknown id such as "Sprint" falls into the race branch above and still comes out timed, with 0
  // laps. The 20 minutes are set on every session, timed or not.
  m.IsTimed = id != "Race";
  m.Duration = Duration::Minutes(20);
  m.NumLaps = id == "Race" ? 10 : 0;
  return m;
}

std::vector<ChampionshipSessionMeta> Sessions(const std::vector<std::string>& ids) {
  std::vector<ChampionshipSessionMeta> out;
  for (const auto& id : ids) out.push_back(Session(id));
  return out;
}

Preset EventPreset(const std::vector<std::string>& session_ids) {
  // Makes sure FakeEvent is registered as preset data before a preset carries one, so callers need
  // not do it first.
  Register();
  Preset p = NewPreset("Round");
  FakeEvent e;
  e.Sessions = Sessions(session_ids);
  p.Data = record::Any::Of(std::move(e));
  return p;
}

ExtraShowConditions FakeRegistrationFormOptions::ShowConditions() const {
  // The flag is copied into the lambda, so the condition does not depend on this object's lifetime
  // and does not see later changes to AskForTeam.
  bool ask = AskForTeam;
  return {{"championships.AskForTeam", [ask](const formulate::StructField&) { return ask; }}};
}

std::vector<Entrant> FakeEntryList::ChampionshipEntrants() const {
  std::vector<Entrant> out;
  for (const FakeEntrant& f : Entrants) {
    Entrant e;
    e.Number = f.Number;
    e.CarModel = f.Car;
    e.Team = f.Team;
    // An entrant with neither GUID nor name is still listed, with its number, car and team but no
    // driver.
    if (!f.GUID.empty() || !f.Name.empty()) e.Drivers.push_back({f.Name, f.GUID});
    out.push_back(std::move(e));
  }
  return out;
}

// Drops every entrant with the form's SteamID; when none matches, the list is unchanged and the
// call still succeeds.
Status FakeEntryList::RemoveEntrantFromRegistrationForm(const RegistrationForm& f, const RegistrationOptions&) {
  std::string guid = f.BaseRegistration().SteamID;
  std::erase_if(Entrants, [&](const FakeEntrant& e) { return e.GUID == guid; });
  return Ok();
}

// Signing up again with the same SteamID updates the name and team in place and keeps the car and
// number, so one driver does not get two entries.
Status FakeEntryList::UpsertEntrantFromRegistrationForm(const RegistrationForm& f, const RegistrationOptions&) {
  auto [name, team] = f.NameAndTeam();
  std::string guid = f.BaseRegistration().SteamID;
  for (FakeEntrant& e : Entrants) {
    if (e.GUID == guid) {
      e.Name = name;
      e.Team = team;
      return Ok();
    }
  }
  // A new entrant starts with no car and number -1, as the form asks for neither.
  Entrants.push_back({name, guid, team, "", -1});
  return Ok();
}

void Register() {
  // The initialiser of a static local runs once, even when threads call together, so later calls
  // register nothing again. The variable exists for that effect and its value is not read.
  static const bool done [[maybe_unused]] = [] {
    RegisterPresetData<FakeEvent>();
    RegisterPresetData<PlainEvent>();
    RegisterPart<FakeEntryList>();
    RegisterPart<FakeRegistrationForm>();
    RegisterPart<FakeRegistrationFormOptions>();
    return true;
  }();
}

Status FakeBridge::ApplyChampionshipEventOverrides(Championship&, ChampionshipEvent&) {
  // Counted before the error check, so refused calls are included.
  overrides_applied++;
  if (override_error) return Unexpected(override_error);
  return Ok();
}

Status FakeBridge::BeforeStart(const Context& ctx, int server_id, const Championship& c, const ChampionshipEvent& e) {
  // With no results bridge nothing stands in the way of a start.
  return results ? results->BeforeStart(ctx, server_id, c, e) : Ok();
}

// The practice preset is a plain copy of the event's own; an event without a preset gives
// ErrEventNotFound.
Expected<Preset> FakeBridge::GeneratePreChampionshipPractice(const Championship&, const ChampionshipEvent& e) {
  if (!e.Preset) return Unexpected(ErrEventNotFound);
  return *e.Preset;
}

Expected<results::SessionResult> FakeBridge::ImportResultsFileByDateAndSessionType(const Context& ctx, int server_id,
                                                                                 const Championship& c,
                                                                                 const Time& date,
                                                                                 results::SessionType type) {
  if (!results) return Unexpected(ErrNoNewResultFound);
  return results->ImportResultsFileByDateAndSessionType(ctx, server_id, c, date, type);
}

Expected<std::vector<results::File>> FakeBridge::ListAllResultFiles(const Context& ctx) {
  // Having no files is a valid answer to a listing, so this succeeds with an empty list, while the
  // two calls that must deliver results return ErrNoNewResultFound.
  if (!results) return std::vector<results::File>();
  return results->ListAllResultFiles(ctx);
}

Expected<std::vector<results::SessionResult>> FakeBridge::Results(const Context& ctx, int server_id,
                                                                 const Championship& c, const ChampionshipEvent& e) {
  if (!results) return Unexpected(ErrNoNewResultFound);
  return results->Results(ctx, server_id, c, e);
}

// Each line pairs with the ORVALO_RECORD_EXTERN for the same type in the header.
ORVALO_RECORD_DEFINE(FakeEvent);
ORVALO_RECORD_DEFINE(PlainEvent);
ORVALO_RECORD_DEFINE(FakeRegistrationForm);
ORVALO_RECORD_DEFINE(FakeRegistrationFormOptions);
ORVALO_RECORD_DEFINE(FakeEntrant);
ORVALO_RECORD_DEFINE(FakeEntryList);

}  // namespace orvalo::fakechampionships
