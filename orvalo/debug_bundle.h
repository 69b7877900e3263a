#pragma once
// "/debug/bundle": a ZIP for support with each server's configuration, options,
// last preset and log, the health check, the manager options, the audit log,
// the configuration and the manager log, secrets replaced by "_redacted_".
//
// The archive is built into a private temporary folder first, so that a failure
// is answered as one (500) instead of a truncated download, and memory holds one
// entry at a time.

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "libs/core/expected.h"
#include "libs/httpd/http.h"
#include "libs/logview/logview.h"
#include "libs/record/record.h"
#include "orvalo/config.h"
#include "orvalo/game.h"
#include "orvalo/healthcheck.h"
#include "orvalo/registrar.h"
#include "orvalo/store_manager.h"

namespace orvalo {

class MultiGridwarden;

inline constexpr const char* kRedacted = "_redacted_";

// The walk over a described value (a copy): the form engine's password fields
// become "_redacted_", fields tagged debug:"-" their zero value, secret-marked
// fields "_redacted_" when they hold text (other kinds: zero). Records, optionals
// (a missing record is made first), lists, maps and held values are entered.
void RedactPasswords(record::Ref value);
// The same over a game's configuration data: its described form when it has one
// is not known, so only its own plain-text passwords (PlainTextPasswords).
void RedactConfigData(ConfigData& data);
// A copy of the configuration with its secrets replaced.
ManagerConfig RedactConfig(const ManagerConfig& config);
// An audit diff with the values of members keyed by secret fields replaced.
std::string RedactDiff(std::string_view diff, const std::set<std::string, std::less<>>& secret_keys);

class Debugger {
 public:
  struct Deps {
    std::shared_ptr<GameDetails> game;
    std::shared_ptr<HealthcheckHandler> health;
    std::shared_ptr<MultiGridwarden> fleet;
    std::shared_ptr<ManagerStore> store;
    std::shared_ptr<logview::LogViewer> manager_log_viewer;
  };
  explicit Debugger(Deps deps) : deps_(std::move(deps)) {}

  // GET "/debug/bundle"
  void ServeHTTP(httpd::ResponseWriter& w, httpd::Request& r);
  // Writes the whole archive to path (created 0600, replaced when it exists).
  Status BuildDebugInfo(const std::string& path) const;

 private:
  Deps deps_;
};

// "/debug/bundle" behind "gridwarden.server-logs.download-debug-bundle", outside the intro check.
void DebugBundleRoutes(Registrar& reg, const std::shared_ptr<Debugger>& h);

}  // namespace orvalo
