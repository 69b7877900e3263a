#pragma once
// Tests only: collects the log lines written while it lives.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logging/logging.h"

namespace orvalo::logging {

class LogCapture {
 public:
  // With a level, logs at that level until the capture ends.
  explicit LogCapture(std::optional<Level> level = std::nullopt) : old_level_(GetLevel()) {
    if (level) SetLevel(*level);
    SetSinks({[this](Level, std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }});
  }
  ~LogCapture() {
    SetSinks({});
    SetLevel(old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t Count() const { return Lines().size(); }
  // Every line, each ending in a line feed.
  std::string All() const {
    std::string out;
    for (const std::string& l : Lines()) out += l + "\n";
    return out;
  }
  bool Has(std::string_view text) const {
    for (const std::string& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  Level old_level_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace orvalo::logging
