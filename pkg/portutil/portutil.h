#pragma once
// Hands out ports free for both UDP and TCP on the host. A port handed out is
// claimed for the life of the process and never handed out again, even when it
// is still unused on the host.

#include <cstdint>
#include <set>

#include "libs/core/expected.h"

namespace orvalo::portutil {

inline constexpr uint16_t kFirstPort = 9600;
inline constexpr uint16_t kEndPort = 20000;  // not tested

// The first port from kFirstPort that is claimed by no earlier call, not in
// in_use, and free on 0.0.0.0 for UDP and for TCP. Fails with
// "host: could not find free tcp/udp port in range: 9600-20000".
Expected<uint16_t> FreeTCPUDPPort(const std::set<uint16_t>* in_use = nullptr);

// The same search over [first, end).
Expected<uint16_t> FreeTCPUDPPortInRange(uint16_t first, uint16_t end, const std::set<uint16_t>* in_use);

bool FreeForUDP(uint16_t port);
bool FreeForTCP(uint16_t port);

}  // namespace orvalo::portutil
