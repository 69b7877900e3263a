#include "pkg/portutil/portutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

namespace orvalo::portutil {
namespace {

std::mutex mu;
std::set<uint16_t> udp_claims;  // guarded by mu
std::set<uint16_t> tcp_claims;  // guarded by mu

bool CanBind(int type, uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (type == SOCK_STREAM) {
    // Lets a port whose last connection lingers in TIME_WAIT count as free, as
    // a server's own listener would. Never on the UDP probe: there it would
    // let the bind share a port that is in use.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (ok && type == SOCK_STREAM) ok = ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool FreeForUDP(uint16_t port) { return CanBind(SOCK_DGRAM, port); }
bool FreeForTCP(uint16_t port) { return CanBind(SOCK_STREAM, port); }

Expected<uint16_t> FreeTCPUDPPortInRange(uint16_t first, uint16_t end, const std::set<uint16_t>* in_use) {
  std::lock_guard lock(mu);
  for (uint32_t p = first; p < end; ++p) {
    auto port = static_cast<uint16_t>(p);
    if (udp_claims.count(port) || tcp_claims.count(port) || (in_use && in_use->count(port))) continue;
    if (!FreeForUDP(port)) continue;
    udp_claims.insert(port);
    if (FreeForTCP(port)) {
      tcp_claims.insert(port);
      return port;
    }
    udp_claims.erase(port);
  }
  return Unexpected(Error::Format("host: could not find free tcp/udp port in range: {}-{}", first, end));
}

Expected<uint16_t> FreeTCPUDPPort(const std::set<uint16_t>* in_use) {
  return FreeTCPUDPPortInRange(kFirstPort, kEndPort, in_use);
}

}  // namespace orvalo::portutil
