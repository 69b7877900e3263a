#pragma once
// The download of one result file of a server, from its results folder only.

#include <memory>
#include <string>

#include "libs/httpd/http.h"
#include "libs/httprouter/router.h"
#include "libs/permissions/access.h"

namespace orvalo {
class ServerStore;
}

namespace orvalo::assettocorsaevo {

// Registered with the other results keys by the results pages.
inline const permissions::Permission kPermissionResultsExport{"results.results.export"};

// Whether name may be served from the results folder: a plain file name that
// fits in a quoted header value (no separators, no "." or "..", no quote,
// backslash or control character).
bool IsServableResultName(const std::string& name);

class ResultDownloadHandler {
 public:
  struct Deps {
    std::string install_path;            // the server's folder; results are in "results"
    std::shared_ptr<ServerStore> store;  // for the manager options' allowed origin
  };
  explicit ResultDownloadHandler(Deps deps) : deps_(std::move(deps)) {}
  // Any method on "results/download/{fileName}".
  void Download(httpd::ResponseWriter& w, httpd::Request& r);

 private:
  Deps deps_;
};

// In the server's own route tree (under "/server/<id>"), behind "results.results.export".
void ResultDownloadRoutes(httprouter::Router& router, permissions::PermissionAccessHandler& access,
                          const std::shared_ptr<ResultDownloadHandler>& h);

}  // namespace orvalo::assettocorsaevo
