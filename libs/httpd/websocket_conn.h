#pragma once
// The websocket template: one upgraded connection over a stream. Instantiated for
// plain TCP in websocket_plain.cpp and for TLS in websocket_tls.cpp, nowhere else.

#include <boost/beast/websocket/stream.hpp>

#include "libs/httpd/connection.h"

namespace orvalo::httpd {

namespace websocket = beast::websocket;

template <class Stream>
class WsConn final : public Upgraded, public std::enable_shared_from_this<WsConn<Stream>> {
 public:
  WsConn(Server::Impl* srv, Stream&& stream, WebSocketOptions options)
      : srv_(srv), ws_(std::move(stream)), options_(options) {}

  Status Handshake(const http::request<http::empty_body>& req) override {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout{ToChrono(srv_->options.header_timeout),
                                                   websocket::stream_base::none(), false});
    ws_.read_message_max(64 * 1024);
    auto self = this->shared_from_this();
    auto st = RunOn(*srv_, ws_.get_executor(), [self, &req](auto done) {
      self->ws_.async_accept(req, [self, done](beast::error_code ec) {
        if (!ec) self->ReadLoop();
        done(ec);
      });
    });
    if (!st) closed_ = true;
    return st;
  }

  Status SendText(std::string_view message) override {
    auto msg = std::make_shared<std::string>(message);
    return Send([msg](WsConn* c, auto done) {
      c->ws_.text(true);
      c->ws_.async_write(asio::buffer(*msg), [msg, done](beast::error_code ec, size_t) { done(ec); });
    });
  }

  Status Ping() override {
    return Send([](WsConn* c, auto done) { c->ws_.async_ping({}, done); });
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    std::lock_guard lock(send_mu_);
    auto self = this->shared_from_this();
    (void)RunOn(*srv_, ws_.get_executor(), [self](auto done) {
      // Shutdown may have started its own close: Beast allows one close at a time.
      if (self->close_started_) return done(beast::error_code{});
      self->close_started_ = true;
      self->ws_.async_close(websocket::close_code::normal, [self, done](beast::error_code ec) {
        self->CloseSocket();
        done(ec);
      });
    }, Duration::Seconds(2), [self] { asio::post(self->ws_.get_executor(), [self] { self->CloseSocket(); }); });
  }

  bool Closed() const override { return closed_; }

  void ForceClose() override {
    auto self = this->shared_from_this();
    closed_ = true;
    asio::post(ws_.get_executor(), [self] { self->CloseSocket(); });
  }

  void CloseForShutdown() override {
    auto self = this->shared_from_this();
    closed_ = true;
    asio::post(ws_.get_executor(), [self] {
      if (self->sending_ || self->close_started_) {
        self->CloseSocket();
        return;
      }
      self->close_started_ = true;
      self->ws_.async_close(websocket::close_code::going_away, [self](beast::error_code) { self->CloseSocket(); });
    });
  }

 private:
  template <class Op>
  Status Send(Op op) {
    std::lock_guard lock(send_mu_);
    if (closed_) return Unexpected(ErrWebSocketClosed);
    auto self = this->shared_from_this();
    auto st = RunOn(*srv_, ws_.get_executor(), [self, op](auto done) {
      self->sending_ = true;
      op(self.get(), [self, done](beast::error_code ec) {
        self->sending_ = false;
        done(ec);
      });
    }, options_.write_timeout, [self] { asio::post(self->ws_.get_executor(), [self] { self->CloseSocket(); }); });
    if (!st) {
      closed_ = true;
      if (st.error().Is(ErrConnectionGone)) return Unexpected(ErrWebSocketClosed.Wrap(st.error().Message()));
    }
    return st;
  }

  // The one pending read: control frames are answered while it waits; data is dropped.
  void ReadLoop() {
    auto self = this->shared_from_this();
    ws_.async_read(read_buf_, [self](beast::error_code ec, size_t) {
      self->read_buf_.clear();
      if (ec) {
        self->closed_ = true;
        if (!self->sending_) self->CloseSocket();
        return;
      }
      self->ReadLoop();
    });
  }

  void CloseSocket() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  Server::Impl* srv_;
  websocket::stream<Stream> ws_;
  WebSocketOptions options_;
  beast::flat_buffer read_buf_;
  std::mutex send_mu_;
  std::atomic<bool> closed_{false};
  bool sending_ = false;        // strand only
  bool close_started_ = false;  // strand only
};

template <class Stream>
std::shared_ptr<Upgraded> NewWebSocket(Server::Impl* srv, Stream&& stream, const WebSocketOptions& options) {
  return std::make_shared<WsConn<Stream>>(srv, std::move(stream), options);
}

extern template class WsConn<PlainStream>;

}  // namespace orvalo::httpd
