/*
 * Carries one websocket from its handshake to its end: a read loop, a timer and a pump that sends
 * run side by side until End tells the feed and CloseSocket cuts the connection. Start, Wake,
 * Close and the two forced closes post their work to the strand, so the plain flags need no lock.
 * Whatever may clear the way for a frame calls Pump, which decides from those flags whether to
 * send. Each pending operation holds a shared pointer to the socket, which keeps it alive until
 * the handler has run.
 */
#pragma once
// The websocket template: one upgraded connection over a stream, served entirely
// on its strand. Instantiated for plain TCP in websocket_plain.cpp and for TLS in
// websocket_tls.cpp, nowhere else.

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>

#include "libs/httpd/connection.h"

namespace orvalo::httpd {

namespace websocket = beast::websocket;

template <class Stream>
class WsConn final : public Upgraded, public std::enable_shared_from_this<WsConn<Stream>> {
  using Clock = std::chrono::steady_clock;

 public:
  // ex_ is read from ws_ and tick_ is built on ex_, so the three members must stay declared in
  // that order.
  WsConn(Server::Impl* srv, Stream&& stream, const WebSocketOptions& options)
      : srv_(srv), ws_(std::move(stream)), ex_(ws_.get_executor()), options_(options), tick_(ex_) {}

  // End empties feed_, so this call is only for a socket destroyed without reaching End; the feed
  // never hears twice.
  ~WsConn() override {
    if (feed_) feed_->Ended(WebSocketEnd::kClosed, ErrWebSocketClosed);
  }

