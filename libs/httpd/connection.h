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

#include "libs/httpd/server_impl.h"
#include "pkg/logging/logging.h"

namespace orvalo::httpd {

namespace beast = boost::beast;
namespace http = beast::http;

// Responses are buffered up to this, then streamed.
inline constexpr size_t kStreamThreshold = 64 * 1024;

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
  // Completes the handshake for the request the connection read.
  virtual Status Handshake(const http::request<http::empty_body>& req) = 0;
};

// Instantiated for each stream in its websocket unit.
template <class Stream>
std::shared_ptr<Upgraded> NewWebSocket(Server::Impl* srv, Stream&& stream, const WebSocketOptions& options);

template <class Stream>
class Conn final : public ConnBase, public Upgrader, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  Conn(Server::Impl* srv, Stream&& stream) : srv_(srv), stream_(std::move(stream)), ex_(stream_.get_executor()) {}

  void Start(std::string remote) {
    remote_ = std::move(remote);
    beast::get_lowest_layer(stream_).expires_after(ToChrono(srv_->options.header_timeout));
    auto self = this->shared_from_this();
    StreamTraits<Stream>::Handshake(stream_, [self](beast::error_code ec) {
      if (ec) return self->Close();
      self->ReadHeader();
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

  Expected<std::shared_ptr<WebSocket>> Upgrade(const Request&, const WebSocketOptions& options) override {
    // Wait for our strand to be free, then move the stream into the websocket.
    std::shared_ptr<Upgraded> ws;
    auto self = this->shared_from_this();
    auto st = RunOn(*srv_, ex_, [self, &ws, &options](auto done) {
      self->hijacked_ = true;
      ws = NewWebSocket<Stream>(self->srv_, std::move(self->stream_), options);
      done({});
    });
    if (!st) return Unexpected(st.error());
    http::request<http::empty_body> head;
    head.base() = header_;
    ORVALO_TRY(ws->Handshake(head));
    {
      std::lock_guard lock(srv_->mu);
      srv_->sockets.insert(ws);
    }
    srv_->pool.Detach();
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
      buf_.append(data);
      if (buf_.size() >= kStreamThreshold && !on_io_) Flush();
    }
    void Flush() override {
      WriteHeader(200);
      if (failed_ || c_->hijacked_ || on_io_) return;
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

    // Replaces an unsent response by a plain 500.
    bool ResetTo500() {
      if (committed_) return false;
      headers_ = Headers();
      headers_.Set("Content-Type", "text/plain; charset=utf-8");
      headers_.Set("X-Content-Type-Options", "nosniff");
      status_ = 500;
      written_ = true;
      buf_ = head_ ? "" : "Internal Server Error\n";
      return true;
    }

    Headers headers_;
    std::string buf_;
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

   private:
    template <class Op>
    void Do(Op op) {
      auto self = c_->shared_from_this();
      auto st = RunOn(*c_->srv_, c_->ex_, [self, op](auto done) { op(self.get(), done); });
      if (!st) failed_ = true;
    }
  };

  void ReadHeader() {
    idle_ = true;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(srv_->options.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(boost::none);
    auto timeout = requests_ == 0 ? srv_->options.header_timeout : srv_->options.idle_timeout;
    beast::get_lowest_layer(stream_).expires_after(ToChrono(timeout));
    auto self = this->shared_from_this();
    http::async_read_header(stream_, buf_, *parser_, [self](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    idle_ = false;
    if (ec == http::error::header_limit) return Reject(431, "Request Header Fields Too Large");
    if (ec && ec.category() == beast::http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      return Reject(400, "Bad Request");
    if (ec) return Close();
    if (srv_->stopping) return Close();
    beast::get_lowest_layer(stream_).expires_never();
    ++requests_;
    auto& msg = parser_->get();
    auto len = parser_->content_length();
    if (len && *len > srv_->options.max_body_bytes) return Reject(413, "Request Entity Too Large");
    body_ = {};
    body_bytes_ = 0;
    if (spill_fd_ >= 0) ::close(spill_fd_);
    spill_fd_ = -1;
    spill_path_.clear();
    if (parser_->is_done()) return Dispatch();
    auto expect = msg[http::field::expect];
    if (beast::iequals(expect, "100-continue") && msg.version() >= 11) {
      auto self = this->shared_from_this();
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue), [self](beast::error_code ec, size_t) {
        if (ec) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (chunk_.empty()) chunk_.resize(64 * 1024);
    auto& body = parser_->get().body();
    body.data = chunk_.data();
    body.size = chunk_.size();
    auto self = this->shared_from_this();
    http::async_read_some(stream_, buf_, *parser_, [self](beast::error_code ec, size_t) {
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return self->Close();
      size_t n = self->chunk_.size() - self->parser_->get().body().size;
      if (!self->Keep(std::string_view(self->chunk_.data(), n))) return;
      if (self->parser_->is_done()) return self->Dispatch();
      self->ReadBody();
    });
  }

  // Adds body bytes, spilling to a file past the memory threshold.
  bool Keep(std::string_view data) {
    body_bytes_ += data.size();
    if (body_bytes_ > srv_->options.max_body_bytes) {
      Reject(413, "Request Entity Too Large");
      return false;
    }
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
        Reject(500, "Internal Server Error");
        return false;
      }
      spill_path_ = path;
      if (!WriteAll(body_)) return false;
      body_.clear();
      body_.shrink_to_fit();
    }
    if (spill_fd_ >= 0) return WriteAll(data);
    body_.append(data);
    return true;
  }

  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(spill_fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        logging::WithField("error", std::strerror(errno)).Errorf("Could not write a request body to its temporary file");
        Reject(500, "Internal Server Error");
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void Dispatch() {
    auto req = std::make_shared<Request>();
    auto& msg = parser_->get();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    auto q = req->target.find('?');
    req->path = req->target.substr(0, q);
    if (q != std::string::npos) req->raw_query = req->target.substr(q + 1);
    for (const auto& f : msg) req->headers.Add(std::string(f.name_string()), std::string(f.value()));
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
    header_ = msg.base();
    version_ = msg.version();
    keep_alive_ = msg.keep_alive();
    {
      std::lock_guard lock(srv_->mu);
      ++srv_->inflight;
    }
    counted_ = true;
    if (on_io) return RunHandler(*req, true);
    auto self = this->shared_from_this();
    srv_->pool.Post([self, req] { self->RunHandler(*req, false); });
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
    if (abort || w.failed_) return Finish(false);
    if (!w.committed_) {
      auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(w.status_), version_);
      for (const auto& [k, v] : w.headers_.All()) res->insert(k, v);
      res->keep_alive(w.keep_alive_);
      if (BodyAllowed(w.status_)) {
        if (w.head_) {
          if (!res->has_content_length()) res->content_length(0);
        } else {
          res->content_length(w.buf_.size());
          res->body() = std::move(w.buf_);
        }
      }
      bool keep = res->keep_alive();
      auto self = this->shared_from_this();
      asio::post(ex_, [self, res, keep] {
        http::async_write(self->stream_, *res, [self, res, keep](beast::error_code ec, size_t) {
          self->AfterResponse(!ec && keep);
        });
      });
      return Finish(true);
    }
    w.Flush();
    bool keep = w.keep_alive_ && !w.failed_;
    if (w.chunked_ && !w.failed_) {
      auto self = this->shared_from_this();
      asio::post(ex_, [self, keep] {
        asio::async_write(self->stream_, http::make_chunk_last(), [self, keep](beast::error_code ec, size_t) {
          self->AfterResponse(!ec && keep);
        });
      });
    } else {
      auto self = this->shared_from_this();
      asio::post(ex_, [self, keep] { self->AfterResponse(keep && !self->srv_->stopping); });
    }
    Finish(true);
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

  // Answers before the body was read, then closes once the client has had time to read it.
  void Reject(int status, std::string text) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->keep_alive(false);
    res->body() = std::move(text) + "\n";
    res->prepare_payload();
    auto self = this->shared_from_this();
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
    http::async_write(stream_, *res, [self, res](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      beast::error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
      self->Drain();
    });
  }

  void Drain() {
    if (chunk_.empty()) chunk_.resize(64 * 1024);
    auto self = this->shared_from_this();
    beast::get_lowest_layer(stream_).async_read_some(asio::buffer(chunk_), [self](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->Drain();
    });
  }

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
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  http::request_header<> header_;
  std::vector<char> chunk_;
  std::string body_;
  uint64_t body_bytes_ = 0;
  int spill_fd_ = -1;
  std::string spill_path_;
  std::string remote_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool idle_ = false;
  std::atomic<bool> hijacked_{false};
  std::atomic<bool> counted_{false};
  uint64_t requests_ = 0;
};


using PlainStream = beast::tcp_stream;
extern template class Conn<PlainStream>;

}  // namespace orvalo::httpd
