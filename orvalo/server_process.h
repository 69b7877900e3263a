#pragma once
// ServerProcess runs one server instance's dedicated-server process, one preset
// at a time. A single loop task does all process work of the server (the start
// sequence and the handling of an end); callers hand it requests and wait for
// the answer. The process itself runs on a runner task under a pseudo-terminal
// (unless the command's environment holds ORVALO_PTY_ENABLED=false); its output
// goes to the server's log viewer and to one output log file per start.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/core/context.h"
#include "libs/core/duration.h"
#include "libs/core/expected.h"
#include "libs/core/time.h"
#include "libs/logview/logview.h"
#include "libs/pty/command.h"
#include "libs/upnp/upnp.h"
#include "orvalo/game.h"
#include "orvalo/presets_record.h"
#include "orvalo/store_server.h"
#include "pkg/paniccapture/paniccapture.h"

namespace orvalo {

extern const Error ErrServerIsUpdating;      // "orvalo: server is updating"
extern const Error ErrServerDidNotStop;      // "orvalo: server process did not stop even after manual kill. ..."
extern const Error ErrServerProcessClosed;   // "orvalo: server process is closed"
extern const Error ErrNoPresetStarted;       // "orvalo: no preset has been started on this server"

// Runs before every start, in the order added; the first error aborts the start.
// The preset may be changed in place: the rest of the start uses it as changed.
using BeforeStartFunc = std::function<Status(const Context& ctx, Preset& preset)>;
// How a run of the process ended.
struct ProcessEnd {
  // Through Stop (the pages, a restart, the shutdown), however soon after the
  // kill the process ended; false when it ended by itself.
  bool stopped = false;
};
// Runs after every end of the process, in the order added.
using StopFunc = std::function<Status(const ProcessEnd& end)>;

// Seams for tests; the defaults are what the program uses.
struct ServerProcessTuning {
  // How long Stop waits for the end of the process to be reported.
  Duration stop_timeout = Duration::Seconds(10);
  // Sends SIGKILL to the process's group (or the process alone when it leads none).
  std::function<Status(pty::Process&)> kill;
  // Finds the UPnP gateway when a game asks for port forwarding.
  upnp::Discoverer discover;
};

// The output log files of one start: "output_<local time>.log" in <install>/_manager/logs.
std::string OutputLogFolder(const std::string& server_install_path);

// Whether the command runs under a pseudo-terminal: no, when its environment
// holds exactly "ORVALO_PTY_ENABLED=false".
bool PtyIsEnabled(const pty::Command& cmd);

// SIGKILL to the process's group when it leads one, else to the process alone.
// Never signals a process that has been reaped.
Status KillProcess(pty::Process& p);

class ServerProcess {
 public:
  // Makes the "server" buffer of the viewer (it outlives every run) and starts the loop task.
  ServerProcess(std::shared_ptr<GameServer> game, std::shared_ptr<ServerStore> store, std::string server_install_path,
                std::shared_ptr<logview::LogViewer> viewer, int server_id, ServerProcessTuning tuning = {});
  // Closes when Close was not called.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Stops a running process (clearing the last preset), then starts the preset.
  // Success means the command was handed to the runner; a process that cannot
  // execute shows as an end. Audited as "Start Preset" under ctx's actor.
  Status Start(const Context& ctx, Preset& preset);
  // Kills the process (its whole group under a terminal) and waits for the end to
  // be reported: the end's result, or ErrServerDidNotStop. Success at once, and no
  // audit entry, when nothing runs; otherwise audited as "Stop Preset".
  Status Stop(const Context& ctx, bool clear_last_preset);
  // Stops and starts again a copy of the current preset.
  Status Restart(const Context& ctx);
  // Restart on a task of its own, for callers on the loop (the end hooks), whose
  // Restart would wait for the loop itself. done gets the outcome; Close joins it.
  void RestartInBackground(Context ctx, std::function<void(const Status&)> done);
  // For the program's shutdown: stops without an audit entry and keeps the last
  // preset, so the next start of the program starts it again.
  Status StopForShutdown(const Context& ctx);
  // Stops a running process keeping the last preset (audited under "Internal"),
  // then ends the loop. Later starts fail with ErrServerProcessClosed.
  void Close();

  bool IsRunning() const;
  // The preset of the last start request (as the hooks left it); null before any.
  std::shared_ptr<const Preset> GetCurrentPreset() const;
  // When the loop last answered a start request, in UTC; zero before any.
  Time GetLastStartedTime() const;

  void OnBeforeStart(BeforeStartFunc f);
  void OnStop(StopFunc f);
  void OnStop(std::function<Status()> f) {
    OnStop([f = std::move(f)](const ProcessEnd&) { return f(); });
  }

  // Both wait for a start in progress.
  void SetIsUpdating(bool updating);
  bool GetIsUpdating();

  int ServerID() const { return server_id_; }
  const std::string& ServerInstallPath() const { return server_install_path_; }

 private:
  struct StartRequest;
  struct StopWaiter;
  struct Run;
  class OutputLog;

  void Loop();
  Status StartSequence(Preset& preset);
  void AbandonStart(Run& run);
  void HandleEnd(Error run_err);
  void Deliver(std::vector<std::shared_ptr<StopWaiter>> waiters, const Error& result);
  Status RotateLogs(const std::string& folder);
  void Audit(const Context& ctx, const char* action);

  const std::shared_ptr<GameServer> game_;
  const std::shared_ptr<ServerStore> store_;
  const std::string server_install_path_;
  const int server_id_;
  ServerProcessTuning tuning_;
  std::shared_ptr<logview::LogModifierBuffer> log_writer_;

  Context loop_ctx_;
  std::function<void()> loop_cfn_;

  // Held for the whole of a Start; also guards is_updating_.
  std::mutex start_mu_;
  bool is_updating_ = false;

  // Guards everything below: the running command, the waiters of its end, the
  // loop's mailbox and the values other tasks read.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;       // Close has begun: starts are refused
  bool loop_done_ = false;    // the loop has ended
  std::deque<StartRequest*> start_requests_;
  std::optional<Error> run_report_;  // the runner's report of the end, not yet handled
  std::shared_ptr<pty::Command> cmd_;
  std::vector<std::shared_ptr<StopWaiter>> stop_waiters_;
  std::shared_ptr<const Preset> current_preset_;
  Time last_started_;
  std::shared_ptr<Run> run_;  // the current run's context, log file, port forwarding and tasks

  std::mutex hooks_mu_;
  std::vector<BeforeStartFunc> before_start_funcs_;
  std::vector<StopFunc> stop_funcs_;

  struct BackgroundRestart;
  std::mutex restarts_mu_;
  std::vector<std::shared_ptr<BackgroundRestart>> restarts_;

  paniccapture::Task loop_task_;
};

std::shared_ptr<ServerProcess> NewServerProcess(std::shared_ptr<GameServer> game, std::shared_ptr<ServerStore> store,
                                                std::string server_install_path,
                                                std::shared_ptr<logview::LogViewer> viewer, int server_id,
                                                ServerProcessTuning tuning = {});

}  // namespace orvalo
