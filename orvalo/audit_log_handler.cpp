/*
 * Serves the audit log as a paged HTML view and as a CSV download. Both handlers read through the
 * store's ListAuditEntries: the view passes a clamped page number, while the download passes -1 to
 * get the whole log.
 */
#include "orvalo/audit_log_handler.h"

#include <algorithm>
#include <climits>

#include "orvalo/pages/pages.h"
#include "orvalo/permission_keys.h"
#include "pkg/formhelpers/formhelpers.h"

namespace orvalo {

void AuditLogHandler::ViewLogs(httpd::ResponseWriter& w, httpd::Request& r) {
  // The value is clamped as 64 bits before it is narrowed, so 5000000000 becomes 2147483647
  // instead of wrapping. The lower bound also keeps a query of -1 from reaching the store, where
  // it would select the whole log.
  int page = static_cast<int>(
      std::max<int64_t>(0, std::min<int64_t>(formhelpers::FormValueAsInt(pages::QueryValue(r, "page")), INT32_MAX)));
  auto listed = deps_.store->ListAuditEntries(page);
  if (!listed) return pages::ServerError(w, r, listed.error(), "Could not load audit logs", pages::Body::Reason());

  BaseTemplateVars vars;
  vars.WideContainer = true;
  vars.SetRecord("AuditLogs", std::move(listed->entries)).Set("CurrentPage", page).Set("NumPages", listed->pages);
  deps_.base->MustLoadTemplate(w, r, "manager/audit-logs.html", &vars);
}

void AuditLogHandler::DownloadCSV(httpd::ResponseWriter& w, httpd::Request& r) {
  auto listed = deps_.store->ListAuditEntries(-1);
  if (!listed) {
    return pages::ServerError(w, r, listed.error(), "Could not load audit entries for CSV export",
                              pages::Body::Reason());
  }
  w.Header().Set("Content-Type", "text/csv");
  w.Header().Set("Content-Disposition", "attachment;filename=\"Audit_Logs.csv\"");
  // Headers must be set before this call, which sends them with the status.
  w.WriteHeader(200);
  w.Write(audit::ExportCSV(listed->entries));
}

void AuditLogRoutes(Registrar& reg, const std::shared_ptr<AuditLogHandler>& h) {
  reg.Pages().Group(
      [&](httprouter::Router& g) {
        g.Any("/audit-logs", Endpoint(h, &AuditLogHandler::ViewLogs));
        g.Any("/audit-logs/download.csv", Endpoint(h, &AuditLogHandler::DownloadCSV));
      },
      {reg.Access().MustHaveGroup(PermissionAuditLogsView)});
}

}  // namespace orvalo
