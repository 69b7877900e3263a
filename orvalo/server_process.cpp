/*
 * Runs one game server process at a time, from start to stop, restart and shutdown. A single loop
 * task carries out starts and handles ends, so the two cannot overlap. Callers queue a
 * StartRequest or register a StopWaiter and sleep on cv_ until it is marked done, while each run's
 * runner task reports the end through run_report_, which wakes the loop. mu_ guards the command,
 * the run and the queues, and is released while start steps and hooks run. Where both are needed,
 * start_mu_ is taken before mu_.
 */
#include "orvalo/server_process.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "libs/audit/audit.h"
#include "libs/core/files.h"
#include "libs/pty/affinity/affinity.h"
#include "libs/pty/pty.h"
#include "libs/record/record.h"
#include "pkg/logging/logging.h"

namespace orvalo {

const Error ErrServerIsUpdating = Error::New("orvalo: server is updating");
const Error ErrServerDidNotStop =
    Error::New("orvalo: server process did not stop even after manual kill. please check your server configuration");
const Error ErrServerProcessClosed = Error::New("orvalo: server process is closed");
const Error ErrNoPresetStarted = Error::New("orvalo: no preset has been started on this server");

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Counts the file that is about to be opened: rotation runs before that and leaves at most 9 old
// files, so the new one makes 10.
constexpr size_t kKeptLogs = 10;

// Writes each piece to a, then to b; a failure stops that write and is its result.
class FanOut : public logview::Writer {
 public:
  FanOut(std::shared_ptr<logview::Writer> a, std::shared_ptr<logview::Writer> b) : a_(std::move(a)), b_(std::move(b)) {}
  Expected<size_t> Write(std::string_view data) override {
    auto r = a_->Write(data);
    if (!r) return r;
    return b_->Write(data);
  }

 private:
  std::shared_ptr<logview::Writer> a_, b_;
};

// Lets the process's output and a copied game log share one writer.
class Serialized : public logview::Writer {
 public:
  explicit Serialized(std::shared_ptr<logview::Writer> w) : w_(std::move(w)) {}
  Expected<size_t> Write(std::string_view data) override {
    // One lock around the whole FanOut: without it a copied chunk could slip in between the two
    // writes, and the log buffer and the file would hold the output in different orders.
    std::lock_guard lock(mu_);
    return w_->Write(data);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<logview::Writer> w_;
};

}  // namespace

// The output log file of one run. Writes after Close fail instead of touching a
// descriptor that may already belong to someone else.
class ServerProcess::OutputLog : public logview::Writer {
 public:
  static Expected<std::shared_ptr<OutputLog>> Open(const std::string& path) {
    // O_CLOEXEC keeps the descriptor from being inherited by a program that is executed later,
    // such as the game.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Unexpected(Error::Format("open {}: {}", path, std::strerror(errno)));
    return std::make_shared<OutputLog>(fd, path);
  }
  OutputLog(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // HandleEnd and AbandonStart close the log themselves, and a second Close only reports that, so
  // the result is dropped.
  ~OutputLog() override { (void)Close(); }

  Expected<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return Unexpected(Error::Format("write {}: file already closed", path_));
    ORVALO_TRY(WriteAll(fd_, data, path_));
    return data.size();
  }

  Status Close() {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return Unexpected(Error::Format("close {}: file already closed", path_));
    // fd_ becomes -1 before the close, so even a failed close is not repeated on a number that the
    // system may have given away again.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return Unexpected(Error::Format("close {}: {}", path_, std::strerror(errno)));
    return Ok();
  }

 private:
  std::mutex mu_;
  int fd_;
  const std::string path_;
};

// One queued Start. It lives on the caller's stack and the queue holds a plain pointer to it, so
// Start must not return before done is set. The loop therefore answers each queued request, also
// when it shuts down.
struct ServerProcess::StartRequest {
  Preset* preset = nullptr;
  bool done = false;
  Error answer;
};

// One Stop waiting for the end. It is shared, because a Stop that timed out may have returned by
// the time Deliver writes to its waiter.
struct ServerProcess::StopWaiter {
  bool done = false;
  Error result;
};

// What one start made. Written on the loop task; Stop reads the fields that are
// set before the command is (ctx, cfn, upnp).
struct ServerProcess::Run {
  Context ctx;
  std::function<void()> cfn;
  std::shared_ptr<OutputLog> log;
  std::shared_ptr<upnp::UPnP> upnp;
  bool upnp_enabled = false;
  paniccapture::Task upnp_task;
  paniccapture::Task copier;
  paniccapture::Task runner;
  bool stopping = false;  // under the process's lock: a Stop was asked for this run

