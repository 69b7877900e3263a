#include "orvalo/logs_handler.h"

#include <deque>
#include <optional>
#include <utility>

#include "orvalo/permission_keys.h"
#include "orvalo/registrar.h"
#include "pkg/logging/logging.h"

namespace orvalo {
namespace {

// What one browser's websocket sends: the kept text of each slot, then every
// line its channel of client_queue takes (a full channel drops lines, as the
// broadcaster's clients do). Runs on the server's event loop: no task waits here.
class LogFeed final : public httpd::WebSocketFeed {
 public:
  LogFeed(std::shared_ptr<logview::LogViewer> viewer, std::vector<logview::LogEvent> initial)
      : viewer_(std::move(viewer)), initial_(initial.begin(), initial.end()) {}

  void Subscribe(const std::shared_ptr<httpd::WebSocket>& ws, size_t queue) {
    std::weak_ptr<httpd::WebSocket> weak = ws;
    client_ = viewer_->Subscribe(queue, [weak] {
      if (auto s = weak.lock()) s->Wake();
    });
  }

  std::optional<std::string> Next() override {
    if (!initial_.empty()) {
      sending_initial_ = true;
      std::string json = initial_.front().JSON();
      initial_.pop_front();
      return json;
    }
    sending_initial_ = false;
    auto msg = held_ ? std::exchange(held_, std::nullopt) : client_->TryReceive();
    if (!msg) return std::nullopt;
    // Lines queued behind it go out in the same message: a viewer whose writes
    // fall behind catches up in one write instead of losing lines to a full queue.
    while (auto more = client_->TryReceive()) {
      if (more->Type != msg->Type) {
        held_ = std::move(more);
        break;
      }
      msg->Lines += more->Lines;
    }
    return msg->JSON();
  }

  void Ended(httpd::WebSocketEnd how, const Error& error) override {
    viewer_->Unsubscribe(client_);
    if (how == httpd::WebSocketEnd::kClosed) return;
    auto entry = logging::WithError(error);
    if (how == httpd::WebSocketEnd::kPingFailed) return entry.Debugf("Could not send logging websocket ping");
    if (sending_initial_) return entry.Errorf("Could not send initial logging websocket message");
    entry.Debugf("Could not send logging websocket message");
  }

 private:
  std::shared_ptr<logview::LogViewer> viewer_;
  std::deque<logview::LogEvent> initial_;
  logview::ClientChannel client_;
  std::optional<logview::LogEvent> held_;  // taken from the channel, of another slot than the last message
  bool sending_initial_ = false;
};

}  // namespace

void LogsHandler::Stream(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::shared_ptr<logview::LogViewer>& viewer = deps_.viewer;
  const LogStreamOptions& options = deps_.options;
  httpd::WebSocketOptions socket = options.socket;
  socket.ping_interval = options.ping_interval;
  auto accepted = httpd::AcceptWebSocket(w, r, socket);
  if (!accepted) {
    // The upgrade refusal has written its status and reason already.
    w.Write("Bad Request\n");
    return;
  }
  auto feed = std::make_shared<LogFeed>(viewer, viewer->InitialEvents());
  feed->Subscribe(*accepted, options.client_queue);
  (*accepted)->Start(feed);
}

void LogsHandler::Download(httpd::ResponseWriter& w, httpd::Request& r) { deps_.viewer->DownloadHandler(w, r); }

void LogRoutes(httprouter::Router& r, permissions::PermissionAccessHandler& access,
               const std::shared_ptr<LogsHandler>& h) {
  r.Get("/api/logs", access.MustHave(PermissionServerLogsView, Endpoint(h, &LogsHandler::Stream)));
  r.Get("/api/log-download/{logType}",
        access.MustHave(PermissionServerLogsDownload, Endpoint(h, &LogsHandler::Download)));
}

}  // namespace orvalo
