#pragma once
// The server's shared state, for the server and connection units only. It names
// no Beast type, so the thin server unit never parses the HTTP or websocket code.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "libs/httpd/server.h"
#include "libs/httpd/websocket.h"
#include "libs/httpd/worker_pool.h"

namespace orvalo::httpd {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline std::chrono::steady_clock::duration ToChrono(Duration d) { return std::chrono::nanoseconds(d.Count()); }

extern const Error ErrConnectionGone;  // "http: connection closed"

// WaitingSince of a connection that does not wait on its client.
inline constexpr std::chrono::steady_clock::rep kNotWaiting = std::numeric_limits<std::chrono::steady_clock::rep>::max();

class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // Since when the connection waits on its client without progress (reading a
  // request's header or body, or kept alive between requests); kNotWaiting while
  // a handler or a response is under way. Any thread.
  virtual std::chrono::steady_clock::rep WaitingSince() const = 0;
  // Closes the connection when it waits for a request (used by Shutdown).
  virtual void CloseIfIdle() = 0;
  // Closes the connection whatever it is doing.
  virtual void ForceClose() = 0;
  // Closes the connection if it still waits on its client; true when it did.
  virtual bool Drop() = 0;
};

class WsBase : public WebSocket {
 public:
  virtual void CloseForShutdown() = 0;
  virtual void ForceClose() = 0;
};

// A thread waiting in RunOn: woken by the operation's completion or by the I/O
// threads' end.
struct RunOnWaiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  boost::system::error_code ec;
};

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
  asio::steady_timer accept_timer{acceptor.get_executor()};  // the pause after a failed accept
  std::chrono::milliseconds accept_pause{0};                  // the acceptor's strand only
  std::chrono::steady_clock::time_point last_accept_warning;
  std::optional<asio::ssl::context> tls;
  WorkerPool pool;
  std::atomic<bool> stopping{false};
  std::atomic<bool> serving{false};
  std::mutex mu;
  std::condition_variable cv;
  int inflight = 0;  // requests handed to a worker and not yet answered
  bool serve_done = false;
  std::set<std::weak_ptr<ConnBase>, std::owner_less<>> conns;
  std::set<std::weak_ptr<WsBase>, std::owner_less<>> sockets;
  // Threads in RunOn, woken when the I/O threads stop (then nothing completes).
  std::mutex waiters_mu;
  std::set<RunOnWaiter*> waiters;
  std::atomic<bool> io_stopped{false};  // set under waiters_mu

  void Accept();
  void OnAcceptError(boost::system::error_code ec);
  // Closes the quarter of the connections waiting on their clients that has waited
  // longest; how many it closed. next_in: how soon one not yet a candidate becomes one.
  size_t DropWaitingConnections(std::chrono::steady_clock::duration& next_in);
  void StopWaiters();
  void RequestDone() {
    std::lock_guard lock(mu);
    --inflight;
    cv.notify_all();
  }
};

using Completion = std::function<void(boost::system::error_code)>;

// Runs op on the executor and sleeps until the completion it reports. Waiting ends
// early, with ErrConnectionGone, once the I/O threads have stopped.
Status RunOn(Server::Impl& srv, const asio::any_io_executor& ex, std::function<void(Completion)> op);

// An exception escaped a handler: logs it (with the stack in debug mode).
void LogHandlerException(const ServerOptions& options, const Request& req, const std::string& what);

// Start serving an accepted socket; the connection is returned for Shutdown's list.
std::shared_ptr<ConnBase> StartPlainConnection(Server::Impl& srv, tcp::socket socket, std::string remote);
std::shared_ptr<ConnBase> StartTLSConnection(Server::Impl& srv, tcp::socket socket, std::string remote);

}  // namespace orvalo::httpd