  // Also called when HandleEnd has already joined the runner, or when a task was never started, so
  // Join on a Task has to accept both.
  void Join() {
    runner.Join();
    upnp_task.Join();
    copier.Join();
  }
};

// For example, /srv/game gives /srv/game/_manager/logs.
std::string OutputLogFolder(const std::string& server_install_path) {
  return (fs::path(server_install_path) / "_manager" / "logs").string();
}

// Only this exact entry turns the terminal off; ORVALO_PTY_ENABLED=0 or =False leaves it on.
bool PtyIsEnabled(const pty::Command& cmd) {
  for (const std::string& e : cmd.Environment()) {
    if (e == "ORVALO_PTY_ENABLED=false") return false;
  }
  return true;
}

Status KillProcess(pty::Process& p) { return p.Kill(); }

ServerProcess::ServerProcess(std::shared_ptr<GameServer> game, std::shared_ptr<ServerStore> store,
                             std::string server_install_path, std::shared_ptr<logview::LogViewer> viewer,
                             int server_id, ServerProcessTuning tuning)
    : game_(std::move(game)),
      store_(std::move(store)),
      server_install_path_(std::move(server_install_path)),
      server_id_(server_id),
      tuning_(std::move(tuning)) {
  if (!tuning_.kill) tuning_.kill = KillProcess;
  if (!tuning_.discover) tuning_.discover = upnp::MiniupnpcDiscoverer();
  log_writer_ = viewer->NewBuffer(logview::LogType::kServer);
  std::tie(loop_ctx_, loop_cfn_) = Context::Background().WithCancel();
  // Started last, because Loop uses the loop's context and the other members at once.
  loop_task_ = paniccapture::Go(fmt::format("server {} process loop", server_id_), [this] { Loop(); });
}

ServerProcess::~ServerProcess() { Close(); }

std::shared_ptr<ServerProcess> NewServerProcess(std::shared_ptr<GameServer> game, std::shared_ptr<ServerStore> store,
                                                std::string server_install_path,
                                                std::shared_ptr<logview::LogViewer> viewer, int server_id,
                                                ServerProcessTuning tuning) {
  return std::make_shared<ServerProcess>(std::move(game), std::move(store), std::move(server_install_path),
                                         std::move(viewer), server_id, std::move(tuning));
}

// ---- Requests ----

Status ServerProcess::Start(const Context& ctx, Preset& preset) {
  // Held for the whole start, including the wait for the loop, so starts follow one another and
  // SetIsUpdating waits for a start under way.
  std::lock_guard start_lock(start_mu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return Unexpected(ErrServerProcessClosed);
  }
  if (is_updating_) return Unexpected(ErrServerIsUpdating);
  // A running server is replaced. It has to be down first, since there is room for one command
  // only, and a stop that fails ends this start too.
  if (IsRunning()) ORVALO_TRY(Stop(ctx, true));

  StartRequest req;
  req.preset = &preset;
  {
    std::unique_lock lock(mu_);
    // Checked again because mu_ was free during the stop and Close may have come in. Once
    // loop_done_ is set, nobody would answer the request.
    if (closed_ || loop_done_) return Unexpected(ErrServerProcessClosed);
    start_requests_.push_back(&req);
    cv_.notify_all();
    cv_.wait(lock, [&] { return req.done; });
  }
  if (req.answer) return Unexpected(req.answer);
  Audit(ctx, "Start Preset");
  return Ok();
}

// Kills the current command and waits until the loop has handled its end. With nothing running it
// returns Ok at once. Failures of the kill, the UPnP tear down and the store are only logged; the
// result is the one HandleEnd or AbandonStart delivers, or ErrServerDidNotStop after the timeout.
Status ServerProcess::Stop(const Context& ctx, bool clear_last_preset) {
  auto waiter = std::make_shared<StopWaiter>();
  std::shared_ptr<pty::Command> cmd;
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    if (!cmd_) return Ok();
    // Registered under the lock that clears the command: the end handling cannot
    // miss this stop, however soon the process ends.
    stop_waiters_.push_back(waiter);
    cmd = cmd_;
    run = run_;
    run->stopping = true;  // before the kill: the end it brings about is a stop's
  }
  // Taken before the kill, so the time spent on the kill, the tear down and the store counts
  // towards the limit.
  const auto deadline = Clock::now() + std::chrono::nanoseconds(tuning_.stop_timeout.Count());

