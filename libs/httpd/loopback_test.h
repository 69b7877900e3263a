#pragma once
// Raw exchanges with a server on a loopback port over plain sockets, for the
// server's tests and its fuzzer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

namespace orvalo::httpd::testing {

// Connects fd (a fresh socket when -1) to the loopback port; the socket, or -1.
inline int ConnectLoopback(int port, int fd = -1) {
  if (fd < 0) fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes, or until timeout; what arrived.
inline std::string ReadUntilClosed(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends raw bytes and reads until the server closes or timeout.
inline std::string RawExchange(int port, std::string_view data,
                               std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "connect failed";
  (void)SendAll(fd, data);
  std::string out = ReadUntilClosed(fd, timeout);
  ::close(fd);
  return out;
}

}  // namespace orvalo::httpd::testing
