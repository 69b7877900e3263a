#include "libs/pty/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "libs/pty/line_reader.h"
#include "pkg/logging/logging.h"
#include "pkg/paniccapture/paniccapture.h"

namespace orvalo::pty {
namespace {

using Clock = std::chrono::steady_clock;

// After the child has ended, output is still read until the stream closes, or no
// byte came for kQuietTime, or kDrainLimit has passed (a spawned grandchild may
// keep the stream open for ever).
constexpr auto kQuietTime = std::chrono::milliseconds(100);
constexpr auto kDrainLimit = std::chrono::seconds(2);

// What the child tells the parent over the close-on-exec report pipe.
enum ReportKind : int { kChdir = 1, kExec = 2, kStdio = 3, kPriority = 4, kAffinity = 5 };
struct Report {
  int kind;
  int err;
};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    Reset(o.Release());
    return *this;
  }
  ~Fd() { Reset(); }
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Everything the child needs, built before fork: after fork only async-signal-
// safe calls happen.
struct Prepared {
  std::string path;
  std::vector<std::string> argv_store;
  std::vector<char*> argv;
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  std::string dir;
  bool set_nice = false;
  int nice = 0;
  bool set_mask = false;
  cpu_set_t cpus;
};

std::string PathOf(const std::vector<std::string>& env) {
  for (const std::string& e : env) {
    if (e.rfind("PATH=", 0) == 0) return e.substr(5);
  }
  return "";
}

bool IsExecutable(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The program is looked up on the PATH of the environment the child will get.
Expected<std::string> LookPath(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) return Unexpected(Error::New("exec: no command"));
  if (program.find('/') != std::string::npos) return program;
  std::string path = PathOf(env);
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // An empty entry is the working directory.
    std::string candidate = end == start ? "./" + program : fmt::format("{}/{}", std::string_view(path).substr(start, end - start), program);
    if (IsExecutable(candidate)) return candidate;
    start = end + 1;
  }
  return Unexpected(Error::Format("exec: \"{}\": executable file not found in $PATH", program));
}

void WriteReport(int fd, int kind, int err) {
  Report r{kind, err};
  while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

void CloseFrom(int lowest, int keep) {
  // close_range where the kernel has it, a loop otherwise.
  auto range = [](unsigned lo, unsigned hi) {
    if (lo > hi) return;
    if (::syscall(SYS_close_range, lo, hi, 0) == 0) return;
    struct rlimit rl{};
    unsigned max = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) max = static_cast<unsigned>(rl.rlim_cur);
    for (unsigned fd = lo; fd <= hi && fd < max; ++fd) ::close(static_cast<int>(fd));
  };
  range(static_cast<unsigned>(lowest), static_cast<unsigned>(keep - 1));
  range(static_cast<unsigned>(keep + 1), ~0U);
}

// In the child. stdio_fds are the descriptors for 0, 1, 2 (or -1 when the
// terminal already provides them).
[[noreturn]] void ChildExec(const Prepared& p, int report_fd, const int stdio_fds[3]) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa{};
    sa.sa_handler = SIG_DFL;
    sigaction(sig, &sa, nullptr);
  }
  for (int i = 0; i < 3; ++i) {
    if (stdio_fds[i] >= 0 && ::dup2(stdio_fds[i], i) < 0) {
      WriteReport(report_fd, kStdio, errno);
      _exit(127);
    }
  }
  CloseFrom(3, report_fd);
  if (p.set_nice && ::setpriority(PRIO_PROCESS, 0, p.nice) != 0) WriteReport(report_fd, kPriority, errno);
  if (p.set_mask && ::sched_setaffinity(0, sizeof(p.cpus), &p.cpus) != 0) WriteReport(report_fd, kAffinity, errno);
  if (!p.dir.empty() && ::chdir(p.dir.c_str()) != 0) {
    WriteReport(report_fd, kChdir, errno);
    _exit(127);
  }
  ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
  WriteReport(report_fd, kExec, errno);
  _exit(127);
}

struct Spawned {
  std::shared_ptr<Process> process;
  Fd out;  // terminal master, or the read end of standard output's pipe
  Fd err;  // read end of a separate standard-error pipe
  Error priority_err;
  Error affinity_err;
};

enum class Mode { kTerminal, kPlain };

