#pragma once
// The TLS stream of the connection and websocket templates. Its reads, writes and
// handshakes pass type-erased handlers to the one TLS stream instantiation in
// tls_stream.cpp, so the templates above it compile about as cheaply over TLS as
// over plain TCP.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <array>
#include <memory>

#include "libs/httpd/connection.h"

namespace orvalo::httpd {

// Up to N non-empty buffers of a sequence; enough for a *_some operation, which
// may transfer less than it is given.
template <class Buffer, size_t N = 8>
struct BufferArray {
  template <class Sequence>
  explicit BufferArray(const Sequence& s) {
    for (auto it = asio::buffer_sequence_begin(s), end = asio::buffer_sequence_end(s); it != end && n < N; ++it) {
      Buffer b(*it);
      if (b.size() != 0) items[n++] = b;
    }
  }
  const Buffer* begin() const { return items.data(); }
  const Buffer* end() const { return items.data() + n; }

  std::array<Buffer, N> items;
  size_t n = 0;
};

class TLSStream {
 public:
  using executor_type = asio::any_io_executor;
  using IOHandler = asio::any_completion_handler<void(beast::error_code, std::size_t)>;
  using Handler = asio::any_completion_handler<void(beast::error_code)>;

  TLSStream(beast::tcp_stream&& next, asio::ssl::context& ctx);
  TLSStream(TLSStream&&) noexcept;
  TLSStream& operator=(TLSStream&&) noexcept;
  ~TLSStream();

  executor_type get_executor() noexcept;
  // The TCP stream below TLS (what Beast's get_lowest_layer reaches).
  beast::tcp_stream& next_layer();

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          ReadSome(BufferArray<asio::mutable_buffer>(b), IOHandler(std::move(handler)));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          WriteSome(BufferArray<asio::const_buffer>(b), IOHandler(std::move(handler)));
        },
        token, buffers);
  }

  void AsyncHandshake(Handler handler);
  // The websocket close: TLS shutdown, then the socket's.
  void AsyncTeardown(beast::role_type role, Handler handler);
  void Teardown(beast::role_type role, beast::error_code& ec);

 private:
  void ReadSome(BufferArray<asio::mutable_buffer> buffers, IOHandler handler);
  void WriteSome(BufferArray<asio::const_buffer> buffers, IOHandler handler);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Found by the websocket stream through argument-dependent lookup.
inline void teardown(beast::role_type role, TLSStream& s, beast::error_code& ec) { s.Teardown(role, ec); }
template <class Handler>
void async_teardown(beast::role_type role, TLSStream& s, Handler&& handler) {
  s.AsyncTeardown(role, TLSStream::Handler(std::forward<Handler>(handler)));
}

template <>
struct StreamTraits<TLSStream> {
  static constexpr bool kTLS = true;
  template <class Handler>
  static void Handshake(TLSStream& s, Handler&& h) {
    s.AsyncHandshake(TLSStream::Handler(std::forward<Handler>(h)));
  }
};

extern template class Conn<TLSStream>;

}  // namespace orvalo::httpd
