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
  // Request headers beyond this in all, or one field beyond max_field_bytes, are
  // answered 431; both well above the largest signed cookies.
  size_t max_header_bytes = 1 << 20;
  size_t max_field_bytes = 64 << 10;
  // A chunk extension beyond this is answered 400 (nothing here reads them).
  size_t max_chunk_extension_bytes = 400;
  // Bodies up to this stay in Request::body; larger ones go whole to Request::body_file.
  size_t memory_body_bytes = 32 << 20;
  // Bodies beyond this are answered 413; of a chunked body every byte counts,
  // its framing and trailer included.
  uint64_t max_body_bytes = uint64_t{1} << 30;
  // Folder of spilled bodies; empty: TMPDIR, else /tmp.
  std::string temp_dir;
  // Reading a request's headers, and waiting for the next request on a kept-alive
  // connection.
  Duration header_timeout = Duration::Seconds(60);
  Duration idle_timeout = Duration::Minutes(2);
  // A request body that makes no progress for this long ends its connection; a
  // slow upload of any size passes. Responses and handlers are not timed.
  Duration body_timeout = Duration::Seconds(60);
  int io_threads = 2;
  // Handlers run here and may block. Websockets take none: they are served on
  // the I/O threads.
  int worker_threads = 32;
  // An exception escaping a handler: off, answered 500 (or the connection closed
  // when the response had begun); on, logged with its stack and the connection closed.
  bool debug = false;
  // Requests for which this returns true run on the I/O thread, skipping the hop
  // to a worker: only for handlers that never block (the embedded static files).
  // Their answers are buffered whole and they cannot upgrade to a websocket.
  std::function<bool(const Request&)> run_inline;
};

// Raises the soft limit of open files to the hard one, so that connections,
// not descriptors, bound what the server takes. Once, at start-up.
Status RaiseOpenFileLimit();

// When descriptors run out the server drops, to make room, the connections that
// have waited longest on their client (idle between requests, or sending a
// request's header or body), and pauses accepting while nothing can be dropped.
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
