#pragma once
// One finished session of one server with its whole tree (cars, drivers, laps,
// sectors, penalties, collisions), the summary row of a stored session, and the
// values pages, notifications, leaderboards and championships compute from it.
//
// Lists that were never filled (the laps of a car without laps, read back from
// the database) are empty optionals and written to JSON as null; Items() reads
// any list, Fill() makes one to append to.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/duration.h"
#include "libs/core/expected.h"
#include "libs/core/time.h"
#include "libs/core/uuid.h"
#include "libs/record/record.h"

namespace orvalo::results {

extern const Error ErrInvalidResultID;  // "results: invalid result ID"
extern const Error ErrDriverNotFound;   // "results: driver not found"

template <typename T>
using List = std::optional<std::vector<T>>;

template <typename T>
const std::vector<T>& Items(const List<T>& l) {
  static const std::vector<T> kEmpty;
  return l ? *l : kEmpty;
}
template <typename T>
std::vector<T>& Fill(List<T>& l) {
  if (!l) l.emplace();
  return *l;
}

enum class SessionType : int {
  kPractice = 0,
  kQualifying = 1,
  kRace = 2,
  kInverseGridRace = 3,
  kWarmUp = 4,
};
// "Practice", "Qualifying", "Race", "Inverse Grid Race", "Warm Up"; "" for others.
std::string_view Name(SessionType t);
// The result key word: "PRACTICE", "QUALIFYING", "RACE", "INVERSERACE", "WARMUP"; "" for others.
std::string_view Key(SessionType t);
// "FP", "Q", "R" (both races); "" for warm-ups and others.
std::string_view ACCString(SessionType t);
// An inverse-grid race counts as a race; every other type is itself.
SessionType BaseType(SessionType t);

enum class CupCategory : int {
  kNone = -1,
  kPro = 0,
  kProAm = 1,
  kAm = 2,
  kSilver = 3,
  kNational = 4,
};
// "Pro", "Pro-Am", "Am", "Silver", "National"; "None" for -1 and others.
std::string_view Name(CupCategory c);
// The display class: "light", "dark", "danger", "secondary", "success"; "default" otherwise.
std::string_view Colour(CupCategory c);

using Class = std::string;              // a car class name; empty: no class
using CollisionCollider = std::string;  // what a car hit, as the game names it

// What championships need of a result entry to give it a class.
class ClassPlace {
 public:
  virtual ~ClassPlace() = default;
  virtual std::string GetCarModelID() const = 0;
  virtual CupCategory GetCupCategory() const = 0;
  virtual std::vector<std::string> GetDriverGUIDs() const = 0;
  virtual std::string GetID() const = 0;
  virtual void SetClass(const Class& c) = 0;
};

// Display names of game content, supplied by the game adapter.
class ContentNamer {
 public:
  virtual ~ContentNamer() = default;
  virtual std::string CarName(const std::string& model) const = 0;
  virtual std::string TrackName(const std::string& track, const std::string& layout) const = 0;
};

// The row id every stored record carries; never in JSON.
struct Model {
  int64_t IDx = 0;
};
ORVALO_RECORD_EXTERN(Model, ORVALO_FIELD(IDx).NotStored());

// The result key of a session: "2026-03-05_14-07-09_RACE", in the clock the date carries.
std::string URLKey(const Time& date, SessionType type);

struct DateAndType {
  Time date;
  SessionType type = SessionType::kPractice;
};
// The inverse of URLKey. An unknown type word gives type -1 and no error.
Expected<DateAndType> GetDateSessionTypeFromResultID(std::string_view key);

// The summary of one stored session.
struct File : Model {
  Time CreatedAtUTC;
  SessionType Type = SessionType::kPractice;
  Time Date;  // the result file's date and time, held as UTC
  int ServerID = 0;
  std::string TrackID;
  std::string TrackLayoutID;
  std::string PresetID;
  std::string ChampionshipID;
  std::string DriverNames;  // ", "-joined, built when stored
  std::string CarModelIDs;  // ","-joined, built when stored
  std::string OriginalFileName;
  std::string FullURL;  // never stored; travels in JSON only

