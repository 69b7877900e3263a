#pragma once
// Collects the log lines written while it lives, for tests.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logging/logging.h"

namespace orvalo::logging {

class LogCapture {
 public:
  LogCapture() {
    SetSinks({[this](Level, std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }});
  }
  ~LogCapture() { SetSinks({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // How many lines hold text.
  size_t Count(std::string_view text) const {
    size_t n = 0;
    for (const std::string& l : Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  bool Contains(std::string_view text) const { return Count(text) > 0; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace orvalo::logging
