#pragma once
// Folder watches over Linux inotify. The owner pulls events with Read from its
// own task (started through paniccapture::Go) and ends a Read in progress with
// Close from any thread; the descriptors go when the Watcher is destroyed.
// Add and Remove may be called from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/core/duration.h"
#include "libs/core/expected.h"

namespace orvalo::inotify {

extern const Error ErrClosed;    // "inotify: watcher closed"
extern const Error ErrOverflow;  // "inotify: event queue overflowed"

// What happened to an entry of a watched folder; an event may carry several.
enum Op : uint32_t {
  kCreate = 1,       // created, or moved into the folder
  kWrite = 2,        // written
  kRemove = 4,       // deleted
  kRename = 8,       // moved out of the folder
  kChmod = 16,       // attributes changed
  kCloseWrite = 32,  // closed after being opened for writing
  kMovedIn = 64,     // moved into the folder (with kCreate)
};

struct Event {
  std::string path;  // the folder joined with the entry's name
  uint32_t ops = 0;
  bool Has(Op op) const { return (ops & op) != 0; }
};

class Watcher {
 public:
  static Expected<std::unique_ptr<Watcher>> New();
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches the entries of folder (not its sub-folders). Adding a watched folder again is no error.
  Status Add(const std::string& folder);
  // Stops watching folder; one not watched is no error.
  Status Remove(const std::string& folder);
  // The folders watched, sorted.
  std::vector<std::string> Folders() const;

  // Waits at most timeout (negative: without limit) for events. Empty on time-out;
  // ErrOverflow once when events were lost; ErrClosed after Close.
  Expected<std::vector<Event>> Read(Duration timeout);
  // Ends a Read in progress and every later one.
  void Close();

 private:
  Watcher(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  void Decode(const char* buf, size_t len, std::vector<Event>& out, bool& overflow);

  const int fd_;
  const int wake_fd_;  // an eventfd written by Close
  mutable std::mutex mu_;
  std::map<int, std::string> folders_;  // watch descriptor to folder
  bool closed_ = false;
};

}  // namespace orvalo::inotify
