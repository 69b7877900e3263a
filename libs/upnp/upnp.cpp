/*
 * Finds an internet gateway with miniupnpc and opens or clears TCP and UDP port mappings on it.
 * SetUp runs the discoverer, keeps the gateway in router_ and adds the mappings; Teardown deletes
 * them through the same gateway. run_mu_ makes the two take turns, while cancel_mu_ is held only
 * briefly so that Teardown can cancel a SetUp that still holds run_mu_. Neither method waits for
 * run_mu_ while holding cancel_mu_; doing so could deadlock with the end of SetUp, which takes
 * cancel_mu_ under run_mu_.
 */
#include "libs/upnp/upnp.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace orvalo::upnp {

const Error ErrNoGateway = Error::New("no UPnP-enabled gateway found");
const Error ErrNoInternalAddress = Error::New("could not determine internal IP");

namespace {

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

class MiniupnpcGateway : public Gateway {
 public:
  // Takes over the strings inside urls: the struct is copied with its pointers and the destructor
  // frees them, so the caller must not.
  MiniupnpcGateway(UPNPUrls urls, IGDdatas data, std::string lan) : urls_(urls), data_(data), lan_(std::move(lan)) {}
  ~MiniupnpcGateway() override { FreeUPNPUrls(&urls_); }

  Expected<std::string> InternalIP() override {
    if (lan_.empty()) return Unexpected(ErrNoInternalAddress);
    return lan_;
  }

  Status AddPortMapping(const std::string& protocol, uint16_t external_port, const std::string& internal_client,
                        uint16_t internal_port, bool, const std::string& description, uint32_t lease) override {
    // The library takes ports and lease as decimal text, and these strings must live until the
    // call returns.
    std::string ext = std::to_string(external_port), in = std::to_string(internal_port), l = std::to_string(lease);
    int r = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), in.c_str(),
                                internal_client.c_str(), description.c_str(), protocol.c_str(), nullptr, l.c_str());
    if (r != UPNPCOMMAND_SUCCESS) return Unexpected(Error::Format("AddPortMapping: {}", strupnperror(r)));
    return Ok();
  }

  Status DeletePortMapping(const std::string& protocol, uint16_t external_port) override {
    std::string ext = std::to_string(external_port);
    int r = UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), protocol.c_str(), nullptr);
    if (r != UPNPCOMMAND_SUCCESS) return Unexpected(Error::Format("DeletePortMapping: {}", strupnperror(r)));
    return Ok();
  }

 private:
  UPNPUrls urls_;
  IGDdatas data_;
  std::string lan_;
};

}  // namespace

Discoverer MiniupnpcDiscoverer() {
  return [](const Context& ctx) -> Expected<std::unique_ptr<Gateway>> {
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (ctx.Done()) return Unexpected(ctx.Err());
      // Each attempt waits at most a second for answers, so a cancellation is
      // seen soon.
      int err = 0;
      UPNPDev* devices = upnpDiscover(1000, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &err);
      if (ctx.Done()) {
        freeUPNPDevlist(devices);
        return Unexpected(ctx.Err());
      }
      if (devices) {
        UPNPUrls urls{};
        IGDdatas data{};
        char lan[64] = {0};
        int r = UPNP_GetValidIGD(devices, &urls, &data, lan, sizeof lan);
        freeUPNPDevlist(devices);
        // From here the gateway owns urls; the other non-zero results free them below.
        if (r == 1 || r == 2) return std::make_unique<MiniupnpcGateway>(urls, data, lan);
        if (r != 0) FreeUPNPUrls(&urls);
      }
    }
    return Unexpected(ErrNoGateway);
  };
}

UPnP::UPnP(std::map<std::string, uint16_t> ports, Discoverer discover)
    : ports_(std::move(ports)), discover_(std::move(discover)) {}

Status UPnP::SetUp(const Context& ctx) {
  auto timed = ctx.WithTimeout(kTimeLimit);
  auto cancellable = timed.first.WithCancel();
  const Context run = cancellable.first;
  const std::function<void()> cancel = cancellable.second, cancel_timeout = timed.second;
  {
    std::lock_guard l(cancel_mu_);
    // Checked under the same lock that publishes cancel_setup_, so a Teardown either stops this
    // call here or finds a function to cancel it with.
    if (torn_down_) return Unexpected(ErrContextCanceled);
    cancel_setup_ = cancel;
  }
  std::lock_guard run_lock(run_mu_);
  auto done = [&] {
    std::lock_guard l(cancel_mu_);
    cancel_setup_ = nullptr;
    cancel();
    cancel_timeout();
  };
  // Dropping the old gateway first means that a failed discovery leaves Teardown nothing to clear.
  router_.reset();
  auto found = discover_(run);
  if (!found) {
    done();
    return Unexpected(found.error());
  }
  // Stored before the first mapping, so Teardown can clear a set-up that failed halfway.
  router_ = std::move(*found);
  for (const auto& [name, port] : ports_) {
    // rfind with start 0 can match only at the beginning, which makes it a prefix test.
    if (name.rfind("_", 0) == 0) continue;
    if (run.Done()) {
      done();
      return Unexpected(run.Err());
    }
    auto ip = router_->InternalIP();
    if (!ip) {
      done();
      return Unexpected(ip.error());
    }
    for (const char* proto : {"TCP", "UDP"}) {
      Pause();
      if (Status s = router_->AddPortMapping(proto, port, *ip, port, true, name, 0); !s) {
        done();
        return s;
      }
    }
  }
  done();
  return Ok();
}

Status UPnP::Teardown() {
  {
    std::lock_guard l(cancel_mu_);
    torn_down_ = true;
    // Runs under the lock so done cannot clear the function between the test and the call.
    if (cancel_setup_) cancel_setup_();
  }
  std::lock_guard run_lock(run_mu_);
  if (!router_) return Ok();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kTimeLimit.Count());
  for (const auto& [name, port] : ports_) {
    if (name.rfind("_", 0) == 0) continue;
    if (std::chrono::steady_clock::now() > deadline) {
      return Unexpected(Error::Format("upnp: teardown took longer than {}", kTimeLimit.String()));
    }
    Pause();
    Status tcp = router_->DeletePortMapping("TCP", port);
    Pause();
    Status udp = router_->DeletePortMapping("UDP", port);
    // One success is enough to go on; when both fail, the ports after this one are not tried.
    if (!tcp && !udp) return tcp;
  }
  return Ok();
}

}  // namespace orvalo::upnp
