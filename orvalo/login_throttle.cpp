/*
 * Keeps the latest failure times in three tables, by address, by user name and by both together,
 * all behind one mutex. Failed adds to each table, Wait reads them, and Succeeded removes the
 * entries of the name and the pair. The first two tables decide whether a key is locked; the pair
 * table only tells when a locked name's wait began for this address. Wait and Failed read the
 * clock under the mutex.
 */
#include "orvalo/login_throttle.h"

#include "pkg/apiutil/apiutil.h"

#include <algorithm>


namespace orvalo {

namespace {
// The zero byte keeps "ab" with "c" apart from "a" with "bc".
std::string PairKey(std::string_view address, std::string_view user) {
  std::string key(address);
  key.push_back('\0');
  key.append(user);
  return key;
}
}  // namespace

std::string LoginThrottle::AddressKey(std::string_view address) { return apiutil::AddressKey(address); }

LoginThrottle::LoginThrottle(Options options) : options_(std::move(options)) {}

LoginThrottle::Clock::time_point LoginThrottle::Now() const { return options_.now ? options_.now() : Clock::now(); }

// Add trims the deque, so front() is the fifth latest failure by default. The limit must be at
// least 1, since Add also calls this with an empty deque.
bool LoginThrottle::Locked(const Failures& f, Clock::time_point now) const {
  return f.times.size() >= static_cast<size_t>(options_.failures) && now - f.times.front() <= options_.window;
}

LoginThrottle::Clock::duration LoginThrottle::Remaining(Clock::time_point since, Clock::time_point now) const {
  return std::max(Clock::duration::zero(), since + options_.lock - now);
}

LoginThrottle::Clock::duration LoginThrottle::Wait(std::string_view client, std::string_view user) {
  const std::string address = AddressKey(client);
  std::lock_guard lock(mu_);
  const Clock::time_point now = Now();
  Clock::duration wait = Clock::duration::zero();
  if (auto a = addresses_.find(address); a != addresses_.end() && Locked(a->second, now)) {
    wait = std::max(wait, Remaining(a->second.times.back(), now));
  }
  if (auto u = users_.find(user); u != users_.end() && Locked(u->second, now)) {
    if (auto p = pairs_.find(PairKey(address, user)); p != pairs_.end()) {
      wait = std::max(wait, Remaining(p->second.times.back(), now));
    }
  }
  return wait;
}

bool LoginThrottle::Failed(std::string_view client, std::string_view user) {
  const std::string address = AddressKey(client);
  std::lock_guard lock(mu_);
  const Clock::time_point now = Now();
  // Stored in variables first: joined directly with ||, a locked address would keep the name's
  // failure from being counted.
  bool address_locked = Add(addresses_, address, now);
  bool user_locked = Add(users_, std::string(user), now);
  Add(pairs_, PairKey(address, user), now);
  return address_locked || user_locked;
}

// The address keeps its failures, so one correct login does not end its wait.
void LoginThrottle::Succeeded(std::string_view client, std::string_view user) {
  const std::string address = AddressKey(client);
  std::lock_guard lock(mu_);
  if (auto u = users_.find(user); u != users_.end()) users_.erase(u);
  pairs_.erase(PairKey(address, user));
}

bool LoginThrottle::Add(Table& t, const std::string& key, Clock::time_point now) {
  auto it = t.find(key);
  if (it == t.end()) {
    MakeRoom(t, now);
    it = t.emplace(key, Failures{}).first;
  }
  Failures& f = it->second;
  const bool was = Locked(f, now);
  f.times.push_back(now);
  while (f.times.size() > static_cast<size_t>(options_.failures)) f.times.pop_front();
  return !was && Locked(f, now);
}

void LoginThrottle::MakeRoom(Table& t, Clock::time_point now) {
  if (t.size() < options_.max_keys) return;
  // An entry older than both spans can neither lock a key nor leave any wait.
  const Clock::duration keep = std::max(options_.window, options_.lock);
  for (auto it = t.begin(); it != t.end();) {
    it = now - it->second.times.back() > keep ? t.erase(it) : std::next(it);
  }
  while (!t.empty() && t.size() >= options_.max_keys) {
    auto oldest = std::min_element(t.begin(), t.end(), [](const auto& a, const auto& b) {
      return a.second.times.back() < b.second.times.back();
    });
    t.erase(oldest);
  }
}

}  // namespace orvalo
