/*
 * Turns a server's process state, current preset and options into a ServerStatus, then renders it
 * as JSON or as template values. BuildServerStatus on a Server gathers the parts and hands them to
 * the second overload, which probes the game server for optional capabilities by dynamic_cast.
 * Track names come through a process-wide registry keyed by record type, so a type must be
 * registered before a status is built for its preset. Player counts pass through a limiter that
 * the pages share. The text helpers derive their answers from the finished fields and ask the
 * server nothing.
 */
#include "orvalo/server_status.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <unordered_map>

#include "libs/core/strings.h"
#include "orvalo/multiserver.h"
#include "orvalo/server_options_form.h"

namespace orvalo {

namespace {

struct TrackNames {
  std::shared_mutex mu;
  // Keyed by the address of the Type, so lookup works only with the same Type object that was
  // registered.
  std::unordered_map<const record::Type*, std::function<std::string(const void*)>> by_type;
};

TrackNames& TrackNameRegistry() {
  // Allocated once and never destroyed, so the registry can still be used while other static
  // objects are being torn down.
  static TrackNames* r = new TrackNames;
  return *r;
}

}  // namespace

void RegisterTrackNameReporter(const record::Type& type, std::function<std::string(const void*)> track_name) {
  TrackNames& r = TrackNameRegistry();
  std::unique_lock lock(r.mu);
  // A second registration for the same type replaces the first.
  r.by_type[&type] = std::move(track_name);
}

std::optional<std::string> TrackNameOf(const record::Any& data) {
  if (!data.HasValue()) return std::nullopt;
  TrackNames& r = TrackNameRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.by_type.find(data.type());
  if (it == r.by_type.end()) return std::nullopt;
  // The pointer goes out untyped; the match on type is what makes the reporter's cast back valid.
  // The reporter runs under the shared lock, so it must not register another one.
  return it->second(data.ref().ptr());
}

std::string ServerStatus::TextColor() const {
  // Tested first because the championship flags come from the preset and can be set while the
  // server is stopped.
  if (!EventInProgress) return "danger";
  if (EventIsChampionship || EventIsPreChampionshipPractice) return "warning";
  return "success";
}

std::string ServerStatus::StatusText() const {
  if (!EventInProgress) return "Event Not Started";
  // With both flags set, the championship text wins over the practice text.
  if (EventIsChampionship) return "Championship in Progress";
  if (EventIsPreChampionshipPractice) return "Championship Practice in Progress";
  return "Event in Progress";
}

std::string ServerStatus::EventDescription() const {
  if (!EventInProgress) return "";
  std::vector<std::string> parts;
  if (!ChampionshipName.empty()) parts.push_back(ChampionshipName);
  if (CurrentPreset) parts.push_back(CurrentPreset->Name);
  std::string out;
  // The separator goes before each part but the first, so a lone name stands without a dash.
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? " - " : "") + parts[i];
  return out;
}

std::vector<std::string> ServerStatus::PortsFiltered(std::string_view filter) const {
  std::vector<std::string> out;
  for (const auto& [name, port] : Ports) {
    // Case counts in this pass, and an empty filter matches every name that starts with "_".
    if (name.starts_with("_") && name.find(filter) != std::string::npos) out.push_back(std::to_string(port));
  }
  if (out.empty()) {
    for (const auto& [name, port] : Ports) {
      // Only the name is lower-cased: a filter with capital ASCII letters finds nothing here.
      if (ToLower(name).find(filter) != std::string::npos) out.push_back(std::to_string(port));
    }
  }
  // Text order, not numeric: "10001" comes before "9600". Equal ports under different names stay
  // as duplicates.
  std::sort(out.begin(), out.end());
  return out;
}

