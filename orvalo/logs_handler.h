#pragma once
// The log pages' live stream and download.

#include <memory>

#include "libs/core/duration.h"
#include "libs/httpd/http.h"
#include "libs/httprouter/router.h"
#include "libs/httpd/websocket.h"
#include "libs/logview/logview.h"
#include "libs/permissions/access.h"

namespace orvalo {

struct LogStreamOptions {
  // A ping keeps proxies from closing an idle stream and finds closed browsers.
  Duration ping_interval = Duration::Seconds(10);
  size_t client_queue = logview::kClientQueue;
  httpd::WebSocketOptions socket;  // its ping_interval is the one above
};

// The live log stream and the log download of one viewer: the manager's, or a server's.
class LogsHandler {
 public:
  struct Deps {
    std::shared_ptr<logview::LogViewer> viewer;
    LogStreamOptions options;
  };
  explicit LogsHandler(Deps deps) : deps_(std::move(deps)) {}

  // GET "/api/logs": upgrades to a websocket (no Origin, or one naming the request's
  // own host), sends one message per filled slot with its whole text, then every new
  // line as it is written, and a ping every interval, until a send fails or the
  // browser goes. A client that reads too slowly misses lines; it never holds up
  // the writer or other clients. The stream lives on the server's event loop: no
  // task waits on it.
  void Stream(httpd::ResponseWriter& w, httpd::Request& r);
  // GET "/api/log-download/{logType}": the viewer's slot as an attachment.
  void Download(httpd::ResponseWriter& w, httpd::Request& r);

 private:
  Deps deps_;
};

// Both under r: the stream behind "gridwarden.server-logs.view", the download
// behind "gridwarden.server-logs.download".
void LogRoutes(httprouter::Router& r, permissions::PermissionAccessHandler& access,
               const std::shared_ptr<LogsHandler>& h);

}  // namespace orvalo
