#pragma once
// The base installation of the dedicated server: whether it is there, whether
// steamcmd can install it, the steamcmd runner for the game's account rule, and
// the first install that start-up runs.

#include <memory>
#include <optional>
#include <string>

#include "libs/core/expected.h"
#include "libs/steamcmd/steamcmd.h"
#include "orvalo/config.h"
#include "orvalo/game.h"

namespace orvalo {

extern const Error ErrServerNotFoundInInstallPath;  // "orvalo: server not found in install path"

// game.install_path as a folder: an absolute path as written, any other (an
// empty one too) joined to the working directory and cleaned.
Expected<std::string> ResolveBaseServerInstallPath(const std::string& install_path);
// Start-up, once: the base installation folder every server copies from. Ends
// the program when the working directory cannot be read.
void SetBaseServerInstallPath(const std::string& install_path);
// "server" until start-up sets it.
std::string BaseServerInstallPath();

// Whether the game's executable is in the base installation. A look-up error
// other than absence is logged and counts as not installed, so an install is tried.
bool IsBaseServerInstalled(const GameDetails& game, const std::string& base_path);

// False when the game has no Steam app or no steamcmd is on PATH; true for a
// game that installs anonymously; otherwise only with a Steam user name and password.
bool CanSteamUpdate(const GameDetails& game, const ManagerConfig& config);

// Who steamcmd signs in as.
struct SteamLogin {
  std::string UserName;
  std::string Password;
  bool operator==(const SteamLogin&) const = default;
};
// The game's account rule: the configured Steam account when the game cannot
// install anonymously and a user name is set; "anonymous" with an empty password otherwise.
SteamLogin ResolveSteamLogin(const GameDetails& game, const SteamConfig& steam);

// A runner signed in by that rule; output goes to standard output.
std::shared_ptr<steamcmd::SteamCMD> NewSteamCMDFor(const GameDetails& game, const ManagerConfig& config);

// A failed first install: the cause for the failure banner and the error.
struct InstallFailure {
  std::string cause;
  Error error;
};

// Installs the game's first Steam app into base_path with its forced platform and
// validation, showing the tool's output on standard output, then runs the game
// object's post-update hook where it has one.
std::optional<InstallFailure> RunFirstInstall(GameDetails& game, const ManagerConfig& config,
                                              const std::string& base_path, steamcmd::SteamCMD& runner);

}  // namespace orvalo
