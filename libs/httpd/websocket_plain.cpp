// The websocket template for plain TCP.
#include "libs/httpd/websocket_conn.h"

namespace orvalo::httpd {

template class WsConn<PlainStream>;
template std::shared_ptr<Upgraded> NewWebSocket<PlainStream>(Server::Impl*, PlainStream&&, const WebSocketOptions&);

}  // namespace orvalo::httpd
