#pragma once
// JSON answers and a per-client-address rate limiter.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libs/httpd/http.h"

namespace orvalo::apiutil {

// Content-Type "application/json", two-space indentation, members in their order,
// "<", ">", "&", U+2028 and U+2029 escaped, a line feed at the end. Encoding
// errors are ignored. The document type is the one records use (record::Json).
void JSONEncode(httpd::ResponseWriter& w, const nlohmann::ordered_json& value);
// The text JSONEncode writes.
std::string EncodeJSON(const nlohmann::ordered_json& value);
// The same escaping on one compact line, with the line feed.
std::string EncodeJSONLine(const nlohmann::ordered_json& value);
// JSONEncode's answer for a document already written as compact, escaped text
// (record::JsonWriter's form): laid out as JSONEncode lays it out, without
// building the document in memory, so long lists stay cheap.
void JSONEncodeCompact(httpd::ResponseWriter& w, std::string_view compact);
// The layout alone, with the line feed.
std::string IndentCompactJSON(std::string_view compact);

struct RateLimitOptions {
  double per_second = 10;  // tokens added per second
  double burst = 20;       // bucket size
  // Buckets of addresses unseen this long are dropped.
  std::chrono::seconds forget_after{600};
  std::function<std::chrono::steady_clock::time_point()> now;  // for tests
};

// A token bucket per client address.
class RateLimiter {
 public:
  explicit RateLimiter(RateLimitOptions options = {});
  bool Allow(const std::string& client);
  // Answers 429 "Too Many Requests" with Retry-After beyond the limit, keyed by
  // the request's client address (after the real-client-address middleware).
  httpd::Middleware Middleware();

 private:
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point last;
  };
  std::chrono::steady_clock::time_point Now() const;
  RateLimitOptions options_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  std::chrono::steady_clock::time_point last_sweep_{};
};

// The key a client address is counted under: an IPv4 address whole (also when
// mapped into IPv6), an IPv6 address by its /64, the block one host usually holds.
std::string AddressKey(std::string_view address);
// The address part of the request's remote address ("ip:port", "[ip]:port" or "ip").
std::string ClientAddress(const httpd::Request& r);

struct FixedWindowOptions {
  int limit = 5;
  std::chrono::seconds window{20};
  std::function<std::chrono::system_clock::time_point()> now;  // for tests
};

// At most limit requests per client address in each window (windows aligned to
// the epoch); counters of ended windows are swept as requests come.
class FixedWindowLimiter {
 public:
  explicit FixedWindowLimiter(FixedWindowOptions options = {});
  struct Decision {
    bool allowed = false;
    int remaining = 0;
    int64_t reset_unix = 0;  // the window's end
  };
  // Counts one request of the client (an address key).
  Decision Take(const std::string& client);
  // Every answer carries "X-RateLimit-Limit", "-Remaining" and "-Reset"; beyond
  // the limit 429 "Too Many Requests" with "Retry-After" (the window's length),
  // without calling the handler. Counted by AddressKey(ClientAddress(r)).
  httpd::Middleware Middleware();
  size_t Tracked() const;

 private:
  struct Window {
    int64_t start = 0;
    int count = 0;
  };
  FixedWindowOptions options_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;
  int64_t last_sweep_ = 0;
};

}  // namespace orvalo::apiutil
