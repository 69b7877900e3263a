#pragma once
// The HTTP server: serves one Handler on one address until Shutdown.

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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvalo::httpd
