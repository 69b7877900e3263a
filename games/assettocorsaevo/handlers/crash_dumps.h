#pragma once
// The crash-dump page (every server's dumps, newest first) and the download of one dump.

#include <memory>
#include <string>

#include "libs/core/time.h"
#include "libs/httpd/http.h"
#include "libs/httprouter/router.h"
#include "libs/janitor/janitor.h"
#include "libs/permissions/access.h"
#include "libs/record/record.h"
#include "orvalo/base_handler.h"
#include "orvalo/multiserver.h"
#include "orvalo/navigation.h"

namespace orvalo::assettocorsaevo {

struct CrashDump {
  std::string ServerName;
  int ServerID = 0;
  Time Date;  // UTC, from the name
  std::string Filename;
  std::string DownloadPath;  // the download route, the name escaped as a path segment
};
ORVALO_RECORD_EXTERN(CrashDump, ORVALO_FIELD(ServerName), ORVALO_FIELD(ServerID), ORVALO_FIELD(Date),
              ORVALO_FIELD(Filename), ORVALO_FIELD(DownloadPath));

class CrashDumpsHandler {
 public:
  struct Deps {
    std::shared_ptr<BaseHandler> base;
    std::shared_ptr<MultiGridwarden> fleet;
  };
  explicit CrashDumpsHandler(Deps deps) : deps_(std::move(deps)) {}

  // GET "/crash-dumps"
  void List(httpd::ResponseWriter& w, httpd::Request& r);
  // "/server/{serverID}/crash-dumps/{filename}/download"
  void Download(httpd::ResponseWriter& w, httpd::Request& r);

  // Every server's dumps, newest first; a server without a folder has none.
  Expected<std::vector<CrashDump>> ListCrashDumps() const;

 private:
  Deps deps_;
};

// The handler, with "Clean Up Crash Dumps" registered on the task runner
// (a failure ends the program, as at start-up).
std::shared_ptr<CrashDumpsHandler> NewCrashDumpsHandler(std::shared_ptr<BaseHandler> base,
                                                        std::shared_ptr<MultiGridwarden> fleet,
                                                        janitor::Janitor& tasks);

// The list and the download behind "assetto-corsa-evo.crash-dumps.view". The
// download must be mounted before the "/server/" fleet mount: the router
// prefers the more specific route anyway.
void CrashDumpsRoutes(httprouter::Router& router, permissions::PermissionAccessHandler& access,
                      const std::shared_ptr<CrashDumpsHandler>& h);
// "Crash Dumps" in the "Server" dropdown.
std::shared_ptr<MenuItem> CrashDumpsNavigation();

}  // namespace orvalo::assettocorsaevo
