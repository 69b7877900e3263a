#pragma once
// Peers on loopback for tests of code that talks HTTP to outside services.

#include <string>
#include <string_view>

#include "libs/httpd/http.h"
#include "libs/httpd/server.h"
#include "pkg/paniccapture/paniccapture.h"

namespace orvalo::httpclient::testing {

// Serves a handler on 127.0.0.1 at a free port until destroyed.
class LoopbackServer {
 public:
  explicit LoopbackServer(httpd::Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(std::string_view path = "") const;

 private:
  httpd::Server server_;
  int port_ = 0;
  paniccapture::Task task_;
};

// A socket that takes connections (the kernel completes them) but never reads or
// answers: a peer that hangs.
class SilentPeer {
 public:
  SilentPeer();
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  std::string URL(std::string_view path = "") const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace orvalo::httpclient::testing
