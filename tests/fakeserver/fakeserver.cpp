// A stand-in for the game's dedicated server, run through the fake wine.
//
// Command line, as the manager builds it:
//   <exe> -configjson server_config.json -seasonjson season_definition.json [-no_lobby]
// Both files are read from the working folder (the server's own folder); a
// missing or unreadable file prints "[server] [error] ..." and exits with 2.
// The entry list is read, when present, from server_config.json's
// "entry_list_path" (entry_list.json in the folder when that is empty); its
// Steam IDs become result drivers. Result files go to "results_path" ("results"
// in the folder when empty). A session runs when its "<session>_duration" key is
// in season_definition.json's "game_config".
//
// At start it prints its banner, the server name and ports, the track, and one
// "[gameplay] [info] InstantRaceRemote <Session> created" line per session of
// the season (TimeAttackRemote for a practice game), answers
//   GET /  ->  {"clients":N,"version":1,"protocol":1}
// on 127.0.0.1:<server_http_port>, then runs the script and the control file and
// keeps running until killed.
//
// Environment:
//   FAKESERVER_SCRIPT        commands run at start, one per line (below)
//   FAKESERVER_CONTROL       a file polled every 20 ms; each line appended to it
//                            is run as a command
//   FAKESERVER_CONTROL_FROM_END  "1": lines already in the control file at start
//                            (before the pid file is written) are not run, so
//                            a restarted server skips what ended the one before
//   FAKESERVER_STATUS_COUNT_FILE  gets the number of status requests answered
//   FAKESERVER_RESULTS_EVERY_MS  write a result file for the next session of the
//                            season every N ms
//   FAKESERVER_TICK_MS       print a line with the drivers and the session every N ms
//   FAKESERVER_CLIENTS       connected drivers reported by the status endpoint
//   FAKESERVER_PID_FILE      gets this process's ID
//   FAKESERVER_CHILD_PID_FILE  gets the ID of each child started by "spawn"
//   FAKESERVER_ARGS_FILE     gets argv (one per line) and then "cwd=<folder>"
//   FAKESERVER_QUIET         "1": no banner and no session lines
//
// Commands (texts take the escapes of escapes.h: \r \n \t \e \\ \xHH):
//   print <text>        write text as it is (no line feed added)
//   line <text>         write text and "\n"
//   session <Name>      print the session-created line for Name
//   crash [code]        print the crash banner, then exit with code (default 1)
//   results <Type> [file]  write a result file of session type Type (Practice,
//                       Qualify, WarmUp, Race) into the results folder; the name
//                       defaults to result_<YYYYMMDD>_<HHMMSS>_<Type>.json
//   spawn               start a child process that sleeps until killed and
//                       shares this process's group and output
//   threads <n>         start n more idle threads
//   clients <n>         change the status endpoint's count
//   status <mode> [ms]  how the status endpoint answers from now on: "json"
//                       (the default), "garbage" (a body that is no JSON),
//                       "silent" (reads the request, never answers) or
//                       "slow <ms>" (the JSON after a wait)
//   sleep <ms>          wait
//   exit <code>         exit with code
//   hang                ignore SIGTERM, SIGINT, SIGHUP and SIGQUIT and stop
//                       doing anything; only SIGKILL ends it
// Add a command by adding an entry to the table in RunCommand.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakeserver/escapes.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using orvalo::testdoubles::DecodeEscapes;

json server_config;
json season;
json entry_list;
std::atomic<int> clients{0};
enum class StatusMode { kJSON, kGarbage, kSilent, kSlow };
std::atomic<StatusMode> status_mode{StatusMode::kJSON};
std::atomic<int> status_delay_ms{0};
std::atomic<int> status_requests{0};
std::vector<std::thread> threads;  // never joined: the process ends with _exit
size_t next_session = 0;

void Out(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(1, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void Line(const std::string& s) { Out(s + "\n"); }

[[noreturn]] void Exit(int code) { ::_exit(code); }

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::trunc);
  f << content;
}

bool ReadJSON(const std::string& path, json& out) {
  std::ifstream f(path);
  if (!f) return false;
  try {
    out = json::parse(f);
    return true;
  } catch (const std::exception& e) {
    Line("[server] [error] Cannot parse " + path + ": " + e.what());
    return false;
  }
}

