// Stands in for steamcmd. Reads its commands from the arguments ("+login user
// [password]", "+force_install_dir <dir>", "+@sSteamCmdForcePlatformType <p>",
// "+app_update <id> [validate]", "+workshop_download_item <app> <item> [validate]",
// "+app_info_update 1", "+app_info_print <id>", "+quit").
//
// "+app_update" writes an installation into the install folder: the server
// executable and steamapps/appmanifest_<id>.acf, then prints
// "Success! App '<id>' fully installed.".
// "+app_info_print" prints the app's KeyValues with a public branch.
//
// Environment:
//   FAKESTEAMCMD_ARGS_FILE   each run appends its arguments, one per line, then
//                            an empty line
//   FAKESTEAMCMD_MODE        success (default) | fail (error text, exit 1, no
//                            install) | exit7 (install, no success text, exit 7)
//                            | exit8-success (install, success text, exit 8) |
//                            exit8 (error text, exit 8) | hang (never ends)
//   FAKESTEAMCMD_PRINT       printed first (escapes of tests/fakeserver/escapes.h),
//                            e.g. a secret the runner must hide
//   FAKESTEAMCMD_EXECUTABLE  the executable's name (AssettoCorsaEVOServer.exe)
//   FAKESTEAMCMD_CONTENT_DIR a folder whose files are copied into the install;
//                            unset: the content lists of tests/fixtures/content
//                            (cars.json, events_practice.json,
//                            events_race_weekend.json); empty: none
//   FAKESTEAMCMD_LAST_UPDATED  the manifest's LastUpdated (default: now)
//   FAKESTEAMCMD_REMOTE_TIME the public branch's timeupdated (default: now)

#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fakeserver/escapes.h"

namespace fs = std::filesystem;

namespace {

void Out(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(1, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string EnvOr(const char* name, std::string def) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : def;
}

std::string ContentDefault() {
#ifdef ORVALO_CONTENT_FIXTURES_DIR
  return ORVALO_CONTENT_FIXTURES_DIR;
#else
  return "";
#endif
}

bool Install(const std::string& dir, const std::string& app) {
  std::error_code ec;
  fs::create_directories(fs::path(dir) / "steamapps", ec);
  if (ec) {
    Out("ERROR! Failed to install app '" + app + "' (Disk write failure)\n");
    return false;
  }
  std::ofstream(fs::path(dir) / EnvOr("FAKESTEAMCMD_EXECUTABLE", "AssettoCorsaEVOServer.exe"))
      << "MZ fake dedicated server\n";
  std::string updated = EnvOr("FAKESTEAMCMD_LAST_UPDATED", std::to_string(std::time(nullptr)));
  std::ofstream(fs::path(dir) / "steamapps" / ("appmanifest_" + app + ".acf"))
      << "\"AppState\"\n{\n\t\"appid\"\t\t\"" << app << "\"\n\t\"name\"\t\t\"Dedicated Server\"\n"
      << "\t\"installdir\"\t\t\"" << fs::path(dir).filename().string() << "\"\n"
      << "\t\"LastUpdated\"\t\t\"" << updated << "\"\n\t\"SizeOnDisk\"\t\t\"1024\"\n"
      << "\t\"InstalledDepots\"\n\t{\n\t\t\"" << app << "1\"\n\t\t{\n\t\t\t\"manifest\"\t\t\"1234567890\"\n"
      << "\t\t\t\"size\"\t\t\"1024\"\n\t\t}\n\t}\n}\n";
  std::string content = EnvOr("FAKESTEAMCMD_CONTENT_DIR", ContentDefault());
  if (std::getenv("FAKESTEAMCMD_CONTENT_DIR") && !*std::getenv("FAKESTEAMCMD_CONTENT_DIR")) content.clear();
  if (!content.empty()) {
    fs::copy(content, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) {
      Out("ERROR! Failed to install app '" + app + "' (content: " + ec.message() + ")\n");
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* f = std::getenv("FAKESTEAMCMD_ARGS_FILE")) {
    std::ofstream out(f, std::ios::app);
    for (const auto& a : args) out << a << "\n";
    out << "\n";
  }
  std::string mode = EnvOr("FAKESTEAMCMD_MODE", "success");
  Out("Steam Console Client (c) Valve Corporation - version 0 (fake)\n");
  if (const char* p = std::getenv("FAKESTEAMCMD_PRINT")) Out(orvalo::testdoubles::DecodeEscapes(p));

  std::string dir = fs::current_path().string();
  int code = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto next = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (a == "+force_install_dir") {
      dir = next();
    } else if (a == "+login") {
      std::string user = next();
      if (i + 1 < args.size() && args[i + 1].rfind("+", 0) != 0) ++i;  // the password
      Out("Logging in user '" + user + "' to Steam Public...OK\n");
    } else if (a == "+@sSteamCmdForcePlatformType") {
      next();
    } else if (a == "+app_update") {
      std::string app = next();
      if (i + 1 < args.size() && args[i + 1] == "validate") ++i;
      if (mode == "hang") {
        Out(" Update state (0x61) downloading, progress: 0.00 (0 / 1024)\r\n");
        for (;;) ::pause();
      }
      if (mode == "fail" || mode == "exit8") {
        Out("ERROR! Failed to install app '" + app + "' (No subscription)\n");
        code = mode == "fail" ? 1 : 8;
        continue;
      }
      if (!Install(dir, app)) return 1;
      if (mode == "exit7") {
        code = 7;
      } else {
        Out("Success! App '" + app + "' fully installed.\n");
        if (mode == "exit8-success") code = 8;
      }
    } else if (a == "+workshop_download_item") {
      std::string app = next(), item = next();
      if (i + 1 < args.size() && args[i + 1] == "validate") ++i;
      std::error_code ec;
      fs::create_directories(fs::path(dir) / "steamapps" / "workshop" / "content" / app / item, ec);
      Out("Success. Downloaded item " + item + " to \"" + dir + "\" (1024 bytes)\n");
    } else if (a == "+app_info_update") {
      next();
    } else if (a == "+app_info_print") {
      std::string app = next();
      std::string remote = EnvOr("FAKESTEAMCMD_REMOTE_TIME", std::to_string(std::time(nullptr)));
      Out("\"" + app + "\"\n{\n\t\"common\"\n\t{\n\t\t\"name\"\t\t\"Dedicated Server\"\n\t}\n\t\"depots\"\n\t{\n"
          "\t\t\"branches\"\n\t\t{\n\t\t\t\"public\"\n\t\t\t{\n\t\t\t\t\"buildid\"\t\t\"100\"\n"
          "\t\t\t\t\"timeupdated\"\t\t\"" + remote + "\"\n\t\t\t}\n\t\t}\n\t}\n}\n");
    } else if (a == "+quit") {
      break;
    }
  }
  if (mode == "hang") {
    for (;;) ::pause();
  }
  return code;
}
