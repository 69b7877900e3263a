#pragma once
// The audit log pages: thirty entries a page, newest first, and the whole log as CSV.

#include <memory>

#include "libs/httpd/http.h"
#include "orvalo/base_handler.h"
#include "orvalo/registrar.h"
#include "orvalo/store_manager.h"

namespace orvalo {

class AuditLogHandler {
 public:
  struct Deps {
    std::shared_ptr<BaseHandler> base;
    std::shared_ptr<ManagerStore> store;
  };
  explicit AuditLogHandler(Deps deps) : deps_(std::move(deps)) {}

  // "/audit-logs": the page of the "page" query value (0 when missing, unparsable or negative).
  void ViewLogs(httpd::ResponseWriter& w, httpd::Request& r);
  // "/audit-logs/download.csv".
  void DownloadCSV(httpd::ResponseWriter& w, httpd::Request& r);

 private:
  Deps deps_;
};

// Both pages, any method, behind "gridwarden.audit-logs.view".
void AuditLogRoutes(Registrar& reg, const std::shared_ptr<AuditLogHandler>& h);

}  // namespace orvalo