// Sessions of the season in order: a session is present when its duration is.
std::vector<std::string> Sessions() {
  std::vector<std::string> out;
  const json& gc = season.value("game_config", json::object());
  for (auto [key, name] : {std::pair{"practice_duration", "Practice"}, {"qualify_duration", "Qualify"},
                           {"warmup_duration", "WarmUp"}, {"race_duration", "Race"}}) {
    if (gc.contains(key)) out.push_back(name);
  }
  return out;
}

void PrintSession(const std::string& name) {
  bool practice = season.value("game_type", "") == "GameModeType_PRACTICE";
  Line(std::string("[gameplay] [info] ") + (practice ? "TimeAttackRemote " : "InstantRaceRemote ") + name + " created");
}

void PrintCrash() {
  Line("[server] [fatal] Unhandled exception in game thread");
  Line("************************************ CRASH DETECTED ************************************");
  Line("[server] [fatal] Writing crash dump");
}

std::string TimeText(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::vector<std::string> DriverIDs() {
  std::vector<std::string> ids;
  if (entry_list.is_object() && entry_list["entrylist"].is_array()) {
    for (const json& e : entry_list["entrylist"]) {
      if (e.value("steamid", "") != "") ids.push_back(e.value("steamid", ""));
    }
  }
  if (ids.empty()) ids = {"76561198000000001", "76561198000000002"};
  return ids;
}

json MakeResult(const std::string& type) {
  const json& event = season.value("event", json::object());
  json cars_allowed = server_config.value("allowed_cars_list_full", json::array());
  json drivers = json::array(), cars = json::array(), laps = json::array(), collisions = json::array();
  std::vector<std::string> ids = DriverIDs();
  for (size_t i = 0; i < ids.size(); ++i) {
    json key = {{"a", std::to_string(i + 1)}, {"b", "0"}};
    json car_key = {{"a", std::to_string(100 + i)}, {"b", "0"}};
    std::string model = "preset_s2000ap1_mech_1";
    if (cars_allowed.is_array() && !cars_allowed.empty()) {
      model = cars_allowed[i % cars_allowed.size()].value("car_name", model);
    }
    drivers.push_back({{"guid", key}, {"first_name", "Driver"}, {"last_name", std::to_string(i + 1)},
                       {"nickname", "D" + std::to_string(i + 1)}, {"player_id", ids[i]}, {"nation", "GB"}});
    cars.push_back({{"car_id", car_key}, {"model_displayname", model}, {"model_mechanical_preset", model},
                    {"performance_indicator", 1.0}, {"race_number", static_cast<int>(i + 1)}});
    for (int lap = 0; lap < 3; ++lap) {
      int t = 90000 + static_cast<int>(i) * 500 + lap * 100;
      laps.push_back({{"car_key", car_key}, {"driver_key", key}, {"time", t},
                      {"split", {t / 3, t / 3, t - 2 * (t / 3)}}, {"flags", lap == 2 ? 2 | 128 : 2}});
    }
    if (i == 0) {
      json v = {{"x", 1.0}, {"y", 0.0}, {"z", 2.0}};
      collisions.push_back({{"local_timestamp", 1000.0}, {"server_timestamp", 61000.0}, {"car_id", car_key},
                            {"collider", "wall"}, {"has_damage", true}, {"relative_impact_kmh", 42.5},
                            {"world_pos", v}, {"rel_pos", v}, {"normal", v}});
    }
  }
  return {{"server_name", server_config.value("server_name", "")},
          {"server_id", "fake"},
          {"server_ip", "127.0.0.1"},
          {"season_guid", "fake-season"},
          {"session_name", type},
          {"session_type", type},
          {"track_name", event.value("track", "")},
          {"track_layout_name", event.value("layout", "")},
          {"event_index", 0},
          {"session_index", 0},
          {"is_static", false},
          {"is_completed", true},
          {"drivers", drivers},
          {"laps", laps},
          {"collisions", collisions},
          {"cars", cars}};
}

void WriteResult(const std::string& type, std::string name) {
  std::string folder = server_config.value("results_path", "");
  if (folder.empty()) folder = "results";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (name.empty()) name = "result_" + TimeText("%Y%m%d_%H%M%S") + "_" + type + ".json";
  std::string path = (fs::path(folder) / name).string();
  // Written beside the folder and moved in: the watcher sees one complete
  // file and nothing else.
  fs::path dir = fs::path(folder).has_filename() ? fs::path(folder) : fs::path(folder).parent_path();
  fs::path beside = dir.has_parent_path() ? dir.parent_path() : fs::path(".");
  std::string tmp = (beside / ("." + name + ".tmp")).string();
  WriteFile(tmp, MakeResult(type).dump() + "\n");
  fs::rename(tmp, path, ec);
  Line("[gameplay] [info] Results written to " + path);
}

void IdleThread() {
  threads.emplace_back([] {
    for (;;) ::pause();
  });
}

void Spawn() {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  if (const char* f = Env("FAKESERVER_CHILD_PID_FILE")) {
    std::ofstream(f, std::ios::app) << pid << "\n";
  }
  Line("[server] [info] Started helper process " + std::to_string(pid));
}

[[noreturn]] void Hang() {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::signal(sig, SIG_IGN);
  Line("[server] [info] Not responding");
  for (;;) ::pause();
}

void RunCommand(const std::string& raw) {
  std::string cmd = raw, arg;
  if (size_t sp = raw.find(' '); sp != std::string::npos) {
    cmd = raw.substr(0, sp);
    arg = raw.substr(sp + 1);
  }
  auto int_arg = [&](int def) { return arg.empty() ? def : std::stoi(arg); };
  const std::map<std::string, std::function<void()>> commands = {
      {"print", [&] { Out(DecodeEscapes(arg)); }},
      {"line", [&] { Line(DecodeEscapes(arg)); }},
      {"session", [&] { PrintSession(arg); }},
      {"crash", [&] { PrintCrash(); Exit(int_arg(1)); }},
      {"results",
       [&] {
         std::istringstream in(arg);
         std::string type, name;
         in >> type >> name;
         WriteResult(type.empty() ? "Race" : type, name);
       }},
      {"spawn", [&] { Spawn(); }},
      {"threads", [&] { for (int i = int_arg(1); i > 0; --i) IdleThread(); }},
      {"clients", [&] { clients = int_arg(0); }},
      {"status",
       [&] {
         std::istringstream in(arg);
         std::string mode;
         int ms = 0;
         in >> mode >> ms;
         status_delay_ms = ms;
         status_mode = mode == "garbage" ? StatusMode::kGarbage
                       : mode == "silent" ? StatusMode::kSilent
                       : mode == "slow"   ? StatusMode::kSlow
                                          : StatusMode::kJSON;
       }},
      {"sleep", [&] { std::this_thread::sleep_for(std::chrono::milliseconds(int_arg(0))); }},
      {"exit", [&] { Exit(int_arg(0)); }},
      {"hang", [&] { Hang(); }},
  };
  if (cmd.empty()) return;
  auto it = commands.find(cmd);
  if (it == commands.end()) {
    Line("[server] [warning] Unknown control command: " + cmd);
    return;
  }
  it->second();
}

void ServeStatus(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    Line("[server] [error] Could not listen on HTTP port " + std::to_string(port));
    ::close(fd);
    return;
  }
  threads.emplace_back([fd] {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[4096];
      std::string req;
      while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      bool root = req.rfind("GET / ", 0) == 0;
      const StatusMode mode = status_mode.load();
      if (root && mode == StatusMode::kSilent) {
        // Held open, unanswered, until the client gives up.
        while (::read(c, buf, sizeof buf) > 0) {
        }
        ::close(c);
        continue;
      }
      if (root && mode == StatusMode::kSlow) std::this_thread::sleep_for(std::chrono::milliseconds(status_delay_ms));
      std::string body = !root                         ? std::string("{\"error\":\"not found\"}")
                         : mode == StatusMode::kGarbage ? std::string("<html>not json</html>")
                                                        : json({{"clients", clients.load()}, {"version", 1},
                                                                {"protocol", 1}})
                                                              .dump();
      std::string resp = std::string("HTTP/1.1 ") + (root ? "200 OK" : "404 Not Found") +
                         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(c, resp.data(), resp.size());
      ::close(c);
      if (root) {
        int n = ++status_requests;
        if (const char* f = Env("FAKESERVER_STATUS_COUNT_FILE")) WriteFile(f, std::to_string(n) + "\n");
      }
    }
  });
}

