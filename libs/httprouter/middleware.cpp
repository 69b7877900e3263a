#include "libs/httprouter/middleware.h"

#include <boost/asio/ip/address.hpp>
#include <boost/stacktrace.hpp>
#include <boost/url/parse.hpp>
#include <strings.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <random>

#include "libs/core/strings.h"
#include "libs/httprouter/router.h"
#include "pkg/logging/logging.h"

namespace orvalo::httprouter {

using httpd::Handler;
using httpd::Headers;
using httpd::Request;
using httpd::ResponseWriter;

namespace {

const ContextKey<std::string> kRequestIDKey{"httprouter.request-id"};
const ContextKey<bool> kSkipCompressionKey{"httprouter.skip-compression"};

bool WantsUpgrade(const Request& r) {
  for (const auto& v : r.headers.Values("Connection"))
    if (ToLower(v).find("upgrade") != std::string::npos) return true;
  return false;
}

}  // namespace

// ---- security headers

Middleware SecurityHeaders() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      Headers& h = w.Header();
      h.Set("X-Frame-Options", "SAMEORIGIN");
      h.Set("X-Content-Type-Options", "nosniff");
      h.Set("Referrer-Policy", "same-origin");
      next(w, r);
    };
  };
}

// ---- request ID

Middleware RequestID() {
  char host[256] = {0};
  if (::gethostname(host, sizeof(host) - 1) != 0 || host[0] == 0) std::snprintf(host, sizeof(host), "localhost");
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string random;
  for (int i = 0; i < 10; ++i) random.push_back(kAlphabet[rd() % 62]);
  auto prefix = std::make_shared<std::string>(std::string(host) + "/" + random);
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  return [prefix, counter](Handler next) -> Handler {
    return [prefix, counter, next = std::move(next)](ResponseWriter& w, Request& r) {
      std::string id = r.headers.Get("X-Request-Id");
      if (id.empty()) id = fmt::format("{}-{:06d}", *prefix, ++*counter);
      r.ctx = r.ctx.With(kRequestIDKey, std::move(id));
      next(w, r);
    };
  };
}

std::string GetRequestID(const Request& r) {
  const std::string* id = r.ctx.Value(kRequestIDKey);
  return id ? *id : std::string();
}

// ---- real client address

std::string ClientIP(const Request& r) {
  std::string_view a = r.remote_addr;
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    return std::string(a.substr(1, close == std::string_view::npos ? a.npos : close - 1));
  }
  auto colon = a.find(':');
  if (colon != std::string_view::npos && a.find(':', colon + 1) == std::string_view::npos) return std::string(a.substr(0, colon));
  return std::string(a);
}

namespace {

struct Net {
  boost::asio::ip::address base;
  int bits;
};

bool InNet(const boost::asio::ip::address& ip, const Net& n) {
  auto a = ip;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4() != n.base.is_v4()) return false;
  auto bytes_of = [](const boost::asio::ip::address& x) {
    std::vector<unsigned char> out;
    if (x.is_v4()) {
      auto b = x.to_v4().to_bytes();
      out.assign(b.begin(), b.end());
    } else {
      auto b = x.to_v6().to_bytes();
      out.assign(b.begin(), b.end());
    }
    return out;
  };
  auto x = bytes_of(a), y = bytes_of(n.base);
  int bits = n.bits;
  for (size_t i = 0; i < x.size() && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((x[i] & mask) != (y[i] & mask)) return false;
  }
  return true;
}

std::optional<boost::asio::ip::address> ParseIP(std::string_view s) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(Trim(s)), ec);
  if (ec) return std::nullopt;
  return a;
}

}  // namespace

Expected<Middleware> RealIP(const RealIPOptions& options) {
  auto nets = std::make_shared<std::vector<Net>>();
  for (const auto& entry : options.trusted_proxies) {
    auto slash = entry.find('/');
    auto ip = ParseIP(entry.substr(0, slash));
    if (!ip) return Unexpected(Error::Format("http.trusted_proxies: {:?} is not an address or CIDR range", entry));
    int max = ip->is_v4() ? 32 : 128;
    int bits = max;
    if (slash != std::string::npos) {
      try {
        size_t used = 0;
        bits = std::stoi(entry.substr(slash + 1), &used);
        if (used != entry.size() - slash - 1) bits = -1;
      } catch (const std::exception&) {
        bits = -1;
      }
      if (bits < 0 || bits > max)
        return Unexpected(Error::Format("http.trusted_proxies: {:?} is not an address or CIDR range", entry));
    }
    nets->push_back({*ip, bits});
  }
  auto warned = std::make_shared<std::atomic<bool>>(false);
  return [nets, warned](Handler next) -> Handler {
    return [nets, warned, next = std::move(next)](ResponseWriter& w, Request& r) {
      static const char* kHeaders[] = {"True-Client-IP", "X-Real-IP", "X-Forwarded-For"};
      bool any = false;
      for (const char* h : kHeaders) any = any || r.headers.Has(h);
      if (any) {
        auto peer = ParseIP(ClientIP(r));
        bool trusted = peer && std::any_of(nets->begin(), nets->end(), [&](const Net& n) { return InNet(*peer, n); });
        if (trusted) {
          for (const char* h : kHeaders) {
            std::string v = r.headers.Get(h);
            if (v.empty()) continue;
            if (std::string_view(h) == "X-Forwarded-For") v = v.substr(0, v.find(','));
            if (auto ip = ParseIP(v)) {
              r.remote_addr = ip->to_string();
              break;
            }
          }
        } else if (!warned->exchange(true)) {
          logging::WithField("peer", r.remote_addr)
              .Warnf("Ignoring forwarding headers from a peer that is not in http.trusted_proxies");
        }
      }
      next(w, r);
    };
  };
}

