/*
 * Implements two loopback peers, one that answers through a handler on its own thread and one that
 * only listens. Both get a free port from the kernel and are listening when their constructor
 * returns, so URL() can be used at once. Setup failures throw.
 */
#include "libs/httpclient/testserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace orvalo::httpclient::testing {

LoopbackServer::LoopbackServer(httpd::Handler handler) : server_(std::move(handler)) {
  if (auto st = server_.Listen("127.0.0.1:0"); !st) throw std::runtime_error(st.error().Message());
  port_ = server_.Port();
  // Started after Listen and the port lookup, so a failed Listen leaves no thread behind.
  task_ = paniccapture::Go("loopback test server", [this] { (void)server_.Serve(); });
}

LoopbackServer::~LoopbackServer() {
  // Shutdown must precede Join, which waits for the thread inside Serve.
  server_.Shutdown(Duration::Seconds(1));
  task_.Join();
}

std::string LoopbackServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

SilentPeer::SilentPeer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // A throwing constructor skips the destructor, so the failure path closes the descriptor itself.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    throw std::runtime_error("listen");
  }
  port_ = ntohs(addr.sin_port);
}

SilentPeer::~SilentPeer() { ::close(fd_); }

std::string SilentPeer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace orvalo::httpclient::testing
