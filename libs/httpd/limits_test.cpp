// What an anonymous client can send the server: oversized fields, chunked
// bodies with framing games, bodies that never finish, and more connections
// than there are descriptors. Each answer is a status or a close, and the
// server keeps answering.
#include <sys/resource.h>
#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/httpd/fixture_test.h"
#include "libs/httpd/server.h"

namespace orvalo::httpd {
namespace {

using namespace std::chrono_literals;
using testing::ConnectLoopback;
using testing::RawExchange;
using testing::ReadUntilClosed;
using testing::Running;
using testing::SendAll;

std::string StatusOf(const std::string& response) { return response.substr(0, 12); }

std::string Get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

// "name: value" repeated into a chunked POST's trailer, or its header.
std::string Chunked(std::string_view chunks, std::string_view trailer = "") {
  return "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
         std::string(chunks) + "0\r\n" + std::string(trailer) + "\r\n";
}

size_t ResidentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

// User and system time of the whole process.
std::chrono::microseconds ProcessCPU() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

TEST(Limits, LongFieldsAreRefusedOnEveryIOThread) {
  ServerOptions o;
  o.io_threads = 3;
  Running r([](ResponseWriter& w, Request&) { w.Write("ok"); }, o);
  const std::string longv(70000, 'a');
  struct Case {
    std::string name;
    std::string request;
  };
  for (const Case& c : std::vector<Case>{
           {"header", "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + longv + "\r\nConnection: close\r\n\r\n"},
           {"cookie", "GET / HTTP/1.1\r\nHost: x\r\nCookie: a=" + longv + "\r\nConnection: close\r\n\r\n"},
           {"near the total limit",
            "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(1000000, 'a') + "\r\nConnection: close\r\n\r\n"},
           {"trailer", Chunked("3\r\nabc\r\n", "X-Long: " + longv + "\r\n")},
       }) {
    SCOPED_TRACE(c.name);
    // Connections go to the I/O threads in turn: each one meets the field twice.
    for (int i = 0; i < 2 * o.io_threads; ++i) {
      EXPECT_EQ(StatusOf(RawExchange(r.Port(), c.request)), "HTTP/1.1 431");
      EXPECT_EQ(StatusOf(RawExchange(r.Port(), Get("/"))), "HTTP/1.1 200") << "the server answers after it";
    }
  }
}

TEST(Limits, ChunkedBodiesCountEveryByteAndCapExtensions) {
  ServerOptions o;
  o.max_body_bytes = 10000;
  Running r([](ResponseWriter& w, Request& req) { w.Write("got " + std::to_string(req.body.size())); }, o);
  auto chunk = [](std::string_view ext) { return "1;" + std::string(ext) + "\r\nx\r\n"; };
  std::string small_framed;
  for (int i = 0; i < 1000; ++i) small_framed += chunk("e=abcdefghij");  // 1,000 body bytes, 19,000 on the wire
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  };
  for (const Case& c : std::vector<Case>{
           // The extension's text starts at its ";".
           {"extension at the cap", Chunked(chunk("e=" + std::string(397, 'v'))), "HTTP/1.1 200"},
           {"extension above the cap", Chunked(chunk("e=" + std::string(398, 'v'))), "HTTP/1.1 400"},
           {"framing beyond the body limit", Chunked(small_framed), "HTTP/1.1 413"},
           {"trailer within the limit", Chunked(chunk("a"), "X-Sum: 1\r\n"), "HTTP/1.1 200"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusOf(RawExchange(r.Port(), c.request)), c.status);
  }

  // An endless extension is refused long before it is held in memory.
  const std::string head = "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;e=";
  const std::string endless(32 << 20, 'v');
  const size_t before = ResidentBytes();
  int fd = ConnectLoopback(r.Port());
  ASSERT_GE(fd, 0);
  (void)SendAll(fd, head);
  (void)SendAll(fd, endless);  // may fail once the server has answered and closed
  std::string out = ReadUntilClosed(fd, 5s);
  ::close(fd);
  EXPECT_EQ(StatusOf(out), "HTTP/1.1 400");
  EXPECT_LT(ResidentBytes(), before + (8 << 20)) << "the extension was not buffered";
}

TEST(Limits, BodiesWithoutProgressAreCut) {
  ServerOptions o;
  o.body_timeout = Duration::Milliseconds(300);
  Running r([](ResponseWriter& w, Request& req) { w.Write("got " + std::to_string(req.body.size())); }, o);
  const std::string head = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nConnection: close\r\n\r\n";

  // Three bytes, then nothing: the connection ends soon after the time limit, unanswered.
  int stalled = ConnectLoopback(r.Port());
  ASSERT_GE(stalled, 0);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(SendAll(stalled, head + "abc"));
  EXPECT_EQ(ReadUntilClosed(stalled, 5s), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ::close(stalled);

  // A body that keeps moving takes as long as it needs, well past the limit.
  int slow = ConnectLoopback(r.Port());
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(SendAll(slow, head));
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(SendAll(slow, "x"));
  }
  std::string out = ReadUntilClosed(slow, 5s);
  ::close(slow);
  EXPECT_EQ(StatusOf(out), "HTTP/1.1 200");
  EXPECT_NE(out.find("got 10"), std::string::npos);
}

// The soft file limit for one test, put back after it.
class FileLimit {
 public:
  FileLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~FileLimit() {
    for (int fd : fillers_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // Leaves room for exactly `room` more descriptors; false when the hard limit is too low.
  bool LeaveRoom(int room) {
    int highest = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') highest = std::max(highest, std::atoi(e->d_name));
      ::closedir(d);
    }
    // New descriptors take the lowest free numbers: fill the free ones below the highest.
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) {
      if (fd > highest) {
        ::close(fd);
        break;
      }
      fillers_.push_back(fd);
    }
    rlimit rl = saved_;
    rl.rlim_cur = static_cast<rlim_t>(highest + 1 + room);
    return rl.rlim_cur <= saved_.rlim_max && ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
  }
  rlimit saved() const { return saved_; }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
};

std::vector<int> Sockets(int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) fds.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  return fds;
}

void CloseAll(const std::vector<int>& fds) {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

// A thousand clients that send one body byte and wait, more than the server has
// descriptors for: it drops those that waited longest, and a normal request
// behind them is answered.
TEST(Limits, SlowClientsCannotStarveANormalRequest) {
  constexpr int kSlow = 1000;
  Running r([](ResponseWriter& w, Request& req) { w.Write(req.method == "GET" ? "ok" : "uploaded"); });
  FileLimit limit;
  // The clients' own sockets come first, so only the server runs out.
  auto clients = Sockets(kSlow + 1);
  ASSERT_TRUE(std::all_of(clients.begin(), clients.end(), [](int fd) { return fd >= 0; }));
  if (!limit.LeaveRoom(128)) GTEST_SKIP() << "the hard file limit is too low for this test";
  const std::string slow = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nx";
  for (int i = 0; i < kSlow; ++i) {
    ASSERT_GE(ConnectLoopback(r.Port(), clients[i]), 0) << i;
    ASSERT_TRUE(SendAll(clients[i], slow));
  }
  int normal = ConnectLoopback(r.Port(), clients[kSlow]);
  ASSERT_GE(normal, 0);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(SendAll(normal, Get("/")));
  std::string out = ReadUntilClosed(normal, 10s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(StatusOf(out), "HTTP/1.1 200");
  EXPECT_LT(took, 1s);
  CloseAll(clients);
}

// When every descriptor serves a handler in progress nothing can be dropped: the
// acceptor pauses instead of spinning, and takes the waiting clients once
// handlers are done.
TEST(Limits, AcceptPausesWhileNothingCanBeDropped) {
  constexpr int kClients = 60;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> holding{0};
  ServerOptions o;
  o.worker_threads = kClients;
  Running r([&](ResponseWriter& w, Request&) {
    holding++;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    w.Write("held");
  }, o);
  FileLimit limit;
  auto clients = Sockets(kClients);
  if (!limit.LeaveRoom(20)) GTEST_SKIP() << "the hard file limit is too low for this test";
  for (int fd : clients) {
    ASSERT_GE(ConnectLoopback(r.Port(), fd), 0);
    ASSERT_TRUE(SendAll(fd, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // The server takes what its descriptors allow, then keeps failing to accept.
  for (int i = 0; i < 200 && holding < 10; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(holding, 10);
  ASSERT_LT(holding, kClients);
  const auto cpu = ProcessCPU();
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(ProcessCPU() - cpu, 150ms) << "a thread spins on the failing accept";

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (int fd : clients) {
    // Each answer arrives; the connection is kept alive, so read only the answer.
    std::string got;
    while (got.find("held") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_NE(got.find("held"), std::string::npos);
  }
  CloseAll(clients);
}

TEST(Limits, OpenFileLimitIsRaisedToTheHardOne) {
  FileLimit limit;
  rlimit rl = limit.saved();
  if (rl.rlim_max == RLIM_INFINITY || rl.rlim_max < 512) GTEST_SKIP() << "no finite hard limit to raise to";
  rl.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  ASSERT_TRUE(RaiseOpenFileLimit());
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, rl.rlim_max);
}

}  // namespace
}  // namespace orvalo::httpd
