/*
 * Drives the external steamcmd program: builds an argument list, runs it and judges the result.
 * AppUpdate and WorkshopUpdate go through RunWithClosing, which shows the output, masked for a
 * named account, and ends it with a closing message. AppHasUpdate instead compares a time from the
 * local manifest with one parsed out of a captured run that is not shown. mutex_ covers a run or
 * manifest read and is not recursive, so methods that take it must not call one another.
 * settings_mu_ is taken briefly, also while mutex_ is held, to copy the output writer and
 * environment.
 */
#include "libs/steamcmd/steamcmd.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "libs/pty/pty.h"
#include "libs/retry/retry.h"
#include "libs/steamcmd/vdf.h"
#include "pkg/logging/logging.h"

namespace orvalo::steamcmd {

const Error ErrNotFound = Error::New("orvalo: steamcmd was not found in $PATH");

namespace {

constexpr const char* kExecutableNames[] = {"steamcmd.sh", "steamcmd.exe", "steamcmd"};

bool IsExecutableFile(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The first PATH= entry counts. Without one the result is empty, which FindExecutable reads as the
// current directory.
std::string PathOf(const std::vector<std::string>& env) {
  for (const std::string& e : env) {
    if (e.rfind("PATH=", 0) == 0) return e.substr(5);
  }
  return "";
}

std::string Framed(std::string_view message) { return fmt::format("\n\n{}\n\n", message); }

// A signal rules out success even when the code is 0.
bool SuccessStatus(const pty::ExitStatus& s) { return s.signal == 0 && (s.code == 0 || s.code == 7); }

// Watches a stream of output for one text without keeping all of it: only the
// bytes that could still begin a match are kept between writes.
class TextWatch {
 public:
  explicit TextWatch(std::string text) : text_(std::move(text)) {}
  void Feed(std::string_view chunk) {
    std::lock_guard lock(mu_);
    if (found_ || text_.empty()) return;
    tail_.append(chunk);
    if (tail_.find(text_) != std::string::npos) {
      found_ = true;
      tail_.clear();
      return;
    }
    // Keeps one byte less than the text: when watching for abcd, xxab shrinks to xab, and a
    // following cd completes the match.
    if (tail_.size() >= text_.size()) tail_.erase(0, tail_.size() - (text_.size() - 1));
  }
  bool Found() const {
    std::lock_guard lock(mu_);
    return found_;
  }

 private:
  const std::string text_;
  mutable std::mutex mu_;
  std::string tail_;
  bool found_ = false;
};

// Everything a command wrote, for reading once it has ended.
struct Capture {
  std::mutex mu;
  std::string text;
  void Append(std::string_view s) {
    std::lock_guard lock(mu);
    text.append(s);
  }
};

}  // namespace

Writer StandardOutput() {
  return [](std::string_view s) {
    // The view need not end in a zero byte, so its size is passed; flushing makes progress show at
    // once.
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  };
}

// Names form the outer loop, so steamcmd.sh in the last directory beats steamcmd in the first. An
// empty entry means the current directory: with "a:" the second round starts at 2, equal to the
// size, and still tries it.
Expected<std::string> FindExecutable(std::string_view search_path) {
  for (const char* name : kExecutableNames) {
    size_t start = 0;
    while (start <= search_path.size()) {
      size_t end = search_path.find(':', start);
      if (end == std::string_view::npos) end = search_path.size();
      std::string_view dir = search_path.substr(start, end - start);
      std::string candidate = fmt::format("{}/{}", dir.empty() ? std::string_view(".") : dir, name);
      if (IsExecutableFile(candidate)) return candidate;
      start = end + 1;
    }
  }
  return Unexpected(ErrNotFound);
}

Expected<std::string> FindExecutable() {
  const char* path = std::getenv("PATH");
  return FindExecutable(path ? path : "");
}

Status RunCommandLookForSuccessString(const pty::Command& cmd, std::string_view success) {
  pty::Command run = cmd;
  // Held through a shared_ptr so that copies of the writers feed the same watch.
  auto watch = std::make_shared<TextWatch>(std::string(success));
  Writer out = cmd.stdout_writer;
  run.stdout_writer = [watch, out](std::string_view s) {
    watch->Feed(s);
    if (out) out(s);
  };
  if (Writer err = cmd.stderr_writer) {
    run.stderr_writer = [watch, err](std::string_view s) {
      watch->Feed(s);
      err(s);
    };
  }
  // Run returns once its reader has handed on the whole output, so the watch
  // has seen everything by now.
  auto r = pty::Run(run, pty::ProcessPriority::kOSSpecific, 0);
  // A good status settles it without the text. For any other outcome, a run ended by a signal
  // included, the text decides.
  if (r && SuccessStatus(*r)) return Ok();
  if (!success.empty() && watch->Found()) {
    logging::Infof("SteamCMD exited with an error code, but success string '{}' was found. Ignoring error code.",
                   success);
    return Ok();
  }
  return Unexpected(pty::RunError(r));
}

Status RunCommandIgnoreExitCode7(const pty::Command& cmd) {
  pty::Command run = cmd;
  // The output is not searched here, so a status other than 0 or 7 fails whatever was printed.
  auto r = pty::RunPlain(run, pty::ProcessPriority::kOSSpecific, 0);
  if (r && SuccessStatus(*r)) return Ok();
  return Unexpected(pty::RunError(r));
}

SteamCMD::SteamCMD(std::string username, std::string password)
    : username_(std::move(username)), password_(std::move(password)), output_(StandardOutput()) {}

void SteamCMD::SetOutput(Writer w) {
  std::lock_guard lock(settings_mu_);
  output_ = std::move(w);
}

void SteamCMD::SetEnvironment(std::vector<std::string> env) {
  std::lock_guard lock(settings_mu_);
  env_ = std::move(env);
}

Writer SteamCMD::Output() const {
  std::lock_guard lock(settings_mu_);
  // An unset writer becomes one that does nothing, so callers can use the result without a check.
  // It is a copy: a run already begun keeps its writer when SetOutput is called.
  if (output_) return output_;
  return [](std::string_view) {};
}

Expected<std::string> SteamCMD::Executable() const {
  std::lock_guard lock(settings_mu_);
  if (env_) return FindExecutable(PathOf(*env_));
  return FindExecutable();
}

std::vector<std::string> SteamCMD::Login() const {
  std::vector<std::string> args = {"+login", username_.empty() ? std::string(kAnonymous) : username_};
  // An empty password is left out rather than passed as an empty argument.
  if (!password_.empty()) args.push_back(password_);
  return args;
}

void SteamCMD::Platform(std::vector<std::string>& args, const std::string& platform) {
  if (platform.empty()) return;
  args.push_back("+@sSteamCmdForcePlatformType");
  args.push_back(platform);
}

Status SteamCMD::RunWithClosing(const Context& ctx, std::vector<std::string> args, const std::string& success,
                                std::string_view error_message, std::string_view success_message) {
  // Held until the closing message is out, so one run's output and closing do not mix with those
  // of another run on this object.
  std::lock_guard lock(mutex_);
  Writer out = Output();
  // The lambda gathers the early returns, so a run that never started for want of an executable
  // still gets the error closing.
  Status result = [&]() -> Status {
    auto exe = Executable();
    if (!exe) return Unexpected(exe.error());
    pty::Command cmd(*exe, std::move(args));
    {
      std::lock_guard settings(settings_mu_);
      cmd.env = env_;
    }
    cmd.ctx = ctx;
    if (Anonymous()) {
      cmd.stdout_writer = out;
      return RunCommandLookForSuccessString(cmd, success);
    }
    auto omitter = std::make_shared<SteamLogOmitter>(out, username_, password_);
    cmd.stdout_writer = [omitter](std::string_view s) { omitter->Write(s); };
    Status r = RunCommandLookForSuccessString(cmd, success);
    // The tool's last line may lack a line end; it has to leave the omitter before the closing is
    // written.
    omitter->Flush();
    return r;
  }();
  if (!result) {
    out(Framed(error_message));
  } else if (!success_message.empty()) {
    out(Framed(success_message));
  }
  return result;
}

Status SteamCMD::AppUpdate(const Context& ctx, int64_t app_id, const std::string& folder,
                           const std::string& platform, bool validate) {
  // steamcmd wants the install directory set before the login.
  std::vector<std::string> args = {"+force_install_dir", folder};
  for (auto& a : Login()) args.push_back(std::move(a));
  Platform(args, platform);
  args.push_back("+app_update");
  args.push_back(std::to_string(app_id));
  if (validate) args.push_back("validate");
  args.push_back("+quit");
  // For app 4564210 the text looked for is "Success! App '4564210' fully installed."; finding it
  // turns exit status 8 into success.
  return RunWithClosing(ctx, std::move(args), fmt::format("Success! App '{}' fully installed.", app_id),
                        "An error occurred with the update process. Please contact your server administrator.",
                        "The update has completed. You may now use the server.");
}

Status SteamCMD::WorkshopUpdate(const Context& ctx, int64_t app_id, int64_t item_id, const std::string& folder,
                                const std::string& platform, bool print_completion) {
  std::vector<std::string> args = {"+force_install_dir", folder};
  for (auto& a : Login()) args.push_back(std::move(a));
  Platform(args, platform);
  for (std::string a : {std::string("+workshop_download_item"), std::to_string(app_id), std::to_string(item_id),
                        std::string("validate"), std::string("+quit")}) {
    args.push_back(std::move(a));
  }
  // An empty success message silences only the success closing; a failure is still announced.
  return RunWithClosing(
      ctx, std::move(args), fmt::format("Success. Downloaded item {}", item_id),
      "An error occurred with the workshop mod installation process. Please contact your server administrator.",
      print_completion ? "The workshop mod installation has completed. You may now use the server." : "");
}

Expected<int64_t> SteamCMD::LocalLastUpdated(int64_t app_id, const std::string& folder) {
  // Keeps the manifest from being read while a run started through this object may be rewriting
  // it.
  std::lock_guard lock(mutex_);
  std::filesystem::path file =
      std::filesystem::path(folder) / "steamapps" / fmt::format("appmanifest_{}.acf", app_id);
  std::ifstream in(file);
  if (!in) return Unexpected(Error::Format("open {}: no such file or directory", file.string()));
  LocalManifest manifest;
  ORVALO_TRY(ParseVDF(in, manifest));
  return manifest.AppState.LastUpdated;
}

Expected<int64_t> SteamCMD::RemoteTimeUpdated(const Context& ctx, int64_t app_id, const std::string& platform) {
  std::lock_guard lock(mutex_);
  auto exe = Executable();
  if (!exe) return Unexpected(exe.error());
  std::vector<std::string> args = Login();
  Platform(args, platform);
  for (std::string a : {std::string("+app_info_update"), std::string("1"), std::string("+app_info_print"),
                        std::to_string(app_id), std::string("+quit")}) {
    args.push_back(std::move(a));
  }
  pty::Command cmd(*exe, std::move(args));
  {
    std::lock_guard settings(settings_mu_);
    cmd.env = env_;
  }
  cmd.ctx = ctx;
  auto capture = std::make_shared<Capture>();
  cmd.stdout_writer = [capture](std::string_view s) { capture->Append(s); };
  ORVALO_TRY(RunCommandIgnoreExitCode7(cmd));

  // The quotes keep 4564210 from matching inside "45642100". Parsing starts at the first quoted
  // id, which skips whatever the tool printed before it.
  std::string quoted = fmt::format("\"{}\"", app_id);
  // The run has ended, so the text is read without taking its lock.
  size_t at = capture->text.find(quoted);
  if (at == std::string::npos) {
    return Unexpected(Error::Format("steamcmd: could not find \"{}\" in app_info_print output", app_id));
  }
  std::istringstream in(capture->text.substr(at));
  RemoteManifest manifest;
  ORVALO_TRY(ParseVDF(in, manifest));
  auto app = manifest.find(std::to_string(app_id));
  if (app == manifest.end()) {
    return Unexpected(Error::Format("steamcmd: could not find \"{}\" in app_info_print remote manifest", app_id));
  }
  auto branch = app->second.Depots.Branches.find("public");
  if (branch == app->second.Depots.Branches.end()) {
    return Unexpected(Error::New("steamcmd: could not find public branch in remote manifest"));
  }
  return branch->second.TimeUpdated;
}

Expected<bool> SteamCMD::AppHasUpdate(const Context& ctx, int64_t app_id, const std::string& folder,
                                      const std::string& platform) {
  // Read first, so a missing manifest fails at once, without running the tool or retrying.
  auto local = LocalLastUpdated(app_id, folder);
  if (!local) return Unexpected(local.error());
  int64_t remote = 0;
  // Each attempt takes and releases mutex_ itself, so other runs can go ahead between attempts.
  Status r = retry::Retry(ctx, fmt::format("Get Remote Last Updated Time for App: {}", app_id), 10, [&]() -> Status {
    auto t = RemoteTimeUpdated(ctx, app_id, platform);
    if (!t) return Unexpected(t.error());
    remote = *t;
    return Ok();
  });
  if (!r) return Unexpected(r.error());
  // Equal times mean no update: with a local time of 1700000000, a remote 1700000000 gives false
  // and 1700000001 gives true.
  return remote > *local;
}

}  // namespace orvalo::steamcmd
