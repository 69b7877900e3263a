#include "libs/broadcast/broadcast.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace orvalo::broadcast {
namespace {

std::vector<int> Drain(Channel<int>& c) {
  std::vector<int> out;
  while (auto m = c.TryReceive()) out.push_back(*m);
  return out;
}

// Receives n messages from c, or fewer when none arrives within a second.
std::vector<int> ReceiveN(Channel<int>& c, size_t n) {
  std::vector<int> out;
  while (out.size() < n) {
    auto m = c.ReceiveFor(Duration::Seconds(1));
    if (!m) break;
    out.push_back(*m);
  }
  return out;
}

TEST(Broadcaster, FullSubscriberMissesMessagesOthersGetAll) {
  Broadcaster<int> b(100);
  auto slow = std::make_shared<Channel<int>>(10);
  auto reader = std::make_shared<Channel<int>>(100);
  b.Register(slow);
  b.Register(reader);
  for (int i = 0; i < 20; ++i) b.Broadcast(i);

  std::vector<int> all = ReceiveN(*reader, 20);
  std::vector<int> want(20);
  for (int i = 0; i < 20; ++i) want[i] = i;
  EXPECT_EQ(all, want);
  // Every message was offered to slow before reader had the last one.
  EXPECT_EQ(Drain(*slow), std::vector<int>(want.begin(), want.begin() + 10));

  // After reading, slow receives again.
  b.Broadcast(99);
  EXPECT_EQ(ReceiveN(*slow, 1), std::vector<int>{99});
}

// A sender faster than the loop makes it fan out several messages at once;
// order and per-client drops must come out as with one message at a time.
// The same when the sender hands over several messages at once, more than the
// queue holds among them.
TEST(Broadcaster, BatchedFanOutKeepsOrderAndDropsOnlyForFullClients) {
  constexpr int kN = 1000;
  for (auto [queue, per_send] : std::vector<std::pair<size_t, int>>{{1, 1}, {4, 1}, {100, 1}, {1, 7}, {4, 7}, {100, 250}}) {
    Broadcaster<int> b(queue);
    auto all = std::make_shared<Channel<int>>(kN);      // room for everything, read at the end
    auto stalled = std::make_shared<Channel<int>>(10);  // never read
    auto trickle = std::make_shared<Channel<int>>(10);  // read while messages arrive
    b.Register(all);
    b.Register(stalled);
    b.Register(trickle);
    std::atomic<bool> stop{false};
    std::vector<int> trickled;
    std::thread reader([&] {
      while (!stop) {
        if (auto m = trickle->ReceiveFor(Duration::Milliseconds(1))) trickled.push_back(*m);
      }
    });
    std::thread sender([&, per_send = per_send] {
      for (int i = 0; i < kN; i += per_send) {
        if (per_send == 1) {
          b.Broadcast(i);
          continue;
        }
        std::vector<int> some;
        for (int k = i; k < std::min(kN, i + per_send); ++k) some.push_back(k);
        b.BroadcastAll(std::move(some));
      }
    });
    sender.join();

    std::vector<int> want(kN);
    for (int i = 0; i < kN; ++i) want[i] = i;
    EXPECT_EQ(ReceiveN(*all, kN), want) << queue << " " << per_send;
    // The last batch is fanned out under the clients lock, so once Deregister
    // returns every client has been offered every message.
    b.Deregister(trickle);
    stop = true;
    reader.join();
    for (auto m = trickle->TryReceive(); m; m = trickle->TryReceive()) trickled.push_back(*m);

    EXPECT_EQ(Drain(*stalled), std::vector<int>(want.begin(), want.begin() + 10)) << queue << " " << per_send;
    ASSERT_GE(trickled.size(), 10u) << queue << " " << per_send;
    EXPECT_EQ(std::vector<int>(trickled.begin(), trickled.begin() + 10), std::vector<int>(want.begin(), want.begin() + 10));
    EXPECT_TRUE(std::is_sorted(trickled.begin(), trickled.end()) &&
                std::adjacent_find(trickled.begin(), trickled.end()) == trickled.end())
        << queue << " " << per_send;
  }
}

// A receiver that never blocks drains its channel only when told it is ready:
// a missed readiness would leave it asleep with messages queued.
TEST(Broadcaster, ReadinessWakesAReceiverThatDrainsToEmpty) {
  constexpr int kN = 2000;
  std::mutex mu;
  std::condition_variable cv;
  int ready = 0;  // readiness calls not yet handled
  auto c = std::make_shared<Channel<int>>(kN, [&] {
    std::lock_guard lock(mu);
    ++ready;
    cv.notify_one();
  });
  Broadcaster<int> b(4);
  b.Register(c);
  std::vector<int> got;
  std::thread receiver([&] {
    while (got.size() < static_cast<size_t>(kN)) {
      {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return ready > 0; })) return;
        ready = 0;
      }
      while (auto m = c->TryReceive()) got.push_back(*m);
    }
  });
  for (int i = 0; i < kN; ++i) {
    b.Broadcast(i);
    if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  receiver.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kN)) << "the receiver slept with messages queued";
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
}

