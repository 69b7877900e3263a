// The HTTP server. Socket I/O is asynchronous on a few I/O threads (each
// connection on its own strand, see connection.h); handlers run on a bounded pool
// of workers and may block. A worker talks to its connection only by posting to
// the strand and waiting (RunOn).
#include "libs/httpd/server.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/stacktrace.hpp>
#include <openssl/ssl.h>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

// Runs op on the connection's executor and blocks the calling worker until op's completion is
// called or I/O stops. Calling it from that same strand would deadlock, as the wait would hold up
// the very job it waits for.
Status RunOn(Server::Impl& srv, const asio::any_io_executor& ex, std::function<void(Completion)> op) {
  // Shared with the completion, which may still be queued or held by an operation after this call
  // has given up and returned.
  auto w = std::make_shared<RunOnWaiter>();
  {
    // The flag is tested and the waiter registered under one lock, so StopWaiters either finds the
    // waiter in the set or this call sees the flag.
    std::lock_guard lock(srv.waiters_mu);
    if (srv.io_stopped) return Unexpected(ErrConnectionGone);
    srv.waiters.insert(w.get());
  }
  auto complete = [w](error_code ec) {
    {
      std::lock_guard lock(w->mu);
      // The first completion wins. An operation that completes and then throws would otherwise
      // overwrite its own result from the catch below.
      if (w->done) return;
      w->done = true;
      w->ec = ec;
    }
    w->cv.notify_one();
  };
  asio::post(ex, [op = std::move(op), complete] {
    try {
      op(complete);
    } catch (const std::exception& e) {
      logging::WithField("error", e.what()).Errorf("An HTTP connection operation failed");
      // Without this the worker would sleep until the server stops.
      complete(asio::error::operation_aborted);
    }
  });
  bool done;
  {
    std::unique_lock lock(w->mu);
    w->cv.wait(lock, [&] { return w->done || srv.io_stopped; });
    done = w->done;
  }
  {
    // w->mu has been released by now. StopWaiters takes waiters_mu first and a waiter's lock
    // inside it, so holding them here in the opposite order could deadlock. The set holds raw
    // pointers, hence the removal before returning.
    std::lock_guard lock(srv.waiters_mu);
    srv.waiters.erase(w.get());
  }
  // When done is false a late completion may still write ec, so it is not read. Once done is true,
  // ec no longer changes and needs no lock.
  if (!done) return Unexpected(ErrConnectionGone);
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

// Takes one connection and then calls itself again, so there is one pending accept at a time. The
// chain ends on shutdown, and after an error it is resumed by the timer in OnAcceptError.
void Server::Impl::Accept() {
  // Deals connections out in turn. With three extra contexts, i runs 0, 1, 2, 3: 0 is the main
  // context and 2 is more_io[1].
  size_t i = next_io++ % (more_io.size() + 1);
  asio::io_context& ctx = i == 0 ? io : *more_io[i - 1];
  acceptor.async_accept(asio::make_strand(ctx), [this](error_code ec, tcp::socket sock) {
    if (stopping || ec == asio::error::operation_aborted) return;
    if (ec) return OnAcceptError(ec);
    // A success ends the backoff, so the next error starts again from the shortest pause.
    accept_pause = {};
    std::string remote;
    error_code ep_ec;
    auto ep = sock.remote_endpoint(ep_ec);
    // A peer that has already gone leaves remote empty, and the connection is started all the
    // same.
    if (!ep_ec) remote = PeerText(ep);
    sock.set_option(tcp::no_delay(true), ep_ec);
    try {
      std::shared_ptr<ConnBase> conn = tls ? StartTLSConnection(*this, std::move(sock), std::move(remote))
                                           : StartPlainConnection(*this, std::move(sock), std::move(remote));
      std::lock_guard lock(mu);
      // The set holds weak references, so entries of finished connections stay until they are
      // swept here, at the next accept.
      for (auto it = conns.begin(); it != conns.end();) it = it->expired() ? conns.erase(it) : std::next(it);
      conns.insert(conn);
    } catch (const std::exception& e) {
      logging::WithField("error", e.what()).Errorf("Could not start an HTTP connection");
    }
    // Also reached after an exception, so one connection that fails to start does not end
    // accepting.
    Accept();
  });
}

// Makes room if the process is short of resources, then schedules the next accept. Other errors
// close no connections and only wait.
void Server::Impl::OnAcceptError(error_code ec) {
  using std::chrono::milliseconds;
  using Dur = std::chrono::steady_clock::duration;
  const bool out_of_resources = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                                ec == asio::error::no_memory ||
                                ec == make_error_code(boost::system::errc::too_many_files_open_in_system);
  // Stays at the maximum, and so has no effect on the pause, unless some waiting connection is
  // still within its grace period.
  Dur next_in = Dur::max();
  size_t dropped = out_of_resources ? DropWaitingConnections(next_in) : 0;
  // A retry that must fail again waits, longer each time, so no thread spins on
  // it; not past the moment a waiting connection may be dropped.
  Dur pause = milliseconds(1);
  if (!dropped) {
    // Pauses run 5, 10, 20 and so on up to 1000 ms. If accept_pause is 40 ms and a connection
    // becomes droppable in 20 ms, the retry comes after 20.
    accept_pause = accept_pause.count() == 0 ? milliseconds(5) : std::min(accept_pause * 2, milliseconds(1000));
    pause = std::max<Dur>(std::min<Dur>(accept_pause, next_in), milliseconds(1));
  }
  auto now = std::chrono::steady_clock::now();
  if (now - last_accept_warning > std::chrono::seconds(10)) {
    last_accept_warning = now;
    logging::WithField("error", ec.message())
        .WithField("closed_waiting_connections", dropped)
        .Warnf("HTTP server could not accept a connection; retrying");
  }
  accept_timer.expires_after(pause);
  accept_timer.async_wait([this](error_code wait_ec) {
    // Shutdown cancels the timer, which arrives here as an error and must not start another
    // accept.
    if (wait_ec || stopping) return;
    Accept();
  });
}

// Returns how many connections were really dropped, and lowers next_in to the shortest time until
// a connection still in its grace period becomes a candidate.
size_t Server::Impl::DropWaitingConnections(std::chrono::steady_clock::duration& next_in) {
  using Clock = std::chrono::steady_clock;
  // A connection just accepted has had no chance to send: it is not yet a candidate.
  constexpr Clock::duration kGrace = std::chrono::milliseconds(50);
  const auto now = Clock::now().time_since_epoch();
  std::vector<std::pair<Clock::rep, std::shared_ptr<ConnBase>>> waiting;
  size_t all = 0;
  {
    std::lock_guard lock(mu);
    for (const auto& w : conns) {
      auto c = w.lock();
      if (!c) continue;
      auto since = c->WaitingSince();
      if (since == kNotWaiting) continue;
      // Counts those in their grace period too, so the quarter is taken of the whole crowd. With
      // 12 waiting and 2 past the grace, n is min(2, 3), which is 2.
      ++all;
      auto waited = now - Clock::duration(since);
      if (waited >= kGrace) {
        // The strong reference keeps the connection alive once mu is released, so Drop runs
        // without the lock.
        waiting.emplace_back(since, std::move(c));
      } else {
        next_in = std::min(next_in, kGrace - waited);
      }
    }
  }
  if (waiting.empty()) return 0;
  // A quarter of the waiting ones at a time, longest waiting first: enough to
  // reach a request queued behind a crowd of slow clients quickly, while the
  // ones with recent progress stay.
  const size_t n = std::min(waiting.size(), std::max<size_t>(1, all / 4));
  // Moves the n earliest start times to the front without sorting the rest. waiting is not empty
  // here, so n is at least 1 and n - 1 cannot wrap.
  std::nth_element(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n - 1), waiting.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t dropped = 0;
  // If every Drop reports false the sum is 0, and the caller backs off as if nothing could be
  // closed.
  for (size_t i = 0; i < n; ++i) dropped += waiting[i].second->Drop() ? 1 : 0;
  return dropped;
}

// Raises the soft limit on open files to the hard one, which needs no privilege. A soft limit that
// is already high enough is left alone.
Status RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return Unexpected(Error::Format("getrlimit: {}", std::strerror(errno)));
  rlim_t want = rl.rlim_max;
  if (want == RLIM_INFINITY) {
    // Linux refuses more than fs.nr_open.
    want = 1 << 20;
    // If the file cannot be opened or parsed, the 1048576 set above stands.
    if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
      unsigned long v = 0;
      if (std::fscanf(f, "%lu", &v) == 1 && v > 0) want = v;
      std::fclose(f);
    }
  }
  if (rl.rlim_cur >= want) return Ok();
  rl.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return Unexpected(Error::Format("setrlimit: {}", std::strerror(errno)));
  return Ok();
}

