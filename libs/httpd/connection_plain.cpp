// The connection template for plain TCP.
#include "libs/httpd/connection.h"

namespace orvalo::httpd {

template class Conn<PlainStream>;

std::shared_ptr<ConnBase> StartPlainConnection(Server::Impl& srv, tcp::socket socket, std::string remote) {
  auto c = std::make_shared<Conn<PlainStream>>(&srv, PlainStream(std::move(socket)));
  c->Start(std::move(remote));
  return c;
}

}  // namespace orvalo::httpd
