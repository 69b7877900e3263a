#pragma once
// The dedicated server's lists of what can be raced: cars.json and the track
// layouts of each game type (events_practice.json, events_race_weekend.json),
// read from the base installation and kept for the whole process. Each list is
// replaced whole by a load; readers take the list once and keep using it.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/expected.h"
#include "libs/record/record.h"

namespace orvalo::assettocorsaevo::content {

extern const Error ErrCarNotFound;       // "content: car not found"
extern const Error ErrTrackNotFound;     // "content: track not found"
extern const Error ErrUnknownGameType;   // "content: unknown game type"

inline constexpr const char* kCarsFile = "cars.json";
inline constexpr const char* kPracticeFile = "events_practice.json";
inline constexpr const char* kRaceWeekendFile = "events_race_weekend.json";

// Integer properties of a car, each with a display text ("Unknown" for values
// the game has not defined).
enum class PerformanceProperty : int { kRoad = 0, kRace = 1, kTrack = 2 };
enum class PeriodProperty : int { kModern = 0, kVintage = 1, kYT = 2 };
enum class PowertrainProperty : int { kICE = 0, kEV = 1, kHybrid = 2 };
std::string String(PerformanceProperty p);
std::string String(PeriodProperty p);
std::string String(PowertrainProperty p);

struct Car {
  std::string Name;  // the id events name
  std::string DisplayName;
  double PerformanceIndicator = 0;
  PerformanceProperty PropertyOne{};
  PeriodProperty PropertyTwo{};
  PowertrainProperty PropertyThree{};
};
ORVALO_RECORD_EXTERN(Car, ORVALO_FIELD(Name).Json("name"), ORVALO_FIELD(DisplayName).Json("display_name"),
              ORVALO_FIELD(PerformanceIndicator).Json("performance_indicator"),
              ORVALO_FIELD(PropertyOne).Json("property_1"), ORVALO_FIELD(PropertyTwo).Json("property_2"),
              ORVALO_FIELD(PropertyThree).Json("property_3"));

struct CarsContainer {
  std::vector<content::Car> Cars;
};
ORVALO_RECORD_EXTERN(CarsContainer, ORVALO_FIELD(Cars));

// A track layout offered for one game type.
struct Track {
  std::string Track;
  std::string Layout;
  std::string EventName;
  int64_t TrackLength = 0;
  int64_t MaxPitSlot = 0;

  // "track (layout) - event name"
  std::string Name() const;
  // "layout (event name)"
  std::string LayoutName() const;
};
ORVALO_RECORD_EXTERN(Track, ORVALO_FIELD(Track).Json("track"), ORVALO_FIELD(Layout).Json("layout"),
              ORVALO_FIELD(EventName).Json("event_name"), ORVALO_FIELD(TrackLength).Json("track_length"),
              ORVALO_FIELD(MaxPitSlot).Json("max_pit_slot"));

struct TracksContainer {
  std::vector<content::Track> Events;
};
ORVALO_RECORD_EXTERN(TracksContainer, ORVALO_FIELD(Events).Json("events"));

using CarList = std::shared_ptr<const std::vector<Car>>;
using TrackList = std::shared_ptr<const std::vector<Track>>;

// Reads base/cars.json. On an error the current list stays.
Status LoadCars(const std::string& base);
// Reads both events files; on an error neither list is replaced.
Status LoadTracks(const std::string& base);

// The current lists (empty before the first load); never null.
CarList Cars();
TrackList PracticeTracks();
TrackList RaceWeekendTracks();
// The list of a game type: practice or race weekend; ErrUnknownGameType otherwise.
Expected<TrackList> TracksFor(std::string_view game_type);

// The selection key of a track layout for a game type, as the forms post it.
std::string TrackKey(const Track& t, std::string_view game_type);
// The first entry whose key for game_type is key.
Expected<Track> GetTrackByKey(const std::vector<Track>& list, std::string_view game_type, std::string_view key);
// The first car named id, exactly.
Expected<Car> GetCarByName(const std::vector<Car>& list, std::string_view id);

// Display names of content for results and championships.
struct Namer {
  std::string CarName(std::string_view id) const { return std::string(id); }
  // "track" alone, or "track (layout)".
  std::string TrackName(std::string_view track, std::string_view layout) const;
};

}  // namespace orvalo::assettocorsaevo::content