nlohmann::ordered_json ServerStatus::ToJSON() const {
  nlohmann::ordered_json j;
  j["ServerName"] = ServerName;
  j["EventInProgress"] = EventInProgress;
  j["EventIsCritical"] = EventIsCritical;
  j["ServerDirectoryIsWritable"] = ServerDirectoryIsWritable;
  j["EventIsChampionship"] = EventIsChampionship;
  j["EventIsPreChampionshipPractice"] = EventIsPreChampionshipPractice;
  if (!ChampionshipName.empty()) j["ChampionshipName"] = ChampionshipName;
  j["NumConnectedDrivers"] = NumConnectedDrivers;
  j["CurrentSession"] = CurrentSession;
  if (!TrackName.empty()) j["TrackName"] = TrackName;
  // The key is written even without game data, with null as its value.
  j["GameData"] = GameData ? GameData->ToJSON() : record::Json();
  return j;
}

int ServerStatuses::NumEventsInProgress() const {
  int n = 0;
  for (const auto& [id, s] : *this) n += s.EventInProgress ? 1 : 0;
  return n;
}

// The pointer leads into the map and holds while that entry stays there.
const ServerStatus* ServerStatuses::GetServer(int id) const {
  auto it = find(id);
  return it == end() ? nullptr : &it->second;
}

std::string ServerStatuses::GetServerName(int id) const {
  const ServerStatus* s = GetServer(id);
  // The fallback is for unknown IDs; a known server with an empty ServerName gives empty text.
  return s ? s->ServerName : "Server " + std::to_string(id);
}

nlohmann::ordered_json ServerStatuses::ToJSON() const {
  // Starts as an object so that no servers gives {} and not null. Keys follow the map's numeric
  // order, so "2" comes before "10".
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [id, s] : *this) j[std::to_string(id)] = s.ToJSON();
  return j;
}

namespace {

const views::TypeTable<ServerStatus>& StatusTable() {
  using views::Value;
  // Built on first use and shared by all later calls; the language makes this initialization
  // thread-safe.
  static const auto* table = [] {
    auto* t = new views::TypeTable<ServerStatus>("ServerStatus");
    t->Field("ServerName", [](const ServerStatus& s) { return Value(s.ServerName); })
        .Field("EventInProgress", [](const ServerStatus& s) { return Value(s.EventInProgress); })
        .Field("EventIsCritical", [](const ServerStatus& s) { return Value(s.EventIsCritical); })
        .Field("ServerDirectoryIsWritable", [](const ServerStatus& s) { return Value(s.ServerDirectoryIsWritable); })
        .Field("EventIsChampionship", [](const ServerStatus& s) { return Value(s.EventIsChampionship); })
        .Field("EventIsPreChampionshipPractice",
               [](const ServerStatus& s) { return Value(s.EventIsPreChampionshipPractice); })
        .Field("ChampionshipName", [](const ServerStatus& s) { return Value(s.ChampionshipName); })
        .Field("NumConnectedDrivers", [](const ServerStatus& s) { return Value(s.NumConnectedDrivers); })
        .Field("CurrentSession", [](const ServerStatus& s) { return Value(s.CurrentSession); })
        .Field("TrackName", [](const ServerStatus& s) { return Value(s.TrackName); })
        .Field("Ports",
               [](const ServerStatus& s) {
                 views::Map m;
                 for (const auto& [name, port] : s.Ports) m.emplace(views::MapKey(name), Value(int{port}));
                 return Value(std::move(m));
               })
        .Field("TextColor", [](const ServerStatus& s) { return Value(s.TextColor()); })
        .Field("StatusText", [](const ServerStatus& s) { return Value(s.StatusText()); })
        .Field("EventDescription", [](const ServerStatus& s) { return Value(s.EventDescription()); })
        .Method("PortsFiltered", [](const ServerStatus& s, std::span<const Value> args) -> Expected<Value> {
          // A wrong call from a template comes back as an error value, not an exception.
          if (args.size() != 1 || !args[0].IsText()) {
            return Unexpected(Error::New("PortsFiltered wants one text argument"));
          }
          views::List out;
          // PortsFiltered returns its own vector, so its strings can be moved out.
          for (std::string& p : s.PortsFiltered(args[0].AsString())) out.emplace_back(std::move(p));
          return Value(std::move(out));
        });
    return t;
  }();
  return *table;
}

}  // namespace

views::Value ServerStatusesValue(const ServerStatuses& statuses) {
  views::Map m;
  for (const auto& [id, s] : statuses) m.emplace(views::MapKey(int64_t{id}), StatusTable().Wrap(s));
  return views::Value(std::move(m));
}

