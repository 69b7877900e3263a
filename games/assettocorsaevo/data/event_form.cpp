// The event and its entry list as the game's forms, and back.

#include <stdexcept>

#include "games/assettocorsaevo/content/content.h"
#include "games/assettocorsaevo/data/event.h"

namespace orvalo::assettocorsaevo::data {
namespace {

// The form shows the in-game clock as it is, without a zone: read in UTC on both
// ways, so a save that changes nothing moves nothing.
Time WallClock(const config::TimeOfDay& t) {
  // A Time has no place for the multiplier, so callers carry it beside the clock and hand it back
  // to FromWallClock.
  return Time::Date(t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second, 0, Location::UTC());
}

// In keeps the instant and changes the zone, so the clock fields are read in UTC even if the
// form's time carries another zone.
config::TimeOfDay FromWallClock(const Time& t, int multiplier) {
  return config::TimeToTimeOfDay(t.In(Location::UTC()), multiplier);
}

// A template, so that it takes the form section of practice, qualifying or warm-up as long as it
// has these six fields. The race is filled in by hand in ToForm, because its length may be in
// laps.
template <typename S>
void TimedToForm(S& s, bool enabled, int seconds, const config::TimeOfDay& tod, int overtime, int wait) {
  s.Enabled = enabled;
  // The form works in whole minutes: 600 seconds show as 10, while 90 show as 1 and are saved
  // again as 60.
  s.Duration = seconds / 60;
  s.TimeOfDay = WallClock(tod);
  s.TimeMultiplier = tod.TimeMultiplier;
  s.Overtime = overtime;
  s.MaxWaitToBox = wait;
}

// All or nothing: the first unknown ID returns its error and no list. Order and repeats are kept,
// and no IDs give an empty list.
Expected<std::vector<config::Car>> CarsOf(const std::vector<std::string>& ids) {
  content::CarList list = content::Cars();
  std::vector<config::Car> out;
  for (const std::string& id : ids) {
    auto car = content::GetCarByName(*list, id);
    if (!car) return Unexpected(car.error());
    // Ballast and restrictor start at 0 because the form passes only car IDs, so values stored
    // with the event's cars do not survive a save.
    out.push_back({car->Name, 0, 0});
  }
  return out;
}

// The four fields describe one layout and are replaced together, so the length cannot stay behind
// from the previous track. The number becomes text, such as "1944".
void SetTrack(config::EventConfig& c, const content::Track& t) {
  c.Event.Track = t.Track;
  c.Event.Layout = t.Layout;
  c.Event.EventName = t.EventName;
  c.Event.TrackLength = std::to_string(t.TrackLength);
}

// RaceDuration has two units, and only RaceDurationType tells them apart, so both are set
// together. A length of 20 is stored as 1200 when it means minutes and as 20 when it means laps.
void SetRaceLength(config::GameConfig& g, const formhelpers::elems::RaceLength<int>& length) {
  if (length.IsLaps) {
    g.RaceDurationType = config::kRaceDurationLaps;
    g.RaceDuration = length.Length;
  } else {
    g.RaceDurationType = config::kRaceDurationTime;
    g.RaceDuration = length.Length * 60;
  }
}

}  // namespace

forms::EntryList EntryList::ToForm() const {
  forms::EntryList f;
  f.Enabled = Enabled;
  f.MaxPlayers = MaxPlayers;
  for (const Entrant& e : Entrants) {
    forms::Entrant row;
    row.Name = e.Name;
    row.OverwriteNameInResultsFiles = e.OverwriteNameInResultsFiles;
    row.Team = e.Team;
    row.SteamID = e.SteamID;
    // An absent value and a stored 0 look alike in the form, and FromForm brings either back as a
    // present 0.
    row.Ballast = e.Ballast.value_or(0);
    row.Restrictor = e.Restrictor.value_or(0);
    f.Entrants.push_back(std::move(row));
  }
  return f;
}

void EntryList::FromForm(const forms::EntryList& f) {
  Enabled = f.Enabled;
  MaxPlayers = static_cast<int>(f.MaxPlayers.Int());
  // The new rows are gathered aside and moved in at the end, so the old entrants stay in place
  // until the whole list is built.
  std::vector<Entrant> entrants;
  for (const forms::Entrant& row : f.Entrants) {
    // The values go in by position, in the order Entrant declares its fields; a field added in the
    // middle of that struct must be added at the same place here.
    entrants.push_back({row.Name, row.OverwriteNameInResultsFiles, row.Team, row.SteamID, row.Ballast, row.Restrictor,
                        row.TransferExistingPointsToNewTeam});
  }
  Entrants = std::move(entrants);
}

// Turns the stored units into those of the form and collects the choices for the page. The only
// error it returns is a failed listing of the balance of performance presets.
Expected<record::Any> Event::ToForm(const GameDetails& game) const {
  forms::RaceForm f;
  const config::GameConfig& g = EventConfig.GameConfig;
  const std::string& game_type = EventConfig.GameType;

  f.Track.GameType = forms::GameTypeSelect(EventConfig.GameType);
  f.Track.Track = forms::TrackValue(EventConfig.Event.Track, game_type);
  // Only track and layout are filled in to build the key; the name and the two numbers are
  // placeholders. FromForm later finds the track by the layout value made here.
  content::Track key{EventConfig.Event.Track, EventConfig.Event.Layout, "", 0, 0};
  f.Track.Layout = content::TrackKey(key, game_type);

  f.Cars.PerformanceIndicator = forms::PerformanceRange(*content::Cars());
  for (const config::Car& c : ServerConfig.AllowedCarsListFull) f.Cars.Cars.push_back(c.CarName);
  // The presets come from a store that the game may or may not own. Without one, both the choices
  // and the selected ID keep the form's defaults.
  if (const auto* owner = dynamic_cast<const GameStoreOwner*>(&game)) {
    if (std::shared_ptr<data::GameStore> store = owner->GameStore()) {
      auto presets = store->ListBalanceOfPerformancePresets();
      if (!presets) return Unexpected(presets.error());
      f.Cars.BalanceOfPerformancePreset.SelectedID = GridwardenData.BalanceOfPerformancePresetID;
      // Keyed by ID, so two presets of the same name remain separate choices.
      for (const BalanceOfPerformancePreset& p : *presets) f.Cars.BalanceOfPerformancePreset.Presets[p.ID.String()] = p.Name;
    }
  }
  f.Cars.TuningType = forms::TuningTypeSelect(ServerConfig.TuningType);

  f.Sessions.Cycle = ServerConfig.Cycle;
  forms::SessionsTab& s = f.Sessions.SessionsTab;
  TimedToForm(s.Practice, GridwardenData.PracticeEnabled, g.PracticeDuration, g.PracticeTimeOfDay,
              g.PracticeOvertimeWaitingNextSession, g.PracticeMaxWaitToBox);
  TimedToForm(s.Qualify, GridwardenData.QualifyEnabled, g.QualifyDuration, g.QualifyTimeOfDay,
              g.QualifyOvertimeWaitingNextSession, g.QualifyMaxWaitToBox);
  TimedToForm(s.WarmUp, GridwardenData.WarmUpEnabled, g.WarmupDuration, g.WarmupTimeOfDay,
              g.WarmupOvertimeWaitingNextSession, g.WarmupMaxWaitToBox);
  s.Race.Enabled = GridwardenData.RaceEnabled;
  // The reverse of SetRaceLength: 1200 seconds become 20 minutes, and a lap count passes
  // unchanged.
  bool laps = g.RaceDurationType == config::kRaceDurationLaps;
  s.Race.SessionLength = {laps ? g.RaceDuration : g.RaceDuration / 60, laps};
  s.Race.TimeOfDay = WallClock(g.RaceTimeOfDay);
  s.Race.TimeMultiplier = g.RaceTimeOfDay.TimeMultiplier;
  s.Race.Overtime = g.RaceOvertimeWaitingNextSession;
  s.Race.MaxWaitToBox = g.RaceMaxWaitToBox;
  s.Race.MinWaitingForPlayers = g.MinWaitingForPlayers;
  s.Race.MaxWaitingForPlayers = g.MaxWaitingForPlayers;

  f.Conditions.WeatherType = forms::WeatherTypeSelect(EventConfig.WeatherType);
  f.Conditions.WeatherBehaviour = forms::WeatherBehaviourSelect(EventConfig.WeatherBehaviour);
  f.Conditions.InitialGrip = forms::InitialGripSelect(EventConfig.InitialGrip);

  f.EntryList = EntryList.ToForm();
  // The optional is copied whole, so no override and an empty override stay different things.
  f.ServerOptions.ServerPasswordOverride.T = GridwardenData.ServerPasswordOverride;
  return record::Any::Of(std::move(f));
}

// Works in three steps: the lookups that can fail, then new parts built in locals, then four moves
// into the members. A returned error therefore leaves the event as it was, and a new check that
// can fail belongs before the moves.
Status Event::FromForm(const record::Any& any) {
  const forms::RaceForm* f = any.Get<forms::RaceForm>();
  // A form of another type is a caller's mistake and not bad input, so it throws instead of
  // returning a status.
  if (!f) throw std::logic_error("assettocorsaevo: the event is rebuilt only from its own race form");

  auto cars = CarsOf(f->Cars.Cars);
  if (!cars) return Unexpected(cars.error());
  const std::string& game_type = f->Track.GameType;
  // The game type decides which tracks are searched, so a layout key is accepted only if it is
  // found among that type's tracks.
  auto list = content::TracksFor(game_type);
  if (!list) return Unexpected(list.error());
  auto track = content::GetTrackByKey(**list, game_type, f->Track.Layout);
  if (!track) return Unexpected(track.error());

  // Starts from an empty config and fills only the three fields the event owns, so nothing else
  // from the old ServerConfig is kept.
  config::ServerConfig server;
  server.Cycle = f->Sessions.Cycle;
  server.AllowedCarsListFull = std::move(*cars);
  server.TuningType = f->Cars.TuningType.Value();

  const forms::SessionsTab& s = f->Sessions.SessionsTab;
  GridwardenEventConfigData flags;
  flags.PracticeEnabled = s.Practice.Enabled;
  flags.QualifyEnabled = s.Qualify.Enabled;
  flags.WarmUpEnabled = s.WarmUp.Enabled;
  flags.RaceEnabled = s.Race.Enabled;
  flags.BalanceOfPerformancePresetID = f->Cars.BalanceOfPerformancePreset.SelectedID;
  flags.ServerPasswordOverride = f->ServerOptions.ServerPasswordOverride.T;

  // Lengths are taken over for switched-off sessions too, so they are still there when the session
  // is switched on again. Minutes become seconds, 10 to 600.
  config::GameConfig g;
  g.PracticeDuration = s.Practice.Duration * 60;
  g.PracticeTimeOfDay = FromWallClock(s.Practice.TimeOfDay, s.Practice.TimeMultiplier);
  g.PracticeOvertimeWaitingNextSession = s.Practice.Overtime;
  g.PracticeMaxWaitToBox = s.Practice.MaxWaitToBox;
  g.QualifyDuration = s.Qualify.Duration * 60;
  g.QualifyTimeOfDay = FromWallClock(s.Qualify.TimeOfDay, s.Qualify.TimeMultiplier);
  g.QualifyOvertimeWaitingNextSession = s.Qualify.Overtime;
  g.QualifyMaxWaitToBox = s.Qualify.MaxWaitToBox;
  g.WarmupDuration = s.WarmUp.Duration * 60;
  g.WarmupTimeOfDay = FromWallClock(s.WarmUp.TimeOfDay, s.WarmUp.TimeMultiplier);
  g.WarmupOvertimeWaitingNextSession = s.WarmUp.Overtime;
  g.WarmupMaxWaitToBox = s.WarmUp.MaxWaitToBox;
  SetRaceLength(g, s.Race.SessionLength);
  g.RaceTimeOfDay = FromWallClock(s.Race.TimeOfDay, s.Race.TimeMultiplier);
  g.RaceOvertimeWaitingNextSession = s.Race.Overtime;
  g.RaceMaxWaitToBox = s.Race.MaxWaitToBox;
  g.MinWaitingForPlayers = s.Race.MinWaitingForPlayers;
  g.MaxWaitingForPlayers = s.Race.MaxWaitingForPlayers;

  config::EventConfig event;
  event.GameType = f->Track.GameType.Value();
  SetTrack(event, *track);
  // Set here and not read from the form, with the same value as in the default event.
  event.ExportJSON = true;
  event.GameConfig = g;
  event.WeatherType = f->Conditions.WeatherType.Value();
  event.WeatherBehaviour = f->Conditions.WeatherBehaviour.Value();
  event.InitialGrip = f->Conditions.InitialGrip.Value();

  // Inside Event the plain name EntryList means the member, so the type has to be written with its
  // namespace.
  data::EntryList entries;
  entries.FromForm(f->EntryList);

  ServerConfig = std::move(server);
  EventConfig = std::move(event);
  GridwardenData = std::move(flags);
  EntryList = std::move(entries);
  return Ok();
}

// The base is a copy, so the caller's event stays untouched, also on an error. The layout value
// alone identifies the track here. What is not set below, such as the game type, the session
// switches and the clocks, stays as in the base, which should therefore be a race weekend to match
// the track list searched.
Expected<Event> EventFromQuickOptions(const forms::QuickOptions& quick, Event base) {
  auto track = content::GetTrackByKey(*content::RaceWeekendTracks(), config::kGameTypeRaceWeekend, quick.Layout);
  if (!track) return Unexpected(track.error());
  auto cars = CarsOf(quick.Cars);
  if (!cars) return Unexpected(cars.error());
  config::GameConfig& g = base.EventConfig.GameConfig;
  SetRaceLength(g, quick.RaceDuration);
  // Minutes to seconds, so the form's default of 10 becomes 600.
  g.QualifyDuration = quick.QualifyDuration * 60;
  base.EventConfig.WeatherType = quick.WeatherType.Value();
  base.EventConfig.WeatherBehaviour = quick.WeatherBehaviour.Value();
  base.EventConfig.InitialGrip = quick.InitialGrip.Value();
  SetTrack(base.EventConfig, *track);
  base.ServerConfig.AllowedCarsListFull = std::move(*cars);
  return base;
}

}  // namespace orvalo::assettocorsaevo::data
