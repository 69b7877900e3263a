#pragma once
// The file store seen through the views the built-in maintenance tasks work on.

#include <map>
#include <memory>
#include <mutex>

#include "internal/maintenance/maintenance.h"
#include "orvalo/store_manager.h"

namespace orvalo {

class LoginSessionStoreAdapter : public maintenance::LoginSessionStore {
 public:
  explicit LoginSessionStoreAdapter(std::shared_ptr<ManagerStore> store) : store_(std::move(store)) {}
  Expected<std::vector<maintenance::LoginSessionInfo>> ListLoginSessions() override;
  Status DeleteLoginSession(const Context& ctx, const std::string& selector) override;

 private:
  std::shared_ptr<ManagerStore> store_;
};

class AuditLogStoreAdapter : public maintenance::AuditLogStore {
 public:
  explicit AuditLogStoreAdapter(std::shared_ptr<ManagerStore> store) : store_(std::move(store)) {}
  // The refs are the entries' file keys; entries are kept until the next listing.
  Expected<std::vector<maintenance::AuditEntryInfo>> ListAuditEntries() override;
  Status DeleteAuditEntry(const maintenance::AuditEntryInfo& entry) override;

 private:
  std::shared_ptr<ManagerStore> store_;
  std::mutex mu_;
  std::map<std::string, audit::LogEntry> listed_;
};

}  // namespace orvalo
