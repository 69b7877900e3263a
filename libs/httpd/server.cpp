// The HTTP server. Socket I/O is asynchronous on a few I/O threads (each
// connection on its own strand); handlers run on a bounded pool of workers and may
// block. A worker talks to its connection only by posting to the strand and waiting.
#include "libs/httpd/server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/stacktrace.hpp>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "libs/httpd/websocket.h"
#include "pkg/logging/logging.h"
#include "pkg/paniccapture/paniccapture.h"

namespace orvalo::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

const Error ErrConnectionGone = Error::New("http: connection closed");

// Responses are buffered up to this, then streamed.
constexpr size_t kStreamThreshold = 64 * 1024;

std::chrono::steady_clock::duration ToChrono(Duration d) { return std::chrono::nanoseconds(d.Count()); }

bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// Handlers run here. A worker whose job turns long-lived (a websocket) calls
// Detach: a new worker takes its place and the old one ends with its job.
class WorkerPool {
 public:
  void Start(int n) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < n; ++i) SpawnLocked();
  }

  void Post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

  void Detach() {
    if (!t_worker_ || *t_worker_) return;
    *t_worker_ = true;
    std::lock_guard lock(mu_);
    if (stopping_) return;
    Reap();
    SpawnLocked();
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    std::list<Worker> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.task.Join();
  }

 private:
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    paniccapture::Task task;
  };

  void SpawnLocked() {
    auto& w = workers_.emplace_back();
    auto done = w.done;
    w.task = paniccapture::Go("http worker", [this, done] {
      Loop();
      done->store(true);
    });
  }

  void Reap() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        it->task.Join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Loop() {
    bool detached = false;
    t_worker_ = &detached;
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
      if (detached) return;
    }
  }

  static thread_local bool* t_worker_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<Worker> workers_;
  bool stopping_ = false;
};

thread_local bool* WorkerPool::t_worker_ = nullptr;

std::string PeerText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

class ConnBase;
class WsBase;

struct Server::Impl {
  Handler handler;
  ServerOptions options;
  // One context per I/O thread: connections are spread over them and never
  // contend for one queue. The first also runs the acceptor; it is destroyed
  // first, since its pending accept holds a socket of another context.
  std::vector<std::unique_ptr<asio::io_context>> more_io;
  asio::io_context io{1};
  size_t next_io = 0;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  tcp::acceptor acceptor{asio::make_strand(io)};
  std::optional<ssl::context> tls;
  WorkerPool pool;
  std::atomic<bool> stopping{false};
  std::atomic<bool> io_stopped{false};
  std::atomic<bool> serving{false};
  std::mutex mu;
  std::condition_variable cv;
  int inflight = 0;  // requests handed to a worker and not yet answered
  bool serve_done = false;
  std::set<std::weak_ptr<ConnBase>, std::owner_less<>> conns;
  std::set<std::weak_ptr<WsBase>, std::owner_less<>> sockets;

  void Accept();
  void RequestDone() {
    std::lock_guard lock(mu);
    --inflight;
    cv.notify_all();
  }
};

// Runs op on the executor and waits for the completion it reports. Waiting ends
// early, with ErrConnectionGone, once the I/O threads have stopped.
template <class Executor>
Status RunOn(Server::Impl* srv, Executor ex, std::function<void(std::function<void(beast::error_code)>)> op,
             std::optional<Duration> limit = std::nullopt, std::function<void()> on_timeout = {}) {
  auto p = std::make_shared<std::promise<beast::error_code>>();
  auto f = p->get_future();
  asio::post(ex, [op = std::move(op), p] {
    op([p](beast::error_code ec) { p->set_value(ec); });
  });
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (f.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) break;
    if (srv->io_stopped) return Unexpected(ErrConnectionGone);
    if (limit && std::chrono::steady_clock::now() - start > ToChrono(*limit)) {
      if (on_timeout) on_timeout();
      return Unexpected(ErrWebSocketWriteTimeout);
    }
  }
  auto ec = f.get();
  if (ec) return Unexpected(ErrConnectionGone.Wrap(ec.message()));
  return Ok();
}

class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // Closes the connection when it waits for a request (used by Shutdown).
  virtual void CloseIfIdle() = 0;
  // Closes the connection whatever it is doing.
  virtual void ForceClose() = 0;
};

class WsBase : public WebSocket {
 public:
  virtual void CloseForShutdown() = 0;
  virtual void ForceClose() = 0;
};

template <class Stream>
class WsConn final : public WsBase, public std::enable_shared_from_this<WsConn<Stream>> {
 public:
  WsConn(Server::Impl* srv, Stream&& stream, WebSocketOptions options)
      : srv_(srv), ws_(std::move(stream)), options_(options) {}