  // There may be no process yet, as StartSequence sets cmd_ well before the runner starts the
  // command.
  if (std::shared_ptr<pty::Process> proc = cmd->GetProcess()) {
    auto st = tuning_.kill(*proc);
    // A process that ended by itself just before the kill is no failure.
    if (!st && !st.error().Is(pty::ErrProcessFinished)) {
      logging::WithError(st.error()).Errorf("Could not forcibly kill command");
    }
  }
  Audit(ctx, "Stop Preset");
  if (run->upnp_enabled && run->upnp) {
    if (auto st = run->upnp->Teardown(); st) {
      logging::Infof("UPnP tear down successful");
    } else {
      logging::WithError(st.error()).Errorf("UPnP tear down failed");
    }
  }
  // Cancels the run's context, which also makes the log copier leave its loop once its current
  // read returns.
  run->cfn();
  if (clear_last_preset) {
    if (auto st = store_->ClearLastPreset(ctx); !st) {
      logging::WithError(st.error()).Errorf("Could not clear last race event");
    }
  }

  std::unique_lock lock(mu_);
  if (cv_.wait_until(lock, deadline, [&] { return waiter->done; })) {
    if (waiter->result) return Unexpected(waiter->result);
    return Ok();
  }
  // Nobody waits on this entry any more. If the list has already been taken for delivery, there is
  // nothing to erase.
  std::erase(stop_waiters_, waiter);
  return Unexpected(ErrServerDidNotStop);
}

Status ServerProcess::Restart(const Context& ctx) {
  std::shared_ptr<const Preset> current = GetCurrentPreset();
  if (!current) return Unexpected(ErrNoPresetStarted);
  // Copied because the current preset is shared and const, while Start needs one that can be
  // changed.
  Preset copy = *current;
  // This clears the stored last preset; the start that follows stores it again.
  ORVALO_TRY(Stop(ctx, true));
  return Start(ctx, copy);
}

// done is set as the last step of the task, so joining a restart that is marked done takes next to
// no time.
struct ServerProcess::BackgroundRestart {
  std::atomic<bool> done{false};
  paniccapture::Task task;
};

void ServerProcess::RestartInBackground(Context ctx, std::function<void(const Status&)> done) {
  auto restart = std::make_shared<BackgroundRestart>();
  std::lock_guard lock(restarts_mu_);
  // Finished ones are joined at once; one still running stays for Close.
  std::erase_if(restarts_, [](const std::shared_ptr<BackgroundRestart>& r) {
    if (!r->done.load()) return false;
    r->task.Join();
    return true;
  });
  // The task holds a plain pointer to its own entry. The list, and later Close, keeps that entry
  // alive until the task has been joined.
  restart->task = paniccapture::Go(fmt::format("server {} restart", server_id_),
                                   [this, ctx = std::move(ctx), done = std::move(done), r = restart.get()] {
                                     Status st = Restart(ctx);
                                     if (done) done(st);
                                     r->done.store(true);
                                   });
  restarts_.push_back(std::move(restart));
}

// Passing false keeps the last preset in the store, so it is still there after the shutdown.
Status ServerProcess::StopForShutdown(const Context& ctx) { return Stop(audit::WithAuditExclusion(ctx), false); }