  // "Thu, 05 Mar 2026 14:07:09 UTC".
  std::string FormattedDate() const;
  std::string URLKey() const { return results::URLKey(Date, Type); }
  // Neither empty nor the all-zero UUID.
  bool HasLinkedChampionship() const;
};
ORVALO_RECORD_EXTERN(File, ORVALO_BASE(Model), ORVALO_FIELD(CreatedAtUTC), ORVALO_FIELD(Type), ORVALO_FIELD(Date),
              ORVALO_FIELD(ServerID), ORVALO_FIELD(TrackID), ORVALO_FIELD(TrackLayoutID), ORVALO_FIELD(PresetID),
              ORVALO_FIELD(ChampionshipID), ORVALO_FIELD(DriverNames).NotStored(),
              ORVALO_FIELD(CarModelIDs).NotStored(), ORVALO_FIELD(OriginalFileName), ORVALO_FIELD(FullURL));

struct Penalty : Model {
  std::string Penalty;
  int64_t PenaltyValue = 0;
  std::string Reason;
  int64_t ViolationInLap = 0;
  int64_t ClearedInLap = 0;
  bool PostRace = false;
  int64_t SessionResultID = 0;
  int64_t ResultsPlaceID = 0;
  int64_t PlaceDriverID = 0;
};
ORVALO_RECORD_EXTERN(Penalty, ORVALO_BASE(Model), ORVALO_FIELD(Penalty), ORVALO_FIELD(PenaltyValue), ORVALO_FIELD(Reason),
              ORVALO_FIELD(ViolationInLap), ORVALO_FIELD(ClearedInLap), ORVALO_FIELD(PostRace),
              ORVALO_FIELD(SessionResultID).NotStored(), ORVALO_FIELD(ResultsPlaceID).NotStored(),
              ORVALO_FIELD(PlaceDriverID).NotStored());
using Penalties = List<Penalty>;

struct PlaceDriver : Model {
  std::string GUID;
  bool IsPlayer = false;
  std::string Name;
  int64_t DriverID = 0;  // the public id from the drivers table, set when read back
  results::Penalties Penalties;
  int64_t SessionResultID = 0;
  int64_t ResultsPlaceID = 0;
};
ORVALO_RECORD_EXTERN(PlaceDriver, ORVALO_BASE(Model), ORVALO_FIELD(GUID), ORVALO_FIELD(IsPlayer), ORVALO_FIELD(Name),
              ORVALO_FIELD(DriverID), ORVALO_FIELD(Penalties), ORVALO_FIELD(SessionResultID).NotStored(),
              ORVALO_FIELD(ResultsPlaceID).NotStored());

struct Sector : Model {
  Duration Time;
  bool Valid = false;
  int64_t NumCuts = 0;
  int64_t LapID = 0;  // set when read back
};
ORVALO_RECORD_EXTERN(Sector, ORVALO_BASE(Model), ORVALO_FIELD(Time), ORVALO_FIELD(Valid), ORVALO_FIELD(NumCuts),
              ORVALO_FIELD(LapID));

struct Lap : Model {
  Duration Time;
  bool Valid = false;
  int64_t NumCuts = 0;
  int64_t RacePositionOnLap = 0;  // -1 when not known
  bool HasPitted = false;
  List<Sector> Sectors;
  std::string DriverGUID;  // picks the lap's driver when stored; filled when read back
  std::string DriverName;  // filled when read back
  int64_t ResultsPlaceDriverID = 0;
  int64_t SessionResultID = 0;
};
ORVALO_RECORD_EXTERN(Lap, ORVALO_BASE(Model), ORVALO_FIELD(Time), ORVALO_FIELD(Valid), ORVALO_FIELD(NumCuts),
              ORVALO_FIELD(RacePositionOnLap), ORVALO_FIELD(HasPitted), ORVALO_FIELD(Sectors),
              ORVALO_FIELD(DriverGUID), ORVALO_FIELD(DriverName), ORVALO_FIELD(ResultsPlaceDriverID).NotStored(),
              ORVALO_FIELD(SessionResultID).NotStored());

struct Place : Model, ClassPlace {
  Uuid ID;
  std::string Team;
  std::string CarModelID;
  std::string CarModel;
  results::Class Class;
  results::CupCategory CupCategory = results::CupCategory::kPro;
  int64_t RaceNumber = 0;
  int64_t Position = 0;
  Duration TotalRaceTime;
  Duration TimePenalty;
  bool Disqualified = false;
  int64_t Ballast = 0;
  int64_t SessionResultID = 0;
  List<PlaceDriver> Drivers;
  List<Lap> Laps;
  std::string DriverGUID;  // the car's current driver as the import sets it; not stored
  std::string DriverName;
  bool IsPlayer = false;

