// Whole requests through the real server on a loopback port: header fields,
// bodies of fixed length and chunked, trailers, pipelined requests and websocket
// frames after an upgrade. Every input is answered with an HTTP response or a
// close, never a hang, and the server keeps answering.
#include <stdlib.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "libs/httpd/loopback_test.h"
#include "libs/httpd/server.h"
#include "libs/httpd/websocket.h"
#include "pkg/paniccapture/paniccapture.h"

namespace {

using namespace orvalo;
using namespace std::chrono_literals;

class OneMessage : public httpd::WebSocketFeed {
 public:
  std::optional<std::string> Next() override {
    if (sent_) return std::nullopt;
    sent_ = true;
    return "hello";
  }
  void Ended(httpd::WebSocketEnd, const Error&) override {}

 private:
  bool sent_ = false;
};

void Handle(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.path == "/ws") {
    if (auto ws = httpd::AcceptWebSocket(w, r)) (*ws)->Start(std::make_shared<OneMessage>());
    return;
  }
  if (r.path == "/stream") {
    for (int i = 0; i < 3; ++i) {
      w.Write(std::string(1000, 's'));
      w.Flush();
    }
    return;
  }
  w.Header().Set("Content-Type", "text/plain");
  w.Write(r.method + " " + std::to_string(r.headers.All().size()) + " " + std::to_string(r.body.size()) +
          (r.body_file.empty() ? "" : " spilled"));
}

// A server with small limits, so that short inputs reach them, for the life of
// the process: shut down and its folder removed at exit, so the fuzzer ends.
class Served {
 public:
  Served() {
    char dir[] = "/tmp/orvalo-request-fuzzer-XXXXXX";
    if (!::mkdtemp(dir)) __builtin_trap();
    temp_ = dir;
    httpd::ServerOptions o;
    o.max_header_bytes = 8 << 10;
    o.max_field_bytes = 1 << 10;
    o.memory_body_bytes = 1 << 10;
    o.max_body_bytes = 64 << 10;
    o.temp_dir = temp_;
    o.worker_threads = 4;
    server_ = std::make_unique<httpd::Server>(Handle, o);
    if (!server_->Listen("127.0.0.1:0")) __builtin_trap();
    serving_ = paniccapture::Go("serve", [this] { (void)server_->Serve(); });
  }
  ~Served() {
    server_->Shutdown(Duration::Seconds(1));
    serving_.Join();
    std::error_code ec;
    std::filesystem::remove_all(temp_, ec);
  }
  int Port() const { return server_->Port(); }

 private:
  std::string temp_;
  std::unique_ptr<httpd::Server> server_;
  paniccapture::Task serving_;
};

int Port() {
  static Served served;
  return served.Port();
}

// The request the input's first byte starts, the rest of the input following it.
std::string Request(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: return rest;
    case 1: return "POST /up HTTP/1.1\r\nHost: f\r\nTransfer-Encoding: chunked\r\n\r\n" + rest;
    case 2:
      return "GET /ws HTTP/1.1\r\nHost: f\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" + rest;
    case 3: return "GET / HTTP/1.1\r\nHost: f\r\n" + rest;
    case 4: return "POST /up HTTP/1.1\r\nHost: f\r\nContent-Length: " + std::to_string(rest.size()) + "\r\n\r\n" + rest;
    default: return "GET /stream HTTP/1.1\r\n" + rest;
  }
}

// Sends all, says it is done sending, and reads until the server closes.
std::optional<std::string> Exchange(const std::string& request) {
  int fd = httpd::testing::ConnectLoopback(Port());
  if (fd < 0) __builtin_trap();
  (void)httpd::testing::SendAll(fd, request);
  ::shutdown(fd, SHUT_WR);
  std::string out;
  bool closed = false;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  char buf[16384];
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) {
      closed = true;
    } else {
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (!closed) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto out = Exchange(Request(data, size));
  if (!out) __builtin_trap();  // neither answered nor closed
  if (!out->empty() && out->rfind("HTTP/1.", 0) != 0) __builtin_trap();
  static int n = 0;
  if (++n % 64 == 0) {
    auto probe = Exchange("GET / HTTP/1.1\r\nHost: f\r\nConnection: close\r\n\r\n");
    if (!probe || probe->rfind("HTTP/1.1 200", 0) != 0) __builtin_trap();  // the server stopped answering
  }
  return 0;
}