// The order matters. closed_ turns new starts away, a running server is stopped while the loop can
// still handle its end, and then the loop is cancelled and joined. Background restarts are joined
// last, because one of them may be waiting for an answer that only the loop can give.
void ServerProcess::Close() {
  std::unique_lock lock(mu_);
  if (closed_) {
    cv_.wait(lock, [&] { return loop_done_; });  // a second Close waits for the first
    return;
  }
  closed_ = true;
  // IsRunning and Stop take mu_ themselves, so holding it here would deadlock.
  lock.unlock();

  if (IsRunning()) {
    if (auto st = Stop(audit::WithInternalActor(Context::Background(), "Internal"), false); !st) {
      logging::WithError(st.error()).Errorf("Failed to shutdown");
    }
  }
  loop_cfn_();
  { std::lock_guard wake(mu_); }  // the loop is either waiting or sees the cancelled context
  cv_.notify_all();
  loop_task_.Join();
  // A restart still waiting got ErrServerProcessClosed from its start.
  std::vector<std::shared_ptr<BackgroundRestart>> restarts;
  {
    std::lock_guard restarts_lock(restarts_mu_);
    restarts = std::move(restarts_);
  }
  for (auto& r : restarts) r->task.Join();
}

bool ServerProcess::IsRunning() const {
  std::lock_guard lock(mu_);
  return cmd_ != nullptr;
}

std::shared_ptr<const Preset> ServerProcess::GetCurrentPreset() const {
  std::lock_guard lock(mu_);
  return current_preset_;
}

Time ServerProcess::GetLastStartedTime() const {
  std::lock_guard lock(mu_);
  return last_started_;
}

void ServerProcess::OnBeforeStart(BeforeStartFunc f) {
  std::lock_guard lock(hooks_mu_);
  before_start_funcs_.push_back(std::move(f));
}

void ServerProcess::OnStop(StopFunc f) {
  std::lock_guard lock(hooks_mu_);
  stop_funcs_.push_back(std::move(f));
}

// Waits for a start in progress, and once the flag is set the next Start sees it. A server that is
// already running is not stopped.
void ServerProcess::SetIsUpdating(bool updating) {
  std::lock_guard lock(start_mu_);
  is_updating_ = updating;
}

bool ServerProcess::GetIsUpdating() {
  std::lock_guard lock(start_mu_);
  return is_updating_;
}

void ServerProcess::Audit(const Context& ctx, const char* action) {
  audit::LogEntry e = audit::NewLogEntryWithAction(ctx, action, fmt::format("Process - Server {}", server_id_));
  (void)store_->Manager().AddAuditEntry(ctx, e);
}

// ---- The loop ----

void ServerProcess::Loop() {
  // Held except while waiting, while a start sequence runs and while an end is handled.
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return loop_ctx_.Done() || run_report_ || !start_requests_.empty(); });
    // An end goes before a cancel or a new start, so the finished run is cleaned up before another
    // takes its place in run_.
    if (run_report_) {
      // The optional says that a run has ended; an empty Error inside it means that it ended
      // without one.
      Error err = *std::exchange(run_report_, std::nullopt);
      lock.unlock();
      HandleEnd(err);
      lock.lock();
      continue;
    }
    if (loop_ctx_.Done()) break;
    StartRequest* req = start_requests_.front();
    start_requests_.pop_front();
    current_preset_ = std::make_shared<const Preset>(*req->preset);
    lock.unlock();
    Status st = StartSequence(*req->preset);
    lock.lock();
    // Published a second time because the hooks may have changed the preset. This also happens
    // after a failed start, so Restart can try the same preset again.
    current_preset_ = std::make_shared<const Preset>(*req->preset);
    last_started_ = Time::Now().UTC();
    req->answer = st ? Error() : st.error();
    // Once mu_ is released after this, Start may return and req no longer exists.
    req->done = true;
    cv_.notify_all();
  }
  // Cancelling the loop's context cancelled every run's: a running process is
  // being killed, so its end is taken and handled before the loop ends.
  while (cmd_ || run_report_) {
    cv_.wait(lock, [&] { return run_report_.has_value(); });
    Error err = *std::exchange(run_report_, std::nullopt);
    lock.unlock();
    HandleEnd(err);
    lock.lock();
  }
  // Requests that came in during the shutdown are answered here, or their callers would sleep
  // forever.
  for (StartRequest* req : start_requests_) {
    req->answer = ErrServerProcessClosed;
    req->done = true;
  }
  start_requests_.clear();
  // Set in the same locked stretch as the answers above, so no request can be queued after the
  // last look at the list.
  loop_done_ = true;
  std::shared_ptr<Run> run = std::move(run_);
  cv_.notify_all();
  lock.unlock();
  // Joined without the lock, after the waiting callers have been woken.
  if (run) run->Join();
}