  std::string GetID() const override { return ID.String(); }
  std::vector<std::string> GetDriverGUIDs() const override;
  std::string GetCarModelID() const override { return CarModelID; }
  results::CupCategory GetCupCategory() const override { return CupCategory; }
  void SetClass(const results::Class& c) override { Class = c; }

  // The best valid lap; an empty lap when there is none.
  Lap BestLap() const;
  Duration BestLapTime() const;
  // The mean of the valid laps without cuts, truncated to whole nanoseconds.
  Duration AverageCleanLapTime() const;
  // The best valid time per sector of the first lap's sector count; 0 where none.
  std::vector<Duration> BestSectorTimes() const;
  Duration PotentialLapTime() const;
  size_t NumSectors() const;
  int64_t NumCuts() const;
  Duration LapTimeSum() const;
  Expected<const PlaceDriver*> FindDriverByGUID(std::string_view guid) const;
  bool HasGUID(std::string_view guid) const;
  bool HasMultipleDrivers() const { return Items(Drivers).size() > 1; }
  bool HasAIDrivers() const;
  std::string DriverNames() const;
  std::string TeamNameBasedOnCarNumber() const;
  // threshold: nanoseconds the car's time plus penalty must reach.
  bool DidCompleteSession(double threshold) const;
};
ORVALO_RECORD_EXTERN(Place, ORVALO_BASE(Model), ORVALO_FIELD(ID), ORVALO_FIELD(Team), ORVALO_FIELD(CarModelID),
              ORVALO_FIELD(CarModel), ORVALO_FIELD(Class), ORVALO_FIELD(CupCategory), ORVALO_FIELD(RaceNumber),
              ORVALO_FIELD(Position), ORVALO_FIELD(TotalRaceTime), ORVALO_FIELD(TimePenalty),
              ORVALO_FIELD(Disqualified), ORVALO_FIELD(Ballast), ORVALO_FIELD(SessionResultID).NotStored(),
              ORVALO_FIELD(Drivers), ORVALO_FIELD(Laps), ORVALO_FIELD(DriverGUID), ORVALO_FIELD(DriverName),
              ORVALO_FIELD(IsPlayer));
using Places = List<Place>;

struct WorldCoordinate {
  double WorldX = 0, WorldY = 0, WorldZ = 0;
};
ORVALO_RECORD_EXTERN(WorldCoordinate, ORVALO_FIELD(WorldX), ORVALO_FIELD(WorldY), ORVALO_FIELD(WorldZ));
struct RelativeCoordinate {
  double RelativeX = 0, RelativeY = 0, RelativeZ = 0;
};
ORVALO_RECORD_EXTERN(RelativeCoordinate, ORVALO_FIELD(RelativeX), ORVALO_FIELD(RelativeY), ORVALO_FIELD(RelativeZ));
struct NormalCoordinate {
  double NormalX = 0, NormalY = 0, NormalZ = 0;
};
ORVALO_RECORD_EXTERN(NormalCoordinate, ORVALO_FIELD(NormalX), ORVALO_FIELD(NormalY), ORVALO_FIELD(NormalZ));

struct Collision : Model {
  double Magnitude = 0;  // -1 when not known
  orvalo::Time Date;
  int64_t Lap = 0;  // -1 when not known
  std::string DriverGUID;       // selects the car when stored; not stored
  std::string OtherDriverGUID;  // empty for the environment; not stored
  bool CausedDamage = false;
  CollisionCollider Collider;
  WorldCoordinate World;
  RelativeCoordinate Relative;
  NormalCoordinate Normal;
  int64_t SessionResultID = 0;
  int64_t ResultsPlaceID = 0;  // -1 when the driver was not found
  int64_t ResultsPlaceDriverID = 0;
  int64_t ResultsOtherPlaceID = 0;
  int64_t ResultsOtherPlaceDriverID = 0;
};
ORVALO_RECORD_EXTERN(Collision, ORVALO_BASE(Model), ORVALO_FIELD(Magnitude), ORVALO_FIELD(Date), ORVALO_FIELD(Lap),
              ORVALO_FIELD(DriverGUID), ORVALO_FIELD(OtherDriverGUID), ORVALO_FIELD(CausedDamage),
              ORVALO_FIELD(Collider), ORVALO_FIELD(World).Embedded(), ORVALO_FIELD(Relative).Embedded(),
              ORVALO_FIELD(Normal).Embedded(), ORVALO_FIELD(SessionResultID).NotStored(),
              ORVALO_FIELD(ResultsPlaceID).NotStored(), ORVALO_FIELD(ResultsPlaceDriverID).NotStored(),
              ORVALO_FIELD(ResultsOtherPlaceID).NotStored(), ORVALO_FIELD(ResultsOtherPlaceDriverID).NotStored());
using Collisions = List<Collision>;

struct PlacesByClass {
  results::Class Class;
  std::vector<Place> Places;
};
ORVALO_RECORD_EXTERN(PlacesByClass, ORVALO_FIELD(Class), ORVALO_FIELD(Places));

struct SessionResult : File {
  results::Places Places;
  results::Collisions Collisions;
  bool IsWetSession = false;
  std::string CollisionMagnitudeMetric;  // "Km/h" from this game's import; empty when unknown

