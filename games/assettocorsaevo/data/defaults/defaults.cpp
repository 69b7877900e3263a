/*
 * Fills in starting values for a new event, for the quick-race form and for a new server, field by
 * field on plain records. Each call returns a fresh object, so a caller can change its copy
 * without affecting later ones. The event's four in-game clocks are offsets from one fixed start,
 * and the quick form's performance range is worked out from the car list at the time of the call.
 */
#include "games/assettocorsaevo/data/defaults/defaults.h"

#include "games/assettocorsaevo/content/content.h"

namespace orvalo::assettocorsaevo::defaults {
namespace {

// The first session starts on 2026-04-15 at 11:00:00, the others 10 minutes
// apart, whatever the host's zone.
config::TimeOfDay SessionStart(int minutes_after) {
  Time first = Time::Date(2026, 4, 15, 11, 0, 0, 0, Location::UTC());
  // The last argument is the time multiplier, so SessionStart(20) gives 11:20:00 at multiplier 1.
  return config::TimeToTimeOfDay(first.Add(Duration::Minutes(minutes_after)), 1);
}

}  // namespace

data::Event Event() {
  data::Event e;
  // The two zeros are ballast and restrictor.
  e.ServerConfig.AllowedCarsListFull = {{"preset_s2000ap1_mech_1", 0, 0}};
  e.ServerConfig.TuningType = "TuningAllowed";
  config::EventConfig& c = e.EventConfig;
  c.GameType = config::kGameTypeRaceWeekend;
  // Track, layout, event name and length, the same four fields SetTrack writes; the length is kept
  // as text.
  c.Event = {"Brands Hatch", "GP", "GP Race", "1944"};
  c.ExportJSON = true;
  config::GameConfig& g = c.GameConfig;
  // Session lengths are in seconds here, so 600 shows as 10 minutes on the form.
  g.PracticeDuration = 600;
  g.PracticeOvertimeWaitingNextSession = 30;
  g.PracticeMaxWaitToBox = 60;
  g.PracticeTimeOfDay = SessionStart(0);
  g.QualifyDuration = 600;
  g.QualifyOvertimeWaitingNextSession = 30;
  g.QualifyMaxWaitToBox = 60;
  g.QualifyTimeOfDay = SessionStart(10);
  g.WarmupDuration = 300;
  g.WarmupOvertimeWaitingNextSession = 30;
  g.WarmupMaxWaitToBox = 60;
  g.WarmupTimeOfDay = SessionStart(20);
  g.RaceDuration = 1200;
  g.RaceDurationType = config::kRaceDurationTime;
  g.RaceOvertimeWaitingNextSession = 30;
  g.RaceMaxWaitToBox = 60;
  g.RaceTimeOfDay = SessionStart(30);
  g.MinWaitingForPlayers = 30;
  g.MaxWaitingForPlayers = 60;
  c.WeatherType = "GameModeSelectionWeatherType_CLEAR";
  c.WeatherBehaviour = "GameModeSelectionWeatherBehaviour_STATIC";
  c.InitialGrip = "InitialGrip_OPTIMUM";
  // Practice and warm-up stay off, yet their lengths and clocks are filled in above, so switching
  // one on needs no further values.
  e.GridwardenData.QualifyEnabled = true;
  e.GridwardenData.RaceEnabled = true;
  return e;
}

forms::QuickOptions DefaultQuickEvent() {
  forms::QuickOptions q;
  q.GameType = forms::GameTypeSelect(config::kGameTypeRaceWeekend);
  q.Track = "Brands Hatch";
  q.Layout = "GP";
  q.Cars = {"preset_s2000ap1_mech_1"};
  q.PerformanceIndicator = forms::PerformanceRange(*content::Cars());
  // Minutes, unlike the seconds in Event(): EventFromQuickOptions multiplies by 60, so 10 becomes
  // 600.
  q.QualifyDuration = 10;
  // The flag says whether the length counts laps; false makes this 20 minutes, stored later as
  // 1200 seconds.
  q.RaceDuration = {20, false};
  q.WeatherType = "GameModeSelectionWeatherType_CLEAR";
  q.WeatherBehaviour = "GameModeSelectionWeatherBehaviour_DYNAMIC";
  q.InitialGrip = "InitialGrip_FAST";
  return q;
}

data::ServerOptions ServerOptions() {
  data::ServerOptions o;
  config::ServerConfig& s = o.ServerConfig;
  s.ServerName = "Assetto Corsa EVO Server";
  // TCP and UDP have separate port spaces, so both can use 9800, while HTTP gets its own number.
  s.ServerTCPListenerPort = 9800;
  s.ServerUDPListenerPort = 9800;
  s.ServerTCPInternalPort = 9800;
  s.ServerUDPInternalPort = 9800;
  s.ServerHTTPPort = 9801;
  s.MaxPlayers = 16;
  s.Type = "MultiplayerServerListSessionType_RANKED";
  s.TuningType = "TuningAllowed";
  return o;
}

}  // namespace orvalo::assettocorsaevo::defaults