// Runs on the loop task without mu_, in this order: options, hooks, config files, ports, command,
// logs, runner. Ok means that the runner task was started, not that the game came up: a process
// that fails to run is reported later as an end.
Status ServerProcess::StartSequence(Preset& preset) {
  logging::Infof("Starting {} server process", game_->Name());

  ConfigFile server_options = game_->DefaultServerConfig();
  record::Json stored;
  ORVALO_TRY(store_->LoadServerOptions(stored));
  if (!stored.is_null() && server_options.Data) {
    ORVALO_TRY(server_options.Data->FromJSON(stored));
  }

  auto run = std::make_shared<Run>();
  // Derived from the loop's context, so cancelling the loop cancels this run as well.
  std::tie(run->ctx, run->cfn) = audit::WithInternalActor(loop_ctx_, "Process").WithCancel();
  std::shared_ptr<Run> previous;
  {
    std::lock_guard lock(mu_);
    // Even if this start fails later, the run stays in run_, and the next start or the end of the
    // loop joins its tasks.
    previous = std::exchange(run_, run);
  }
  // The previous run has ended (its runner was joined); its port forwarding and
  // log copying finish on their own.
  if (previous) previous->Join();

  std::vector<BeforeStartFunc> hooks;
  {
    std::lock_guard lock(hooks_mu_);
    // Copied so that the hooks run without hooks_mu_: a hook may register another one, which then
    // counts from the next start.
    hooks = before_start_funcs_;
  }
  // Hooks come before the config files, so those take in what a hook changes in the preset. A
  // failing hook can simply return, as no port is forwarded and no command is set yet.
  for (const BeforeStartFunc& hook : hooks) ORVALO_TRY(hook(run->ctx, preset));

  auto files = game_->FinalConfigFiles(server_options, preset);
  if (!files) return Unexpected(files.error());
  for (const ConfigFile& f : *files) ORVALO_TRY(f.Write(server_install_path_));

  auto [forward, ports] = game_->PortsToOpen(server_options);
  run->upnp_enabled = forward;
  if (forward) {
    run->upnp = std::make_shared<upnp::UPnP>(ports, tuning_.discover);
    // Runs beside the start, so a slow or failing set up does not hold the server back. The task
    // shares ownership of the UPnP object and has its own copy of the context.
    run->upnp_task = paniccapture::Go("upnp set up", [u = run->upnp, ctx = run->ctx] {
      if (auto st = u->SetUp(ctx); st) {
        logging::Infof("UPnP set up successful");
      } else {
        logging::WithError(st.error()).Errorf("UPnP set up failed. Please manually register your port forwards");
      }
    });
  }

  auto game_cmd = game_->GetCommand(run->ctx, server_install_path_, preset);
  if (!game_cmd) {
    AbandonStart(*run);
    return Unexpected(game_cmd.error());
  }
  auto cmd = std::make_shared<pty::Command>(game_cmd->Path, game_cmd->Args);
  cmd->dir = game_cmd->Dir;
  if (!game_cmd->Env.empty()) cmd->env = game_cmd->Env;
  cmd->ctx = game_cmd->Ctx;
  {
    std::lock_guard lock(mu_);
    // From here IsRunning is true and a Stop can register, though no process exists yet. Each
    // failure below must therefore go through fail, which clears cmd_ and answers such a Stop.
    cmd_ = cmd;
  }
  auto fail = [&](Error e) -> Status {
    AbandonStart(*run);
    return Unexpected(std::move(e));
  };

  const std::string folder = OutputLogFolder(server_install_path_);
  if (auto st = MakeFolders(folder, 0775); !st) return fail(st.error());
  if (auto st = RotateLogs(folder); !st) return fail(st.error());
  Time::Civil t = Time::Now().Local().Fields();
  // Padded fields from year down to second, so the names sort by local time. Rotation goes by each
  // file's modification time, not by its name.
  std::string name = fmt::format("output_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.log", t.year, t.month, t.day, t.hour,
                                 t.minute, t.second);
  auto log = OutputLog::Open((fs::path(folder) / name).string());
  if (!log) return fail(log.error());
  run->log = *log;

  auto output = std::make_shared<Serialized>(std::make_shared<FanOut>(log_writer_, run->log));

  if (auto* overrider = dynamic_cast<ServerLogOverrider*>(game_.get())) {
    auto stream = overrider->ServerLogOverride();
    if (!stream) return fail(stream.error());
    // A null stream is not an error: the game has no log to copy for this run.
    if (*stream) {
      // The task shares ownership of the stream and the output, as both must outlive this
      // function. It ends on a cancelled context, at the end of the stream, on a failed read or on
      // a failed write, which is what a closed log file gives.
      run->copier = paniccapture::Go("server log copy", [r = std::shared_ptr<Reader>(std::move(*stream)), output,
                                                          ctx = run->ctx] {
        char buf[16384];
        while (!ctx.Done()) {
          auto n = r->Read(buf, sizeof buf);
          if (!n || *n == 0) break;
          if (!output->Write(std::string_view(buf, *n))) break;
        }
      });
    }
  }

  const bool use_pty = PtyIsEnabled(*cmd);
  std::shared_ptr<logview::Writer> out = output;
  // Without a terminal the output goes straight to the shared writer, and the game's line
  // modifiers are not applied.
  if (use_pty) {
    std::vector<logview::LineModifierPtr> modifiers;
    if (auto* m = dynamic_cast<LogLineModifier*>(game_.get())) modifiers = m->LogLineModifiers();
    // The terminal's reader hands over each chunk's lines at once, and the
    // writer passes them on together: one write of the log buffer and of the
    // output log file per chunk.
    out = std::make_shared<logview::LogModifierWriter>(output, std::move(modifiers));
  }
  // Standard error stays unset: it shares standard output's stream, so one task writes.
  cmd->stdout_writer = [out](std::string_view data) { (void)out->Write(data); };

  // Uses a context apart from the run's, so a Stop arriving now does not cancel this write. A
  // failure is only logged, since the server can run without it.
  if (auto st = store_->UpsertLastPreset(audit::WithInternalActor(Context::Background(), "Internal"), preset); !st) {
    logging::WithError(st.error()).Errorf("Could not save last server event");
  }

  auto per_server = store_->LoadPerServerOptions();
  if (!per_server) return fail(per_server.error());

  const auto priority = per_server->ProcessManagement.ServerProcessPriority.Priority();
  const uint64_t mask = per_server->ProcessManagement.ServerProcessCPUAffinity.Mask();
  run->runner = paniccapture::Go(fmt::format("server {} process", server_id_), [this, cmd, use_pty, priority, mask] {
    Error err;
    // A panic here is reported by the starter; the end is still reported to the loop.
    paniccapture::RunWithRecover("server process runner", [&] {
      if (priority != affinity::ProcessPriority::kOSSpecific && priority != affinity::ProcessPriority::kNormal) {
        logging::Infof("Requested process priority: {}", affinity::PriorityName(priority));
      }
      if (mask != 0) logging::Infof("Requested process affinity: {:X}", mask);
      err = pty::RunError(use_pty ? pty::Run(*cmd, priority, mask) : pty::RunPlain(*cmd, priority, mask));
    });
    std::lock_guard lock(mu_);
    // The runner's last step: HandleEnd joins this task, which has nothing left to do but return.
    run_report_ = err;
    cv_.notify_all();
  });
  return Ok();
}

