#pragma once
// The live log stream and the log download of a LogViewer, as HTTP handlers.

#include <memory>

#include "libs/core/duration.h"
#include "libs/httpd/http.h"
#include "libs/httpd/websocket.h"
#include "libs/logview/logview.h"

namespace orvalo {

struct LogStreamOptions {
  // A ping keeps proxies from closing an idle stream and finds closed browsers.
  Duration ping_interval = Duration::Seconds(10);
  size_t client_queue = logview::kClientQueue;
  httpd::WebSocketOptions socket;  // its ping_interval is the one above
};

// GET "/api/logs": upgrades to a websocket (no Origin, or one naming the request's
// own host), sends one message per filled slot with its whole text, then every new
// line as it is written, and a ping every interval, until a send fails or the
// browser goes. A client that reads too slowly misses lines; it never holds up the
// writer or other clients. The stream lives on the server's event loop: no task
// waits on it.
httpd::Handler LogWebsocketHandler(std::shared_ptr<logview::LogViewer> viewer, LogStreamOptions options = {});

// GET "/api/log-download/{logType}": the viewer's slot as an attachment.
httpd::Handler LogDownloadHandler(std::shared_ptr<logview::LogViewer> viewer);

}  // namespace orvalo
