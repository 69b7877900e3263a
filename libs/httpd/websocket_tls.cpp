// The websocket template for TLS.
#include "libs/httpd/tls_stream.h"
#include "libs/httpd/websocket_conn.h"

namespace orvalo::httpd {

template class WsConn<TLSStream>;
template std::shared_ptr<Upgraded> NewWebSocket<TLSStream>(Server::Impl*, TLSStream&&, const WebSocketOptions&);

}  // namespace orvalo::httpd
