/*
 * Finds out whether the dedicated server's base installation exists and installs it through
 * steamcmd when it can. The base folder is process-wide state behind a mutex, set once at start-up
 * and read by copy afterwards. RunFirstInstall asks CanSteamUpdate before it touches the runner,
 * then updates the app, then runs the game's optional hook.
 */
#include "orvalo/base_install.h"

#include <string.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "pkg/logging/logging.h"

namespace orvalo {

const Error ErrServerNotFoundInInstallPath = Error::New("orvalo: server not found in install path");

namespace {

std::mutex g_base_path_mu;
std::string g_base_path = "server";

}  // namespace

Expected<std::string> ResolveBaseServerInstallPath(const std::string& install_path) {
  std::filesystem::path p(install_path);
  if (!install_path.empty() && install_path.front() == '/') return install_path;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Unexpected(Error::Format("getwd: {}", ec.message()));
  // Cleaning works on the text alone, without resolving symbolic links. With a working directory
  // of /srv, "./a/../server/" becomes "/srv/server/" and the loop below drops the last slash.
  std::string joined = (cwd / p).lexically_normal().string();
  // An empty or "." path names the working directory itself, without a trailing slash.
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

void SetBaseServerInstallPath(const std::string& install_path) {
  auto resolved = ResolveBaseServerInstallPath(install_path);
  if (!resolved) {
    logging::WithError(resolved.error()).Fatalf("unable to get working directory. can't install server");
    return;
  }
  std::lock_guard lock(g_base_path_mu);
  g_base_path = *resolved;
}

std::string BaseServerInstallPath() {
  std::lock_guard lock(g_base_path_mu);
  return g_base_path;
}

bool IsBaseServerInstalled(const GameDetails& game, const std::string& base_path) {
  std::string exe = (std::filesystem::path(base_path) / game.ExecutablePath()).string();
  struct stat st{};
  // Existence is enough: neither the file type nor the execute bit is looked at.
  if (::stat(exe.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  logging::WithError(Error::Format("stat {}: {}", exe, strerror(errno)))
      .Errorf("Couldn't stat base server install path ({}), attempting install anyway", base_path);
  return false;
}

bool CanSteamUpdate(const GameDetails& game, const ManagerConfig& config) {
  auto [first, second] = game.SteamAppID();
  // One nonzero ID is enough to pass, so {0, 1001} counts as having an app.
  if (first == 0 && second == 0) return false;
  if (!steamcmd::FindExecutable()) return false;
  if (game.CanInstallWithSteamAnonymousAccount()) return true;
  return !config.Steam.UserName.empty() && !config.Steam.Password.empty();
}

SteamLogin ResolveSteamLogin(const GameDetails& game, const SteamConfig& steam) {
  // Only the user name is checked here. A name without a password yields that name with an empty
  // password, a combination CanSteamUpdate refuses.
  if (!game.CanInstallWithSteamAnonymousAccount() && !steam.UserName.empty()) {
    return {steam.UserName, steam.Password};
  }
  return {std::string(steamcmd::kAnonymous), ""};
}

std::shared_ptr<steamcmd::SteamCMD> NewSteamCMDFor(const GameDetails& game, const ManagerConfig& config) {
  SteamLogin login = ResolveSteamLogin(game, config.Steam);
  return std::make_shared<steamcmd::SteamCMD>(std::move(login.UserName), std::move(login.Password));
}

std::optional<InstallFailure> RunFirstInstall(GameDetails& game, const ManagerConfig& config,
                                              const std::string& base_path, steamcmd::SteamCMD& runner) {
  if (!CanSteamUpdate(game, config)) {
    return InstallFailure{fmt::format("{} Server could not be found in {}, please install the server", game.Name(),
                                      base_path),
                          ErrServerNotFoundInInstallPath};
  }
  runner.SetOutput(steamcmd::StandardOutput());
  if (auto r = runner.AppUpdate(Context::Background(), game.SteamAppID().first, base_path,
                                game.SteamForcePlatformType(), true);
      !r) {
    return InstallFailure{
        fmt::format("{} Server could not be found in {}, could not automatically install", game.Name(), base_path),
        r.error()};
  }
  // The hook is optional, so it is looked up by a cast that gives null for games without it. It
  // runs only after a successful update, and its failure fails the whole install.
  if (auto* updater = dynamic_cast<PostUpdater*>(&game)) {
    if (auto r = updater->PostUpdate(); !r) {
      return InstallFailure{"Could not perform post-update for game install", r.error()};
    }
  }
  return std::nullopt;
}

}  // namespace orvalo