  void Accept(http::request<http::empty_body> req) override {
    // The websocket stream keeps its own timeouts; a deadline left on the TCP stream would cut the
    // connection later. Beast's idle timeout and keep-alive pings are off, since OnTick does that
    // work.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout{ToChrono(srv_->options.header_timeout),
                                                   websocket::stream_base::none(), false});
    // Incoming data is dropped, but only after a whole message is buffered; one above 64 KiB fails
    // the read and ends the socket.
    ws_.read_message_max(64 * 1024);
    head_ = std::move(req);
    auto self = this->shared_from_this();
    ws_.async_accept(head_, [self](beast::error_code ec) { self->Guard([&] { self->OnAccepted(ec); }); });
  }

  void Start(std::shared_ptr<WebSocketFeed> feed) override {
    auto self = this->shared_from_this();
    asio::post(ex_, [self, feed = std::move(feed)]() mutable {
      self->Guard([&] {
        if (self->ended_) return feed->Ended(WebSocketEnd::kClosed, ErrWebSocketClosed);
        if (self->feed_) return;
        self->feed_ = std::move(feed);
        // Before the handshake is done this sends nothing; OnAccepted pumps again.
        self->Pump();
      });
    });
  }

  void Wake() override {
    // Wakes that come before the posted handler runs collapse into one.
    if (wake_posted_.exchange(true)) return;
    auto self = this->shared_from_this();
    asio::post(ex_, [self] {
      // Cleared before Pump, so a Wake that arrives while the feed is being asked posts a new
      // round and is not lost.
      self->wake_posted_ = false;
      self->Guard([&] { self->Pump(); });
    });
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    auto self = this->shared_from_this();
    asio::post(ex_, [self] {
      self->Guard([&] {
        self->close_requested_ = true;
        self->Pump();
      });
    });
  }

  bool Closed() const override { return closed_; }

  void ForceClose() override {
    closed_ = true;
    auto self = this->shared_from_this();
    asio::post(ex_, [self] {
      // End comes before the socket is closed, so handlers of the aborted operations find ended_
      // set and cannot report another reason.
      self->Guard([&] { self->End(WebSocketEnd::kClosed, ErrWebSocketClosed); });
      self->CloseSocket();
    });
  }

  void CloseForShutdown() override {
    closed_ = true;
    auto self = this->shared_from_this();
    asio::post(ex_, [self] {
      self->Guard([&] {
        // Beast takes a close only while no other frame is being written.
        if (!self->open_ || self->writing_ || self->pinging_ || self->closing_) {
          self->End(WebSocketEnd::kClosed, ErrWebSocketClosed);
          return self->CloseSocket();
        }
        self->StartClose(websocket::close_code::going_away);
      });
    });
  }

 private:
  void OnAccepted(beast::error_code ec) {
    if (ec) {
      End(WebSocketEnd::kClosed, ErrWebSocketClosed.Wrap(ec.message()));
      return CloseSocket();
    }
    open_ = true;
    head_ = {};
    // Without pings the due time is the largest one there is, which OnTick never reaches.
    next_ping_ = options_.ping_interval.Count() > 0 ? Clock::now() + ToChrono(options_.ping_interval) : Clock::time_point::max();
    ReadLoop();
    Tick();
    Pump();
  }

  // Sends the feed's next message, or the close once asked and nothing is on the wire.
  void Pump() {
    // Beast takes one message write at a time, and out_ must stay untouched until OnWritten.
    if (!open_ || ended_ || writing_ || closing_) return;
    if (close_requested_) {
      // With a ping still out the close is not lost: the ping's handler calls Pump again.
      if (!pinging_) StartClose(websocket::close_code::normal);
      return;
    }
    if (!feed_) return;
    auto msg = feed_->Next();
    if (!msg) return;
    out_ = std::move(*msg);
    writing_ = true;
    write_started_ = Clock::now();
    ws_.text(true);
    auto self = this->shared_from_this();
    ws_.async_write(asio::buffer(out_), [self](beast::error_code ec, size_t) {
      self->Guard([&] { self->OnWritten(ec); });
    });
  }

  void OnWritten(beast::error_code ec) {
    writing_ = false;
    // The first message of a log stream holds its whole text: let it go.
    if (out_.capacity() > 64 * 1024) {
      // Swapping frees the buffer, where clear() would keep it: 1 MiB is given back after a large
      // message, 2 KiB is kept for the next.
      std::string().swap(out_);
    } else {
      out_.clear();
    }
    if (ec) {
      End(WebSocketEnd::kSendFailed, ErrWebSocketClosed.Wrap(ec.message()));
      return CloseSocket();
    }
    Pump();
  }

  void StartClose(websocket::close_code code) {
    // Set first, so that Pump and OnTick start no further frame. The result of the close is
    // ignored because the socket is closed either way.
    closing_ = true;
    auto self = this->shared_from_this();
    ws_.async_close(code, [self](beast::error_code) {
      self->End(WebSocketEnd::kClosed, ErrWebSocketClosed);
      self->CloseSocket();
    });
  }

  // The one pending read: control frames are answered while it waits; data is dropped.
  void ReadLoop() {
    auto self = this->shared_from_this();
    ws_.async_read(read_buf_, [self](beast::error_code ec, size_t) {
      self->Guard([&] {
        self->read_buf_.clear();
        if (!ec) return self->ReadLoop();
        self->End(WebSocketEnd::kClosed, ErrWebSocketClosed);
        // A close handshake in progress ends the socket itself.
        if (!self->closing_) self->CloseSocket();
      });
    });
  }

  // One timer per socket: sends the pings and ends a send that takes too long.
  void Tick() {
    // A quarter of the timeout bounds how late a stuck send is noticed: with 10 s the timer fires
    // every 2.5 s, so the send ends after roughly 10 to 12.5 s. The 10 ms floor keeps tiny
    // settings from spinning the loop.
    auto period = ToChrono(options_.write_timeout) / 4;
    if (options_.ping_interval.Count() > 0) period = std::min(period, ToChrono(options_.ping_interval));
    tick_.expires_after(std::max<Clock::duration>(period, std::chrono::milliseconds(10)));
    auto self = this->shared_from_this();
    tick_.async_wait([self](beast::error_code ec) {
      // End cancels the timer, but a wait that had already expired still arrives without an error;
      // ended_ catches that one.
      if (ec || self->ended_) return;
      self->Guard([&] { self->OnTick(); });
    });
  }

  void OnTick() {
    const auto now = Clock::now();
    const auto limit = ToChrono(options_.write_timeout);
    if ((writing_ && now - write_started_ > limit) || (pinging_ && now - ping_started_ > limit)) {
      End(writing_ ? WebSocketEnd::kSendFailed : WebSocketEnd::kPingFailed, ErrWebSocketWriteTimeout);
      return CloseSocket();
    }
    // Pings go out on ticks, so the interval is rounded up to one: with 3 s and a tick every 2.5
    // s, they leave at about 5 s and 10 s. Counting from now avoids a burst after a delay.
    if (now >= next_ping_ && !pinging_ && !closing_) {
      next_ping_ = now + ToChrono(options_.ping_interval);
      pinging_ = true;
      ping_started_ = now;
      auto self = this->shared_from_this();
      ws_.async_ping({}, [self](beast::error_code ec) {
        self->Guard([&] {
          self->pinging_ = false;
          if (ec) {
            self->End(WebSocketEnd::kPingFailed, ErrWebSocketClosed.Wrap(ec.message()));
            return self->CloseSocket();
          }
          self->Pump();
        });
      });
    }
    Tick();
  }

  // The first end is the one the feed hears of; the feed is let go then.
  void End(WebSocketEnd how, const Error& error) {
    // The flag is set and the feed moved out before Ended runs, so a nested End returns at once.
    // The local pointer keeps the feed alive during the call.
    if (ended_) return;
    ended_ = true;
    closed_ = true;
    tick_.cancel();
    if (auto feed = std::move(feed_)) feed->Ended(how, error);
  }

  // Closing makes the pending operations complete with an error, which releases their hold on this
  // object. The error code is dropped, so closing twice does no harm.
  void CloseSocket() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  template <class F>
  void Guard(F&& f) noexcept {
    // A false result ends the socket. As this is noexcept, an exception that still escapes
    // terminates the process instead of unwinding into the event loop.
    if (Guarded(f, "Closing a websocket after an internal error")) return;
    End(WebSocketEnd::kClosed, ErrWebSocketClosed);
    CloseSocket();
  }

  Server::Impl* srv_;
  websocket::stream<Stream> ws_;
  const asio::any_io_executor ex_;
  const WebSocketOptions options_;
  asio::steady_timer tick_;
  http::request<http::empty_body> head_;  // until the handshake is done
  std::shared_ptr<WebSocketFeed> feed_;
  std::string out_;  // the message being written
  beast::flat_buffer read_buf_;
  // Atomic because other threads use it too; it turns true as soon as a close is asked for, while
  // ended_ waits for End.
  std::atomic<bool> closed_{false};
  std::atomic<bool> wake_posted_{false};
  // The rest belongs to the strand.
  bool open_ = false;
  bool ended_ = false;
  bool writing_ = false;
  bool pinging_ = false;
  bool closing_ = false;
  bool close_requested_ = false;
  Clock::time_point write_started_;
  Clock::time_point ping_started_;
  Clock::time_point next_ping_ = Clock::time_point::max();
};

template <class Stream>
std::shared_ptr<Upgraded> NewWebSocket(Server::Impl* srv, Stream&& stream, const WebSocketOptions& options) {
  return std::make_shared<WsConn<Stream>>(srv, std::move(stream), options);
}

extern template class WsConn<PlainStream>;

}  // namespace orvalo::httpd