// A start that fails once ports are forwarded or the command is set leaves
// nothing running.
void ServerProcess::AbandonStart(Run& run) {
  std::vector<std::shared_ptr<StopWaiter>> waiters;
  {
    std::lock_guard lock(mu_);
    cmd_.reset();
    // A Stop may have registered while the start was still preparing. No runner will report an end
    // for it, so its waiter has to be answered from here.
    waiters = std::move(stop_waiters_);
    stop_waiters_.clear();
  }
  if (run.log) (void)run.log->Close();
  if (run.upnp) (void)run.upnp->Teardown();
  // The empty Error tells those callers that the stop succeeded, since nothing is running.
  Deliver(std::move(waiters), Error());
}

// Handles a finished run on the loop task. The waiting Stops are released last, so a Stop that
// gets its answer returns after the stop hooks have run. A hook must not call Start or Restart
// itself, because both wait for this same loop; RestartInBackground does not.
void ServerProcess::HandleEnd(Error run_err) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    run = run_;
  }
  if (run) run->runner.Join();
  // Only logged and not passed to the waiting Stops: a process that was killed is expected to end
  // with an error.
  if (run_err) {
    logging::WithError(run_err).Warnf(
        "Server process ended with error. If everything seems fine, you can safely ignore this error.");
  }
  logging::Infof("{} server process stopped", game_->Name());

  std::vector<std::shared_ptr<StopWaiter>> waiters;
  ProcessEnd end;
  {
    std::lock_guard lock(mu_);
    cmd_.reset();
    waiters = std::move(stop_waiters_);
    // The standard leaves a moved-from vector in an unspecified state, so it is emptied
    // explicitly.
    stop_waiters_.clear();
    // Read in the locked stretch that clears cmd_: a Stop either found the command and is counted
    // here, or comes later and returns Ok at once.
    end.stopped = run && run->stopping;
  }
  Error result;
  if (run && run->log) {
    // A failed close becomes the answer to the waiting Stops, and the stop hooks are then skipped.
    if (auto st = run->log->Close(); !st) result = st.error();
  }
  if (!result) {
    std::vector<StopFunc> hooks;
    {
      std::lock_guard lock(hooks_mu_);
      hooks = stop_funcs_;
    }
    for (const StopFunc& hook : hooks) {
      if (auto st = hook(end); !st) logging::WithError(st.error()).Errorf("Stop func returned error");
    }
  }
  Deliver(std::move(waiters), result);
}

