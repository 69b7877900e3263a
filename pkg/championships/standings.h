#pragma once
// Driver and team standings, computed on demand from a championship's results
// and leaderboards (never stored), and the helpers of the standings tables.
//
// The events and leaderboards to count are pointers into the championship.
// Drivers recorded without a GUID are given one ("unknown-<name>", or
// "unknown-<n>" per session) in the championship itself, so every later call
// knows them by the same GUID.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libs/record/record.h"
#include "pkg/championships/bridge.h"
#include "pkg/championships/championship.h"

namespace orvalo::championships {

struct ChampionshipStandingTeamEvent {
  int64_t RaceNumber = 0;
  double Points = 0;
};
ORVALO_RECORD_EXTERN(ChampionshipStandingTeamEvent, ORVALO_FIELD(RaceNumber), ORVALO_FIELD(Points));

struct ChampionshipStandingTeams {
  std::map<std::string, ChampionshipStandingTeamEvent> EventIDs;  // by event UUID text
  double Points = 0;
};
ORVALO_RECORD_EXTERN(ChampionshipStandingTeams, ORVALO_FIELD(EventIDs), ORVALO_FIELD(Points));

// One driver in one class.
struct ChampionshipStanding {
  std::string DriverName;
  std::string DriverGUID;
  std::string CarModel;
  bool IsPlayer = false;
  std::map<std::string, ChampionshipStandingTeams> Teams;
  double Points = 0;                   // after drops and penalties
  double PointsPenalty = 0;            // every penalty subtracted
  double PointsPenaltyGlobalOnly = 0;  // the championship's alone
  int Position = 0;
  bool Even = false;  // level with a neighbour after the whole countback
  std::set<std::string> IgnoredEventIDs;

