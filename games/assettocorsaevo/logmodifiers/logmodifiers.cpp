#include "games/assettocorsaevo/logmodifiers/logmodifiers.h"

#include <re2/re2.h>

#include <algorithm>

#include "pkg/logging/logging.h"

namespace orvalo::assettocorsaevo::logmodifiers {

namespace {

// The pattern's literal beginnings: a line holding neither cannot match it.
constexpr std::string_view kSessionMarkers[] = {"[gameplay] [info] TimeAttackRemote ",
                                                "[gameplay] [info] InstantRaceRemote "};

const RE2& SessionPattern() {
  static const RE2 re(R"(\[gameplay\] \[info\] (TimeAttackRemote|InstantRaceRemote) (.*) created)");
  return re;
}

}  // namespace

std::string CurrentSessionLogModifier::ModifyLine(const std::string& line) {
  // Most lines are not about sessions: substring searches spare them the pattern,
  // whose submatches are costly to find.
  bool marked = false;
  for (std::string_view m : kSessionMarkers) marked = marked || line.find(m) != std::string::npos;
  if (!marked) return line;
  std::string kind, session;
  // The line passed in still carries its line feed, which "." does not match.
  if (RE2::PartialMatch(line, SessionPattern(), &kind, &session)) {
    std::lock_guard lock(mu_);
    current_session_ = std::move(session);
  }
  return line;
}

std::string CurrentSessionLogModifier::CurrentSession() const {
  std::lock_guard lock(mu_);
  return current_session_;
}

bool IsCrashBanner(const std::string& line) {
  if (line.find("CRASH DETECTED") == std::string::npos) return false;
  return std::count(line.begin(), line.end(), '*') > 20;
}

std::string CrashDetector::ModifyLine(const std::string& line) {
  if (IsCrashBanner(line)) {
    logging::Warnf("Detected Assetto Corsa EVO server crash. Waiting for server process to finish...");
    crash_detected_.store(true);
  }
  return line;
}

}  // namespace orvalo::assettocorsaevo::logmodifiers
