// The one instantiation of the TLS stream's operations.
#include "libs/httpd/tls_stream.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace orvalo::httpd {

struct TLSStream::Impl {
  Impl(beast::tcp_stream&& next, asio::ssl::context& ctx) : ssl(std::move(next), ctx) {}

  // The TLS operations post their handlers, which an erased handler's executor
  // cannot take; they run on the stream's executor (the connection's strand), as
  // every completion of a connection does.
  template <class H>
  auto OnStream(H&& h) {
    return asio::bind_executor(ssl.get_executor(), std::forward<H>(h));
  }

  beast::ssl_stream<beast::tcp_stream> ssl;
};

TLSStream::TLSStream(beast::tcp_stream&& next, asio::ssl::context& ctx)
    : impl_(std::make_unique<Impl>(std::move(next), ctx)) {}
TLSStream::TLSStream(TLSStream&&) noexcept = default;
TLSStream& TLSStream::operator=(TLSStream&&) noexcept = default;
TLSStream::~TLSStream() = default;

TLSStream::executor_type TLSStream::get_executor() noexcept { return impl_->ssl.get_executor(); }

beast::tcp_stream& TLSStream::next_layer() { return beast::get_lowest_layer(impl_->ssl); }

void TLSStream::ReadSome(BufferArray<asio::mutable_buffer> buffers, IOHandler handler) {
  impl_->ssl.async_read_some(buffers, impl_->OnStream(std::move(handler)));
}

void TLSStream::WriteSome(BufferArray<asio::const_buffer> buffers, IOHandler handler) {
  impl_->ssl.async_write_some(buffers, impl_->OnStream(std::move(handler)));
}

void TLSStream::AsyncHandshake(Handler handler) {
  impl_->ssl.async_handshake(asio::ssl::stream_base::server, impl_->OnStream(std::move(handler)));
}

void TLSStream::AsyncTeardown(beast::role_type role, Handler handler) {
  beast::async_teardown(role, impl_->ssl, impl_->OnStream(std::move(handler)));
}

void TLSStream::Teardown(beast::role_type role, beast::error_code& ec) { beast::teardown(role, impl_->ssl, ec); }

}  // namespace orvalo::httpd
