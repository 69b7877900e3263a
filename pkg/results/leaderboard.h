#pragma once
// Leaderboards: the filter set (also the record of a saved leaderboard), its
// reading from a request, the lines of a leaderboard and the values a filter
// form offers. The lap-time query is Database::Leaderboard.

#include <map>
#include <string>
#include <vector>

#include "libs/core/duration.h"
#include "libs/core/expected.h"
#include "libs/core/time.h"
#include "libs/core/uuid.h"
#include "libs/record/record.h"
#include "pkg/results/session_result.h"

namespace orvalo::httpd {
struct Request;
}

namespace orvalo::results {

struct LeaderboardFilters {
  Uuid ID;  // nil for a set that is not saved
  Time Updated;
  std::string Name;
  std::string Description;  // HTML as typed; sanitised wherever it is shown
  std::string TrackID;
  std::string TrackLayoutID;
  results::Class Class;
  List<std::string> Cars;  // none, or only empty entries: any car
  Time StartTime;
  Time EndTime;
  int ServerID = -1;  // negative: any
  results::SessionType SessionType = static_cast<results::SessionType>(-1);  // negative: any
  bool ShowAllLapTimes = false;
  bool ShowInvalidLapTimes = false;
  // A place-driver row id standing for that row's GUID (not a drivers id); -1: any.
  int64_t DriverID = -1;
  results::CupCategory CupCategory = results::CupCategory::kNone;  // -1: any
  std::string PresetID;
  std::string ChampionshipID;

  bool IsPreset() const { return !ID.IsNil(); }
  bool CarSelected(const std::string& car) const;
  // The non-empty entries of Cars.
  std::vector<std::string> SelectedCars() const;
};
ORVALO_RECORD_EXTERN(LeaderboardFilters, ORVALO_FIELD(ID), ORVALO_FIELD(Updated), ORVALO_FIELD(Name),
              ORVALO_FIELD(Description), ORVALO_FIELD(TrackID), ORVALO_FIELD(TrackLayoutID), ORVALO_FIELD(Class),
              ORVALO_FIELD(Cars), ORVALO_FIELD(StartTime), ORVALO_FIELD(EndTime), ORVALO_FIELD(ServerID),
              ORVALO_FIELD(SessionType), ORVALO_FIELD(ShowAllLapTimes), ORVALO_FIELD(ShowInvalidLapTimes),
              ORVALO_FIELD(DriverID), ORVALO_FIELD(CupCategory), ORVALO_FIELD(PresetID),
              ORVALO_FIELD(ChampionshipID));

// The filters of a request: the URL query, or for a POST the parsed form with
// the query. Unreadable values fall back to "any"; only a POST whose form
// cannot be parsed fails.
Expected<LeaderboardFilters> NewLeaderboardFilters(const httpd::Request& r);

// "2025-01-31T20:00" taken as UTC; the zero time for anything else.
Time ParseLeaderboardTime(std::string_view text);

struct LeaderboardLine : ClassPlace {
  int64_t SessionResultID = 0;
  int64_t SessionLapID = 0;
  std::string Name;
  std::string GUID;
  int64_t DriverID = 0;  // the drivers-table id (the driver page's)
  std::string CarModelID;
  std::string CarModel;
  results::Class Class;
  Duration LapTime;
  std::string TrackID;
  std::string TrackLayoutID;
  int ServerID = 0;
  results::SessionType SessionType = results::SessionType::kPractice;
  Time ResultDate;
  int64_t Ballast = 0;
  results::CupCategory CupCategory = results::CupCategory::kNone;
  Duration LeaderboardBestLapTime;  // of the whole leaderboard, every page
  int64_t NumLaps = 0;              // 0 when every lap is listed
  List<Sector> Sectors;

  std::string GetID() const override { return std::to_string(SessionResultID); }
  std::vector<std::string> GetDriverGUIDs() const override { return {GUID}; }
  std::string GetCarModelID() const override { return CarModelID; }
  results::CupCategory GetCupCategory() const override { return CupCategory; }
  void SetClass(const results::Class& c) override { Class = c; }
  std::string URLKey() const { return results::URLKey(ResultDate, SessionType); }
  Duration DeltaToBest() const { return LapTime - LeaderboardBestLapTime; }
};
ORVALO_RECORD_EXTERN(LeaderboardLine, ORVALO_FIELD(SessionResultID), ORVALO_FIELD(SessionLapID), ORVALO_FIELD(Name),
              ORVALO_FIELD(GUID), ORVALO_FIELD(DriverID), ORVALO_FIELD(CarModelID), ORVALO_FIELD(CarModel),
              ORVALO_FIELD(Class), ORVALO_FIELD(LapTime), ORVALO_FIELD(TrackID), ORVALO_FIELD(TrackLayoutID),
              ORVALO_FIELD(ServerID), ORVALO_FIELD(SessionType), ORVALO_FIELD(ResultDate), ORVALO_FIELD(Ballast),
              ORVALO_FIELD(CupCategory), ORVALO_FIELD(LeaderboardBestLapTime), ORVALO_FIELD(NumLaps),
              ORVALO_FIELD(Sectors));

class Leaderboard : public std::vector<LeaderboardLine> {
 public:
  using std::vector<LeaderboardLine>::vector;

  size_t NumSectors() const;
  bool HasBallast() const;
  bool HasClasses() const;
  std::vector<ClassPlace*> GetPlaces();
};

struct TrackWithLayout {
  std::string Track;
  std::string Layout;
};
ORVALO_RECORD_EXTERN(TrackWithLayout, ORVALO_FIELD(Track), ORVALO_FIELD(Layout));

struct LeaderboardDriver {
  int64_t ID = 0;  // one of the GUID's place-driver rows
  std::string Name;
};
ORVALO_RECORD_EXTERN(LeaderboardDriver, ORVALO_FIELD(ID), ORVALO_FIELD(Name));

// What the filter form needs of a preset; the web side makes these from the
// manager's presets, newest first, deleted ones left out.
struct PresetChoice {
  Uuid ID;
  std::string Name;
  Uuid ChampionshipID;
  std::string ChampionshipName;
};
ORVALO_RECORD_EXTERN(PresetChoice, ORVALO_FIELD(ID), ORVALO_FIELD(Name), ORVALO_FIELD(ChampionshipID),
              ORVALO_FIELD(ChampionshipName));

inline constexpr const char* kPresetsGroup = "Presets";

// Presets without a championship under "Presets", each championship's under its
// name; a championship preset without a name is left out. Order is kept.
std::map<std::string, std::vector<PresetChoice>> GroupPresets(const std::vector<PresetChoice>& presets);

struct AvailableFilters {
  std::vector<TrackWithLayout> Tracks;
  std::vector<std::string> Cars;
  std::vector<LeaderboardDriver> Drivers;
  std::vector<results::Class> Classes;
  std::vector<results::CupCategory> CupCategories;
  std::map<std::string, std::vector<PresetChoice>> Presets;
};
ORVALO_RECORD_EXTERN(AvailableFilters, ORVALO_FIELD(Tracks), ORVALO_FIELD(Cars), ORVALO_FIELD(Drivers),
              ORVALO_FIELD(Classes), ORVALO_FIELD(CupCategories), ORVALO_FIELD(Presets));

}  // namespace orvalo::results