void ServerProcess::Deliver(std::vector<std::shared_ptr<StopWaiter>> waiters, const Error& result) {
  if (waiters.empty()) return;
  std::lock_guard lock(mu_);
  for (auto& w : waiters) {
    w->done = true;
    w->result = result;
  }
  cv_.notify_all();
}

// Makes room for one more log. With 12 entries, sorted newest first, those at index 9 to 11 are
// removed and 9 stay; with 9 or fewer nothing is removed. Every entry of the folder counts,
// whatever its name.
Status ServerProcess::RotateLogs(const std::string& folder) {
  std::error_code ec;
  struct Entry {
    fs::path path;
    std::optional<fs::file_time_type> mtime;
  };
  std::vector<Entry> entries;
  fs::directory_iterator it(folder, ec);
  if (ec) return Unexpected(Error::Format("open {}: {}", folder, ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Unexpected(Error::Format("readdir {}: {}", folder, ec.message()));
    Entry e{it->path(), std::nullopt};
    std::error_code tec;
    auto mt = fs::last_write_time(e.path, tec);
    if (!tec) e.mtime = mt;
    entries.push_back(std::move(e));
  }
  // A failed increment sets ec and turns the iterator into the end iterator, so the loop is left
  // and the error is seen only here.
  if (ec) return Unexpected(Error::Format("readdir {}: {}", folder, ec.message()));
  if (entries.size() < kKeptLogs) return Ok();
  // Newest first; an entry whose time cannot be read never sorts before another.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Entries without a readable time end up at the back, which makes them the first to be
    // removed.
    if (!a.mtime) return false;
    if (!b.mtime) return true;
    return *a.mtime > *b.mtime;
  });
  size_t deleted = 0;
  for (size_t i = kKeptLogs - 1; i < entries.size(); ++i) {
    // remove returns false without setting ec when the path does not exist, hence the fixed text
    // for that case.
    if (!fs::remove(entries[i].path, ec) || ec) {
      return Unexpected(Error::Format("remove {}: {}", entries[i].path.string(),
                                      ec ? ec.message() : std::string("no such file or directory")));
    }
    ++deleted;
  }
  logging::Debugf("Successfully cleared {} log files from {}", deleted, folder);
  return Ok();
}

}  // namespace orvalo
