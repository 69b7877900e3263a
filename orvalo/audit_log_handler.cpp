#include "orvalo/audit_log_handler.h"

#include <algorithm>
#include <climits>

#include "libs/httpclient/form.h"
#include "libs/views/record_object.h"
#include "orvalo/pages/pages.h"
#include "pkg/formhelpers/formhelpers.h"
#include "pkg/logging/logging.h"

namespace orvalo {

namespace {

struct AuditLogTemplateVars : BaseTemplateVars {
  std::vector<audit::LogEntry> AuditLogs;
  int CurrentPage = 0;
  int NumPages = 0;

  views::Map Fields() const override {
    auto m = BaseTemplateVars::Fields();
    m.insert_or_assign(views::MapKey("AuditLogs"), views::RecordValue(AuditLogs));
    m.insert_or_assign(views::MapKey("CurrentPage"), CurrentPage);
    m.insert_or_assign(views::MapKey("NumPages"), NumPages);
    return m;
  }
};

}  // namespace

AuditLogHandler::AuditLogHandler(std::shared_ptr<Renderer> view_renderer, std::shared_ptr<ManagerStore> store)
    : view_renderer_(std::move(view_renderer)), store_(std::move(store)) {}

std::shared_ptr<AuditLogHandler> NewAuditLogHandler(std::shared_ptr<Renderer> view_renderer,
                                                    std::shared_ptr<ManagerStore> store) {
  return std::make_shared<AuditLogHandler>(std::move(view_renderer), std::move(store));
}

void AuditLogHandler::ViewLogs(httpd::ResponseWriter& w, httpd::Request& r) {
  int page = static_cast<int>(std::max<int64_t>(
      0, std::min<int64_t>(formhelpers::FormValueAsInt(httpclient::ParseForm(r.raw_query).Get("page")), INT32_MAX)));
  auto listed = store_->ListAuditEntries(page);
  if (!listed) {
    logging::WithError(listed.error()).Errorf("Could not load audit logs");
    pages::Answer(w, 500);
    return;
  }
  AuditLogTemplateVars vars;
  vars.AuditLogs = std::move(listed->entries);
  vars.CurrentPage = page;
  vars.NumPages = listed->pages;
  vars.WideContainer = true;
  view_renderer_->MustLoadTemplate(w, r, "manager/audit-logs.html", &vars);
}

void AuditLogHandler::DownloadCSV(httpd::ResponseWriter& w, httpd::Request&) {
  auto listed = store_->ListAuditEntries(-1);
  if (!listed) {
    logging::WithError(listed.error()).Errorf("Could not load audit entries for CSV export");
    pages::Answer(w, 500);
    return;
  }
  w.Header().Set("Content-Type", "text/csv");
  w.Header().Set("Content-Disposition", "attachment;filename=\"Audit_Logs.csv\"");
  w.WriteHeader(200);
  w.Write(audit::ExportCSV(listed->entries));
}

}  // namespace orvalo
