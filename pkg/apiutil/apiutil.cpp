/*
 * Writes JSON responses and limits how often a client may call. JSON is either encoded from a
 * parsed value, with HTML-sensitive characters escaped, or laid out from text that is already
 * compact JSON. Two limiters keep state per client under a mutex: one refills tokens over time,
 * the other counts requests in aligned windows. Their middleware asks the limiter first and
 * answers 429 instead of calling the next handler. It holds a plain pointer to the limiter, which
 * therefore has to outlive the handlers.
 */
#include "pkg/apiutil/apiutil.h"

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace orvalo::apiutil {

namespace {

// A negative indent puts everything on one line. Invalid UTF-8 is replaced rather than thrown on;
// if dumping still fails the result is empty, which cannot be mistaken for success, as that ends
// in a newline.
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
      // U+2028 and U+2029 are the bytes e2 80 a8 and e2 80 a9. JSON allows them in strings, but
      // older JavaScript treats them as line ends.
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

// The bytes a layout pass stops at, outside strings and inside them.
constexpr auto kStructural = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("\"{}[],:")) t[c] = true;
  return t;
}();
constexpr auto kInString = [] {
  std::array<bool, 256> t{};
  t['"'] = t['\\'] = true;
  return t;
}();

// Gives in.size() when no stop byte follows. An i already past the end comes back unchanged, so
// callers have to allow for that.
size_t NextOf(const std::array<bool, 256>& stop, std::string_view in, size_t i) {
  while (i < in.size() && !stop[static_cast<unsigned char>(in[i])]) ++i;
  return i;
}

}  // namespace

// Expects balanced, compact JSON and does not validate it; whitespace already present is copied
// along. For example, {"a":[]} becomes three lines, with "a": [] indented by two spaces.
std::string IndentCompactJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 2);
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    // The cast needs depth to be zero or more, so closing brackets must not outnumber opening
    // ones.
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  // Text between structural characters, and each string, is copied whole.
  size_t i = 0;
  while (i < in.size()) {
    size_t j = NextOf(kStructural, in, i);
    out.append(in.substr(i, j - i));
    if (j == in.size()) break;
    char c = in[j];
    i = j + 1;
    switch (c) {
      case '"': {
        size_t end = NextOf(kInString, in, i);
        while (end < in.size() && in[end] == '\\') end = NextOf(kInString, in, end + 2);
        // The jump over a backslash and the character after it can pass the end when a string is
        // cut off, so end is pulled back to the last byte.
        end = std::min(end, in.size() - 1);
        out.append(in.substr(j, end - j + 1));
        i = end + 1;
        break;
      }
      case '{':
      case '[':
        out.push_back(c);
        // An empty object or array stays on one line. Its closing bracket is consumed here, so
        // depth is left alone.
        if (i < in.size() && (in[i] == '}' || in[i] == ']')) {
          out.push_back(in[i++]);
          break;
        }
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      default:  // ':'
        out += ": ";
    }
  }
  out.push_back('\n');
  return out;
}

void JSONEncodeCompact(httpd::ResponseWriter& w, std::string_view compact) {
  w.Header().Set("Content-Type", "application/json");
  w.Write(IndentCompactJSON(compact));
}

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
  // Sweeps at most once per forget_after, so not every call walks the whole map. A forgotten
  // client starts again with a full burst.
  if (now - last_sweep_ > options_.forget_after) {
    for (auto it = buckets_.begin(); it != buckets_.end();)
      it = now - it->second.last > options_.forget_after ? buckets_.erase(it) : std::next(it);
    last_sweep_ = now;
  }
  auto [it, fresh] = buckets_.try_emplace(client, Bucket{options_.burst, now});
  Bucket& b = it->second;
  if (!fresh) {
    double elapsed = std::chrono::duration<double>(now - b.last).count();
    // Refills by elapsed time, in fractions: at 2 tokens per second, 0.25 s adds half a token. The
    // cap stops a long pause from saving up more than one burst.
    b.tokens = std::min(options_.burst, b.tokens + elapsed * options_.per_second);
    b.last = now;
  }
  // A refused call costs nothing, and the fraction gathered so far is kept.
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

std::string ClientAddress(const httpd::Request& r) {
  const std::string& a = r.remote_addr;
  if (!a.empty() && a.front() == '[') return a.substr(1, a.find(']') - 1);
  auto colon = a.find(':');
  // Exactly one colon means host and port. More than one is an IPv6 address without brackets,
  // which is returned whole.
  if (colon != std::string::npos && a.find(':', colon + 1) == std::string::npos) return a.substr(0, colon);
  return a;
}

// IPv6 clients are grouped by their first 64 bits, since a single host can usually pick among all
// addresses of its /64. Text that does not parse is its own key.
std::string AddressKey(std::string_view address) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(address), ec);
  if (ec || !ip.is_v6()) return std::string(address);
  auto v6 = ip.to_v6();
  // Has to come before the masking: mapped IPv4 addresses share the same first eight bytes and
  // would all end up under one key.
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

httpd::Middleware RateLimiter::Middleware() {
  return [this](httpd::Handler next) -> httpd::Handler {
    return [this, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
      if (!Allow(ClientAddress(r))) {
        // The time for one token, rounded up: at 0.3 per second that is 3.33, so 4 seconds. A rate
        // of zero would divide by zero and gets 60.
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

FixedWindowLimiter::FixedWindowLimiter(FixedWindowOptions options) : options_(std::move(options)) {}

FixedWindowLimiter::Decision FixedWindowLimiter::Take(const std::string& client) {
  auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  int64_t length = std::max<int64_t>(1, options_.window.count());
  // Windows start at multiples of the length: second 125 with length 60 gives 120. The second
  // modulo keeps the start at or before the time for negative values too: -5 gives -60.
  int64_t start = secs - ((secs % length) + length) % length;
  std::lock_guard lock(mu_);
  if (start != last_sweep_) {
    std::erase_if(windows_, [&](const auto& e) { return e.second.start < start; });
    last_sweep_ = start;
  }
  Window& w = windows_[client];
  // An entry left from another window restarts at zero.
  if (w.start != start) w = Window{start, 0};
  Decision d;
  d.reset_unix = start + length;
  d.allowed = w.count < options_.limit;
  if (d.allowed) ++w.count;
  // Counted after this request: with a limit of 3, the first call reports 2. Refused calls do not
  // raise the count.
  d.remaining = std::max(0, options_.limit - w.count);
  return d;
}

size_t FixedWindowLimiter::Tracked() const {
  std::lock_guard lock(mu_);
  return windows_.size();
}

httpd::Middleware FixedWindowLimiter::Middleware() {
  return [this](httpd::Handler next) -> httpd::Handler {
    return [this, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
      Decision d = Take(AddressKey(ClientAddress(r)));
      // Set before the decision is acted on, so allowed responses carry the figures too.
      w.Header().Set("X-RateLimit-Limit", std::to_string(options_.limit));
      w.Header().Set("X-RateLimit-Remaining", std::to_string(d.remaining));
      w.Header().Set("X-RateLimit-Reset", std::to_string(d.reset_unix));
      if (!d.allowed) {
        w.Header().Set("Retry-After", std::to_string(options_.window.count()));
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
