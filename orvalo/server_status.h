#pragma once
// What each server is doing, built fresh for every page: event in progress,
// championship flags, connected drivers, session, track and ports.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "orvalo/game.h"
#include "libs/record/record.h"
#include "libs/views/value.h"
#include "orvalo/presets_record.h"

namespace orvalo {

class Server;

// Optional capability of a game server: extra data about the server's options.
class GameDataProvider {
 public:
  virtual ~GameDataProvider() = default;
  virtual std::shared_ptr<ConfigData> GameData(const ConfigFile& server_options) = 0;
};

struct ServerStatus {
  std::string ServerName;
  bool EventInProgress = false;
  bool EventIsCritical = false;
  bool ServerDirectoryIsWritable = false;  // filled by the health check
  bool EventIsChampionship = false;
  bool EventIsPreChampionshipPractice = false;
  std::string ChampionshipName;
  int NumConnectedDrivers = -1;
  std::string CurrentSession;
  std::string TrackName;
  std::shared_ptr<const Preset> CurrentPreset;  // still set after the process stops
  std::shared_ptr<ConfigData> GameData;         // null when the game server has none
  orvalo::Ports Ports;

  // "danger" without an event, "warning" for championship events and their practice, else "success".
  std::string TextColor() const;
  std::string StatusText() const;
  // The championship name and the preset's name, joined by " - ".
  std::string EventDescription() const;
  // Ports whose names begin with "_" and contain filter; when none, ports whose
  // lower-cased name contains it. Decimal texts, sorted as text.
  std::vector<std::string> PortsFiltered(std::string_view filter) const;

  // Keys in field order; ChampionshipName and TrackName left out when empty;
  // CurrentPreset and Ports never written.
  nlohmann::ordered_json ToJSON() const;
};

class ServerStatuses : public std::map<int, ServerStatus> {
 public:
  int NumEventsInProgress() const;
  // Null when there is no status for id.
  const ServerStatus* GetServer(int id) const;
  // "Server %d" when there is no status for id.
  std::string GetServerName(int id) const;
  // Object keyed by the decimal IDs.
  nlohmann::ordered_json ToJSON() const;
};

// The statuses as template values: a map from ID to an object with the fields and
// the methods TextColor, StatusText, EventDescription and PortsFiltered.
views::Value ServerStatusesValue(const ServerStatuses& statuses);

// Asks a game server for its player count at most once per interval; between
// asks the last count is given. Each server has one; safe from any task.
class ConnectedDriversLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ConnectedDriversLimiter(std::chrono::milliseconds interval = std::chrono::seconds(15),
                                   std::function<Clock::time_point()> now = {});
  int Get(NumConnectedDriversReporter& reporter);

 private:
  std::chrono::milliseconds interval_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  bool asked_ = false;
  Clock::time_point last_;
  int count_ = -1;
};

// Event data types that offer a track name (TrackNameReporter) register here,
// since a preset holds its event data as a described record of the game's type.
void RegisterTrackNameReporter(const record::Type& type, std::function<std::string(const void*)> track_name);
template <typename T>
void RegisterTrackNameReporter() {
  static_assert(std::is_base_of_v<TrackNameReporter, T>);
  RegisterTrackNameReporter(record::TypeOf<T>(),
                            [](const void* p) { return static_cast<const T*>(p)->TrackName(); });
}
// The track name of a preset's event data, when its type offers one.
std::optional<std::string> TrackNameOf(const record::Any& data);

// One server's status (the steps of GetServerStatus for one server).
ServerStatus BuildServerStatus(Server& server);
// The same from its parts: the game server, its options (defaults with the stored
// ones over them), whether the process runs, its current preset, and the limiter
// of its player-count asks (null: ask every time).
ServerStatus BuildServerStatus(GameServer& game, const ConfigFile& options, bool running,
                               std::shared_ptr<const Preset> preset, ConnectedDriversLimiter* drivers);

}  // namespace orvalo
