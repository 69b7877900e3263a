#include "orvalo/logs_handler.h"

#include <algorithm>
#include <chrono>

#include "orvalo/permission_keys.h"
#include "orvalo/registrar.h"
#include "pkg/logging/logging.h"

namespace orvalo {
namespace {

// How often a waiting stream looks whether its peer went away, so that a closed
// browser frees its task and subscription without waiting for the next ping.
constexpr auto kClosedCheck = std::chrono::milliseconds(250);

}  // namespace

void LogsHandler::Stream(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::shared_ptr<logview::LogViewer>& viewer = deps_.viewer;
  const LogStreamOptions& options = deps_.options;
  auto accepted = httpd::AcceptWebSocket(w, r, options.socket);
  if (!accepted) {
    // The upgrade refusal has written its status and reason already.
    w.Write("Bad Request\n");
    return;
  }
  std::shared_ptr<httpd::WebSocket> ws = *accepted;

  for (const logview::LogEvent& e : viewer->InitialEvents()) {
    if (auto s = ws->SendText(e.JSON()); !s) {
      logging::WithError(s.error()).Errorf("Could not send initial logging websocket message");
      ws->Close();
      return;
    }
  }

  logview::ClientChannel client = viewer->Subscribe(options.client_queue);
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::nanoseconds(std::max<int64_t>(options.ping_interval.Count(), 1));
  auto next_ping = Clock::now() + interval;
  while (!ws->Closed()) {
    auto now = Clock::now();
    if (now >= next_ping) {
      if (auto s = ws->Ping(); !s) {
        logging::WithError(s.error()).Debugf("Could not send logging websocket ping");
        break;
      }
      next_ping = now + interval;
      continue;
    }
    auto wait = std::min<Clock::duration>(next_ping - now, kClosedCheck);
    auto msg = client->ReceiveFor(Duration::Nanoseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count()));
    if (!msg) continue;
    if (auto s = ws->SendText(msg->JSON()); !s) {
      logging::WithError(s.error()).Debugf("Could not send logging websocket message");
      break;
    }
  }
  viewer->Unsubscribe(client);
  ws->Close();
}

void LogsHandler::Download(httpd::ResponseWriter& w, httpd::Request& r) { deps_.viewer->DownloadHandler(w, r); }

void LogRoutes(httprouter::Router& r, permissions::PermissionAccessHandler& access,
               const std::shared_ptr<LogsHandler>& h) {
  r.Get("/api/logs", access.MustHave(PermissionServerLogsView, Endpoint(h, &LogsHandler::Stream)));
  r.Get("/api/log-download/{logType}",
        access.MustHave(PermissionServerLogsDownload, Endpoint(h, &LogsHandler::Download)));
}

}  // namespace orvalo
