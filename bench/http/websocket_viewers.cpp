// Log viewers over websockets: live viewers of a log that moves, plus one that
// never reads, first 100 and then 1,000 in the same run. The server (the
// program's own log stream handler) runs in a child process, so the resident
// memory and threads printed are the server's alone. Per phase: the lines each
// live viewer got per second against the lines written, how far the slowest
// lags the newest line at the end (a viewer more than a second of lines behind
// is falling behind), and the server's memory and threads.
// Usage: websocket_viewers_bench [LINES_PER_SECOND] [SECONDS_PER_PHASE]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libs/httpd/server.h"
#include "libs/httprouter/router.h"
#include "libs/logview/logview.h"
#include "orvalo/logs_handler.h"
#include "orvalo/registrar.h"
#include "pkg/paniccapture/paniccapture.h"

namespace {

using namespace orvalo;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The child: serves the stream and writes rate lines a second until SIGTERM.
int Serve(int port_pipe, int rate) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  (void)httpd::RaiseOpenFileLimit();
  auto viewer = std::make_shared<logview::LogViewer>(std::make_shared<logview::Broadcaster>(logview::kBroadcastQueue));
  auto log = viewer->NewBuffer(logview::LogType::kManager);
  httprouter::Router router;
  auto logs = std::make_shared<LogsHandler>(LogsHandler::Deps{viewer, {}});
  router.Get("/api/logs", Endpoint(logs, &LogsHandler::Stream));
  httpd::Server server(router.AsHandler());
  if (!server.Listen("127.0.0.1:0")) return 1;
  int port = server.Port();
  if (::write(port_pipe, &port, sizeof(port)) != sizeof(port)) return 1;
  ::close(port_pipe);

  std::atomic<bool> stop{false};
  auto writer = paniccapture::Go("log writer", [&] {
    const auto step = std::chrono::nanoseconds(1000000000 / rate);
    auto next = Clock::now();
    for (uint64_t n = 0; !stop; ++n) {
      (void)log->Write("level=info msg=\"line " + std::to_string(n) + "\"\n");
      // A writer held up does not catch up in a burst: the rate stays even.
      next = std::max(next + step, Clock::now());
      std::this_thread::sleep_until(next);
    }
  });
  auto waiter = paniccapture::Go("signal", [&] {
    int sig = 0;
    sigwait(&set, &sig);
    stop = true;
    server.Shutdown(Duration::Seconds(2));
  });
  (void)server.Serve();
  waiter.Join();
  writer.Join();
  viewer->Close();
  return 0;
}

struct ProcStatus {
  long rss_kb = 0;
  int threads = 0;
};

ProcStatus StatusOf(pid_t pid) {
  ProcStatus s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stoi(line.substr(8));
  }
  return s;
}

// Counts the log lines in each message after the first (the kept text).
class Viewer : public std::enable_shared_from_this<Viewer> {
 public:
  explicit Viewer(asio::io_context& io) : ws_(io) {}

  bool Connect(int port, bool stalled) {
    auto& sock = beast::get_lowest_layer(ws_).socket();
    beast::error_code ec;
    sock.open(tcp::v4(), ec);
    // The stalled viewer's kernel buffers fill at once.
    if (stalled) sock.set_option(asio::socket_base::receive_buffer_size(4096), ec);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    if (ec) return false;
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/api/logs", ec);
    return !ec;
  }
  void Read() {
    auto self = shared_from_this();
    ws_.async_read(buf_, [self](beast::error_code ec, size_t) {
      if (ec) return;
      auto data = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      if (self->messages_++ > 0) {
        uint64_t n = 0;
        for (size_t p = data.find("\\n"); p != std::string::npos; p = data.find("\\n", p + 2)) ++n;
        self->lines_ += n;
        // The newest line's number tells how many the log has written.
        if (auto at = data.rfind("line "); at != std::string::npos)
          self->last_ = std::strtoull(data.c_str() + at + 5, nullptr, 10);
      }
      self->Read();
    });
  }
  void Close() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }
  uint64_t Lines() const { return lines_; }
  uint64_t Last() const { return last_; }

 private:
  beast::websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  std::atomic<uint64_t> lines_{0};
  std::atomic<uint64_t> last_{0};
  uint64_t messages_ = 0;
};

