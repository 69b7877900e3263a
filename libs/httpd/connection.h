#pragma once
// The connection template: one HTTP/1.1 connection over a stream. Instantiated
// for plain TCP in connection_plain.cpp and for TLS in connection_tls.cpp, nowhere
// else; the websocket it upgrades to has units of its own (websocket_conn.h).

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/httpd/request_parser.h"
#include "libs/httpd/server_impl.h"
#include "pkg/logging/logging.h"

namespace orvalo::httpd {

namespace beast = boost::beast;
namespace http = beast::http;

// Responses are buffered up to this, then streamed.
inline constexpr size_t kStreamThreshold = 64 * 1024;
// The most one socket read takes.
inline constexpr size_t kReadChunk = 16 * 1024;

// The text of an answer given before the request was read whole.
inline std::string_view RejectText(int status) {
  switch (status) {
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Bad Request";
  }
}

// Runs f, logging what it throws instead of letting it reach the I/O thread;
// false when it threw.
template <class F>
bool Guarded(F& f, std::string_view message, std::string_view peer = {}) noexcept {
  logging::Entry entry;
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    entry = entry.WithField("error", e.what());
  } catch (...) {
  }
  if (!peer.empty()) entry = entry.WithField("peer", std::string(peer));
  entry.Log(logging::Level::kError, std::string(message));
  return false;
}

inline bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// What differs between the plain and the TLS stream; the TLS unit specialises it.
template <class Stream>
struct StreamTraits {
  static constexpr bool kTLS = false;
  template <class Handler>
  static void Handshake(Stream&, Handler&& h) {
    h(beast::error_code{});
  }
};

// The websocket a connection hands its stream to on upgrade (websocket_conn.h).
class Upgraded : public WsBase {
 public:
  // On the strand: starts the handshake for the request the connection read.
  virtual void Accept(http::request<http::empty_body> req) = 0;
};

// Instantiated for each stream in its websocket unit.
template <class Stream>
std::shared_ptr<Upgraded> NewWebSocket(Server::Impl* srv, Stream&& stream, const WebSocketOptions& options);

