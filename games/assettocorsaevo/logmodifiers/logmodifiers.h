#pragma once
// Watchers of the dedicated server's output: the session it last created and its
// crash banner. Both keep every line as it is.

#include <atomic>
#include <mutex>
#include <string>

#include "libs/logview/logview.h"

namespace orvalo::assettocorsaevo::logmodifiers {

// Remembers the name of the session the server last created; one per server,
// kept across starts.
class CurrentSessionLogModifier : public logview::LineModifier {
 public:
  std::string ModifyLine(const std::string& line) override;
  // Empty until a line matched.
  std::string CurrentSession() const;

 private:
  mutable std::mutex mu_;
  std::string current_session_;
};

// Notices the crash banner; a new one for every start.
class CrashDetector : public logview::LineModifier {
 public:
  std::string ModifyLine(const std::string& line) override;
  bool CrashDetected() const { return crash_detected_.load(); }

 private:
  std::atomic<bool> crash_detected_{false};
};

// Whether the line is the crash banner: "CRASH DETECTED" and more than 20 "*".
bool IsCrashBanner(const std::string& line);

}  // namespace orvalo::assettocorsaevo::logmodifiers
