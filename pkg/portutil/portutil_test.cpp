#include "pkg/portutil/portutil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <set>

namespace orvalo::portutil {
namespace {

// A socket bound on 0.0.0.0, held for the test's life.
class Held {
 public:
  Held(int type, uint16_t port) : fd_(::socket(AF_INET, type, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (bound_ && type == SOCK_STREAM) ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Held() { ::close(fd_); }
  bool Bound() const { return bound_; }
  uint16_t Port() const { return port_; }

 private:
  int fd_;
  bool bound_ = false;
  uint16_t port_ = 0;
};

// A range of ports near one the kernel just gave us, so other programs on the
// host are unlikely to hold them.
uint16_t Base() {
  Held probe(SOCK_DGRAM, 0);
  return static_cast<uint16_t>(probe.Port() > 60000 ? probe.Port() - 5000 : probe.Port());
}

TEST(FreeTCPUDPPort, ClaimsAreNeverHandedOutTwice) {
  auto a = FreeTCPUDPPort(nullptr);
  auto b = FreeTCPUDPPort(nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_GE(*a, kFirstPort);
  EXPECT_LT(*b, kEndPort);
  EXPECT_TRUE(FreeForUDP(*a)) << "handed out while still unused on the host";
}

// Whether another program on the host holds port now (for either protocol).
bool TakenOnHost(uint16_t port) { return !FreeForUDP(port) || !FreeForTCP(port); }

// Runs scenario on fresh windows of ports until one runs undisturbed. Other
// programs open ports in the kernel's ephemeral range at any time, and this
// process's claims outlive a test (--gtest_repeat), so each window is new and
// free when picked; a run counts as disturbed only when the port it expected
// was indeed taken on the host meanwhile, so a wrong answer is never retried
// away.
void OnFreshWindow(uint16_t size, const std::function<bool(uint16_t)>& scenario) {
  static std::set<uint16_t> used;  // first ports of earlier windows
  for (int attempt = 0; attempt < 20; ++attempt) {
    uint16_t base = Base();
    bool fresh = true;
    for (uint16_t b : used) fresh &= base + size <= b || b + size <= base;
    for (uint16_t p = base; fresh && p < base + size; ++p) fresh &= !TakenOnHost(p);
    if (!fresh) continue;
    used.insert(base);
    if (scenario(base)) return;
  }
  ADD_FAILURE() << "every window of ports was disturbed by other programs";
}

TEST(FreeTCPUDPPort, SkipsPortsInUseAndGivenOnes) {
  OnFreshWindow(11, [](uint16_t base) {
    Held udp(SOCK_DGRAM, base);
    std::optional<Held> tcp;
    tcp.emplace(SOCK_STREAM, static_cast<uint16_t>(base + 1));
    if (!udp.Bound() || !tcp->Bound()) return false;  // taken since the window was picked
    std::set<uint16_t> given = {static_cast<uint16_t>(base + 2)};

    auto p = FreeTCPUDPPortInRange(base, static_cast<uint16_t>(base + 10), &given);
    if (!p && TakenOnHost(static_cast<uint16_t>(base + 3))) return false;
    if (p && *p != base + 3 && TakenOnHost(static_cast<uint16_t>(base + 3))) return false;
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return true;
    EXPECT_EQ(*p, base + 3) << "UDP-taken, TCP-taken and given ports are skipped";

    // The TCP-taken port did not stay claimed: once free it is handed out.
    tcp.reset();
    auto q = FreeTCPUDPPortInRange(static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 10), &given);
    if ((!q || *q != base + 1) && TakenOnHost(static_cast<uint16_t>(base + 1))) return false;
    EXPECT_TRUE(q) << q.error().Message();
    if (q) {
      EXPECT_EQ(*q, base + 1);
    }
    return true;
  });
}

TEST(FreeTCPUDPPort, ExhaustedRangeNamesIt) {
  uint16_t base = Base();
  Held a(SOCK_DGRAM, base);
  Held b(SOCK_STREAM, static_cast<uint16_t>(base + 1));
  auto r = FreeTCPUDPPortInRange(base, static_cast<uint16_t>(base + 2), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), fmt::format("host: could not find free tcp/udp port in range: {}-{}", base, base + 2));
}

TEST(FreeTCPUDPPort, UdpProbeDoesNotShareABoundPort) {
  // A socket bound with SO_REUSEADDR must still make the port look used.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  EXPECT_FALSE(FreeForUDP(ntohs(a.sin_port)));
  ::close(fd);
}

}  // namespace
}  // namespace orvalo::portutil
