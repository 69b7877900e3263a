// The connection template for TLS.
#include "libs/httpd/tls_stream.h"

namespace orvalo::httpd {

// This explicit instantiation emits the members of Conn for TLS streams here.
template class Conn<TLSStream>;

std::shared_ptr<ConnBase> StartTLSConnection(Server::Impl& srv, tcp::socket socket, std::string remote) {
  // srv.tls is dereferenced for each connection, so it must be set before this is called.
  auto c = std::make_shared<Conn<TLSStream>>(&srv, TLSStream(beast::tcp_stream(std::move(socket)), *srv.tls));
  c->Start(std::move(remote));
  return c;
}

}  // namespace orvalo::httpd
