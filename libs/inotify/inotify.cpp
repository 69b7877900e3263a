/*
 * Turns the kernel's inotify records into paths with operation bits. Add and Remove keep folders_
 * in step with the kernel's watch descriptors; Read waits on the inotify descriptor and the wake
 * descriptor together, then hands each chunk to Decode, which looks up the folder by descriptor.
 * The mutex guards folders_ and closed_ and is not held while Read waits, so Add, Remove and Close
 * can run meanwhile. Close only marks and wakes; the destructor closes both descriptors, so no
 * Read may still be running then.
 */
#include "libs/inotify/inotify.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace orvalo::inotify {

const Error ErrClosed = Error::New("inotify: watcher closed");
const Error ErrOverflow = Error::New("inotify: event queue overflowed");

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                           IN_CLOSE_WRITE | IN_ONLYDIR;

// Reads errno, so it must run before any other call that may change it.
Error Sys(const char* what, const std::string& path) {
  return Error::Format("inotify: {} {}: {}", what, path, std::strerror(errno));
}

uint32_t OpsOf(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & IN_CREATE) ops |= kCreate;
  // Gives 1 | 64 = 65, so callers that look only for kCreate see moved-in entries too.
  if (mask & IN_MOVED_TO) ops |= kCreate | kMovedIn;
  if (mask & IN_MODIFY) ops |= kWrite;
  if (mask & IN_DELETE) ops |= kRemove;
  if (mask & IN_MOVED_FROM) ops |= kRename;
  if (mask & IN_ATTRIB) ops |= kChmod;
  if (mask & IN_CLOSE_WRITE) ops |= kCloseWrite;
  return ops;
}

}  // namespace

Expected<std::unique_ptr<Watcher>> Watcher::New() {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Unexpected(Sys("init", ""));
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    Error err = Sys("eventfd", "");
    ::close(fd);
    return Unexpected(err);
  }
  return std::unique_ptr<Watcher>(new Watcher(fd, wake));
}

Watcher::~Watcher() {
  ::close(fd_);
  ::close(wake_fd_);
}

Status Watcher::Add(const std::string& folder) {
  std::lock_guard lock(mu_);
  if (closed_) return Unexpected(ErrClosed);
  int wd = inotify_add_watch(fd_, folder.c_str(), kMask);
  if (wd < 0) return Unexpected(Sys("watch", folder));
  // The kernel returns the same descriptor for a folder it already watches, so a repeated Add
  // overwrites its own entry.
  folders_[wd] = folder;
  return Ok();
}

Status Watcher::Remove(const std::string& folder) {
  std::lock_guard lock(mu_);
  for (auto it = folders_.begin(); it != folders_.end(); ++it) {
    if (it->second != folder) continue;
    int wd = it->first;
    folders_.erase(it);
    // EINVAL: the kernel dropped the watch already (the folder was deleted).
    if (inotify_rm_watch(fd_, wd) != 0 && errno != EINVAL) return Unexpected(Sys("unwatch", folder));
    return Ok();
  }
  return Ok();
}

std::vector<std::string> Watcher::Folders() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [wd, folder] : folders_) out.push_back(folder);
  // The map is ordered by descriptor, hence the sort.
  std::sort(out.begin(), out.end());
  return out;
}

void Watcher::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void Watcher::Decode(const char* buf, size_t len, std::vector<Event>& out, bool& overflow) {
  std::lock_guard lock(mu_);
  size_t off = 0;
  while (off + sizeof(inotify_event) <= len) {
    inotify_event ev;
    std::memcpy(&ev, buf + off, sizeof ev);
    const char* name = buf + off + sizeof(inotify_event);
    off += sizeof(inotify_event) + ev.len;
    // Overflow records carry wd -1 and would be dropped by the lookup below.
    if (ev.mask & IN_Q_OVERFLOW) {
      overflow = true;
      continue;
    }
    auto it = folders_.find(ev.wd);
    if (it == folders_.end()) continue;  // removed meanwhile
    if (ev.mask & IN_IGNORED) {
      folders_.erase(it);
      continue;
    }
    uint32_t ops = OpsOf(ev.mask);
    // Without a name the event concerns the folder itself, for example a change of its own
    // attributes.
    if (ops == 0 || ev.len == 0) continue;
    out.push_back(Event{it->second + "/" + std::string(name, strnlen(name, ev.len)), ops});
  }
}

Expected<std::vector<Event>> Watcher::Read(Duration timeout) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Unexpected(ErrClosed);
  }
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  // Rounds up to whole milliseconds: 1 ns becomes 1 ms and not 0, which would make poll return at
  // once.
  int ms = timeout.Count() < 0 ? -1 : static_cast<int>((timeout.Count() + 999999) / 1000000);
  int n = ::poll(fds, 2, ms);
  if (n < 0) {
    if (errno == EINTR) return std::vector<Event>{};
    return Unexpected(Sys("poll", ""));
  }
  // The eventfd is not read here, so it stays readable: a Close between the check above and poll
  // still ends this Read.
  if (fds[1].revents != 0) return Unexpected(ErrClosed);
  std::vector<Event> out;
  if (n == 0 || fds[0].revents == 0) return out;
  alignas(inotify_event) char buf[16384];
  bool overflow = false;
  for (;;) {
    ssize_t got = ::read(fd_, buf, sizeof buf);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) break;
      return Unexpected(Sys("read", ""));
    }
    if (got == 0) break;
    Decode(buf, static_cast<size_t>(got), out, overflow);
  }
  if (overflow && out.empty()) return Unexpected(ErrOverflow);
  return out;
}

}  // namespace orvalo::inotify