  // The places, same order, as championships assign classes to them.
  std::vector<ClassPlace*> GetPlaces();
  // One group per class, fastest class first; classes without a valid lap last.
  std::vector<PlacesByClass> ByClass() const;
  Duration BestLapTime() const;
  Duration BestLapTimeInClass(const results::Class& c) const;
  std::vector<Duration> BestSectorTimes() const;
  bool HasCollisions() const { return !Items(Collisions).empty(); }
  // nullptr when the place or its driver is missing.
  const PlaceDriver* GetDriverByID(int64_t place_id, int64_t driver_id) const;
};
ORVALO_RECORD_EXTERN(SessionResult, ORVALO_BASE(File), ORVALO_FIELD(Places), ORVALO_FIELD(Collisions),
              ORVALO_FIELD(IsWetSession), ORVALO_FIELD(CollisionMagnitudeMetric));

// Operations of a session's place list.
int PosInClass(const Places& places, const Place& place);
bool HasRaceNumbers(const Places& places);
bool HasCuts(const Places& places);
bool IsMultiClass(const Places& places);
bool HasCupCategories(const Places& places);
bool HasPenalties(const Places& places);
bool HasPostRacePenalties(const Places& places);
bool HasBallastInfo(const Places& places);
bool HasTeams(const Places& places);
Duration TotalSessionTime(const Places& places);
size_t NumLaps(const Places& places);
bool HasLaps(const Places& places);
bool HasRacePositions(const Places& places);

// Operations of a session's collision list.
bool HaveLapData(const Collisions& c);
bool HaveDamageData(const Collisions& c);
bool HaveColliderData(const Collisions& c);
bool HaveOtherDriverData(const Collisions& c);

}  // namespace orvalo::results
