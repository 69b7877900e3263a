/*
 * Loads the car and track lists from JSON files into state shared by the whole process and answers
 * lookups over them. A load reads and decodes its files without the lock, then takes it just to
 * swap in new immutable lists. The getters copy a shared pointer under the same lock, so a list a
 * reader holds outlives any later load. The lookups by key or name search the list the caller
 * passes, not the current one.
 */
#include "games/assettocorsaevo/content/content.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "libs/record/json.h"
#include "pkg/logging/logging.h"

namespace orvalo::assettocorsaevo::content {

const Error ErrCarNotFound = Error::New("content: car not found");
const Error ErrTrackNotFound = Error::New("content: track not found");
const Error ErrUnknownGameType = Error::New("content: unknown game type");

namespace {

// The three lists, each swapped whole under the lock.
struct Lists {
  // Guards the three pointers, not the vectors behind them; those are const and can be read
  // without it.
  std::mutex mu;
  // The lists start out empty rather than null, so a getter's result can be dereferenced before
  // the first load.
  CarList cars = std::make_shared<const std::vector<Car>>();
  TrackList practice = std::make_shared<const std::vector<Track>>();
  TrackList race_weekend = std::make_shared<const std::vector<Track>>();
};

// Created on first use and never deleted, so threads still running at process exit do not meet a
// destroyed mutex.
Lists& Current() {
  static Lists* l = new Lists;
  return *l;
}

template <typename Container>
Expected<Container> ReadList(const std::string& base, const char* file) {
  std::string path = base + "/" + file;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected(Error::Format("open {}: {}", path, std::strerror(errno)));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return Unexpected(Error::Format("read {}", path));
  Container c;
  if (auto st = record::Decode(text.str(), c); !st) return Unexpected(st.error().Wrapf("decode {}", path));
  return c;
}

}  // namespace

std::string String(PerformanceProperty p) {
  switch (p) {
    case PerformanceProperty::kRoad: return "Road";
    case PerformanceProperty::kRace: return "Race";
    case PerformanceProperty::kTrack: return "Track";
  }
  // Reached when the number matches no enumerator, which a decoded integer such as 7 may do.
  return "Unknown";
}

std::string String(PeriodProperty p) {
  switch (p) {
    case PeriodProperty::kModern: return "Modern";
    case PeriodProperty::kVintage: return "Vintage";
    case PeriodProperty::kYT: return "YT";
  }
  return "Unknown";
}

std::string String(PowertrainProperty p) {
  switch (p) {
    case PowertrainProperty::kICE: return "ICE";
    case PowertrainProperty::kEV: return "EV";
    case PowertrainProperty::kHybrid: return "Hybrid";
  }
  return "Unknown";
}

// Inside the members, Track is the text field, which hides the type of the same name.
std::string Track::Name() const { return fmt::format("{} ({}) - {}", Track, Layout, EventName); }
std::string Track::LayoutName() const { return fmt::format("{} ({})", Layout, EventName); }

Status LoadCars(const std::string& base) {
  auto cars = ReadList<CarsContainer>(base, kCarsFile);
  if (!cars) return Unexpected(cars.error());
  // The count is taken now because the vector is moved away before the log line needs it.
  size_t n = cars->Cars.size();
  {
    Lists& l = Current();
    std::lock_guard lock(l.mu);
    l.cars = std::make_shared<const std::vector<Car>>(std::move(cars->Cars));
  }
  logging::Infof("Content system loaded {} cars", n);
  return Ok();
}

Status LoadTracks(const std::string& base) {
  auto practice = ReadList<TracksContainer>(base, kPracticeFile);
  if (!practice) return Unexpected(practice.error());
  // Both files are decoded before either list is swapped, so a failure here also discards the
  // practice list just read.
  auto race_weekend = ReadList<TracksContainer>(base, kRaceWeekendFile);
  if (!race_weekend) return Unexpected(race_weekend.error());
  size_t n = practice->Events.size() + race_weekend->Events.size();
  {
    Lists& l = Current();
    // One lock covers both swaps, but a reader that calls the two getters in turn can still get
    // one list from before a load and one from after it.
    std::lock_guard lock(l.mu);
    l.practice = std::make_shared<const std::vector<Track>>(std::move(practice->Events));
    l.race_weekend = std::make_shared<const std::vector<Track>>(std::move(race_weekend->Events));
  }
  logging::Infof("Content system loaded {} track event configurations", n);
  return Ok();
}

CarList Cars() {
  Lists& l = Current();
  std::lock_guard lock(l.mu);
  return l.cars;
}

TrackList PracticeTracks() {
  Lists& l = Current();
  std::lock_guard lock(l.mu);
  return l.practice;
}

TrackList RaceWeekendTracks() {
  Lists& l = Current();
  std::lock_guard lock(l.mu);
  return l.race_weekend;
}

Expected<TrackList> TracksFor(std::string_view game_type) {
  if (game_type == "GameModeType_PRACTICE") return PracticeTracks();
  if (game_type == "GameModeType_RACE_WEEKEND") return RaceWeekendTracks();
  return Unexpected(ErrUnknownGameType);
}

std::string TrackKey(const Track& t, std::string_view game_type) {
  // The doubled braces are fmt's escape for single ones. Keys are compared as text, so field order
  // and the absence of spaces are part of the format.
  return fmt::format(R"({{"track":"{}","layout":"{}","game_type":"{}"}})", t.Track, t.Layout, game_type);
}

Expected<Track> GetTrackByKey(const std::vector<Track>& list, std::string_view game_type, std::string_view key) {
  for (const Track& t : list) {
    // The key is rebuilt for each entry instead of being parsed, so a key with other spacing,
    // letter case or game type finds nothing. The result is a copy, independent of the list.
    if (TrackKey(t, game_type) == key) return t;
  }
  return Unexpected(ErrTrackNotFound);
}

Expected<Car> GetCarByName(const std::vector<Car>& list, std::string_view id) {
  for (const Car& c : list) {
    if (c.Name == id) return c;
  }
  return Unexpected(ErrCarNotFound);
}

std::string Namer::TrackName(std::string_view track, std::string_view layout) const {
  if (layout.empty()) return std::string(track);
  return fmt::format("{} ({})", track, layout);
}

ORVALO_RECORD_DEFINE(Car);
ORVALO_RECORD_DEFINE(CarsContainer);
ORVALO_RECORD_DEFINE(Track);
ORVALO_RECORD_DEFINE(TracksContainer);

}  // namespace orvalo::assettocorsaevo::content
