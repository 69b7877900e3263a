/*
 * Drives the throttle with a clock the tests move by hand, so waits of minutes are compared
 * exactly and nothing sleeps. A test records failures, advances the fixture's now and checks what
 * Wait returns; both the throttle and the test read that same field.
 */
#include "orvalo/login_throttle.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvalo {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

class LoginThrottleTest : public ::testing::Test {
 protected:
  LoginThrottle::Options Opts(size_t max_keys = 10000) {
    LoginThrottle::Options o;
    o.max_keys = max_keys;
    // Reads the field at each call, so advancing now also moves throttles already built. They must
    // not outlive the fixture.
    o.now = [this] { return now; };
    return o;
  }
  Clock::time_point now = Clock::time_point() + 24h;
};

// Each failure uses another user name, so only the address can lock. The fifth comes at 40 s and
// starts the full minute; 45 s later 15 s remain.
TEST_F(LoginThrottleTest, AnAddressWaitsAMinuteAfterFiveFailuresInFiveMinutes) {
  LoginThrottle t(Opts());
  for (int i = 0; i < 4; i++) {
    EXPECT_FALSE(t.Failed("10.0.0.1", fmt::format("user{}", i)));
    now += 10s;
  }
  EXPECT_EQ(t.Wait("10.0.0.1", "anyone"), 0s);
  EXPECT_TRUE(t.Failed("10.0.0.1", "user4"));
  EXPECT_EQ(t.Wait("10.0.0.1", "anyone"), 60s);
  EXPECT_EQ(t.Wait("10.0.0.2", "user4"), 0s) << "another address, a name failed only once";
  now += 45s;
  EXPECT_EQ(t.Wait("10.0.0.1", "anyone"), 15s);
  now += 15s;
  EXPECT_EQ(t.Wait("10.0.0.1", "anyone"), 0s);
  // One more failure inside the window: another minute.
  EXPECT_FALSE(t.Failed("10.0.0.1", "user5")) << "already counted as waiting";
  EXPECT_EQ(t.Wait("10.0.0.1", "anyone"), 60s);
}

TEST_F(LoginThrottleTest, FailuresSpreadBeyondTheWindowNeverWait) {
  LoginThrottle t(Opts());
  for (int i = 0; i < 20; i++) {
    EXPECT_FALSE(t.Failed("10.0.0.1", "admin")) << i;
    EXPECT_EQ(t.Wait("10.0.0.1", "admin"), 0s) << i;
    // The first and fifth failures lie 4 × 76 = 304 s apart, just over the 300 s window. At 75 s
    // they would be exactly 300 s apart and still lock.
    now += 76s;  // five failures take more than five minutes
  }
}

TEST_F(LoginThrottleTest, AUserNameUnderAttackSlowsOnlyTheAddressesThatFailedOnIt) {
  LoginThrottle t(Opts());
  for (int i = 1; i <= 5; i++) {
    EXPECT_EQ(t.Failed(fmt::format("10.0.0.{}", i), "admin"), i == 5) << i;
    now += 1s;
  }
  // Failures came at 0 to 4 s and it is now 5 s, so the first address has 55 s left and the fifth
  // 59 s.
  EXPECT_EQ(t.Wait("10.0.0.1", "admin"), 55s);
  EXPECT_EQ(t.Wait("10.0.0.5", "admin"), 59s);
  EXPECT_EQ(t.Wait("10.0.0.1", "someone-else"), 0s);
  // The real user's browser has not failed on the name: checked at once.
  EXPECT_EQ(t.Wait("192.0.2.7", "admin"), 0s);
  // ... and after a typo, within a minute again, however long the attack goes on.
  t.Failed("192.0.2.7", "admin");
  EXPECT_EQ(t.Wait("192.0.2.7", "admin"), 60s);
  for (int i = 0; i < 6; i++) {
    now += 10s;
    t.Failed(fmt::format("10.1.0.{}", i), "admin");
  }
  EXPECT_EQ(t.Wait("192.0.2.7", "admin"), 0s);
  // A correct login clears the name.
  t.Succeeded("192.0.2.7", "admin");
  // This address failed at this very moment, so without the clearing it would wait 60 s.
  EXPECT_EQ(t.Wait("10.1.0.5", "admin"), 0s);
}

TEST_F(LoginThrottleTest, AnIPv6HostCountsAsItsBlock) {
  struct Case {
    std::string address, key;
  };
  for (const Case& c : std::vector<Case>{
           {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
           {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
           {"::ffff:192.0.2.7", "192.0.2.7"},
           {"192.0.2.7", "192.0.2.7"},
           {"not-an-address", "not-an-address"},
       }) {
    EXPECT_EQ(LoginThrottle::AddressKey(c.address), c.key) << c.address;
  }
  LoginThrottle t(Opts());
  for (int i = 0; i < 5; i++) t.Failed(fmt::format("2001:db8:1:2::{:x}", i + 1), fmt::format("user{}", i));
  EXPECT_EQ(t.Wait("2001:db8:1:2::99", "anyone"), 60s);
  EXPECT_EQ(t.Wait("2001:db8:1:3::1", "anyone"), 0s);
}

TEST_F(LoginThrottleTest, TablesStayWithinTheirSizeDroppingTheOldest) {
  LoginThrottle t(Opts(3));
  for (int i = 0; i < 5; i++) t.Failed("10.0.0.1", "admin");
  ASSERT_EQ(t.Wait("10.0.0.1", "x"), 60s);
  // Three newer addresses push the oldest out.
  for (const char* a : {"10.0.0.2", "10.0.0.3", "10.0.0.4"}) {
    now += 1s;
    t.Failed(a, "x");
  }
  // Only 3 s have passed, so 57 s would remain had the entry not been dropped.
  EXPECT_EQ(t.Wait("10.0.0.1", "x"), 0s);
}

}  // namespace
}  // namespace orvalo
