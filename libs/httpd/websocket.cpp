/*
 * Decides whether a request may become a websocket and answers it in plain text when it may not.
 * The checks run in a fixed order and the first to fail settles the status. A request that passes
 * them goes to the upgrader it refers to, which yields the websocket.
 */
#include "libs/httpd/websocket.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

#include "libs/core/strings.h"

namespace orvalo::httpd {

const Error ErrWebSocketClosed = Error::New("websocket: connection closed");
const Error ErrWebSocketWriteTimeout = Error::New("websocket: write timed out");
const Error ErrWebSocketRefused = Error::New("websocket: upgrade refused");

namespace {

// True when a comma-separated header list holds token (case ignored).
bool HasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& v : h.Values(name)) {
    // A header may repeat and each value may be a list: "keep-alive, Upgrade" splits in two, and
    // the trimmed second part matches "upgrade".
    for (std::string_view part : Split(v, ',')) {
      if (EqualFold(Trim(part), token)) return true;
    }
  }
  return false;
}

// The port counts and the scheme does not: an Origin with authority "a:8443" matches the Host
// "A:8443" but not "a". An Origin that does not parse as a full URI, such as "null", is refused.
bool OriginAllowed(const Request& req) {
  if (!req.headers.Has("Origin")) return true;
  // The parsed view points into the text, which must outlive it.
  const std::string origin = req.headers.Get("Origin");
  auto u = boost::urls::parse_uri(origin);
  if (!u) return false;
  std::string authority(u->encoded_authority());
  return ToLower(authority) == ToLower(req.headers.Get("Host"));
}

// The text goes both to the client and into the returned error, so a caller can refuse in one
// return statement.
Expected<std::shared_ptr<WebSocket>> Refuse(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Sec-Websocket-Version", "13");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
  return Unexpected(ErrWebSocketRefused.Wrap(text));
}

}  // namespace

Expected<std::shared_ptr<WebSocket>> AcceptWebSocket(ResponseWriter& w, Request& req, const WebSocketOptions& options) {
  if (!HasToken(req.headers, "Connection", "upgrade"))
    return Refuse(w, 400, "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header");
  if (!HasToken(req.headers, "Upgrade", "websocket"))
    return Refuse(w, 400, "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header");
  if (req.method != "GET") return Refuse(w, 405, "websocket: the client is not using the websocket protocol: request method is not GET");
  if (req.headers.Get("Sec-WebSocket-Version") != "13")
    return Refuse(w, 400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  if (!OriginAllowed(req)) return Refuse(w, 403, "websocket: request origin not allowed");
  if (req.headers.Get("Sec-WebSocket-Key").empty())
    return Refuse(w, 400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank");
  // The request holds the upgrader weakly: lock() keeps it alive through Upgrade and gives null
  // once it is gone.
  auto upgrader = req.upgrader.lock();
  if (!upgrader || w.HeaderWritten()) return Refuse(w, 500, "websocket: this connection cannot be upgraded");
  return upgrader->Upgrade(req, options);
}

}  // namespace orvalo::httpd