ConnectedDriversLimiter::ConnectedDriversLimiter(std::chrono::milliseconds interval,
                                                 std::function<Clock::time_point()> now)
    : interval_(interval), now_(now ? std::move(now) : [] { return Clock::now(); }) {}

int ConnectedDriversLimiter::Get(NumConnectedDriversReporter& reporter) {
  // Held across the ask: a page that comes while another asks takes its answer
  // instead of asking again.
  std::lock_guard lock(mu_);
  // Read after the lock is taken, so a caller that waited for another's ask compares with a fresh
  // time. As it is also read before the ask, a slow answer uses up part of the interval: one that
  // takes 3 of 15 seconds is served for 12 more.
  Clock::time_point now = now_();
  // asked_ covers the first call, when last_ is still the clock's zero and count_ is -1. With 15
  // seconds, an age of 14 gives the stored count and an age of exactly 15 asks again.
  if (asked_ && now - last_ < interval_) return count_;
  count_ = reporter.NumConnectedDrivers();
  // Set after the ask returns, so an ask that throws leaves the old state and the next call tries
  // again.
  last_ = now;
  asked_ = true;
  return count_;
}

// The game details, store, process and game are dereferenced unchecked, so the server must have
// all of them.
ServerStatus BuildServerStatus(Server& server) {
  const GameDetails& game = *server.GetGameDetails();
  auto loaded = LoadServerOptionsOrDefaults(game, *server.GetStore());
  const ConfigFile options = loaded ? std::move(*loaded) : game.DefaultServerConfig();  // the defaults stand on error
  ServerProcess& process = *server.GetProcess();
  // The preset first: a start between the two reads shows as running with the
  // preset before it, never as a new preset that is not running yet.
  std::shared_ptr<const Preset> preset = process.GetCurrentPreset();
  const bool running = process.IsRunning();
  return BuildServerStatus(*server.GetGame(), options, running, std::move(preset), &server.ConnectedDrivers());
}

// ServerDirectoryIsWritable is not set here and stays false in the result.
ServerStatus BuildServerStatus(GameServer& game, const ConfigFile& options, bool running,
                               std::shared_ptr<const Preset> preset, ConnectedDriversLimiter* drivers) {
  ServerStatus st;
  st.EventInProgress = running;
  st.CurrentPreset = preset;
  // Stands for game servers that report no session: a running event is critical unless its preset
  // is championship practice.
  st.EventIsCritical = running && !(preset && preset->IsPreChampionshipPractice);

  // A stopped server is not asked, which leaves the count at -1 and the session empty.
  if (running) {
    if (auto* reporter = dynamic_cast<NumConnectedDriversReporter*>(&game)) {
      st.NumConnectedDrivers = drivers ? drivers->Get(*reporter) : reporter->NumConnectedDrivers();
    }
    if (auto* sessions = dynamic_cast<CurrentSessionReporter*>(&game)) {
      st.CurrentSession = sessions->CurrentSession();
      const bool championship = preset && !preset->ChampionshipID.IsNil();
      // Replaces the value above once the session is known. "Race 1" is critical and "Practice" is
      // not, unless the preset has a championship ID; the prefix match is case-sensitive, so
      // "race" does not count.
      st.EventIsCritical =
          championship || st.CurrentSession.starts_with("Qualifying") || st.CurrentSession.starts_with("Race");
    }
  }
  // Outside the running check, so a stopped server still shows its last championship and track.
  if (preset) {
    st.ChampionshipName = preset->ChampionshipName;
    if (auto track = TrackNameOf(preset->Data)) st.TrackName = *track;
    st.EventIsChampionship = !preset->ChampionshipID.IsNil();
    st.EventIsPreChampionshipPractice = preset->IsPreChampionshipPractice;
  }
  if (auto* provider = dynamic_cast<GameDataProvider*>(&game)) st.GameData = provider->GameData(options);
  st.Ports = game.PortsToOpen(options).second;
  st.ServerName = game.ServerName(options);
  return st;
}

}  // namespace orvalo
