#pragma once
// The core's built-in maintenance tasks. Their work goes through small store
// views that the file store and the search-index registry provide at wiring.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libs/core/context.h"
#include "libs/core/duration.h"
#include "libs/core/expected.h"
#include "libs/core/time.h"
#include "libs/core/uuid.h"
#include "libs/janitor/janitor.h"

namespace orvalo::maintenance {

// Audit entries older than this are removed; one exactly this old stays.
constexpr Duration kAuditLogRetention = Duration::Hours(24 * 60);
inline constexpr const char* kAuditLogRetentionText = "60 days";

struct LoginSessionInfo {
  Uuid selector;
  Time expires;
};

class LoginSessionStore {
 public:
  virtual ~LoginSessionStore() = default;
  virtual Expected<std::vector<LoginSessionInfo>> ListLoginSessions() = 0;
  // selector is the canonical UUID text; ctx carries the audit actor.
  virtual Status DeleteLoginSession(const Context& ctx, const std::string& selector) = 0;
};

struct AuditEntryInfo {
  Time time;
  std::string ref;  // the store's own handle on the entry (for example its file name)
};

class AuditLogStore {
 public:
  virtual ~AuditLogStore() = default;
  // Every entry (all pages).
  virtual Expected<std::vector<AuditEntryInfo>> ListAuditEntries() = 0;
  virtual Status DeleteAuditEntry(const AuditEntryInfo& entry) = 0;
};

using NowFunc = std::function<Time()>;

// On demand: rebuilds every search index of the process; failures are logged by
// the rebuild itself, so a run always succeeds.
class RebuildSearchIndicesMaintenanceTask : public janitor::MaintenanceTask {
 public:
  explicit RebuildSearchIndicesMaintenanceTask(std::function<void()> rebuild_all_indices)
      : rebuild_(std::move(rebuild_all_indices)) {}
  std::string CronSpec() const override { return ""; }
  std::string Name() const override { return "Rebuild Search Indices"; }
  std::string Description() const override;
  Status Run(const Context& ctx) override;

 private:
  std::function<void()> rebuild_;
};

// Daily at 04:00: removes expired remember-me login sessions.
class LoginSessionsCleanupTask : public janitor::MaintenanceTask {
 public:
  LoginSessionsCleanupTask(std::shared_ptr<LoginSessionStore> store, NowFunc now)
      : store_(std::move(store)), now_(std::move(now)) {}
  std::string CronSpec() const override { return "00 04 * * *"; }
  std::string Name() const override { return "Login Sessions Clean Up"; }
  std::string Description() const override;
  Status Run(const Context& ctx) override;

 private:
  std::shared_ptr<LoginSessionStore> store_;
  NowFunc now_;
};

// Daily at 05:00: removes audit entries older than the retention.
class AuditLogCleanupTask : public janitor::MaintenanceTask {
 public:
  AuditLogCleanupTask(std::shared_ptr<AuditLogStore> store, NowFunc now)
      : store_(std::move(store)), now_(std::move(now)) {}
  std::string CronSpec() const override { return "00 05 * * *"; }
  std::string Name() const override { return "Audit Log Clean Up"; }
  std::string Description() const override;
  Status Run(const Context& ctx) override;

 private:
  std::shared_ptr<AuditLogStore> store_;
  NowFunc now_;
};

// Daily at 03:00, and once at start-up: removes the temporary files that keep a
// rejected form post across its redirect once they are a day old; they can hold
// posted passwords. clean_up removes them and answers how many it removed.
class TemporaryFormFilesCleanupTask : public janitor::MaintenanceTask {
 public:
  explicit TemporaryFormFilesCleanupTask(std::function<int()> clean_up) : clean_up_(std::move(clean_up)) {}
  std::string CronSpec() const override { return "00 03 * * *"; }
  std::string Name() const override { return "Temporary Form Files Clean Up"; }
  std::string Description() const override;
  Status Run(const Context& ctx) override;

 private:
  std::function<int()> clean_up_;
};

// now defaults to the system time; tests pass the runner's clock.
std::shared_ptr<LoginSessionsCleanupTask> NewLoginSessionsCleanupTask(std::shared_ptr<LoginSessionStore> store,
                                                                      NowFunc now = nullptr);
std::shared_ptr<AuditLogCleanupTask> NewAuditLogCleanupTask(std::shared_ptr<AuditLogStore> store,
                                                            NowFunc now = nullptr);

}  // namespace orvalo::maintenance
