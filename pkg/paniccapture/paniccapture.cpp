/*
 * Runs a function so that an exception thrown from it becomes log output and a false result. A
 * background task is the same run on its own std::jthread. Two process-wide hooks, guarded by a
 * mutex, change the outcome: a capture hook supplies the event ID for the log text, and a reporter
 * is called last.
 */
#include "pkg/paniccapture/paniccapture.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <mutex>

#include "pkg/logging/logging.h"

namespace orvalo::paniccapture {
namespace {
std::mutex g_mu;
Reporter& GlobalReporter() {
  static Reporter r;
  return r;
}
Capture& GlobalCapture() {
  static Capture c;
  return c;
}
}  // namespace

void SetReporter(Reporter r) {
  std::lock_guard lock(g_mu);
  GlobalReporter() = std::move(r);
}

void SetCapture(Capture c) {
  std::lock_guard lock(g_mu);
  GlobalCapture() = std::move(c);
}

std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols ? symbols[i] : fmt::format("{}", frames[i]);
    out += '\n';
  }
  // The strings lie inside this one allocation, so only the array is freed; null is accepted.
  std::free(symbols);
  return out;
}

bool RunWithRecover(const std::string& name, const std::function<void()>& fn) {
  std::string what;
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  std::string stack = StackTrace();
  Reporter r;
  Capture c;
  {
    // The hooks are copied under the lock and called after its release, so a hook may be slow or
    // set hooks itself.
    std::lock_guard lock(g_mu);
    r = GlobalReporter();
    c = GlobalCapture();
  }
  if (c) {
    std::string id = c(name, what, stack);
    logging::WriteRaw(fmt::format("\n\nrecovered from panic (error ID: {}): {}\n\n{}", id, what, stack));
  } else {
    logging::WithField("task", name).Errorf("recovered from panic: {}", what);
    logging::Errorf("{}", stack);
  }
  if (r) r(name, what);
  return false;
}

Task Go(std::string name, std::function<void(std::stop_token)> fn) {
  Task t;
  t.thread_ = std::jthread([name = std::move(name), fn = std::move(fn)](std::stop_token st) {
    RunWithRecover(name, [&] { fn(st); });
  });
  return t;
}

}  // namespace orvalo::paniccapture