Expected<Spawned> Spawn(const Command& cmd, Mode mode, ProcessPriority priority, uint64_t mask) {
  Prepared p;
  p.env_store = cmd.Environment();
  auto path = LookPath(cmd.program, p.env_store);
  if (!path) return Unexpected(path.error());
  p.path = *path;
  p.argv_store.push_back(cmd.program);
  p.argv_store.insert(p.argv_store.end(), cmd.args.begin(), cmd.args.end());
  for (auto& a : p.argv_store) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (auto& e : p.env_store) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  p.dir = cmd.dir;

  Spawned out;
  if (priority != ProcessPriority::kOSSpecific) {
    auto nice = affinity::NiceValue(priority);
    if (nice) {
      p.set_nice = true;
      p.nice = *nice;
    } else {
      out.priority_err = nice.error();
    }
  }
  if (mask != 0) {
    p.set_mask = true;
    CPU_ZERO(&p.cpus);
    for (int i = 0; i < 64; ++i) {
      if (mask & (uint64_t{1} << i)) CPU_SET(i, &p.cpus);
    }
  }

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Unexpected(Error::Format("pipe: {}", strerror(errno)));
  Fd report_r(report[0]), report_w(report[1]);

  pid_t pid = -1;
  if (mode == Mode::kTerminal) {
    struct winsize ws{};
    ws.ws_row = kRows;
    ws.ws_col = kColumns;
    int master = -1;
    pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) return Unexpected(Error::Format("forkpty: {}", strerror(errno)));
    if (pid == 0) {
      const int none[3] = {-1, -1, -1};
      ChildExec(p, report_w.Get(), none);
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    out.out.Reset(master);
  } else {
    Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_fd.Get() < 0) return Unexpected(Error::Format("open /dev/null: {}", strerror(errno)));
    int fds[3] = {null_fd.Get(), null_fd.Get(), null_fd.Get()};
    Fd out_w, err_w;
    if (cmd.stdout_writer) {
      int pp[2];
      if (::pipe2(pp, O_CLOEXEC) != 0) return Unexpected(Error::Format("pipe: {}", strerror(errno)));
      out.out.Reset(pp[0]);
      out_w.Reset(pp[1]);
      fds[1] = fds[2] = out_w.Get();
    }
    if (cmd.stderr_writer) {
      int pp[2];
      if (::pipe2(pp, O_CLOEXEC) != 0) return Unexpected(Error::Format("pipe: {}", strerror(errno)));
      out.err.Reset(pp[0]);
      err_w.Reset(pp[1]);
      fds[2] = err_w.Get();
    }
    pid = ::fork();
    if (pid < 0) return Unexpected(Error::Format("fork: {}", strerror(errno)));
    if (pid == 0) ChildExec(p, report_w.Get(), fds);
  }
  report_w.Reset();

  Error fatal;
  Report r{};
  for (;;) {
    ssize_t n = ::read(report_r.Get(), &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    std::string text = strerror(r.err);
    switch (r.kind) {
      case kPriority: out.priority_err = Error::Format("setpriority: {}", text); break;
      case kAffinity: out.affinity_err = Error::Format("sched_setaffinity: {}", text); break;
      case kChdir: fatal = Error::Format("chdir {}: {}", p.dir, text); break;
      case kStdio: fatal = Error::Format("fork/exec {}: {}", p.path, text); break;
      default: fatal = Error::Format("fork/exec {}: {}", p.path, text); break;
    }
  }
  out.process = std::make_shared<Process>(pid, mode == Mode::kTerminal);
  if (fatal) {
    out.process->Wait();
    return Unexpected(fatal);
  }
  return out;
}

void Pump(int fd, const std::function<void(std::string_view)>& on_data, const std::atomic<bool>& exited) {
  char buf[16384];
  Clock::time_point last_data = Clock::now();
  std::optional<Clock::time_point> exit_seen;
  for (;;) {
    if (exited.load() && !exit_seen) exit_seen = Clock::now();
    if (exit_seen) {
      auto now = Clock::now();
      if (now - *exit_seen >= kDrainLimit) return;
      if (now - *exit_seen >= kQuietTime && now - last_data >= kQuietTime) return;
    }
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, 25);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (r == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      on_data(std::string_view(buf, static_cast<size_t>(n)));
      last_data = Clock::now();
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return;  // end of file, or EIO once the terminal's last holder has gone
  }
}

// Waits for the child while the pumps read its output; cancelling the command's
// context kills it.
ExitStatus Supervise(const Command& cmd, Spawned& sp, std::function<void(std::string_view)> on_out,
                     std::function<void(std::string_view)> on_err) {
  std::shared_ptr<Process> proc = sp.process;
  cmd.SetProcess(proc);
  std::atomic<bool> exited{false};
  // A deadline fires no callback by itself, so a watcher waits on the context.
  paniccapture::Task cancel_task = paniccapture::Go("pty cancel", [&cmd, &exited, proc] {
    while (!exited.load()) {
      if (cmd.ctx.WaitFor(Duration::Milliseconds(50))) {
        (void)proc->Kill();
        return;
      }
    }
  });
  paniccapture::Task out_task, err_task;
  if (sp.out.Get() >= 0) {
    out_task = paniccapture::Go("pty output", [&] { Pump(sp.out.Get(), on_out, exited); });
  }
  if (sp.err.Get() >= 0) {
    err_task = paniccapture::Go("pty error output", [&] { Pump(sp.err.Get(), on_err, exited); });
  }
  ExitStatus status = proc->Wait();
  exited.store(true);
  out_task.Join();
  err_task.Join();
  cancel_task.Join();
  return status;
}

