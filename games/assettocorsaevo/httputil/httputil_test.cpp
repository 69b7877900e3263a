/*
 * Runs the status client against real loopback servers and checks the player count it reports.
 * StatusPeer plays the endpoint, with a body and a delay the test can change between requests,
 * while Fixture supplies the running flag and a clock that moves only when a test moves it.
 * Caching is therefore checked without waiting; only the timeout test measures real time.
 */
#include "games/assettocorsaevo/httputil/httputil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "libs/httpclient/testserver.h"
#include "orvalo/version.h"

namespace orvalo::assettocorsaevo::httputil {
namespace {

using httpclient::testing::LoopbackServer;
using httpclient::testing::SilentPeer;
using Clock = std::chrono::steady_clock;

// The dedicated server's status endpoint on loopback.
struct StatusPeer {
  std::atomic<int> requests{0};
  // Guards the strings and the delay, which the handler and the test both use; requests is atomic
  // and needs no lock.
  std::mutex mu;
  std::string body = R"({"clients": 3, "version": 1, "protocol": 2})";
  std::string user_agent, path;
  std::chrono::milliseconds delay{0};
  LoopbackServer server{[this](httpd::ResponseWriter& w, httpd::Request& r) {
    std::string b;
    std::chrono::milliseconds d;
    {
      std::lock_guard lock(mu);
      user_agent = r.headers.Get("User-Agent");
      path = r.path;
      b = body;
      d = delay;
    }
    // Counted before the wait, and the wait is outside the lock, so Set does not block behind a
    // slow reply.
    ++requests;
    std::this_thread::sleep_for(d);
    w.Write(b);
  }};
  void Set(std::string b, std::chrono::milliseconds d = {}) {
    std::lock_guard lock(mu);
    body = std::move(b);
    delay = d;
  }
};

struct Fixture {
  bool running = true;
  Clock::time_point now = Clock::now();
  // The lambdas read the fixture's own members, so changing running or now takes effect on the
  // next call.
  ServerHTTPAPIClient client{[this] { return running; }, nullptr, [this] { return now; }};
};

TEST(ServerHTTPAPIClient, AsksOncePerFifteenSecondsWhileRunning) {
  StatusPeer peer;
  Fixture f;
  f.running = false;
  EXPECT_EQ(f.client.GetNumConnectedPlayers(), -1);  // stopped: no request at all
  EXPECT_EQ(peer.requests, 0);

  f.running = true;
  f.client.SetHost("127.0.0.1", peer.server.Port());
  EXPECT_EQ(f.client.GetNumConnectedPlayers(), 3);
  EXPECT_EQ(peer.requests, 1);
  {
    std::lock_guard lock(peer.mu);
    EXPECT_EQ(peer.path, "/");
    EXPECT_EQ(peer.user_agent, std::string("ravuv-gridwarden/") + BuildVersion);
  }
  peer.Set(R"({"clients": 5})");
  f.now += std::chrono::seconds(5);
  EXPECT_EQ(f.client.GetNumConnectedPlayers(), 3);  // the cached count
  EXPECT_EQ(peer.requests, 1);
  // 5 + 10 seconds reach the limit of 15 exactly, which is enough for a refresh.
  f.now += std::chrono::seconds(10);
  EXPECT_EQ(f.client.GetNumConnectedPlayers(), 5);
  EXPECT_EQ(peer.requests, 2);

  // A stop reports -1 without touching the cache; the next run sees it until a refresh.
  f.running = false;
  EXPECT_EQ(f.client.GetNumConnectedPlayers(), -1);
  f.running = true;
  EXPECT_EQ(f.client.GetNumConnectedPlayers(), 5);
  EXPECT_EQ(peer.requests, 2);
}

TEST(ServerHTTPAPIClient, EveryFailedRefreshGivesMinusOne) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"not JSON", "<html>busy</html>"},
      {"truncated", R"({"clients": 3)"},
      {"not an object", "[3]"},
      {"clients not a number", R"({"clients": "3"})"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    StatusPeer peer;
    peer.Set(c.body);
    Fixture f;
    f.client.SetHost("127.0.0.1", peer.server.Port());
    EXPECT_EQ(f.client.GetNumConnectedPlayers(), -1) << c.name;
    // The failure is cached like a count until the next refresh.
    peer.Set(R"({"clients": 2, "extra": true})");
    f.now += std::chrono::seconds(14);
    EXPECT_EQ(f.client.GetNumConnectedPlayers(), -1) << c.name;
    f.now += std::chrono::seconds(1);
    EXPECT_EQ(f.client.GetNumConnectedPlayers(), 2) << c.name;
  }

  Fixture none;  // never started: no address
  EXPECT_EQ(none.client.GetNumConnectedPlayers(), -1);
  Fixture refused;
  {
    // The peer is gone at the end of this block, so the request goes to a port it no longer
    // serves.
    StatusPeer gone;
    refused.client.SetHost("127.0.0.1", gone.server.Port());
  }
  EXPECT_EQ(refused.client.GetNumConnectedPlayers(), -1);
}

TEST(ServerHTTPAPIClient, GivesUpOnASlowReplyAfterASecond) {
  StatusPeer slow;
  slow.Set(R"({"clients": 4})", std::chrono::milliseconds(2500));
  SilentPeer silent;
  for (const std::string& address :
       {fmt::format("127.0.0.1:{}", slow.server.Port()), silent.URL().substr(std::string("http://").size())}) {
    Fixture f;
    auto colon = address.rfind(':');
    f.client.SetHost(address.substr(0, colon), std::stoi(address.substr(colon + 1)));
    auto start = Clock::now();
    EXPECT_EQ(f.client.GetNumConnectedPlayers(), -1) << address;
    // The bound lies between the client's limit of one second and the slow peer's delay of 2.5
    // seconds, so waiting for the whole reply would fail the test.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2200)) << address;
  }
}

}  // namespace
}  // namespace orvalo::assettocorsaevo::httputil
