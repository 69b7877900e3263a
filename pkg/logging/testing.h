#pragma once
// Collects the log lines written while it lives, for tests. Logging goes back to
// standard error (and its former level) when it ends.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logging/logging.h"

namespace orvalo::logging {

class Capture {
 public:
  // level: the level to log at meanwhile; unset keeps the current one.
  explicit Capture(std::optional<Level> level = std::nullopt) : old_level_(GetLevel()) {
    if (level) SetLevel(*level);
    SetSinks({[this](Level, std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }});
  }
  ~Capture() {
    SetSinks({});
    SetLevel(old_level_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Every line followed by a line end.
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out.append(l).append("\n");
    return out;
  }
  bool Has(std::string_view text) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  // The lines that hold text.
  size_t Count(std::string_view text) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  Level old_level_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace orvalo::logging