// ---- compression

namespace {

bool AcceptsGzip(const Request& r) {
  for (const auto& v : r.headers.Values("Accept-Encoding")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto part = Trim(rest.substr(0, comma));
      auto semi = part.find(';');
      auto name = ToLower(Trim(part.substr(0, semi)));
      if (name == "gzip" || name == "*") {
        bool zero = false;
        if (semi != std::string_view::npos) {
          auto q = ToLower(Trim(part.substr(semi + 1)));
          q.erase(std::remove(q.begin(), q.end(), ' '), q.end());
          zero = q == "q=0" || q == "q=0.0" || q == "q=0.00" || q == "q=0.000";
        }
        if (!zero) return true;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool Compressible(const std::string& content_type) {
  static const char* kTypes[] = {"text/html", "text/css", "text/plain", "text/javascript", "application/javascript",
                                 "application/x-javascript", "application/json", "image/svg+xml"};
  auto type = ToLower(Trim(std::string_view(content_type).substr(0, content_type.find(';'))));
  return std::any_of(std::begin(kTypes), std::end(kTypes), [&](const char* t) { return type == t; });
}

class GzipWriter final : public ResponseWriter {
 public:
  GzipWriter(ResponseWriter& w, Request& r, int level) : w_(w), r_(r), level_(level) {}
  ~GzipWriter() override {
    if (active_) deflateEnd(&zs_);
  }
  Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    if (decided_) return;
    decided_ = true;
    Headers& h = w_.Header();
    const bool* skip = r_.ctx.Value(kSkipCompressionKey);
    bool body = status >= 200 && status != 204 && status != 304 && r_.method != "HEAD";
    if (body && !(skip && *skip) && !h.Has("Content-Encoding") && Compressible(h.Get("Content-Type")) &&
        deflateInit2(&zs_, level_, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK) {
      active_ = true;
      h.Del("Content-Length");
      h.Set("Content-Encoding", "gzip");
      h.Add("Vary", "Accept-Encoding");
    }
    w_.WriteHeader(status);
  }
  void Write(std::string_view data) override {
    WriteHeader(200);
    if (!active_) return w_.Write(data);
    if (!data.empty()) Deflate(data, Z_NO_FLUSH);
  }
  void WriteStatic(std::string_view data) override {
    WriteHeader(200);
    if (!active_) return w_.WriteStatic(data);
    if (!data.empty()) Deflate(data, Z_NO_FLUSH);
  }
  void Flush() override {
    if (active_) Deflate({}, Z_SYNC_FLUSH);
    w_.Flush();
  }
  bool HeaderWritten() const override { return w_.HeaderWritten(); }
  int Status() const override { return w_.Status(); }
  bool Abort() override {
    if (w_.Abort()) {
      aborted_ = true;
      return true;
    }
    // Nothing went out: the next answer decides compression afresh.
    if (active_) deflateEnd(&zs_);
    active_ = false;
    decided_ = false;
    return false;
  }
  void Finish() {
    if (active_ && !aborted_) Deflate({}, Z_FINISH);
  }

 private:
  void Deflate(std::string_view in, int flush) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    char out[16384];
    do {
      zs_.next_out = reinterpret_cast<Bytef*>(out);
      zs_.avail_out = sizeof(out);
      deflate(&zs_, flush);
      size_t n = sizeof(out) - zs_.avail_out;
      if (n) w_.Write(std::string_view(out, n));
    } while (zs_.avail_out == 0);
  }

  ResponseWriter& w_;
  Request& r_;
  int level_;
  z_stream zs_{};
  bool decided_ = false;
  bool active_ = false;
  bool aborted_ = false;
};

}  // namespace

void SkipCompression(Request& r) { r.ctx = r.ctx.With(kSkipCompressionKey, true); }

Middleware Compress(int level) {
  return [level](Handler next) -> Handler {
    return [level, next = std::move(next)](ResponseWriter& w, Request& r) {
      if (!AcceptsGzip(r) || WantsUpgrade(r)) return next(w, r);
      GzipWriter gw(w, r, level);
      next(gw, r);
      gw.Finish();
    };
  };
}

// ---- panic recovery

Middleware Recoverer() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      try {
        next(w, r);
      } catch (const std::exception& e) {
        logging::WithField("panic", e.what())
            .WithField("stack", boost::stacktrace::to_string(boost::stacktrace::stacktrace()))
            .Errorf("Recovered from panic in HTTP handler");
        if (WantsUpgrade(r)) return;
        if (w.HeaderWritten()) throw;  // the server drops or rewrites what it can
        w.WriteHeader(500);
      }
    };
  };
}

