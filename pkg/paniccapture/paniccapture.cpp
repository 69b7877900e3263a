#include "pkg/paniccapture/paniccapture.h"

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
}  // namespace

void SetReporter(Reporter r) {
  std::lock_guard lock(g_mu);
  GlobalReporter() = std::move(r);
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
  logging::WithField("task", name).WithField("panic", what).Errorf("Recovered from panic");
  Reporter r;
  {
    std::lock_guard lock(g_mu);
    r = GlobalReporter();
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
