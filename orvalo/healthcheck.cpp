/*
 * Answers the health check with a JSON snapshot of the build, the host, the process and the
 * fleet's servers. Every request builds a new response: server states come from the fleet, then
 * folders are probed by creating and removing a file, once per server found and once for the base
 * folder. A folder that cannot be written shows as false and does not fail the request. A missing
 * fleet, game or configuration is tolerated too and leaves a default in its place.
 */
#include "orvalo/healthcheck.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "libs/pty/affinity/affinity.h"
#include "orvalo/config.h"
#include "orvalo/multiserver.h"
#include "orvalo/version.h"
#include "pkg/apiutil/apiutil.h"

namespace orvalo {
namespace {

// Taken while the program initialises, before main.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

// The macros describe the target the program was compiled for, not the machine it runs on.
std::string BuildPlatform() {
#if defined(__linux__)
  std::string os = "linux";
#else
  std::string os = "unknown";
#endif
#if defined(__x86_64__)
  return os + "/amd64";
#elif defined(__aarch64__)
  return os + "/arm64";
#elif defined(__i386__)
  return os + "/386";
#else
  return os + "/unknown";
#endif
}

std::string BuildRuntime() {
  std::string out;
#if defined(__clang__)
  out = fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  out = fmt::format("gcc {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#endif
#if defined(__GLIBCXX__)
  out += fmt::format(", libstdc++ {}", __GLIBCXX__);
#elif defined(_LIBCPP_VERSION)
  out += fmt::format(", libc++ {}", _LIBCPP_VERSION);
#endif
  return out;
}

int ThreadCount() {
  std::error_code ec;
  int n = 0;
  // Linux lists one entry per thread here. The error_code forms do not throw, so an error just
  // ends the loop; with nothing counted the result is 1.
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n > 0 ? n : 1;
}

}  // namespace

nlohmann::ordered_json HealthCheckResponse::ToJSON() const {
  nlohmann::ordered_json j;
  j["OK"] = OK;
  j["Version"] = Version;
  j["IsHosted"] = IsHosted;
  j["OS"] = OS;
  j["NumCPU"] = NumCPU;
  j["NumThreads"] = NumThreads;
  j["Uptime"] = Uptime;
  j["RuntimeVersion"] = RuntimeVersion;
  j["Game"] = Game;
  j["EventInProgress"] = EventInProgress;
  j["EventIsCritical"] = EventIsCritical;
  j["MaxClientsOverride"] = MaxClientsOverride;
  j["ServerDirectoryIsWritable"] = ServerDirectoryIsWritable;
  j["Servers"] = Servers.ToJSON();
  return j;
}

Status IsDirWriteable(const std::string& folder) {
  const std::string path = (std::filesystem::path(folder) / ".test-write").string();
  // Creating a file shows what permission bits alone would not, such as a read-only mount.
  // O_NOFOLLOW makes a symbolic link under this name an error, so its target is not truncated.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Unexpected(Error::Format("open {}: {}", path, std::strerror(errno)));
  ::close(fd);
  if (::unlink(path.c_str()) != 0) return Unexpected(Error::Format("remove {}: {}", path, std::strerror(errno)));
  return Ok();
}

HealthCheckResponse HealthcheckHandler::BuildHealthCheckResponse() const {
  HealthCheckResponse out;
  if (deps_.fleet) {
    out.Servers = deps_.fleet->GetServerStatus();
    // Taken by reference so that the writable flag lands in out.Servers. The event flags are ORed:
    // one server with an event sets them for the whole response.
    for (auto& [id, status] : out.Servers) {
      out.EventInProgress = out.EventInProgress || status.EventInProgress;
      out.EventIsCritical = out.EventIsCritical || status.EventIsCritical;
      auto server = deps_.fleet->FindServerByID(id);
      // Without a server for the ID the flag is false and no folder is probed.
      status.ServerDirectoryIsWritable = server && IsDirWriteable((*server)->GetInstallPath()).has_value();
    }
  }
  out.Version = BuildVersion;
  out.OS = BuildPlatform();
  out.NumCPU = affinity::NumCPU();
  out.NumThreads = ThreadCount();
  // steady_clock is monotonic, so setting the system clock does not change the uptime.
  out.Uptime = Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                              kProcessStart)
                            .count())
                   .String();
  out.RuntimeVersion = BuildRuntime();
  out.Game = deps_.game ? deps_.game->Name() : std::string();
  // 512 is used only when no configuration is set; otherwise the configuration's getter decides.
  out.MaxClientsOverride = Config() ? Config()->Game.GetMaxClientsOverride() : 512;
  out.ServerDirectoryIsWritable = IsDirWriteable(deps_.base_install_path).has_value();
  return out;
}

void HealthcheckHandler::ServeHTTP(httpd::ResponseWriter& w, httpd::Request&) {
  apiutil::JSONEncode(w, BuildHealthCheckResponse().ToJSON());
}

void HealthcheckRoutes(Registrar& reg, const std::shared_ptr<HealthcheckHandler>& h) {
  reg.Root().Any("/healthcheck.json", Endpoint(h, &HealthcheckHandler::ServeHTTP));
}

}  // namespace orvalo
