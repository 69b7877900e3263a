#pragma once
// Driver and overall statistics, computed by SQL on every request.

#include <cstdint>
#include <string>
#include <vector>

#include "libs/core/duration.h"
#include "libs/record/record.h"
#include "pkg/results/leaderboard.h"
#include "pkg/results/session_result.h"

namespace orvalo::results {

// Totals of a place's race time at or above this (2,147,483,647 ms) stand for
// "not known" and count as no time driven.
inline constexpr int64_t kUnknownRaceTime = 2147483647000000;

struct DriverStats {
  std::string Name;
  std::string GUID;
  int64_t NumRaces = 0;  // warm-ups count as races
  int64_t NumWins = 0;
  int64_t NumPodiums = 0;
  int64_t NumQualifyings = 0;
  int64_t NumPractices = 0;
  int64_t NumPolePositions = 0;
  Duration TimeSpentDriving;
  int64_t NumDQs = 0;
  int64_t NumCrashes = 0;
  int64_t NumCuts = 0;
  int64_t NumInvalid = 0;
  int64_t NumLaps = 0;
  double Consistency = 0;  // percent
};
ORVALO_RECORD_EXTERN(DriverStats, ORVALO_FIELD(Name), ORVALO_FIELD(GUID), ORVALO_FIELD(NumRaces), ORVALO_FIELD(NumWins),
              ORVALO_FIELD(NumPodiums), ORVALO_FIELD(NumQualifyings), ORVALO_FIELD(NumPractices),
              ORVALO_FIELD(NumPolePositions), ORVALO_FIELD(TimeSpentDriving), ORVALO_FIELD(NumDQs),
              ORVALO_FIELD(NumCrashes), ORVALO_FIELD(NumCuts), ORVALO_FIELD(NumInvalid), ORVALO_FIELD(NumLaps),
              ORVALO_FIELD(Consistency));

// A session of the driver, with the driver's place in it.
struct DriverRecentSession : File {
  int64_t Position = 0;
  std::string CarModel;
  results::Class Class;
  std::string Team;
  int64_t RaceNumber = 0;
  bool Disqualified = false;
  results::CupCategory CupCategory = results::CupCategory::kNone;
};
ORVALO_RECORD_EXTERN(DriverRecentSession, ORVALO_BASE(File), ORVALO_FIELD(Position), ORVALO_FIELD(CarModel),
              ORVALO_FIELD(Class), ORVALO_FIELD(Team), ORVALO_FIELD(RaceNumber), ORVALO_FIELD(Disqualified),
              ORVALO_FIELD(CupCategory));

struct DriverWithSessions {
  DriverStats Driver;
  std::vector<DriverRecentSession> RecentSessions;
};

struct MostActiveDriver {
  int64_t DriverID = 0;  // the drivers-table id
  std::string Name;
  int64_t NumSessions = 0;
};
ORVALO_RECORD_EXTERN(MostActiveDriver, ORVALO_FIELD(DriverID), ORVALO_FIELD(Name), ORVALO_FIELD(NumSessions));

struct MostPopularCar {
  std::string Name;  // the display name as stored
  int64_t TimesUsed = 0;
};
ORVALO_RECORD_EXTERN(MostPopularCar, ORVALO_FIELD(Name), ORVALO_FIELD(TimesUsed));

struct MostPopularTrack : TrackWithLayout {
  int64_t TimesUsed = 0;
};
ORVALO_RECORD_EXTERN(MostPopularTrack, ORVALO_BASE(TrackWithLayout), ORVALO_FIELD(TimesUsed));

struct OverallStats {
  int64_t NumPracticeSessions = 0;
  int64_t NumQualifyingSessions = 0;
  int64_t NumRaceSessions = 0;  // warm-ups included
  int64_t NumDrivers = 0;
  std::vector<MostActiveDriver> MostActiveDrivers;
  std::vector<MostPopularCar> MostPopularCars;
  std::vector<MostPopularTrack> MostPopularTracks;
  int64_t NumLaps = 0;
  int64_t NumDQs = 0;
  int64_t NumCollisions = 0;
  int64_t NumCuts = 0;
  int64_t TimeSpentDriving = 0;  // whole seconds, unlike a driver's nanoseconds

  // "%d years, %d days, %d hours, %d minutes", a year being 31,540,000 s.
  std::string HumanReadableTimeSpentDriving() const;
};
ORVALO_RECORD_EXTERN(OverallStats, ORVALO_FIELD(NumPracticeSessions), ORVALO_FIELD(NumQualifyingSessions),
              ORVALO_FIELD(NumRaceSessions), ORVALO_FIELD(NumDrivers), ORVALO_FIELD(MostActiveDrivers),
              ORVALO_FIELD(MostPopularCars), ORVALO_FIELD(MostPopularTracks), ORVALO_FIELD(NumLaps),
              ORVALO_FIELD(NumDQs), ORVALO_FIELD(NumCollisions), ORVALO_FIELD(NumCuts),
              ORVALO_FIELD(TimeSpentDriving));

}  // namespace orvalo::results
