#pragma once
// Forwards a run's ports on the local network's internet gateway by UPnP and
// clears them again. The gateway client sits behind Gateway so tests use a fake.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "libs/core/context.h"
#include "libs/core/duration.h"
#include "libs/core/expected.h"

namespace orvalo::upnp {

extern const Error ErrNoGateway;          // "no UPnP-enabled gateway found"
extern const Error ErrNoInternalAddress;  // "could not determine internal IP"

// One internet gateway device found on the network.
class Gateway {
 public:
  virtual ~Gateway() = default;
  // This host's address on the gateway's network.
  virtual Expected<std::string> InternalIP() = 0;
  virtual Status AddPortMapping(const std::string& protocol, uint16_t external_port, const std::string& internal_client,
                                uint16_t internal_port, bool enabled, const std::string& description,
                                uint32_t lease_seconds) = 0;
  virtual Status DeletePortMapping(const std::string& protocol, uint16_t external_port) = 0;
};

// Finds a gateway within the context's life: ErrNoGateway when none answers,
// the context's error when it ends first.
using Discoverer = std::function<Expected<std::unique_ptr<Gateway>>(const Context&)>;

// Discovery with miniupnpc (WAN PPP and WAN IP connection services).
Discoverer MiniupnpcDiscoverer();

// The ports of one run. SetUp and Teardown may be called from different tasks;
// Teardown ends a SetUp still in progress and waits for it, so it always sees a
// finished one. Each is bounded by kTimeLimit, so a stop stays well inside its
// 10 seconds.
class UPnP {
 public:
  static constexpr Duration kTimeLimit = Duration::Seconds(4);

  explicit UPnP(std::map<std::string, uint16_t> ports, Discoverer discover = MiniupnpcDiscoverer());

  // Finds the gateway and forwards, for TCP and then UDP, every port whose name
  // does not begin with "_". The first failure ends it; mappings made stay.
  Status SetUp(const Context& ctx);
  // Clears those mappings on the gateway SetUp found; nothing without one. An
  // entry fails only when both deletions fail, with the TCP deletion's error.
  Status Teardown();

 private:
  const std::map<std::string, uint16_t> ports_;
  const Discoverer discover_;
  std::mutex run_mu_;  // held by SetUp and Teardown for their whole run
  std::mutex cancel_mu_;
  std::function<void()> cancel_setup_;  // guarded by cancel_mu_
  bool torn_down_ = false;              // guarded by cancel_mu_; a later SetUp does nothing
  std::unique_ptr<Gateway> router_;     // guarded by run_mu_
};

}  // namespace orvalo::upnp