// Carries the terminal's bytes from the task that reads it to the one that
// writes its lines, so the terminal is read again while the last read's lines
// are still being written; what waits is handed over whole. The reader waits
// while kMaxPending bytes wait, so a slow writer slows the child as before.
class Handover {
 public:
  static constexpr size_t kMaxPending = 256 * 1024;

  void Put(std::string_view data) {
    std::unique_lock lock(mu_);
    if (pending_.size() >= kMaxPending && !abandoned_) {
      putter_waits_ = true;
      room_.wait(lock, [&] { return pending_.size() < kMaxPending || abandoned_; });
      putter_waits_ = false;
    }
    if (abandoned_) return;
    const bool was_empty = pending_.empty();
    pending_.append(data);
    if (was_empty) ready_.notify_one();
  }

  // No more Put calls; Take gives what is left, then false.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_one();
  }

  // The taker is gone (it threw): Put drops from here on and never waits.
  void Abandon() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    room_.notify_one();
  }

  // Swaps all that waits into out; false once closed and drained.
  bool Take(std::string& out) {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return closed_ || !pending_.empty(); });
    if (pending_.empty()) return false;
    out.clear();
    out.swap(pending_);
    if (putter_waits_) room_.notify_one();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::string pending_;
  bool putter_waits_ = false;
  bool closed_ = false;
  bool abandoned_ = false;
};

Writer OrDiscard(Writer w) {
  if (w) return w;
  return [](std::string_view) {};
}

Expected<ExitStatus> RunPlainImpl(Command& cmd, ProcessPriority priority, uint64_t mask, bool log_failures) {
  auto sp = Spawn(cmd, Mode::kPlain, priority, mask);
  if (!sp) return Unexpected(sp.error());
  if (log_failures && sp->priority_err) {
    logging::WithError(sp->priority_err).Errorf("Could not set process priority");
  }
  if (log_failures && sp->affinity_err) {
    logging::WithError(sp->affinity_err).Errorf("Could not set process affinity");
  }
  return Supervise(cmd, *sp, OrDiscard(cmd.stdout_writer), OrDiscard(cmd.stderr_writer));
}

}  // namespace

std::string PriorityWarning(const Error& err) {
  return fmt::format("Warning: Requested process priority was not set, continuing with normal priority. err: {}\n", err);
}

std::string AffinityWarning(const Error& err) {
  return fmt::format("Warning: Requested process affinity was not set, continuing with normal process affinity. err: {}\n",
                     err);
}

Expected<ExitStatus> Run(Command& cmd, ProcessPriority priority, uint64_t mask) {
  if (cmd.ctx.Done()) return Unexpected(cmd.ctx.Err());
  auto sp = Spawn(cmd, Mode::kTerminal, priority, mask);
  if (!sp) {
    logging::WithError(sp.error()).Debugf("Could not start the command on a terminal, running it without one");
    return RunPlainImpl(cmd, ProcessPriority::kOSSpecific, 0, false);
  }
  Writer out = OrDiscard(cmd.stdout_writer);
  if (sp->priority_err) out(PriorityWarning(sp->priority_err));
  if (sp->affinity_err) out(AffinityWarning(sp->affinity_err));
  LineReader reader(out);
  Handover handover;
  paniccapture::Task lines = paniccapture::Go("pty lines", [&] {
    struct AbandonOnExit {
      Handover& h;
      ~AbandonOnExit() { h.Abandon(); }
    } guard{handover};
    std::string chunk;
    while (handover.Take(chunk)) reader.Feed(chunk);
  });
  ExitStatus status = Supervise(cmd, *sp, [&handover](std::string_view data) { handover.Put(data); }, {});
  // The reading task has ended, so every byte read is handed over.
  handover.Close();
  lines.Join();
  return status;
}

Expected<ExitStatus> RunPlain(Command& cmd, ProcessPriority priority, uint64_t mask) {
  if (cmd.ctx.Done()) return Unexpected(cmd.ctx.Err());
  return RunPlainImpl(cmd, priority, mask, true);
}

}  // namespace orvalo::pty
