/*
 * Implements the shared handle to a started child: signalling it, reaping it and describing how it
 * ended. Signal and Wait meet at one mutex and the reaped flag, while Command keeps the Process in
 * a slot that its copies share.
 */
#include "libs/pty/command.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <cerrno>
#include <cctype>

extern char** environ;

namespace orvalo::pty {

const Error ErrProcessFinished = Error::New("pty: process already finished");

Error ExitStatus::AsError() const {
  if (signal != 0) {
    // Null for a signal number without a description, hence the numbered fallback.
    const char* d = sigdescr_np(signal);
    std::string text = d ? d : fmt::format("signal {}", signal);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return Error::New("signal: " + text);
  }
  if (code != 0) return Error::Format("exit status {}", code);
  return Error();
}

Status Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (reaped_) return Unexpected(ErrProcessFinished);
  // A negative ID addresses the whole process group. If that fails, the child alone is tried.
  if (leads_group_ && ::kill(-pid_, sig) == 0) return Ok();
  if (::kill(pid_, sig) != 0) return Unexpected(Error::Format("kill {}: {}", pid_, strerror(errno)));
  return Ok();
}

bool Process::Reaped() const {
  std::lock_guard lock(mu_);
  return reaped_;
}

ExitStatus Process::Wait() {
  // Wait without reaping, then reap under the lock Signal takes: until then the
  // process ID (and its group ID) cannot be handed to anyone else.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  // The child has already ended by now, so waitpid returns at once and Signal is held up only
  // briefly.
  std::lock_guard lock(mu_);
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  ExitStatus out;
  if (r == pid_ && WIFSIGNALED(status)) {
    out.code = -1;
    out.signal = WTERMSIG(status);
  } else if (r == pid_ && WIFEXITED(status)) {
    out.code = WEXITSTATUS(status);
  }
  return out;
}

std::vector<std::string> Command::Environment() const {
  if (env) return *env;
  std::vector<std::string> out;
  // environ itself can be null, for instance after clearenv.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::shared_ptr<Process> Command::GetProcess() const {
  std::lock_guard lock(slot_->mu);
  return slot_->process;
}

void Command::SetProcess(std::shared_ptr<Process> p) const {
  // Only the pointed-to slot changes, which is why this can be const and still reach every copy.
  std::lock_guard lock(slot_->mu);
  slot_->process = std::move(p);
}

}  // namespace orvalo::pty
