#include "pkg/apiutil/apiutil.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace orvalo::apiutil {

namespace {

std::string Encode(const nlohmann::ordered_json& value, int indent = 2) {
  std::string raw;
  try {
    raw = value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return {};
  }
  // These bytes only occur inside strings, so escaping them in place keeps the JSON valid.
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

void Write(httpd::ResponseWriter& w, const nlohmann::ordered_json& value) {
  w.Header().Set("Content-Type", "application/json");
  auto text = Encode(value);
  if (!text.empty()) w.Write(text);
}

}  // namespace

std::string EncodeJSON(const nlohmann::ordered_json& value) { return Encode(value); }
std::string EncodeJSONLine(const nlohmann::ordered_json& value) { return Encode(value, -1); }
void JSONEncode(httpd::ResponseWriter& w, const nlohmann::ordered_json& value) { Write(w, value); }

RateLimiter::RateLimiter(RateLimitOptions options) : options_(std::move(options)) {}

std::chrono::steady_clock::time_point RateLimiter::Now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

bool RateLimiter::Allow(const std::string& client) {
  auto now = Now();
  std::lock_guard lock(mu_);
  if (now - last_sweep_ > options_.forget_after) {
    for (auto it = buckets_.begin(); it != buckets_.end();)
      it = now - it->second.last > options_.forget_after ? buckets_.erase(it) : std::next(it);
    last_sweep_ = now;
  }
  auto [it, fresh] = buckets_.try_emplace(client, Bucket{options_.burst, now});
  Bucket& b = it->second;
  if (!fresh) {
    double elapsed = std::chrono::duration<double>(now - b.last).count();
    b.tokens = std::min(options_.burst, b.tokens + elapsed * options_.per_second);
    b.last = now;
  }
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

namespace {
std::string ClientOf(const httpd::Request& r) {
  const std::string& a = r.remote_addr;
  if (!a.empty() && a.front() == '[') return a.substr(1, a.find(']') - 1);
  auto colon = a.find(':');
  if (colon != std::string::npos && a.find(':', colon + 1) == std::string::npos) return a.substr(0, colon);
  return a;
}
}  // namespace

httpd::Middleware RateLimiter::Middleware() {
  return [this](httpd::Handler next) -> httpd::Handler {
    return [this, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
      if (!Allow(ClientOf(r))) {
        int retry = options_.per_second > 0 ? static_cast<int>(std::ceil(1 / options_.per_second)) : 60;
        w.Header().Set("Retry-After", std::to_string(std::max(1, retry)));
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        w.WriteHeader(429);
        w.Write("Too Many Requests\n");
        return;
      }
      next(w, r);
    };
  };
}

}  // namespace orvalo::apiutil
