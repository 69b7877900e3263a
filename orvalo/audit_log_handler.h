#pragma once
// The audit log pages: thirty entries a page, newest first, and the whole log as CSV.

#include <memory>

#include "libs/httpd/http.h"
#include "orvalo/store_manager.h"
#include "orvalo/templates.h"

namespace orvalo {

class AuditLogHandler {
 public:
  AuditLogHandler(std::shared_ptr<Renderer> view_renderer, std::shared_ptr<ManagerStore> store);

  // "/audit-logs": the page of the "page" query value (0 when missing, unparsable or negative).
  void ViewLogs(httpd::ResponseWriter& w, httpd::Request& r);
  // "/audit-logs/download.csv".
  void DownloadCSV(httpd::ResponseWriter& w, httpd::Request& r);

 private:
  std::shared_ptr<Renderer> view_renderer_;
  std::shared_ptr<ManagerStore> store_;
};

std::shared_ptr<AuditLogHandler> NewAuditLogHandler(std::shared_ptr<Renderer> view_renderer,
                                                    std::shared_ptr<ManagerStore> store);

}  // namespace orvalo