// Where the control file's commands start: its end at start-up when asked, else its beginning.
size_t ControlStart(const std::string& path) {
  if (path.empty() || !Env("FAKESERVER_CONTROL_FROM_END") || std::string(Env("FAKESERVER_CONTROL_FROM_END")) != "1") {
    return 0;
  }
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<size_t>(size);
}

void WatchControl(const std::string& path, size_t offset) {
  // On the main thread: commands such as exit and hang act on the process.
  std::string pending;
  auto last_result = std::chrono::steady_clock::now();
  int every = Env("FAKESERVER_RESULTS_EVERY_MS") ? std::atoi(Env("FAKESERVER_RESULTS_EVERY_MS")) : 0;
  auto last_tick = last_result;
  int tick = Env("FAKESERVER_TICK_MS") ? std::atoi(Env("FAKESERVER_TICK_MS")) : 0;
  std::vector<std::string> sessions = Sessions();
  for (;;) {
    if (!path.empty()) {
      std::ifstream f(path, std::ios::binary);
      if (f) {
        f.seekg(static_cast<std::streamoff>(offset));
        std::string chunk((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        offset += chunk.size();
        pending += chunk;
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          RunCommand(line);
        }
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (every > 0 && now - last_result >= std::chrono::milliseconds(every)) {
      last_result = now;
      std::string type = sessions.empty() ? "Race" : sessions[next_session++ % sessions.size()];
      WriteResult(type, "");
    }
    if (tick > 0 && now - last_tick >= std::chrono::milliseconds(tick)) {
      last_tick = now;
      std::string session = sessions.empty() ? "Race" : sessions[next_session % sessions.size()];
      Line("[gameplay] [info] " + std::to_string(clients.load()) + " drivers connected, session " + session);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (const char* f = Env("FAKESERVER_ARGS_FILE")) {
    std::ofstream out(f, std::ios::trunc);
    for (const auto& a : args) out << a << "\n";
    out << "cwd=" << fs::current_path().string() << "\n";
  }
  const std::string control = Env("FAKESERVER_CONTROL") ? Env("FAKESERVER_CONTROL") : "";
  // Before the pid file: a test that sees the new pid may append commands at once.
  const size_t control_start = ControlStart(control);
  if (const char* f = Env("FAKESERVER_PID_FILE")) WriteFile(f, std::to_string(::getpid()) + "\n");
  if (const char* c = Env("FAKESERVER_CLIENTS")) clients = std::atoi(c);

  std::string config_path, season_path;
  bool no_lobby = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-configjson" && i + 1 < args.size()) config_path = args[++i];
    else if (args[i] == "-seasonjson" && i + 1 < args.size()) season_path = args[++i];
    else if (args[i] == "-no_lobby") no_lobby = true;
  }
  if (config_path.empty() || season_path.empty()) {
    Line("[server] [error] Usage: -configjson <file> -seasonjson <file> [-no_lobby]");
    Exit(2);
  }
  if (!ReadJSON(config_path, server_config) || !server_config.is_object()) {
    Line("[server] [error] Cannot read " + config_path);
    Exit(2);
  }
  if (!ReadJSON(season_path, season) || !season.is_object()) {
    Line("[server] [error] Cannot read " + season_path);
    Exit(2);
  }
  std::string entry_path = server_config.value("entry_list_path", "");
  if (entry_path.empty()) entry_path = "entry_list.json";
  if (fs::exists(entry_path)) ReadJSON(entry_path, entry_list);

  bool quiet = Env("FAKESERVER_QUIET") && std::string(Env("FAKESERVER_QUIET")) == "1";
  if (!quiet) {
    Line("[server] [info] Dedicated server starting");
    Line("[server] [info] Server name: " + server_config.value("server_name", ""));
    Line("[server] [info] TCP port " + std::to_string(server_config.value("server_tcp_listener_port", 0)) +
         ", UDP port " + std::to_string(server_config.value("server_udp_listener_port", 0)) + ", HTTP port " +
         std::to_string(server_config.value("server_http_port", 0)));
    if (no_lobby) Line("[server] [info] Lobby registration disabled");
    const json& event = season.value("event", json::object());
    Line("[gameplay] [info] Track: " + event.value("track", "") + " (" + event.value("layout", "") + ")");
  }
  if (int port = server_config.value("server_http_port", 0); port > 0) ServeStatus(port);
  if (!quiet) {
    for (const std::string& s : Sessions()) PrintSession(s);
  }
  if (const char* script = Env("FAKESERVER_SCRIPT")) {
    std::istringstream in(script);
    std::string line;
    while (std::getline(in, line)) RunCommand(line);
  }
  WatchControl(control, control_start);
}