void Phase(pid_t server, int port, int rate, int viewers, int seconds) {
  constexpr int kClientThreads = 4;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int i = 0; i < kClientThreads; ++i) ios.push_back(std::make_unique<asio::io_context>());
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  for (auto& io : ios) {
    guards.push_back(asio::make_work_guard(*io));
    threads.emplace_back([io = io.get()] { io->run(); });
  }
  // Each viewer reads from the moment it is in, so none starts with a backlog.
  std::vector<std::shared_ptr<Viewer>> live;
  for (int i = 0; i < viewers; ++i) {
    auto& io = *ios[i % kClientThreads];
    auto v = std::make_shared<Viewer>(io);
    if (!v->Connect(port, false)) {
      std::fprintf(stderr, "viewer %d could not connect\n", i);
      break;
    }
    asio::post(io, [v] { v->Read(); });
    live.push_back(std::move(v));
  }
  Viewer stalled(*ios[0]);
  if (!stalled.Connect(port, true)) std::fprintf(stderr, "the stalled viewer could not connect\n");

  std::this_thread::sleep_for(std::chrono::seconds(2));  // all subscribed, first messages read
  auto newest = [&] {
    uint64_t n = 0;
    for (auto& v : live) n = std::max(n, v->Last());
    return n;
  };
  std::vector<uint64_t> before;
  for (auto& v : live) before.push_back(v->Lines());
  const uint64_t first = newest();
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  const double written = (newest() - first) / took;
  std::vector<double> per_viewer;
  for (size_t i = 0; i < live.size(); ++i) per_viewer.push_back((live[i]->Lines() - before[i]) / took);
  ProcStatus st = StatusOf(server);

  // Rates over a window jitter with how lines are batched at its edges; the
  // lag behind the newest line is what shows a viewer falling behind.
  const uint64_t last = newest();
  uint64_t max_lag = 0;
  size_t behind = 0;
  for (auto& v : live) {
    const uint64_t lag = last - std::min(last, v->Last());
    max_lag = std::max(max_lag, lag);
    behind += lag > static_cast<uint64_t>(rate) ? 1 : 0;
  }
  std::sort(per_viewer.begin(), per_viewer.end());
  std::printf("%5d viewers (+1 stalled): lines/s per viewer min %.0f median %.0f of %.0f written; "
              "largest lag %llu lines, behind by over 1 s: %zu; server RSS %.1f MB, threads %d\n",
              viewers, per_viewer.empty() ? 0.0 : per_viewer.front(),
              per_viewer.empty() ? 0.0 : per_viewer[per_viewer.size() / 2], written,
              static_cast<unsigned long long>(max_lag), behind, st.rss_kb / 1024.0, st.threads);
  std::fflush(stdout);

  for (auto& io : ios) io->stop();
  for (auto& t : threads) t.join();
  for (auto& v : live) v->Close();
  stalled.Close();
  live.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the server lets go of them
}

}  // namespace

int main(int argc, char** argv) {
  const int rate = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  // Forked before any thread starts.
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(fds[0]);
    ::_exit(Serve(fds[1], rate));
  }
  ::close(fds[1]);
  int port = 0;
  if (::read(fds[0], &port, sizeof(port)) != sizeof(port)) return 1;
  ::close(fds[0]);
  (void)httpd::RaiseOpenFileLimit();

  ProcStatus idle = StatusOf(child);
  std::printf("server idle: RSS %.1f MB, threads %d\n", idle.rss_kb / 1024.0, idle.threads);
  for (int viewers : {100, 1000}) Phase(child, port, rate, viewers, seconds);

  ::kill(child, SIGTERM);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
