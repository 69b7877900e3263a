/*
 * Fills one SessionResult in place through chained calls, starting from a complete default race.
 * Order matters: car-level calls write to the last element of Places, penalties go to that car's
 * last driver, and laps copy the car's position as it stands at that moment. Collisions likewise
 * take their time from the session date set so far. Build returns a copy, so the builder can be
 * changed further without touching results already handed out.
 */
#include "pkg/results/result_builder.h"

#include <stdexcept>

namespace orvalo::results {

ResultBuilder::ResultBuilder() {
  result_.Type = SessionType::kRace;
  result_.Date = Time::Date(2026, 3, 5, 14, 7, 9, 0, Location::UTC());
  result_.TrackID = "monza";
  result_.TrackLayoutID = "gp";
  result_.OriginalFileName = "2026_3_5_14_7_9_RACE.json";
  result_.CollisionMagnitudeMetric = "Km/h";
  // Car and Collision dereference these two lists directly, so both must exist, even if empty,
  // before the first call.
  result_.Places.emplace();
  result_.Collisions.emplace();
}

ResultBuilder& ResultBuilder::Type(SessionType t) {
  result_.Type = t;
  return *this;
}
ResultBuilder& ResultBuilder::Date(const Time& t) {
  result_.Date = t;
  return *this;
}
ResultBuilder& ResultBuilder::Server(int id) {
  result_.ServerID = id;
  return *this;
}
ResultBuilder& ResultBuilder::Track(std::string track, std::string layout) {
  result_.TrackID = std::move(track);
  result_.TrackLayoutID = std::move(layout);
  return *this;
}
ResultBuilder& ResultBuilder::Preset(std::string id) {
  result_.PresetID = std::move(id);
  return *this;
}
ResultBuilder& ResultBuilder::Championship(std::string id) {
  result_.ChampionshipID = std::move(id);
  return *this;
}

results::Place& ResultBuilder::LastCar() {
  // Checked through Items, so a list reset to null through Result() also ends in this exception.
  if (Items(result_.Places).empty()) throw std::logic_error("ResultBuilder: add a car first");
  return result_.Places->back();
}

ResultBuilder& ResultBuilder::Car(std::string guid, std::string name, std::string car_model_id) {
  results::Place p;
  p.ID = Uuid::NewV4();
  p.CarModelID = car_model_id;
  p.CarModel = "Model " + car_model_id;
  p.CupCategory = CupCategory::kNone;
  // Counted before the push: the first car gets position 1 and 30 min 1 s, the second position 2
  // and 30 min 2 s. A later Position call leaves this time as it is.
  p.Position = static_cast<int64_t>(result_.Places->size()) + 1;
  p.TotalRaceTime = Duration::Minutes(30) + Duration::Seconds(p.Position);
  p.DriverGUID = guid;
  p.DriverName = name;
  p.IsPlayer = true;
  p.Drivers.emplace();
  p.Laps.emplace();
  result_.Places->push_back(std::move(p));
  // The car must already be in the list, because Driver appends to LastCar. The place took copies
  // of both strings, so they can be moved here.
  return Driver(std::move(guid), std::move(name));
}

ResultBuilder& ResultBuilder::Class(std::string c) {
  LastCar().Class = std::move(c);
  return *this;
}
ResultBuilder& ResultBuilder::Team(std::string team) {
  LastCar().Team = std::move(team);
  return *this;
}
ResultBuilder& ResultBuilder::Position(int64_t p) {
  LastCar().Position = p;
  return *this;
}
ResultBuilder& ResultBuilder::TotalTime(Duration d) {
  LastCar().TotalRaceTime = d;
  return *this;
}

ResultBuilder& ResultBuilder::Driver(std::string guid, std::string name, bool is_player) {
  PlaceDriver d;
  d.GUID = std::move(guid);
  d.Name = std::move(name);
  d.IsPlayer = is_player;
  d.Penalties.emplace();
  Fill(LastCar().Drivers).push_back(std::move(d));
  return *this;
}

ResultBuilder& ResultBuilder::Laps(int n, int sectors) {
  for (int i = 0; i < n; i++) {
    Duration time = Duration::Seconds(90) + Duration::Milliseconds(i);
    // Integer division drops any remainder, so the sectors may add up to slightly less than the
    // lap. With 0 sectors the max avoids dividing by zero and the split is empty.
    std::vector<Duration> split(sectors, Duration(time.Count() / std::max(sectors, 1)));
    Lap(time, split);
  }
  return *this;
}

ResultBuilder& ResultBuilder::Lap(Duration time, std::vector<Duration> sectors, std::string guid, bool valid) {
  results::Place& car = LastCar();
  results::Lap l;
  l.Time = time;
  l.Valid = valid;
  l.RacePositionOnLap = car.Position;
  // Needs at least one driver when no GUID is given; Car adds one.
  l.DriverGUID = guid.empty() ? Items(car.Drivers).front().GUID : std::move(guid);
  l.Sectors.emplace();
  for (Duration d : sectors) l.Sectors->push_back(Sector{{}, d, valid, 0, 0});
  Fill(car.Laps).push_back(std::move(l));
  return *this;
}

ResultBuilder& ResultBuilder::Penalty(std::string kind, bool post_race) {
  results::Penalty p;
  p.Penalty = std::move(kind);
  p.PenaltyValue = 5;
  p.Reason = "Cutting";
  p.ViolationInLap = 2;
  p.ClearedInLap = post_race ? 0 : 3;
  p.PostRace = post_race;
  Fill(Fill(LastCar().Drivers).back().Penalties).push_back(std::move(p));
  return *this;
}

ResultBuilder& ResultBuilder::Collision(std::string guid, std::string other_guid, double magnitude) {
  results::Collision c;
  c.Magnitude = magnitude;
  // Spaces collisions one second apart: with the default date the first falls at 14:08:10.25 and
  // the second at 14:08:11.25.
  c.Date = result_.Date.Add(Duration::Milliseconds(61250 + 1000 * static_cast<int64_t>(result_.Collisions->size())));
  c.Lap = 1;
  c.DriverGUID = std::move(guid);
  c.OtherDriverGUID = std::move(other_guid);
  c.CausedDamage = true;
  // Tests the stored field because other_guid has already been moved from.
  c.Collider = c.OtherDriverGUID.empty() ? "Barrier" : "Car";
  c.World = {1.5, 2.5, -3.25};
  c.Relative = {0.5, 0, 1};
  c.Normal = {0, 1, 0};
  result_.Collisions->push_back(std::move(c));
  return *this;
}

}  // namespace orvalo::results