  Status Handshake(const http::request<http::empty_body>& req) {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout{ToChrono(srv_->options.header_timeout),
                                                   websocket::stream_base::none(), false});
    ws_.read_message_max(64 * 1024);
    auto self = this->shared_from_this();
    auto st = RunOn(srv_, ws_.get_executor(), [self, &req](auto done) {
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
    (void)RunOn(srv_, ws_.get_executor(), [self](auto done) {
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
    auto st = RunOn(srv_, ws_.get_executor(), [self, op](auto done) {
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
class Conn final : public ConnBase, public Upgrader, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  Conn(Server::Impl* srv, Stream&& stream) : srv_(srv), stream_(std::move(stream)) {}

  void Start(std::string remote) {
    remote_ = std::move(remote);
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      beast::get_lowest_layer(stream_).expires_after(ToChrono(srv_->options.header_timeout));
      auto self = this->shared_from_this();
      stream_.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
        if (ec) return self->Close();
        self->ReadHeader();
      });
    } else {
      ReadHeader();
    }
  }

  void CloseIfIdle() override {
    auto self = this->shared_from_this();
    asio::post(stream_.get_executor(), [self] {
      if (self->idle_) self->Close();
    });
  }

  void ForceClose() override {
    auto self = this->shared_from_this();
    asio::post(stream_.get_executor(), [self] { self->Close(); });
  }

  Expected<std::shared_ptr<WebSocket>> Upgrade(const Request&, const WebSocketOptions& options) override {
    // Wait for our strand to be free, then move the stream into the websocket.
    std::shared_ptr<WsConn<Stream>> ws;
    auto self = this->shared_from_this();
    auto st = RunOn(srv_, stream_.get_executor(), [self, &ws, &options](auto done) {
      self->hijacked_ = true;
      ws = std::make_shared<WsConn<Stream>>(self->srv_, std::move(self->stream_), options);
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
      auto st = RunOn(c_->srv_, c_->stream_.get_executor(), [self, op](auto done) { op(self.get(), done); });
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
    req->tls = std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>;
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
      asio::post(stream_.get_executor(), [self, res, keep] {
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
      asio::post(stream_.get_executor(), [self, keep] {
        asio::async_write(self->stream_, http::make_chunk_last(), [self, keep](beast::error_code ec, size_t) {
          self->AfterResponse(!ec && keep);
        });
      });
    } else {
      auto self = this->shared_from_this();
      asio::post(stream_.get_executor(), [self, keep] { self->AfterResponse(keep && !self->srv_->stopping); });
    }
    Finish(true);
  }

  // An exception escaped the handler. True when the connection must be dropped.
  bool Recover(Writer& w, const Request& req, const std::string& what) {
    if (srv_->options.debug) {
      logging::WithField("method", req.method)
          .WithField("path", req.path)
          .WithField("panic", what)
          .WithField("stack", boost::stacktrace::to_string(boost::stacktrace::stacktrace()))
          .Errorf("Unhandled exception in HTTP handler");
      return true;
    }
    logging::WithField("method", req.method).WithField("path", req.path).WithField("panic", what)
        .Errorf("Unhandled exception in HTTP handler");
    if (hijacked_) return false;
    return !w.ResetTo500();
  }

  // A request counts as in progress until its response is on the wire.
  void Finish(bool ok) {
    if (hijacked_) return Done();
    if (!ok) {
      auto self = this->shared_from_this();
      asio::post(stream_.get_executor(), [self] { self->Close(); });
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

void Server::Impl::Accept() {
  size_t i = next_io++ % (more_io.size() + 1);
  asio::io_context& ctx = i == 0 ? io : *more_io[i - 1];
  acceptor.async_accept(asio::make_strand(ctx), [this](beast::error_code ec, tcp::socket sock) {
    if (stopping) return;
    if (!ec) {
      std::string remote;
      beast::error_code ep_ec;
      auto ep = sock.remote_endpoint(ep_ec);
      if (!ep_ec) remote = PeerText(ep);
      sock.set_option(tcp::no_delay(true), ep_ec);
      std::shared_ptr<ConnBase> conn;
      if (tls) {
        auto c = std::make_shared<Conn<beast::ssl_stream<beast::tcp_stream>>>(
            this, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(sock)), *tls));
        c->Start(std::move(remote));
        conn = c;
      } else {
        auto c = std::make_shared<Conn<beast::tcp_stream>>(this, beast::tcp_stream(std::move(sock)));
        c->Start(std::move(remote));
        conn = c;
      }
      std::lock_guard lock(mu);
      for (auto it = conns.begin(); it != conns.end();) it = it->expired() ? conns.erase(it) : std::next(it);
      conns.insert(conn);
    } else if (ec == asio::error::operation_aborted) {
      return;
    }
    Accept();
  });
}

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
  if (impl_->options.io_threads < 1) impl_->options.io_threads = 1;
  if (impl_->options.worker_threads < 1) impl_->options.worker_threads = 1;
  for (int i = 1; i < impl_->options.io_threads; ++i) impl_->more_io.push_back(std::make_unique<asio::io_context>(1));
}

Server::~Server() { Shutdown(Duration::Seconds(1)); }

namespace {

int SelectHTTP11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                 void*) {
  static const unsigned char kProto[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, kProto, sizeof(kProto), in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Status Server::Listen(const std::string& address) {
  if (impl_->options.tls.enabled) {
    impl_->tls.emplace(ssl::context::tls_server);
    auto& ctx = *impl_->tls;
    SSL_CTX* native = ctx.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_cipher_list(native, "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA:AES256-GCM-SHA384:AES256-SHA");
    SSL_CTX_set1_groups_list(native, "P-521:P-384:P-256");
    SSL_CTX_set_alpn_select_cb(native, SelectHTTP11, nullptr);
    beast::error_code ec;
    ctx.use_certificate_chain_file(impl_->options.tls.cert_path, ec);
    if (ec) return Unexpected(Error::Format("tls: load certificate {}: {}", impl_->options.tls.cert_path, ec.message()));
    ctx.use_private_key_file(impl_->options.tls.key_path, ssl::context::pem, ec);
    if (ec) return Unexpected(Error::Format("tls: load key {}: {}", impl_->options.tls.key_path, ec.message()));
  }
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Unexpected(Error::Format("listen {}: missing port in address", address));
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  asio::ip::address ip =
      host.empty() ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::make_address(host, ec);
  if (ec) {
    tcp::resolver resolver(impl_->io);
    auto results = resolver.resolve(host, "", ec);
    if (ec || results.empty()) return Unexpected(Error::Format("listen tcp {}: {}", address, ec.message()));
    ip = results.begin()->endpoint().address();
  }
  int port = 0;
  try {
    port = std::stoi(address.substr(colon + 1));
  } catch (const std::exception&) {
    return Unexpected(Error::Format("listen tcp {}: invalid port", address));
  }
  if (port < 0 || port > 65535) return Unexpected(Error::Format("listen tcp {}: invalid port", address));
  tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acc.close(ec);
    return Unexpected(Error::Format("listen tcp {}: {}", address, ec.message()));
  }
  return Ok();
}

int Server::Port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Status Server::Serve() {
  auto& s = *impl_;
  // A shutdown that came first (an interrupt during start-up) closed the acceptor: nothing to serve.
  if (s.stopping) return Ok();
  if (!s.acceptor.is_open()) return Unexpected(Error::New("http: Serve before Listen"));
  if (s.serving.exchange(true)) return Ok();
  s.guards.push_back(asio::make_work_guard(s.io));
  for (auto& c : s.more_io) s.guards.push_back(asio::make_work_guard(*c));
  s.pool.Start(s.options.worker_threads);
  asio::post(s.acceptor.get_executor(), [&s] { s.Accept(); });
  std::vector<paniccapture::Task> io_threads;
  for (auto& c : s.more_io) io_threads.push_back(paniccapture::Go("http io", [ctx = c.get()] { ctx->run(); }));
  s.io.run();
  for (auto& t : io_threads) t.Join();
  s.io_stopped = true;
  s.pool.Stop();
  // Complete what is still queued while every context is alive, so no
  // connection outlives the context its socket and timers belong to.
  for (int round = 0; round < 100; ++round) {
    size_t ran = 0;
    s.io.restart();
    ran += s.io.poll();
    for (auto& c : s.more_io) {
      c->restart();
      ran += c->poll();
    }
    if (ran == 0) break;
  }
  {
    std::lock_guard lock(s.mu);
    s.serve_done = true;
  }
  s.cv.notify_all();
  return Ok();
}

void Server::Shutdown(Duration grace) {
  auto& s = *impl_;
  if (s.stopping.exchange(true)) return;
  {
    std::promise<void> closed;
    asio::post(s.acceptor.get_executor(), [&s, &closed] {
      beast::error_code ec;
      s.acceptor.close(ec);
      closed.set_value();
    });
    if (s.serving) closed.get_future().wait();
  }
  if (!s.serving) {
    beast::error_code ec;
    s.acceptor.close(ec);
    return;
  }
  std::vector<std::shared_ptr<ConnBase>> conns;
  std::vector<std::shared_ptr<WsBase>> sockets;
  {
    std::lock_guard lock(s.mu);
    for (auto& w : s.conns)
      if (auto c = w.lock()) conns.push_back(c);
    for (auto& w : s.sockets)
      if (auto c = w.lock()) sockets.push_back(c);
  }
  for (auto& c : conns) c->CloseIfIdle();
  for (auto& ws : sockets) ws->CloseForShutdown();
  {
    std::unique_lock lock(s.mu);
    s.cv.wait_for(lock, ToChrono(grace), [&] { return s.inflight == 0; });
  }
  // Close what is left and let the I/O threads run out of work, so every pending
  // operation ends normally; stop them outright only if that takes too long.
  {
    std::lock_guard lock(s.mu);
    conns.clear();
    sockets.clear();
    for (auto& w : s.conns)
      if (auto c = w.lock()) conns.push_back(c);
    for (auto& w : s.sockets)
      if (auto c = w.lock()) sockets.push_back(c);
  }
  for (auto& c : conns) c->ForceClose();
  for (auto& ws : sockets) ws->ForceClose();
  conns.clear();
  sockets.clear();
  s.guards.clear();
  std::unique_lock lock(s.mu);
  if (!s.cv.wait_for(lock, std::chrono::seconds(2), [&] { return s.serve_done; })) {
    s.io.stop();
    for (auto& c : s.more_io) c->stop();
    s.cv.wait(lock, [&] { return s.serve_done; });
  }
}

}  // namespace orvalo::httpd
