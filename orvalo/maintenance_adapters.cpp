/*
 * Presents the manager's store to the maintenance tasks as plain lists of login sessions and audit
 * entries, and passes their deletions back to it. An audit entry is deleted by the ref its latest
 * listing gave out, so a listing has to come first.
 */
#include "orvalo/maintenance_adapters.h"

#include "orvalo/accounts_record.h"

namespace orvalo {

Expected<std::vector<maintenance::LoginSessionInfo>> LoginSessionStoreAdapter::ListLoginSessions() {
  auto sessions = store_->ListLoginSessions();
  if (!sessions) return Unexpected(sessions.error());
  std::vector<maintenance::LoginSessionInfo> out;
  out.reserve(sessions->size());
  for (const LoginSession& s : *sessions) out.push_back({s.Selector, s.Expires});
  return out;
}

Status LoginSessionStoreAdapter::DeleteLoginSession(const Context& ctx, const std::string& selector) {
  return store_->DeleteLoginSession(ctx, selector);
}

Expected<std::vector<maintenance::AuditEntryInfo>> AuditLogStoreAdapter::ListAuditEntries() {
  auto page = store_->ListAuditEntries(-1);
  if (!page) return Unexpected(page.error());
  std::vector<maintenance::AuditEntryInfo> out;
  out.reserve(page->entries.size());
  std::lock_guard lock(mu_);
  // Refs of an earlier listing end here: one that is not listed again is answered with
  // ErrFileNotFound.
  listed_.clear();
  for (audit::LogEntry& e : page->entries) {
    std::string ref = e.ID.IsNil() ? audit::LegacyEntryKey(e) : audit::EntryKey(e);
    // Copies ref, because the next line moves it into the map.
    out.push_back({e.Time, ref});
    listed_.emplace(std::move(ref), std::move(e));
  }
  return out;
}

Status AuditLogStoreAdapter::DeleteAuditEntry(const maintenance::AuditEntryInfo& entry) {
  audit::LogEntry e;
  {
    std::lock_guard lock(mu_);
    auto it = listed_.find(entry.ref);
    if (it == listed_.end()) return Unexpected(ErrFileNotFound.Wrap(entry.ref));
    // Copied out so that the store is called without the lock.
    e = it->second;
  }
  return store_->DeleteAuditEntry(e);
}

}  // namespace orvalo
