/*
 * Does the work of the built-in maintenance tasks: rebuilding search indices and removing expired
 * login sessions, old audit entries and leftover form files. The two tasks with a store list
 * everything, read the clock once and then delete item by item. A failed listing fails the run,
 * but a failed deletion is only logged and the loop goes on. The other two call a function they
 * were given and treat an empty one as nothing to do.
 */
#include "internal/maintenance/maintenance.h"

#include "pkg/logging/logging.h"

namespace orvalo::maintenance {
namespace {

// Calling an empty std::function throws, so the factories below put in the system clock. A task
// built directly through its constructor skips this step and needs a non-empty now.
NowFunc OrSystem(NowFunc now) {
  return now ? std::move(now) : NowFunc([] { return Time::Now(); });
}

}  // namespace

std::string RebuildSearchIndicesMaintenanceTask::Description() const {
  return "If you have manually added any files to the manager that are indexed then you will need to run a "
         "rebuild. Note that this process can take a long time.";
}

Status RebuildSearchIndicesMaintenanceTask::Run(const Context&) {
  if (rebuild_) rebuild_();
  return Ok();
}

std::string LoginSessionsCleanupTask::Description() const {
  return "Remove expired login session tokens from the Gridwarden database.";
}

Status LoginSessionsCleanupTask::Run(const Context& ctx) {
  auto sessions = store_->ListLoginSessions();
  if (!sessions) return Unexpected(sessions.error());
  // Read once, so that every session is judged against the same moment however long the deletions
  // take.
  const Time now = now_();
  for (const LoginSessionInfo& s : *sessions) {
    // A session that expires exactly now is kept; it goes on a later run.
    if (!s.expires.Before(now)) continue;
    const std::string selector = s.selector.String();
    if (auto st = store_->DeleteLoginSession(ctx, selector); !st) {
      logging::WithError(st.error()).Errorf("Could not delete login session with ID: {}", selector);
    }
  }
  return Ok();
}

std::string AuditLogCleanupTask::Description() const {
  return std::string("Removes audit log entries that are older than ") + kAuditLogRetentionText;
}

Status AuditLogCleanupTask::Run(const Context&) {
  auto entries = store_->ListAuditEntries();
  if (!entries) return Unexpected(entries.error());
  const Time now = now_();
  int deleted = 0;
  for (const AuditEntryInfo& e : *entries) {
    // An entry dated in the future has a negative age and stays. One aged 60 days and one second
    // is removed.
    if (now.Sub(e.time) <= kAuditLogRetention) continue;
    const std::string when = janitor::FormatLogTime(e.time);
    logging::Debugf("Deleting audit entry: {}", when);
    if (auto st = store_->DeleteAuditEntry(e); !st) {
      logging::WithError(st.error()).Errorf("Could not delete audit log entry: {}", when);
      // Skips the count, so the summary reports only entries that were really deleted.
      continue;
    }
    deleted++;
  }
  if (deleted > 0) {
    logging::Infof("Audit Log Clean Up removed {} entries older than {}", deleted, kAuditLogRetentionText);
  }
  return Ok();
}

std::string TemporaryFormFilesCleanupTask::Description() const {
  return "Removes the temporary files of rejected form posts that are older than a day. They can hold posted "
         "passwords.";
}

Status TemporaryFormFilesCleanupTask::Run(const Context&) {
  const int removed = clean_up_ ? clean_up_() : 0;
  if (removed > 0) logging::Infof("Temporary Form Files Clean Up removed {} files older than a day", removed);
  return Ok();
}

std::shared_ptr<LoginSessionsCleanupTask> NewLoginSessionsCleanupTask(std::shared_ptr<LoginSessionStore> store,
                                                                      NowFunc now) {
  return std::make_shared<LoginSessionsCleanupTask>(std::move(store), OrSystem(std::move(now)));
}

std::shared_ptr<AuditLogCleanupTask> NewAuditLogCleanupTask(std::shared_ptr<AuditLogStore> store, NowFunc now) {
  return std::make_shared<AuditLogCleanupTask>(std::move(store), OrSystem(std::move(now)));
}

}  // namespace orvalo::maintenance
