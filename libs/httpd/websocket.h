#pragma once
// Websockets upgraded from a request of the HTTP server, served on the server's
// event loop: no thread waits on a websocket. What a socket sends comes from its
// feed, asked for the next message each time the previous one is on the wire, so
// the feed's own queue is the socket's only queue. The server keeps one read
// pending on every websocket and discards what it brings: the protocol's ping and
// close frames are answered, and a peer that goes away is noticed at once.

#include <memory>
#include <optional>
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
  // A message or ping not on the wire within this (a client that stopped
  // reading) closes the connection.
  Duration write_timeout = Duration::Seconds(10);
  // How often a ping with an empty payload is sent; zero sends none.
  Duration ping_interval = Duration();
};

// How a websocket ended.
enum class WebSocketEnd {
  kClosed,      // the peer closed or went away, Close was called, or the server shut down
  kSendFailed,  // a message could not be sent (the error says why)
  kPingFailed,  // a ping could not be sent
};

// Where a websocket takes what it sends. Called on the connection's event loop,
// one call at a time, never while holding a lock of the socket: keep each call short.
class WebSocketFeed {
 public:
  virtual ~WebSocketFeed() = default;
  // The next text message, or nothing when none waits; then the socket sends
  // nothing more until WebSocket::Wake.
  virtual std::optional<std::string> Next() = 0;
  // Called once, when the connection has ended; the socket lets go of the feed after it.
  virtual void Ended(WebSocketEnd how, const Error& error) = 0;
};

// One accepted websocket. Every method may be called from any thread and returns at once.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Starts sending from feed (once; later calls are ignored). A socket that has
  // already ended calls the feed's Ended at once.
  virtual void Start(std::shared_ptr<WebSocketFeed> feed) = 0;
  // The feed has a message again.
  virtual void Wake() = 0;
  // Sends a close frame (normal closure) once what is being sent is out, then closes.
  virtual void Close() = 0;
  // True once the connection ended or Close was called.
  virtual bool Closed() const = 0;
};

class Upgrader {
 public:
  virtual ~Upgrader() = default;
  // Hands the connection to a websocket for a request already checked by AcceptWebSocket.
  virtual Expected<std::shared_ptr<WebSocket>> Upgrade(const Request& req, const WebSocketOptions& options) = 0;
};

// Checks the handshake and upgrades; the handshake completes on the event loop.
// Refuses (status and a short text written, ErrWebSocketRefused returned):
// another method than GET with 405, a request that is not a websocket handshake
// with 400, an Origin naming another host than the request's (case ignored) with
// 403. A request without Origin is accepted.
Expected<std::shared_ptr<WebSocket>> AcceptWebSocket(ResponseWriter& w, Request& req,
                                                     const WebSocketOptions& options = {});

}  // namespace orvalo::httpd