  void AddEventForTeam(const std::string& team, const std::string& event_id, int64_t race_number, double points);
  // The team names joined by ", ".
  std::string GetTeams() const;
};
ORVALO_RECORD_EXTERN(ChampionshipStanding, ORVALO_FIELD(DriverName), ORVALO_FIELD(DriverGUID), ORVALO_FIELD(CarModel),
              ORVALO_FIELD(IsPlayer), ORVALO_FIELD(Teams), ORVALO_FIELD(Points), ORVALO_FIELD(PointsPenalty),
              ORVALO_FIELD(PointsPenaltyGlobalOnly), ORVALO_FIELD(Position), ORVALO_FIELD(Even),
              ORVALO_FIELD(IgnoredEventIDs));

struct ChampionshipStandingWithClass : ChampionshipStanding {
  results::Class Class;
};
ORVALO_RECORD_EXTERN(ChampionshipStandingWithClass, ORVALO_BASE(ChampionshipStanding), ORVALO_FIELD(Class));

// Class name -> ordered standings.
using ClassStandings = std::map<results::Class, std::vector<ChampionshipStanding>>;

struct TeamStanding {
  std::string TeamName;
  double Points = 0;
  double PointsPenalty = 0;
  std::set<std::string> IgnoredEventIDs;
};
ORVALO_RECORD_EXTERN(TeamStanding, ORVALO_FIELD(TeamName), ORVALO_FIELD(Points), ORVALO_FIELD(PointsPenalty),
              ORVALO_FIELD(IgnoredEventIDs));

using ClassTeamStandings = std::map<results::Class, std::vector<TeamStanding>>;

// One cell of the overview table: the driver's single-event standing with what
// the cell shows.
struct ChampionshipStandingWithTableInfo : ChampionshipStanding {
  std::string BackgroundColour;
  std::string NoFinishReason;  // shown instead of 0 points
};
ORVALO_RECORD_EXTERN(ChampionshipStandingWithTableInfo, ORVALO_BASE(ChampionshipStanding), ORVALO_FIELD(BackgroundColour),
              ORVALO_FIELD(NoFinishReason));

using EventList = std::vector<ChampionshipEvent*>;
using LeaderboardList = std::vector<ChampionshipLeaderboard*>;

// Every event and leaderboard of the championship, as the standings take them.
EventList AllEvents(Championship& c);
LeaderboardList AllLeaderboards(Championship& c);

ClassStandings DriverStandings(Championship& c, const EventList& events, const LeaderboardList& leaderboards,
                               bool apply_penalties);
std::vector<ChampionshipStanding> DriverStandingsInClass(Championship& c, const results::Class& cls,
                                                         const EventList& events,
                                                         const LeaderboardList& leaderboards, bool apply_penalties);
std::vector<ChampionshipStandingWithClass> DriverStandingsIgnoreClass(Championship& c, const EventList& events,
                                                                      const LeaderboardList& leaderboards,
                                                                      bool apply_penalties);
// The same from the DriverStandings of those inputs, when the caller has them.
std::vector<ChampionshipStandingWithClass> DriverStandingsIgnoreClass(const EventList& events,
                                                                      const LeaderboardList& leaderboards,
                                                                      const ClassStandings& by_class);
// One event and/or one leaderboard, without the championship's penalties.
ClassStandings DriverStandingsSingleEvent(Championship& c, ChampionshipEvent* event,
                                          ChampionshipLeaderboard* leaderboard);

// The countback of two drivers: (A ranks first, complete tie).
std::pair<bool, bool> DriverHadBetterFinishingPositions(Championship& c, const results::Class& cls,
                                                        const EventList& events, const LeaderboardList& leaderboards,
                                                        int depth, const std::string& a, const std::string& b);
int CountPositionsForDriver(Championship& c, const results::Class& cls, const EventList& events,
                            const LeaderboardList& leaderboards, int position, const std::string& guid);

// Classes of the championship ordered by the mean index of their places.
std::vector<results::Class> ClassesInAverageFinishingPositionOrder(const Championship& c);

ClassTeamStandings TeamStandings(Championship& c, const EventList& events, const LeaderboardList& leaderboards,
                                 bool apply_penalties);
// The same from the DriverStandings of those inputs, when the caller has them.
ClassTeamStandings TeamStandings(const Championship& c, const EventList& events, const ClassStandings& drivers,
                                 bool apply_penalties);
// A ranks before B.
bool TeamHadBetterFinishingPositions(const Championship& c, const results::Class& cls, const EventList& events,
                                     int depth, const std::string& a, const std::string& b);
int CountPositionsForTeam(const Championship& c, const results::Class& cls, const EventList& events, int position,
                          const std::string& team);
bool HasTeams(Championship& c);

// An event's and/or a leaderboard's own table, with who was disqualified in
// the event, for the cells of one column of the overview.
struct SingleEventTable {
  ClassStandings Standings;  // DriverStandingsSingleEvent of the same event and leaderboard
  std::set<std::string, std::less<>> Disqualified;
  // Each GUID's first standing, classes in name order, and its index in its list.
  std::map<std::string, std::pair<const ChampionshipStanding*, size_t>, std::less<>> ByGUID;
  std::string EventID, LeaderboardID;

  SingleEventTable() = default;
  SingleEventTable(const SingleEventTable&) = delete;  // ByGUID points into Standings
  SingleEventTable(SingleEventTable&&) = default;
};
SingleEventTable NewSingleEventTable(Championship& c, ChampionshipEvent* event, ChampionshipLeaderboard* leaderboard);

// A driver's cell for an event or a leaderboard; the second form reuses the
// column's table, so a grid of cells computes it once per event.
ChampionshipStandingWithTableInfo StandingsForEntrantAtEvent(Championship& c, ChampionshipEvent* event,
                                                             ChampionshipLeaderboard* leaderboard,
                                                             const ChampionshipStanding& standing);
ChampionshipStandingWithTableInfo StandingsForEntrantAtEvent(const ChampionshipEvent* event,
                                                             const ChampionshipLeaderboard* leaderboard,
                                                             const ChampionshipStanding& standing,
                                                             const SingleEventTable& table);
// The cell colour of a place (index 0 is the winner).
std::string PositionColour(size_t index);

// Gives the entrant's past places (same race number, when it has one, and one
// of its drivers) its current team.
void TransferExistingTeamPointsToCurrentTeam(Championship& c, const Entrant& entrant);

std::string DriverInitials(std::string_view name);
std::string ShortenTrackName(std::string_view name);

}  // namespace orvalo::championships
