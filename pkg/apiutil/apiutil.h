#pragma once
// JSON answers and a per-client-address rate limiter.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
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

}  // namespace orvalo::apiutil
