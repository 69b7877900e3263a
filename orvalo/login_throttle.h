#pragma once
// Slows repeated failed logins down, per client address and per user name.
//
// An address with 5 failures in 5 minutes waits a minute after its latest
// failure before its next try is checked. A user name with 5 failures in 5
// minutes (from anywhere) makes every address that itself failed on that name
// wait a minute after its own latest failure; an address that has not failed on
// it is checked at once. So a guesser gets about one try a minute per address,
// while the real user's next try is always checked within a minute. An IPv6
// client counts as its /64, the block one host usually holds.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace orvalo {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    int failures = 5;                     // within the window, before tries wait
    Clock::duration window = std::chrono::minutes(5);
    Clock::duration lock = std::chrono::minutes(1);  // the wait after the latest failure
    size_t max_keys = 10000;              // per table; the oldest go first
    std::function<Clock::time_point()> now;  // the steady clock when empty
  };

  LoginThrottle() : LoginThrottle(Options{}) {}
  explicit LoginThrottle(Options options);

  // The key an address is counted under: the /64 of an IPv6 address (a
  // v4-mapped one as IPv4), anything else as it stands.
  static std::string AddressKey(std::string_view address);

  // How long the try must wait before it is checked; zero: check it now.
  Clock::duration Wait(std::string_view address, std::string_view user);
  // Counts a failed try. True when it made the address or the user name wait
  // (the 5th failure in the window), the moment to log.
  bool Failed(std::string_view address, std::string_view user);
  // A correct login clears its user name's failures.
  void Succeeded(std::string_view address, std::string_view user);

 private:
  struct Failures {
    std::deque<Clock::time_point> times;  // the latest `failures`, oldest first
  };
  using Table = std::map<std::string, Failures, std::less<>>;

  Clock::time_point Now() const;
  // Whether the key's last `failures` failures all fall within the window.
  bool Locked(const Failures& f, Clock::time_point now) const;
  Clock::duration Remaining(Clock::time_point since, Clock::time_point now) const;
  // Adds a failure now; true when the key became locked.
  bool Add(Table& t, const std::string& key, Clock::time_point now);
  void MakeRoom(Table& t, Clock::time_point now);

  Options options_;
  std::mutex mu_;
  Table addresses_;
  Table users_;
  Table pairs_;  // address and user name: only the latest failure counts
};

}  // namespace orvalo