TEST(Broadcaster, WithoutSubscribersMessagesAreDropped) {
  Broadcaster<int> b(2);
  for (int i = 0; i < 50; ++i) b.Broadcast(i);  // would block for ever if nothing took them
  auto late = std::make_shared<Channel<int>>(10);
  b.Register(late);
  b.Broadcast(7);
  // Only what was still queued (at most the queue and the one being fanned out) can reach it.
  std::vector<int> got;
  while (got.empty() || got.back() != 7) {
    auto m = late->ReceiveFor(Duration::Seconds(1));
    ASSERT_TRUE(m);
    got.push_back(*m);
  }
  EXPECT_LE(got.size(), 4u);
}

TEST(Broadcaster, DeregisterStopsDeliveryAndIgnoresUnknownChannels) {
  Broadcaster<int> b(10);
  auto a = std::make_shared<Channel<int>>(10);
  auto other = std::make_shared<Channel<int>>(10);
  b.Register(a);
  b.Deregister(other);
  EXPECT_EQ(b.NumClients(), 1u);
  b.Broadcast(1);
  EXPECT_EQ(ReceiveN(*a, 1), std::vector<int>{1});
  b.Deregister(a);
  EXPECT_EQ(b.NumClients(), 0u);
  b.Broadcast(2);
  auto probe = std::make_shared<Channel<int>>(10);
  b.Register(probe);
  b.Broadcast(3);
  // probe may or may not get 2 (it could still be queued); 3 means both were fanned out.
  std::vector<int> got;
  while (got.empty() || got.back() != 3) {
    auto m = probe->ReceiveFor(Duration::Seconds(1));
    ASSERT_TRUE(m);
    got.push_back(*m);
  }
  EXPECT_EQ(Drain(*a), std::vector<int>{});
}

TEST(Broadcaster, NothingBlocksAfterClose) {
  Broadcaster<int> b(1);
  auto c = std::make_shared<Channel<int>>(1);
  b.Register(c);
  b.Close();
  for (int i = 0; i < 10; ++i) b.Broadcast(i);
  b.Register(c);
  b.Deregister(c);
  b.Close();
  EXPECT_EQ(Drain(*c), std::vector<int>{});
}

TEST(Broadcaster, CloseReleasesASenderWaitingOnAFullQueue) {
  auto b = std::make_unique<Broadcaster<int>>(1);
  auto c = std::make_shared<Channel<int>>(1);
  b->Register(c);
  // A sender racing with Close returns, whether it was waiting for room or not.
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 0; i < 1000; ++i) {
      b->Broadcast(i);
      sent++;
    }
  });
  b->Close();
  sender.join();
  EXPECT_EQ(sent.load(), 1000);
}

}  // namespace
}  // namespace orvalo::broadcast
