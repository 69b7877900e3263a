#pragma once
// The one runner of the external steamcmd tool: finds it on the executable
// search path, builds its argument lists, runs it under a terminal, decides from
// the exit status and the printed text whether a run succeeded, and hides the
// Steam account in what it shows. Every run of the tool holds one lock, so two
// installs or updates never run at the same time.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/context.h"
#include "libs/core/expected.h"
#include "libs/pty/command.h"
#include "libs/steamcmd/omitter.h"

namespace orvalo::steamcmd {

extern const Error ErrNotFound;  // "orvalo: steamcmd was not found in $PATH"

inline constexpr std::string_view kAnonymous = "anonymous";

// Writes to the program's standard output.
Writer StandardOutput();

// The first of "steamcmd.sh", "steamcmd.exe" and "steamcmd" that the search path
// (directories joined by ":") resolves to an executable file, as a path.
Expected<std::string> FindExecutable(std::string_view search_path);
// The same on the program's own PATH.
Expected<std::string> FindExecutable();

// Runs cmd under a terminal (plainly when none opens). Exit status 0 or 7
// succeeds; any other failure succeeds only when success is not empty and the
// command's whole output holds it. Output still reaches cmd's writers.
Status RunCommandLookForSuccessString(const pty::Command& cmd, std::string_view success);
// Runs cmd plainly; exit status 0 or 7 succeeds.
Status RunCommandIgnoreExitCode7(const pty::Command& cmd);

class SteamCMD {
 public:
  // An empty user name or "anonymous" signs in anonymously: nothing is masked.
  SteamCMD(std::string username, std::string password);
  SteamCMD(const SteamCMD&) = delete;
  SteamCMD& operator=(const SteamCMD&) = delete;

  const std::string& Username() const { return username_; }
  const std::string& Password() const { return password_; }
  bool Anonymous() const { return username_.empty() || username_ == kAnonymous; }

  // Where the tool's output and the closing messages go (standard output at first).
  void SetOutput(Writer w);
  // The environment the tool runs with; its PATH is the search path. Unset: the
  // program's own.
  void SetEnvironment(std::vector<std::string> env);

  // Installs or updates the app into folder; an empty platform forces none.
  Status AppUpdate(const Context& ctx, int64_t app_id, const std::string& folder, const std::string& platform,
                   bool validate);
  // Downloads one workshop item of the app into folder.
  Status WorkshopUpdate(const Context& ctx, int64_t app_id, int64_t item_id, const std::string& folder,
                        const std::string& platform, bool print_completion);
  // Whether the app's public branch was published after the local install in
  // folder was last updated.
  Expected<bool> AppHasUpdate(const Context& ctx, int64_t app_id, const std::string& folder,
                              const std::string& platform);

 private:
  std::vector<std::string> Login() const;
  static void Platform(std::vector<std::string>& args, const std::string& platform);
  Expected<std::string> Executable() const;
  Writer Output() const;
  // One run of a whole operation, with its closing messages.
  Status RunWithClosing(const Context& ctx, std::vector<std::string> args, const std::string& success,
                        std::string_view error_message, std::string_view success_message);
  Expected<int64_t> LocalLastUpdated(int64_t app_id, const std::string& folder);
  Expected<int64_t> RemoteTimeUpdated(const Context& ctx, int64_t app_id, const std::string& platform);

  const std::string username_;
  const std::string password_;
  std::mutex mutex_;  // held by every run of the tool and each manifest read
  mutable std::mutex settings_mu_;
  Writer output_;
  std::optional<std::vector<std::string>> env_;
};

}  // namespace orvalo::steamcmd
