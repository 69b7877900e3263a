#pragma once
// The HTTP server: serves one Handler on one address until Shutdown.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "libs/core/duration.h"
#include "libs/core/expected.h"
#include "libs/httpd/http.h"

namespace orvalo::httpd {

struct TLSOptions {
  bool enabled = false;
  std::string cert_path;
  std::string key_path;
};

struct ServerOptions {
  TLSOptions tls;
  // Request headers beyond this are answered 431; well above the largest signed cookies.
  size_t max_header_bytes = 1 << 20;
  // Bodies up to this stay in Request::body; larger ones go whole to Request::body_file.
  size_t memory_body_bytes = 32 << 20;
  // Bodies beyond this are answered 413.
  uint64_t max_body_bytes = uint64_t{1} << 30;
  // Folder of spilled bodies; empty: TMPDIR, else /tmp.
  std::string temp_dir;
  // Reading a request's headers, and waiting for the next request on a kept-alive
  // connection. Nothing else is timed: responses, uploads and handlers run as long as they need.
  Duration header_timeout = Duration::Seconds(60);
  Duration idle_timeout = Duration::Minutes(2);
  int io_threads = 2;
  // Handlers run here and may block; a handler that accepts a websocket hands its
  // place to a new worker for as long as it runs.
  int worker_threads = 32;
  // An exception escaping a handler: off, answered 500 (or the connection closed
  // when the response had begun); on, logged with its stack and the connection closed.
  bool debug = false;
  // Requests for which this returns true run on the I/O thread, skipping the hop
  // to a worker: only for handlers that never block (the embedded static files).
  // Their answers are buffered whole and they cannot upgrade to a websocket.
  std::function<bool(const Request&)> run_inline;
};

class Server {
 public:
  Server(Handler handler, ServerOptions options = {});
  ~Server();

  // Binds "host:port" (an empty host listens on every address).
  Status Listen(const std::string& address);
  // The bound port, after Listen.
  int Port() const;
  // Serves until Shutdown; returns the error that ended serving, if any.
  Status Serve();
  // Stops accepting, waits up to grace for requests in progress, then closes.
  void Shutdown(Duration grace);

  struct Impl;  // defined in server.cpp only

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvalo::httpd