template <class Stream>
class Conn final : public ConnBase, public Upgrader, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  Conn(Server::Impl* srv, Stream&& stream)
      : srv_(srv),
        stream_(std::move(stream)),
        ex_(stream_.get_executor()),
        buf_(std::max<size_t>(srv->options.max_header_bytes, srv->options.max_field_bytes) + kReadChunk) {}

  std::chrono::steady_clock::rep WaitingSince() const override { return waiting_since_.load(); }

  void Start(std::string remote) {
    remote_ = std::move(remote);
    Waiting();
    beast::get_lowest_layer(stream_).expires_after(ToChrono(srv_->options.header_timeout));
    auto self = this->shared_from_this();
    StreamTraits<Stream>::Handshake(stream_, [self](beast::error_code ec) {
      self->Guard([&] {
        if (ec) return self->Close();
        self->ReadHeader();
      });
    });
  }

  void CloseIfIdle() override {
    auto self = this->shared_from_this();
    asio::post(ex_, [self] {
      if (self->idle_ && !self->hijacked_) self->Close();
    });
  }

  void ForceClose() override {
    auto self = this->shared_from_this();
    asio::post(ex_, [self] { self->Close(); });
  }

  bool Drop() override {
    auto since = waiting_since_.load();
    // Once taken, the connection is no longer offered to the next round.
    if (since == kNotWaiting || !waiting_since_.compare_exchange_strong(since, kNotWaiting)) return false;
    auto self = this->shared_from_this();
    asio::post(ex_, [self] {
      // Progress since (a request now in a handler) keeps it.
      if (self->hijacked_ || self->counted_) return;
      // So do bytes that arrived and are not read yet: a fresh client that sent its request.
      beast::error_code ec;
      if (beast::get_lowest_layer(self->stream_).socket().available(ec) > 0 && !ec) return;
      self->Close();
    });
    return true;
  }

  Expected<std::shared_ptr<WebSocket>> Upgrade(const Request& req, const WebSocketOptions& options) override {
    http::request<http::empty_body> head;
    head.method_string(req.method);
    head.target(req.target);
    head.version(version_);
    // Beast's fields hold less than 64 KiB each; the handshake needs none that long.
    for (const auto& [k, v] : req.headers.All())
      if (k.size() + v.size() < 60000) head.insert(k, v);
    // On the strand, which is free while the handler runs: the stream moves to the websocket.
    std::shared_ptr<Upgraded> ws;
    auto self = this->shared_from_this();
    auto st = RunOn(*srv_, ex_, [self, &ws, &options, &head](auto done) {
      self->hijacked_ = true;
      self->NotWaiting();
      ws = NewWebSocket<Stream>(self->srv_, std::move(self->stream_), options);
      ws->Accept(std::move(head));
      done({});
    });
    if (!st) return Unexpected(st.error());
    {
      std::lock_guard lock(srv_->mu);
      auto& all = srv_->sockets;
      for (auto it = all.begin(); it != all.end();) it = it->expired() ? all.erase(it) : std::next(it);
      all.insert(ws);
    }
    return std::static_pointer_cast<WebSocket>(ws);
  }

 private:
  class Writer final : public ResponseWriter {
   public:
    Writer(Conn* c, bool head, unsigned version, bool keep_alive, bool on_io)
        : c_(c), head_(head), version_(version), keep_alive_(keep_alive), on_io_(on_io) {}
    Headers& Header() override { return headers_; }
    void WriteHeader(int status) override {
      if (written_) return;
      written_ = true;
      status_ = status;
    }
    void Write(std::string_view data) override {
      WriteHeader(200);
      if (failed_ || head_ || !BodyAllowed(status_) || data.empty()) return;
      Unpin();
      buf_.append(data);
      if (buf_.size() >= kStreamThreshold && !on_io_) Flush();
    }
    void WriteStatic(std::string_view data) override {
      WriteHeader(200);
      if (!buf_.empty() || !pinned_.empty() || committed_) return Write(data);
      if (failed_ || head_ || !BodyAllowed(status_)) return;
      pinned_ = data;
    }
    void Flush() override {
      WriteHeader(200);
      if (failed_ || c_->hijacked_ || on_io_) return;
      Unpin();
      if (!committed_) {
        committed_ = true;
        auto res = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(status_), version_);
        for (const auto& [k, v] : headers_.All()) res->insert(k, v);
        res->keep_alive(keep_alive_);
        if (BodyAllowed(status_) && !head_ && !res->has_content_length()) {
          if (version_ >= 11) {
            res->chunked(true);
            chunked_ = true;
          } else {
            res->keep_alive(false);
            keep_alive_ = false;
          }
        }
        auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*res);
        Do([res, sr](Conn* c, auto done) {
          http::async_write_header(c->stream_, *sr, [res, sr, done](beast::error_code ec, size_t) { done(ec); });
        });
      }
      if (!buf_.empty() && !failed_) {
        Do([this](Conn* c, auto done) {
          auto cb = [done](beast::error_code ec, size_t) { done(ec); };
          if (chunked_) {
            asio::async_write(c->stream_, http::make_chunk(asio::buffer(buf_)), cb);
          } else {
            asio::async_write(c->stream_, asio::buffer(buf_), cb);
          }
        });
        buf_.clear();
      }
    }
    bool HeaderWritten() const override { return written_; }
    int Status() const override { return status_; }
    bool Abort() override {
      if (committed_) {
        aborted_ = true;
        return true;
      }
      headers_ = Headers();
      status_ = 200;
      written_ = false;
      buf_.clear();
      pinned_ = {};
      return false;
    }

    // Replaces an unsent response by a plain 500.
    bool ResetTo500() {
      if (committed_) return false;
      headers_ = Headers();
      headers_.Set("Content-Type", "text/plain; charset=utf-8");
      headers_.Set("X-Content-Type-Options", "nosniff");
      status_ = 500;
      written_ = true;
      buf_ = head_ ? "" : "Internal Server Error\n";
      pinned_ = {};
      return true;
    }

    // Static bytes from more than one write join the buffer.
    void Unpin() {
      if (pinned_.empty()) return;
      buf_.append(pinned_);
      pinned_ = {};
    }

    Headers headers_;
    std::string buf_;
    std::string_view pinned_;  // the whole body so far, from WriteStatic
    Conn* c_;
    bool head_;
    unsigned version_;
    bool keep_alive_;
    bool on_io_;  // running on the connection's strand: never wait for it
    int status_ = 200;
    bool written_ = false;
    bool committed_ = false;
    bool chunked_ = false;
    bool failed_ = false;
    bool aborted_ = false;  // cut after bytes went out

   private:
    template <class Op>
    void Do(Op op) {
      auto self = c_->shared_from_this();
      auto st = RunOn(*c_->srv_, c_->ex_, [self, op](auto done) { op(self.get(), done); });
      if (!st) failed_ = true;
    }
  };

  // A new request: waits for its first bytes (or parses what a pipelining client already sent).
  void ReadHeader() {
    idle_ = true;
    req_ = std::make_shared<Request>();
    ResetBody();
    ParserLimits limits;
    limits.header_bytes = static_cast<uint32_t>(std::min<size_t>(srv_->options.max_header_bytes, UINT32_MAX));
    limits.field_bytes = srv_->options.max_field_bytes;
    limits.chunk_extension_bytes = srv_->options.max_chunk_extension_bytes;
    parser_.emplace(*req_, limits, [this](std::string_view data) { return Keep(data); });
    in_body_ = false;
    auto timeout = requests_ == 0 ? srv_->options.header_timeout : srv_->options.idle_timeout;
    beast::get_lowest_layer(stream_).expires_after(ToChrono(timeout));
    Waiting();
    if (buf_.size() != 0) return Parse();
    Read();
  }

  void Read() {
    // The parser refuses a header or a pending chunk line long before this fills.
    const size_t room = buf_.max_size() - buf_.size();
    if (room == 0) return Reject(in_body_ ? 400 : 431);
    auto self = this->shared_from_this();
    stream_.async_read_some(buf_.prepare(std::min(room, kReadChunk)), [self](beast::error_code ec, size_t n) {
      self->Guard([&] { self->OnRead(ec, n); });
    });
  }

  void OnRead(beast::error_code ec, size_t n) {
    if (ec) return Close();
    buf_.commit(n);
    Waiting();
    // A body is timed from its last progress, so a slow upload of any size passes.
    if (in_body_) beast::get_lowest_layer(stream_).expires_after(ToChrono(srv_->options.body_timeout));
    Parse();
  }

  void Parse() {
    beast::error_code ec;
    const size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    if (in_body_) {
      // Every byte after the header counts: chunk sizes, extensions and trailers too.
      body_wire_bytes_ += used;
      if (body_wire_bytes_ > srv_->options.max_body_bytes) return Reject(413);
    }
    if (ec == http::error::need_more) {
      if (in_body_ && buf_.size() > srv_->options.max_field_bytes) return Reject(PendingTrailer() ? 431 : 400);
      return Read();
    }
    if (ec) {
      if (int status = parser_->Refusal(ec)) return Reject(status);
      return Close();
    }
    if (!in_body_ && parser_->is_header_done()) return OnHeader();
    if (parser_->is_done()) return Dispatch();
    Read();
  }

  // Unparsed bytes of a chunked body past a complete chunk line: the trailer is pending.
  bool PendingTrailer() const {
    std::string_view pending(static_cast<const char*>(buf_.data().data()), buf_.size());
    if (pending.substr(0, 2) == "\r\n") pending.remove_prefix(2);
    return pending.find("\r\n") != std::string_view::npos;
  }

  void OnHeader() {
    idle_ = false;
    if (srv_->stopping) return Close();
    beast::get_lowest_layer(stream_).expires_never();
    ++requests_;
    auto len = parser_->content_length();
    if (len && *len > srv_->options.max_body_bytes) return Reject(413);
    if (parser_->is_done()) return Dispatch();
    in_body_ = true;
    body_wire_bytes_ = 0;
    parser_->eager(true);
    beast::get_lowest_layer(stream_).expires_after(ToChrono(srv_->options.body_timeout));
    auto expect = req_->headers.Get("Expect");
    if (beast::iequals(expect, "100-continue") && parser_->Version() >= 11 && buf_.size() == 0) {
      auto self = this->shared_from_this();
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue), [self](beast::error_code ec, size_t) {
        self->Guard([&] {
          if (ec) return self->Close();
          self->Read();
        });
      });
      return;
    }
    if (buf_.size() != 0) return Parse();
    Read();
  }

  void ResetBody() {
    body_ = {};
    body_bytes_ = 0;
    body_wire_bytes_ = 0;
    if (spill_fd_ >= 0) {
      ::close(spill_fd_);
      ::unlink(spill_path_.c_str());
    }
    spill_fd_ = -1;
    spill_path_.clear();
  }

  // Adds body bytes, spilling to a file past the memory threshold; gives 0 or the refusing status.
  int Keep(std::string_view data) {
    body_bytes_ += data.size();
    if (body_bytes_ > srv_->options.max_body_bytes) return 413;
    if (spill_fd_ < 0 && body_bytes_ > srv_->options.memory_body_bytes) {
      std::string dir = srv_->options.temp_dir;
      if (dir.empty()) {
        const char* t = std::getenv("TMPDIR");
        dir = t && *t ? t : "/tmp";
      }
      std::string path = dir + "/orvalo-body-XXXXXX";
      spill_fd_ = ::mkstemp(path.data());
      if (spill_fd_ < 0) {
        logging::WithField("error", std::strerror(errno)).Errorf("Could not create a temporary file for a request body");
        return 500;
      }
      spill_path_ = path;
      if (!WriteAll(body_)) return 500;
      body_.clear();
      body_.shrink_to_fit();
    }
    if (spill_fd_ >= 0) return WriteAll(data) ? 0 : 500;
    body_.append(data);
    return 0;
  }

  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(spill_fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        logging::WithField("error", std::strerror(errno)).Errorf("Could not write a request body to its temporary file");
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void Dispatch() {
    NotWaiting();
    auto req = std::move(req_);
    auto q = req->target.find('?');
    req->path = req->target.substr(0, q);
    if (q != std::string::npos) req->raw_query = req->target.substr(q + 1);
    req->body = std::move(body_);
    body_ = {};
    if (spill_fd_ >= 0) {
      ::close(spill_fd_);
      spill_fd_ = -1;
      req->body_file = std::move(spill_path_);
      spill_path_.clear();
    }
    req->remote_addr = remote_;
    req->tls = StreamTraits<Stream>::kTLS;
    const bool on_io = srv_->options.run_inline && srv_->options.run_inline(*req);
    if (!on_io) req->upgrader = this->shared_from_this();
    version_ = parser_->Version();
    keep_alive_ = parser_->keep_alive();
    {
      std::lock_guard lock(srv_->mu);
      ++srv_->inflight;
    }
    counted_ = true;
    if (on_io) return RunHandler(*req, true);
    auto self = this->shared_from_this();
    srv_->pool.Post([self, req] {
      try {
        self->RunHandler(*req, false);
      } catch (const std::exception& e) {
        logging::WithField("error", e.what()).Errorf("Closing an HTTP connection after an internal error");
        asio::post(self->ex_, [self] { self->Close(); });
      }
    });
  }

  // On a worker, or on the strand for inline requests.
  void RunHandler(Request& req, bool on_io) {
    Writer w(this, req.method == "HEAD", version_, keep_alive_ && !srv_->stopping, on_io);
    bool abort = false;
    try {
      srv_->handler(w, req);
    } catch (const std::exception& e) {
      abort = Recover(w, req, e.what());
    } catch (...) {
      abort = Recover(w, req, "unknown exception");
    }
    req.upgrader.reset();
    if (!req.body_file.empty()) ::unlink(req.body_file.c_str());
    if (hijacked_) return Finish(true);
    if (abort || w.failed_ || w.aborted_) return Finish(false);
    if (!w.committed_) {
      if (!w.pinned_.empty()) {
        SendWhole<http::span_body<const char>>(w, {w.pinned_.data(), w.pinned_.size()}, on_io);
      } else {
        SendWhole<http::string_body>(w, std::move(w.buf_), on_io);
      }
      return Finish(true);
    }
    w.Flush();
    bool keep = w.keep_alive_ && !w.failed_;
    if (w.chunked_ && !w.failed_) {
      auto self = this->shared_from_this();
      asio::post(ex_, [self, keep] {
        asio::async_write(self->stream_, http::make_chunk_last(), [self, keep](beast::error_code ec, size_t) {
          self->Guard([&] { self->AfterResponse(!ec && keep); });
        });
      });
    } else {
      auto self = this->shared_from_this();
      asio::post(ex_, [self, keep] { self->Guard([&] { self->AfterResponse(keep && !self->srv_->stopping); }); });
    }
    Finish(true);
  }

  // The response in one write; on the strand already when on_io.
  template <class Body>
  void SendWhole(Writer& w, typename Body::value_type body, bool on_io) {
    auto res = std::make_shared<http::response<Body>>(static_cast<http::status>(w.status_), version_);
    for (const auto& [k, v] : w.headers_.All()) res->insert(k, v);
    res->keep_alive(w.keep_alive_);
    if (BodyAllowed(w.status_)) {
      if (w.head_) {
        if (!res->has_content_length()) res->content_length(0);
      } else {
        res->content_length(body.size());
        res->body() = std::move(body);
      }
    }
    bool keep = res->keep_alive();
    auto self = this->shared_from_this();
    auto send = [self, res, keep] {
      http::async_write(self->stream_, *res, [self, res, keep](beast::error_code ec, size_t) {
        self->Guard([&] { self->AfterResponse(!ec && keep); });
      });
    };
    if (on_io) return send();
    asio::post(ex_, std::move(send));
  }

  // An exception escaped the handler. True when the connection must be dropped.
  bool Recover(Writer& w, const Request& req, const std::string& what) {
    LogHandlerException(srv_->options, req, what);
    if (srv_->options.debug) return true;
    if (hijacked_) return false;
    return !w.ResetTo500();
  }

  // A request counts as in progress until its response is on the wire.
  void Finish(bool ok) {
    if (hijacked_) return Done();
    if (!ok) {
      auto self = this->shared_from_this();
      asio::post(ex_, [self] { self->Close(); });
    }
  }

  void Done() {
    if (counted_.exchange(false)) srv_->RequestDone();
  }

  void AfterResponse(bool keep) {
    Done();
    if (!keep || srv_->stopping) return Close();
    ReadHeader();
  }

  // Answers before the request was read whole, then closes once the client has had time to read it.
  void Reject(int status) {
    NotWaiting();
    idle_ = false;
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->keep_alive(false);
    res->body() = std::string(RejectText(status)) + "\n";
    res->prepare_payload();
    auto self = this->shared_from_this();
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
    http::async_write(stream_, *res, [self, res](beast::error_code ec, size_t) {
      self->Guard([&] {
        if (ec) return self->Close();
        beast::error_code ignored;
        beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
        self->Drain();
      });
    });
  }

  // Reads and drops what the client still sends, until it closes or the time set by Reject runs out.
  void Drain() {
    buf_.clear();
    auto self = this->shared_from_this();
    beast::get_lowest_layer(stream_).async_read_some(buf_.prepare(kReadChunk), [self](beast::error_code ec, size_t) {
      self->Guard([&] {
        if (ec) return self->Close();
        self->Drain();
      });
    });
  }

  // Runs a completion: nothing may escape to the I/O thread, so a failure ends this connection only.
  template <class F>
  void Guard(F&& f) noexcept {
    if (!Guarded(f, "Closing an HTTP connection after an internal error", remote_)) Close();
  }

  // For the server's choice of connections to drop when descriptors run out.
  void Waiting() { waiting_since_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
  void NotWaiting() { waiting_since_.store(kNotWaiting); }

  void Close() {
    if (hijacked_) return;
    Done();
    beast::error_code ec;
    auto& s = beast::get_lowest_layer(stream_);
    s.socket().shutdown(tcp::socket::shutdown_both, ec);
    s.close();
    if (spill_fd_ >= 0) {
      ::close(spill_fd_);
      ::unlink(spill_path_.c_str());
      spill_fd_ = -1;
    }
  }

  Server::Impl* srv_;
  Stream stream_;
  // The strand; kept apart from the stream, which moves to the websocket on upgrade.
  const asio::any_io_executor ex_;
  // Unparsed input: a header up to its limit, plus room for what a client pipelines.
  beast::flat_buffer buf_;
  std::shared_ptr<Request> req_;  // the request being read
  std::optional<RequestParser> parser_;
  bool in_body_ = false;
  std::string body_;
  uint64_t body_bytes_ = 0;       // the body's own bytes
  uint64_t body_wire_bytes_ = 0;  // everything read after the header
  int spill_fd_ = -1;
  std::string spill_path_;
  std::string remote_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool idle_ = false;
  std::atomic<bool> hijacked_{false};
  std::atomic<bool> counted_{false};
  std::atomic<std::chrono::steady_clock::rep> waiting_since_{kNotWaiting};
  uint64_t requests_ = 0;
};


using PlainStream = beast::tcp_stream;
extern template class Conn<PlainStream>;

}  // namespace orvalo::httpd