namespace {

// Runs an I/O context until it runs out of work. A completion that throws ends
// only itself (the connection code catches its own; this is the last guard).
void RunIO(asio::io_context& ctx) {
  for (;;) {
    try {
      // Returning normally means the context was stopped or has no work left. After an exception
      // it is not stopped, so run can be called again without a restart.
      ctx.run();
      return;
    } catch (const std::exception& e) {
      logging::WithField("error", e.what()).Errorf("Unhandled exception on an HTTP I/O thread");
    } catch (...) {
      logging::Errorf("Unhandled exception on an HTTP I/O thread");
    }
  }
}

}  // namespace

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
  if (impl_->options.io_threads < 1) impl_->options.io_threads = 1;
  if (impl_->options.worker_threads < 1) impl_->options.worker_threads = 1;
  // Starts at 1 because the main context counts as the first: four I/O threads mean three extra
  // contexts, each run by a single thread.
  for (int i = 1; i < impl_->options.io_threads; ++i) impl_->more_io.push_back(std::make_unique<asio::io_context>(1));
}

// Returns at once if Shutdown has been called before.
Server::~Server() { Shutdown(Duration::Seconds(1)); }

namespace {

int SelectHTTP11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                 void*) {
  // ALPN's wire format puts a length byte before each name, here 8 for http/1.1. It is static
  // because the selected pointer refers into it after this function returns.
  static const unsigned char kProto[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* sel = nullptr;
  // With no match OpenSSL still fills in a fallback name, so the result decides and not sel. The
  // refusal returned then lets the handshake go on without ALPN.
  if (SSL_select_next_proto(&sel, outlen, kProto, sizeof(kProto), in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Status Server::Listen(const std::string& address) {
  if (impl_->options.tls.enabled) {
    // Accept starts TLS connections whenever this is set.
    impl_->tls.emplace(ssl::context::tls_server);
    auto& ctx = *impl_->tls;
    SSL_CTX* native = ctx.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // Governs TLS 1.2 only; OpenSSL configures the TLS 1.3 suites separately.
    SSL_CTX_set_cipher_list(native, "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA:AES256-GCM-SHA384:AES256-SHA");
    SSL_CTX_set1_groups_list(native, "P-521:P-384:P-256");
    SSL_CTX_set_alpn_select_cb(native, SelectHTTP11, nullptr);
    error_code ec;
    ctx.use_certificate_chain_file(impl_->options.tls.cert_path, ec);
    if (ec) return Unexpected(Error::Format("tls: load certificate {}: {}", impl_->options.tls.cert_path, ec.message()));
    ctx.use_private_key_file(impl_->options.tls.key_path, ssl::context::pem, ec);
    if (ec) return Unexpected(Error::Format("tls: load key {}: {}", impl_->options.tls.key_path, ec.message()));
  }
  // The last colon is the port's, even with IPv6: [::1]:8080 gives the host [::1], whose brackets
  // are stripped below.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Unexpected(Error::Format("listen {}: missing port in address", address));
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code ec;
  asio::ip::address ip =
      host.empty() ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::make_address(host, ec);
  // Not a literal address, so it is looked up as a name. This blocks, and only the first result is
  // used.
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
  // Has to come before bind. It lets the IPv6 wildcard, which an empty host such as :8080 selects,
  // take IPv4 clients as well.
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

// Gives the real port after listening on port 0, and 0 while the acceptor is not open.
int Server::Port() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

// Blocks until a shutdown. The calling thread becomes the main I/O thread, so the extra threads
// number one less than io_threads.
Status Server::Serve() {
  auto& s = *impl_;
  // A shutdown that came first (an interrupt during start-up) closed the acceptor: nothing to serve.
  if (s.stopping) return Ok();
  if (!s.acceptor.is_open()) return Unexpected(Error::New("http: Serve before Listen"));
  if (s.serving.exchange(true)) return Ok();
  // Keeps run from returning while there are no connections. Shutdown clears the guards to let the
  // loops drain.
  s.guards.push_back(asio::make_work_guard(s.io));
  for (auto& c : s.more_io) s.guards.push_back(asio::make_work_guard(*c));
  s.pool.Start(s.options.worker_threads);
  asio::post(s.acceptor.get_executor(), [&s] { s.Accept(); });
  std::vector<paniccapture::Task> io_threads;
  for (auto& c : s.more_io) io_threads.push_back(paniccapture::Go("http io", [ctx = c.get()] { RunIO(*ctx); }));
  RunIO(s.io);
  for (auto& t : io_threads) t.Join();
  // No I/O thread is left to complete an operation, so workers blocked in RunOn must be woken
  // before the pool is stopped.
  s.StopWaiters();
  s.pool.Stop();
  // Complete what is still queued while every context is alive, so no
  // connection outlives the context its socket and timers belong to.
  for (int round = 0; round < 100; ++round) {
    size_t ran = 0;
    // A context whose run has returned does nothing until it is restarted. One handler may queue
    // another, even on a different context, hence rounds until none runs anything.
    s.io.restart();
    ran += s.io.poll();
    for (auto& c : s.more_io) {
      c->restart();
      ran += c->poll();
    }
    if (ran == 0) break;
  }
  {
    // Set under the lock so that Shutdown cannot miss the notification between its test and its
    // wait.
    std::lock_guard lock(s.mu);
    s.serve_done = true;
  }
  s.cv.notify_all();
  return Ok();
}

// Stops accepting, closes idle connections, gives running requests the grace period, then forces
// the rest shut and waits for Serve to finish. It must not run on an I/O thread: Serve joins those
// before setting serve_done, so the wait would never end.
void Server::Shutdown(Duration grace) {
  auto& s = *impl_;
  // Only the first call does the work; later ones return without waiting for it.
  if (s.stopping.exchange(true)) return;
  {
    std::promise<void> closed;
    asio::post(s.acceptor.get_executor(), [&s, &closed] {
      error_code ec;
      s.acceptor.close(ec);
      s.accept_timer.cancel();
      closed.set_value();
    });
    // While serving, the acceptor is used from its executor, so it is closed there. When not
    // serving nothing would run the posted job, and the close happens directly below.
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
    // Strong references are collected under the lock and used after it is released, so the close
    // calls do not run with mu held.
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
    // Whether the requests finished or the grace ran out, the forced close follows.
    s.cv.wait_for(lock, ToChrono(grace), [&] { return s.inflight == 0; });
  }
  // Close what is left and let the I/O threads run out of work, so every pending
  // operation ends normally; stop them outright only if that takes too long.
  {
    // Collected afresh, since a handler running during the grace period may have added a
    // websocket.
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
    // No time limit here: Serve uses the contexts and the pool until it sets serve_done, so
    // returning earlier would let them be destroyed under it.
    s.cv.wait(lock, [&] { return s.serve_done; });
  }
}

}  // namespace orvalo::httpd
