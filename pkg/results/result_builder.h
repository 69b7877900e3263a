#pragma once
// Builds SessionResult values for tests: a session, its cars (one driver each
// unless more are added), laps with sectors, penalties and collisions, with
// every list filled so that each stored row can be counted.
//
//   ResultBuilder b;                        // a race on server 0, 5 March 2026 14:07:09 UTC
//   b.Car("7656001", "Alice").Laps(3, 2);   // 3 valid laps of 2 sectors by Alice
//   b.Car("7656002", "Bob").Penalty("DriveThrough");
//   b.Collision("7656001", "7656002");
//   SessionResult r = b.Build();

#include <string>
#include <vector>

#include "pkg/results/session_result.h"

namespace orvalo::results {

class ResultBuilder {
 public:
  ResultBuilder();

  ResultBuilder& Type(SessionType t);
  ResultBuilder& Date(const Time& t);
  ResultBuilder& Server(int id);
  ResultBuilder& Track(std::string track, std::string layout);
  ResultBuilder& Preset(std::string id);
  ResultBuilder& Championship(std::string id);

  // A new car at the next position, driven by one driver whose GUID and name
  // are also the car's current driver. Later calls work on the newest car.
  ResultBuilder& Car(std::string guid, std::string name, std::string car_model_id = "car_gt3");
  ResultBuilder& Class(std::string c);
  ResultBuilder& Team(std::string team);
  ResultBuilder& Position(int64_t p);
  ResultBuilder& TotalTime(Duration d);
  // Another driver of the newest car.
  ResultBuilder& Driver(std::string guid, std::string name, bool is_player = true);
  // n valid laps of 90 s plus the lap's index in milliseconds, each with that
  // many equal sectors, driven by the car's first driver.
  ResultBuilder& Laps(int n, int sectors);
  // One lap driven by the given GUID (which may be nobody of this car).
  ResultBuilder& Lap(Duration time, std::vector<Duration> sectors, std::string guid = "", bool valid = true);
  // A penalty of the newest car's last driver.
  ResultBuilder& Penalty(std::string kind, bool post_race = false);
  // A contact between two drivers; an empty other GUID is the environment.
  ResultBuilder& Collision(std::string guid, std::string other_guid, double magnitude = 42.5);

  SessionResult& Result() { return result_; }
  results::Place& LastCar();
  SessionResult Build() const { return result_; }

 private:
  SessionResult result_;
};

}  // namespace orvalo::results
