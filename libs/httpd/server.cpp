// The HTTP server. Socket I/O is asynchronous on a few I/O threads (each
// connection on its own strand, see connection.h); handlers run on a bounded pool
// of workers and may block. A worker talks to its connection only by posting to
// the strand and waiting (RunOn).
#include "libs/httpd/server.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/stacktrace.hpp>
#include <openssl/ssl.h>

#include <future>

#include "libs/httpd/server_impl.h"
#include "pkg/logging/logging.h"
#include "pkg/paniccapture/paniccapture.h"

namespace orvalo::httpd {

namespace ssl = asio::ssl;
using error_code = boost::system::error_code;

const Error ErrConnectionGone = Error::New("http: connection closed");

namespace {

std::string PeerText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

Status RunOn(Server::Impl& srv, const asio::any_io_executor& ex, std::function<void(Completion)> op,
             std::optional<Duration> limit, const std::function<void()>& on_timeout) {
  auto w = std::make_shared<RunOnWaiter>();
  {
    std::lock_guard lock(srv.waiters_mu);
    if (srv.io_stopped) return Unexpected(ErrConnectionGone);
    srv.waiters.insert(w.get());
  }
  asio::post(ex, [op = std::move(op), w] {
    op([w](error_code ec) {
      {
        std::lock_guard lock(w->mu);
        w->done = true;
        w->ec = ec;
      }
      w->cv.notify_one();
    });
  });
  bool stopped = false;
  bool timed_out = false;
  {
    std::unique_lock lock(w->mu);
    auto ready = [&] { return w->done || srv.io_stopped; };
    if (limit) {
      timed_out = !w->cv.wait_for(lock, ToChrono(*limit), ready);
    } else {
      w->cv.wait(lock, ready);
    }
    stopped = !w->done && !timed_out;
  }
  {
    std::lock_guard lock(srv.waiters_mu);
    srv.waiters.erase(w.get());
  }
  if (stopped) return Unexpected(ErrConnectionGone);
  if (timed_out) {
    if (on_timeout) on_timeout();
    return Unexpected(ErrWebSocketWriteTimeout);
  }
  if (w->ec) return Unexpected(ErrConnectionGone.Wrap(w->ec.message()));
  return Ok();
}

void Server::Impl::StopWaiters() {
  std::lock_guard lock(waiters_mu);
  io_stopped = true;
  for (RunOnWaiter* w : waiters) {
    // Taking the waiter's lock orders the flag with its wait.
    { std::lock_guard wl(w->mu); }
    w->cv.notify_one();
  }
}

void LogHandlerException(const ServerOptions& options, const Request& req, const std::string& what) {
  auto entry = logging::WithField("method", req.method).WithField("path", req.path).WithField("panic", what);
  if (options.debug) entry = entry.WithField("stack", boost::stacktrace::to_string(boost::stacktrace::stacktrace()));
  entry.Errorf("Unhandled exception in HTTP handler");
}

void Server::Impl::Accept() {
  size_t i = next_io++ % (more_io.size() + 1);
  asio::io_context& ctx = i == 0 ? io : *more_io[i - 1];
  acceptor.async_accept(asio::make_strand(ctx), [this](error_code ec, tcp::socket sock) {
    if (stopping) return;
    if (!ec) {
      std::string remote;
      error_code ep_ec;
      auto ep = sock.remote_endpoint(ep_ec);
      if (!ep_ec) remote = PeerText(ep);
      sock.set_option(tcp::no_delay(true), ep_ec);
      std::shared_ptr<ConnBase> conn = tls ? StartTLSConnection(*this, std::move(sock), std::move(remote))
                                           : StartPlainConnection(*this, std::move(sock), std::move(remote));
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
    error_code ec;
    ctx.use_certificate_chain_file(impl_->options.tls.cert_path, ec);
    if (ec) return Unexpected(Error::Format("tls: load certificate {}: {}", impl_->options.tls.cert_path, ec.message()));
    ctx.use_private_key_file(impl_->options.tls.key_path, ssl::context::pem, ec);
    if (ec) return Unexpected(Error::Format("tls: load key {}: {}", impl_->options.tls.key_path, ec.message()));
  }
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Unexpected(Error::Format("listen {}: missing port in address", address));
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code ec;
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
  error_code ec;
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
  s.StopWaiters();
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
      error_code ec;
      s.acceptor.close(ec);
      closed.set_value();
    });
    if (s.serving) closed.get_future().wait();
  }
  if (!s.serving) {
    error_code ec;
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
