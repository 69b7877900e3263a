#pragma once
// Websockets upgraded from a request of the HTTP server. The server keeps one
// read pending on every websocket and discards what it brings: the protocol's
// ping and close frames are answered only while a read is in progress.

#include <memory>
#include <string>
#include <string_view>

#include "libs/core/duration.h"
#include "libs/core/expected.h"
#include "libs/httpd/http.h"

namespace orvalo::httpd {

extern const Error ErrWebSocketClosed;        // "websocket: connection closed"
extern const Error ErrWebSocketWriteTimeout;  // "websocket: write timed out"
extern const Error ErrWebSocketRefused;       // "websocket: upgrade refused"

struct WebSocketOptions {
  // A send that takes longer (a client that stopped reading) closes the connection.
  Duration write_timeout = Duration::Seconds(10);
};

// One accepted websocket. Methods may be called from any thread; sends are serialised.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  virtual Status SendText(std::string_view message) = 0;
  // A ping with an empty payload.
  virtual Status Ping() = 0;
  // Sends a close frame (normal closure) and closes the connection.
  virtual void Close() = 0;
  // True once the peer closed, a send failed or Close was called.
  virtual bool Closed() const = 0;
};

class Upgrader {
 public:
  virtual ~Upgrader() = default;
  // Completes the handshake for a request already checked by AcceptWebSocket.
  virtual Expected<std::shared_ptr<WebSocket>> Upgrade(const Request& req, const WebSocketOptions& options) = 0;
};

// Checks the handshake and upgrades. Refuses (status and a short text written,
// ErrWebSocketRefused returned): another method than GET with 405, a request
// that is not a websocket handshake with 400, an Origin naming another host than
// the request's (case ignored) with 403. A request without Origin is accepted.
Expected<std::shared_ptr<WebSocket>> AcceptWebSocket(ResponseWriter& w, Request& req,
                                                     const WebSocketOptions& options = {});

}  // namespace orvalo::httpd
