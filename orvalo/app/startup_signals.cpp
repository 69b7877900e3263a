/*
 * Turns SIGINT and SIGTERM into an ordinary function call on a watcher task. BlockShutdownSignals
 * has to come first, because a signalfd delivers only signals that the mask keeps pending. Start
 * opens one descriptor for signals and one for stopping, and Watch sleeps on both until an
 * interrupt arrives or Stop wakes it.
 */
#include "orvalo/app/startup_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pkg/logging/logging.h"

namespace orvalo {
namespace {

sigset_t ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockShutdownSignals() {
  sigset_t set = ShutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A shell starts background jobs with SIGINT ignored, which would discard it
  // before the watcher sees it; blocked, the default disposition is never run.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
}

Status InterruptWatcher::Start() {
  sigset_t set = ShutdownSignals();
  sigfd_ = signalfd(-1, &set, SFD_CLOEXEC);
  if (sigfd_ < 0) return Unexpected(Error::Format("signalfd: {}", std::strerror(errno)));
  stopfd_ = eventfd(0, EFD_CLOEXEC);
  if (stopfd_ < 0) {
    ::close(sigfd_);
    sigfd_ = -1;
    return Unexpected(Error::Format("eventfd: {}", std::strerror(errno)));
  }
  // The task gets copies, so it does not read the members that Stop resets.
  int sigfd = sigfd_, stopfd = stopfd_;
  task_ = paniccapture::Go("interrupt watcher", [this, sigfd, stopfd] { Watch(sigfd, stopfd); });
  return Ok();
}

void InterruptWatcher::SetHandler(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

void InterruptWatcher::Watch(int sigfd, int stopfd) {
  pollfd fds[2] = {{sigfd, POLLIN, 0}, {stopfd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Stopping is checked first: if both descriptors are ready, the task ends without calling the
    // handler.
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    if (fds[0].revents & POLLIN) break;
  }
  signalfd_siginfo info;
  (void)::read(sigfd, &info, sizeof info);
  logging::Infof("^C detected, shutting down gracefully");
  Handler h;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock but called outside it, so a running handler does not block SetHandler.
    h = handler_;
  }
  if (!h) {
    // Start-up has nothing to stop yet.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  h();
}

void InterruptWatcher::Stop() {
  if (stopfd_ >= 0) {
    uint64_t one = 1;
    (void)::write(stopfd_, &one, sizeof one);
  }
  // Joins before closing, since Watch may still be polling these descriptors. Setting them to -1
  // afterwards lets the destructor's Stop skip the write and the closes after an explicit one.
  task_.Join();
  if (sigfd_ >= 0) ::close(sigfd_);
  if (stopfd_ >= 0) ::close(stopfd_);
  sigfd_ = stopfd_ = -1;
}

}  // namespace orvalo
