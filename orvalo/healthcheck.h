#pragma once
// "/healthcheck.json": whether the manager runs, its build and host, load,
// uptime, the game, whether an event runs, and every server's status.

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "libs/core/expected.h"
#include "libs/httpd/http.h"
#include "orvalo/game.h"
#include "orvalo/registrar.h"
#include "orvalo/server_status.h"

namespace orvalo {

class MultiGridwarden;

struct HealthCheckResponse {
  bool OK = true;
  std::string Version;
  bool IsHosted = false;
  std::string OS;  // "linux/amd64"
  int NumCPU = 0;
  int NumThreads = 1;  // the process's threads now
  std::string Uptime;
  std::string RuntimeVersion;  // compiler and C++ library of the build
  std::string Game;
  bool EventInProgress = false;
  bool EventIsCritical = false;
  int64_t MaxClientsOverride = 0;
  bool ServerDirectoryIsWritable = false;
  ServerStatuses Servers;

  // The keys in field order.
  nlohmann::ordered_json ToJSON() const;
};

// Writes and removes folder/.test-write (0600); the first failure, or nothing
// when the folder is writable.
Status IsDirWriteable(const std::string& folder);

class HealthcheckHandler {
 public:
  struct Deps {
    std::shared_ptr<GameDetails> game;
    std::shared_ptr<MultiGridwarden> fleet;
    std::string base_install_path;
  };
  explicit HealthcheckHandler(Deps deps) : deps_(std::move(deps)) {}

  HealthCheckResponse BuildHealthCheckResponse() const;
  // Any method.
  void ServeHTTP(httpd::ResponseWriter& w, httpd::Request& r);

 private:
  Deps deps_;
};

// "/healthcheck.json", outside the intro check, for anyone.
void HealthcheckRoutes(Registrar& reg, const std::shared_ptr<HealthcheckHandler>& h);

}  // namespace orvalo