// ---- cross-origin protection

namespace {

// "scheme://host[:port]" in lower case, the port left out when it is the
// scheme's default; nothing when text is not an absolute URL with a host.
std::optional<std::string> OriginOf(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u || !u->has_authority() || u->encoded_host().empty()) return std::nullopt;
  std::string scheme = ToLower(u->scheme());
  std::string port(u->port());
  if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) port.clear();
  return scheme + "://" + ToLower(u->encoded_host()) + (port.empty() ? "" : ":" + port);
}

}  // namespace

Expected<std::string> TrustedOrigin(const std::string& base_url) {
  if (base_url.empty()) return Unexpected(Error::New("http.base_url is empty"));
  auto u = boost::urls::parse_absolute_uri(base_url);
  if (!u) return Unexpected(Error::Format("http.base_url {:?}: {}", base_url, u.error().message()));
  if (!u->has_authority() || u->encoded_host().empty() || u->has_userinfo())
    return Unexpected(Error::Format("http.base_url {:?} has no host", base_url));
  if (!u->encoded_path().empty() || u->has_query() || u->has_fragment())
    return Unexpected(Error::Format("http.base_url {:?} is not a bare origin (scheme, host and optional port)", base_url));
  auto origin = OriginOf(base_url);
  if (!origin) return Unexpected(Error::Format("http.base_url {:?} has no host", base_url));
  return *origin;
}

namespace {

void Refuse(ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(403);
  w.Write("cross-origin request refused\n");
}

bool Unsafe(const std::string& m) { return m != "GET" && m != "HEAD" && m != "OPTIONS"; }

// The origin the request says it comes from: its Origin header, else its
// Referer's origin; empty when it names none. An Origin that is no origin
// ("null") stays as it is, so that it matches nothing; a Referer that is no
// absolute URL names nothing.
std::string SourceOrigin(const Request& r) {
  std::string origin = r.headers.Get("Origin");
  if (!origin.empty()) return OriginOf(origin).value_or(ToLower(origin));
  return OriginOf(r.headers.Get("Referer")).value_or("");
}

// True when the request may change state. With a trusted origin only that
// origin is believed: a page on another name that resolves to this host
// (DNS rebinding) is same-origin to the browser but names its own origin.
// Without one, the browser's Sec-Fetch-Site, else the source's host against
// the Host header. A marked GET with nothing to tell passes.
bool Allowed(const Request& r, const std::string& trusted, bool marked_get) {
  std::string site = ToLower(r.headers.Get("Sec-Fetch-Site"));
  std::string source = SourceOrigin(r);
  if (!trusted.empty()) {
    if (!source.empty()) return source == trusted;
    return site.empty() || site == "same-origin" || site == "none" || (marked_get && site == "same-site");
  }
  if (site == "same-origin" || site == "none") return true;
  if (site == "cross-site") return false;
  if (source.empty()) return site.empty() || marked_get;
  auto at = source.find("://");
  if (at == std::string::npos) return false;
  return OriginOf(source.substr(0, at + 3) + r.headers.Get("Host")) == source;
}

}  // namespace

Middleware CrossOriginProtection(const CrossOriginOptions& options) {
  if (options.disable) return [](Handler next) { return next; };
  std::string trusted;
  if (auto o = TrustedOrigin(options.base_url)) {
    trusted = *o;
  } else {
    logging::WithError(o.error())
        .Errorf("Could not build CSRF protection middleware from http.base_url. A same-origin check protects requests instead.");
  }
  StateChangeGuard guard = [trusted](ResponseWriter& w, Request& r) {
    if (Allowed(r, trusted, !Unsafe(r.method))) return true;
    Refuse(w);
    return false;
  };
  return [trusted, guard](Handler next) -> Handler {
    return [trusted, guard, next = std::move(next)](ResponseWriter& w, Request& r) {
      if (Unsafe(r.method) && !Allowed(r, trusted, false)) return Refuse(w);
      r.ctx = r.ctx.With(kStateChangeGuardKey, guard);
      next(w, r);
    };
  };
}

}  // namespace orvalo::httprouter
