/*
 * Checks UPnP against a fake gateway that writes accepted requests into a shared log. Finds wraps
 * the fake in a discoverer, UPnP takes ownership of the gateway, and the tests keep reaching its
 * log and switches through the Shared record. Other discoverers fail at once or block, to cover
 * failed discovery and cancellation, and the last test runs the miniupnpc discoverer with a
 * context that has already ended.
 */
#include "libs/upnp/upnp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "pkg/paniccapture/paniccapture.h"

namespace orvalo::upnp {
namespace {

using namespace std::chrono_literals;

// Records every request; refuses the ones it is told to.
struct FakeGateway : Gateway {
  // Held by shared_ptr because UPnP owns the gateway itself: a test can still read calls and
  // change the refusals between SetUp and Teardown.
  struct Shared {
    std::mutex mu;
    std::vector<std::string> calls;
    std::string refuse_add;     // "TCP 9600" refuses that mapping
    std::set<std::string> refuse_delete;
    bool no_ip = false;
  };
  explicit FakeGateway(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  Expected<std::string> InternalIP() override {
    if (s_->no_ip) return Unexpected(ErrNoInternalAddress);
    return std::string("192.168.1.20");
  }
  Status AddPortMapping(const std::string& proto, uint16_t ext, const std::string& client, uint16_t in, bool enabled,
                        const std::string& desc, uint32_t lease) override {
    std::lock_guard l(s_->mu);
    std::string key = proto + " " + std::to_string(ext);
    // A refused request returns before it is logged, so calls lists accepted ones only.
    if (key == s_->refuse_add) return Unexpected(Error::New("ConflictInMappingEntry"));
    s_->calls.push_back(fmt::format("add {} {} {}:{} {} {} {}", proto, ext, client, in, enabled, desc, lease));
    return Ok();
  }
  Status DeletePortMapping(const std::string& proto, uint16_t ext) override {
    std::lock_guard l(s_->mu);
    std::string key = proto + " " + std::to_string(ext);
    if (s_->refuse_delete.count(key)) return Unexpected(Error::New("NoSuchEntryInArray " + key));
    s_->calls.push_back("delete " + key);
    return Ok();
  }
  std::shared_ptr<Shared> s_;
};

Discoverer Finds(std::shared_ptr<FakeGateway::Shared> s) {
  return [s](const Context&) -> Expected<std::unique_ptr<Gateway>> { return std::make_unique<FakeGateway>(s); };
}

using Calls = std::vector<std::string>;

// The underscore name yields no request in either direction, and the expected order puts TCP
// before UDP.
TEST(UPnP, ForwardsNamedPortsAndClearsThem) {
  auto s = std::make_shared<FakeGateway::Shared>();
  UPnP u({{"Game", 9600}, {"_Internal", 9601}}, Finds(s));
  ASSERT_TRUE(u.SetUp(Context::Background()));
  EXPECT_EQ(s->calls, (Calls{"add TCP 9600 192.168.1.20:9600 true Game 0", "add UDP 9600 192.168.1.20:9600 true Game 0"}));
  s->calls.clear();
  ASSERT_TRUE(u.Teardown());
  EXPECT_EQ(s->calls, (Calls{"delete TCP 9600", "delete UDP 9600"}));
}

TEST(UPnP, SamePortUnderTwoNamesAndARefusal) {
  auto s = std::make_shared<FakeGateway::Shared>();
  UPnP u({{"HTTP (TCP) Port", 9801}, {"TCP Port", 9800}, {"UDP Port", 9800}}, Finds(s));
  ASSERT_TRUE(u.SetUp(Context::Background()));
  // The map iterates by name, so calls 0 and 1 belong to port 9801, 2 and 3 to "TCP Port" and 4
  // and 5 to "UDP Port".
  EXPECT_EQ(s->calls.size(), 6u);
  EXPECT_EQ(s->calls[2], "add TCP 9800 192.168.1.20:9800 true TCP Port 0");
  EXPECT_EQ(s->calls[4], "add TCP 9800 192.168.1.20:9800 true UDP Port 0");

  auto refused = std::make_shared<FakeGateway::Shared>();
  refused->refuse_add = "UDP 9800";
  UPnP v({{"HTTP (TCP) Port", 9801}, {"TCP Port", 9800}, {"UDP Port", 9800}}, Finds(refused));
  auto r = v.SetUp(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ConflictInMappingEntry");
  // TCP 9801, UDP 9801 and TCP 9800 are accepted before UDP 9800 is refused.
  EXPECT_EQ(refused->calls.size(), 3u) << "the mappings before the refusal stay";
}

TEST(UPnP, SetUpFailures) {
  auto none = [](const Context&) -> Expected<std::unique_ptr<Gateway>> { return Unexpected(ErrNoGateway); };
  UPnP u({{"Game", 9600}}, none);
  auto r = u.SetUp(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNoGateway));
  EXPECT_TRUE(u.Teardown()) << "nothing to clear without a gateway";

  auto s = std::make_shared<FakeGateway::Shared>();
  s->no_ip = true;
  UPnP v({{"Game", 9600}}, Finds(s));
  EXPECT_TRUE(v.SetUp(Context::Background()).error().Is(ErrNoInternalAddress));
}

TEST(UPnP, TeardownFailsOnlyWhenBothDeletionsFail) {
  auto s = std::make_shared<FakeGateway::Shared>();
  UPnP u({{"A", 9600}, {"B", 9700}}, Finds(s));
  ASSERT_TRUE(u.SetUp(Context::Background()));
  s->refuse_delete = {"TCP 9600"};
  // Only the TCP deletion fails here, so the teardown succeeds. The gateway is kept, which lets
  // the second Teardown below send requests again.
  EXPECT_TRUE(u.Teardown());
  s->refuse_delete = {"TCP 9600", "UDP 9600"};
  s->calls.clear();
  auto r = u.Teardown();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "NoSuchEntryInArray TCP 9600");
  EXPECT_TRUE(s->calls.empty()) << "later ports stay forwarded";
}

TEST(UPnP, TeardownEndsASetUpInProgress) {
  // A gateway that never answers: discovery waits for its context.
  auto slow = [](const Context& ctx) -> Expected<std::unique_ptr<Gateway>> {
    ctx.Wait();
    return Unexpected(ctx.Err());
  };
  UPnP u({{"Game", 9600}}, slow);
  // Stays empty if the task never stored a result, which the check below tells apart from a failed
  // one.
  std::optional<Status> setup;
  std::mutex mu;
  auto task = paniccapture::Go("setup", [&] {
    auto r = u.SetUp(Context::Background());
    std::lock_guard l(mu);
    setup = r;
  });
  // Gives the task time to enter discovery. Were Teardown to run first, SetUp would still return
  // ErrContextCanceled through the torn_down_ check.
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(u.Teardown());
  task.Join();
  // Well under the 4 seconds of kTimeLimit, so the cancellation ended discovery and not the
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_TRUE(setup && !*setup);
  EXPECT_TRUE(setup->error().Is(ErrContextCanceled));

  // A set-up that comes after the teardown forwards nothing.
  auto s = std::make_shared<FakeGateway::Shared>();
  UPnP late({{"Game", 9600}}, Finds(s));
  ASSERT_TRUE(late.Teardown());
  EXPECT_FALSE(late.SetUp(Context::Background()));
  EXPECT_TRUE(s->calls.empty());
}

// The discoverer looks at the context before its first search, so no request goes out on the
// network.
TEST(MiniupnpcDiscoverer, CancelledContextEndsDiscovery) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  auto r = MiniupnpcDiscoverer()(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrContextCanceled));
}

}  // namespace
}  // namespace orvalo::upnp
