#pragma once
// The game's event: the payload of a preset. It holds the event's own parts of
// server_config.json, the whole season_definition.json, the manager's session
// switches and the entry list, and answers the capabilities presets ask of it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "games/assettocorsaevo/config/config.h"
#include "games/assettocorsaevo/data/balance_of_performance.h"
#include "games/assettocorsaevo/data/game_store.h"
#include "games/assettocorsaevo/forms/forms.h"
#include "libs/record/record.h"
#include "orvalo/autofill_record.h"
#include "orvalo/config_record.h"
#include "orvalo/game.h"
#include "pkg/championships/bridge.h"

namespace orvalo::assettocorsaevo::data {

// The manager's part of an event.
struct GridwardenEventConfigData {
  bool PracticeEnabled = false;
  bool QualifyEnabled = false;
  bool WarmUpEnabled = false;
  bool RaceEnabled = false;
  std::string BalanceOfPerformancePresetID;  // empty: none
  // Absent: the server's driver password applies; present, even empty, it replaces it.
  std::optional<std::string> ServerPasswordOverride;
};
ORVALO_RECORD_EXTERN(GridwardenEventConfigData, ORVALO_FIELD(PracticeEnabled), ORVALO_FIELD(QualifyEnabled),
              ORVALO_FIELD(WarmUpEnabled), ORVALO_FIELD(RaceEnabled), ORVALO_FIELD(BalanceOfPerformancePresetID),
              ORVALO_FIELD(ServerPasswordOverride).Secret());

// One driver of the game's entry list. The dedicated server knows only the
// Steam ID, ballast and restrictor; name and team are the manager's, for results
// and championships.
struct Entrant {
  std::string Name;
  bool OverwriteNameInResultsFiles = false;
  std::string Team;
  std::string SteamID;  // a SteamID64, or empty
  std::optional<int> Ballast;
  std::optional<double> Restrictor;
  bool TransferExistingPointsToNewTeam = false;  // carried from a posted form only

  // A sign-up's name, Steam ID, team and name switch; ballast, restrictor and
  // the points flag stay.
  void OverwritePropertiesOnRegistration(const Entrant& from);
};
ORVALO_RECORD_EXTERN(Entrant, ORVALO_FIELD(Name), ORVALO_FIELD(OverwriteNameInResultsFiles), ORVALO_FIELD(Team),
              ORVALO_FIELD(SteamID), ORVALO_FIELD(Ballast), ORVALO_FIELD(Restrictor),
              ORVALO_FIELD(TransferExistingPointsToNewTeam).NotStored());

// Also a championship's entry list, which takes sign-ups.
struct EntryList : championships::EntryList, championships::EntryListWithRegistrationForm {
  int MaxPlayers = 0;    // not 0: replaces the server's maximum
  bool Enabled = false;  // only the listed drivers may join
  std::vector<Entrant> Entrants;

  // None unless enabled; one car of one driver per entrant.
  std::vector<championships::Entrant> ChampionshipEntrants() const override;
  bool EntryListNeedsFurniture() const override { return true; }
  int MaxNumEntrants() const override { return MaxPlayers; }
  record::Any NewRegistrationForm(const championships::RegistrationOptions& o) const override;
  // Every entrant of the form's Steam ID leaves; the enabled switch stays.
  Status RemoveEntrantFromRegistrationForm(const championships::RegistrationForm& f,
                                           const championships::RegistrationOptions& o) override;
  // Enables the list; the first entrant of the Steam ID takes the form's values,
  // else a new one is added at the end.
  Status UpsertEntrantFromRegistrationForm(const championships::RegistrationForm& f,
                                           const championships::RegistrationOptions& o) override;

  // One per entrant, in order, whether or not the list is enabled.
  std::vector<AutoFillEntrant> AutoFillEntrants() const;
  // The entry-list section; absent ballast and restrictor show as 0.
  forms::EntryList ToForm() const;
  // Every entrant replaced by the form's rows, ballast and restrictor always present.
  void FromForm(const forms::EntryList& form);
};
ORVALO_RECORD_EXTERN(EntryList, ORVALO_FIELD(MaxPlayers), ORVALO_FIELD(Enabled), ORVALO_FIELD(Entrants));

class Event : public SelfDescribedConfigData<Event>,
              public PresetDescription,
              public PresetNamer,
              public TrackNameReporter,
              public PresetWithEntrants,
              public PresetFormOverride,
              public championships::ChampionshipPreset {
 public:
  // Only Cycle, AllowedCarsListFull and TuningType are the event's; the rest comes
  // from the server's options at every start.
  config::ServerConfig ServerConfig;
  config::EventConfig EventConfig;
  GridwardenEventConfigData GridwardenData;
  data::EntryList EntryList;

  std::string TrackID() const override { return EventConfig.Event.Track; }
  std::string TrackLayoutID() const override { return EventConfig.Event.Layout; }
  // "track (layout) - event name"
  std::string TrackName() const override;
  // The track name, the game type and whether the sessions loop.
  std::string PresetName() const override;
  // An HTML summary; the flag is not read.
  std::string GetDescription(bool flag) const override;
  std::vector<AutoFillEntrant> AutoFillEntrants() const override { return EntryList.AutoFillEntrants(); }
  // The enabled sessions: practice, qualifying, warm-up, race, each index 0.
  std::vector<championships::ChampionshipSessionMeta> ChampionshipSessions() const override;
  int ChampionshipNumClasses() const override { return 1; }
  bool CanRunInverseGridRace() const override { return false; }
  // A forms::RaceForm of this event.
  Expected<record::Any> ToForm(const GameDetails& game) const override;
  // Rebuilds the event from a decoded forms::RaceForm; unchanged when a car, the
  // game type or the layout is unknown.
  Status FromForm(const record::Any& form) override;
};
ORVALO_RECORD_EXTERN(Event, ORVALO_FIELD(ServerConfig), ORVALO_FIELD(EventConfig), ORVALO_FIELD(GridwardenData),
              ORVALO_FIELD(EntryList));

// The event a quick race starts: the default event with the quick options'
// layout (of the race-weekend list), cars, lengths and conditions.
Expected<Event> EventFromQuickOptions(const forms::QuickOptions& quick, Event base);

// A session's kind in the dedicated server's result files.
struct SessionTypeTraits {
  static constexpr const char* kPrefix = nullptr;
  static const std::vector<std::string>& Values();
};
using SessionType = config::TextEnum<SessionTypeTraits>;

// The results' session type: Practice 0, Qualify 1, Race 2, WarmUp 4; -1 for any other text.
int AsResultsType(const SessionType& t);

}  // namespace orvalo::assettocorsaevo::data
