/*
 * Keeps sessions whose values travel in signed cookies, so nothing is stored on the server between
 * requests. Get decodes a cookie on its first use in a request and parks the session in a registry
 * carried by the request's context, where later calls find the same object with its changes. Save
 * encodes the values into a Set-Cookie header; a change reaches the browser only through it, and
 * only before the response headers are sent. The values are signed, not encrypted, so the holder
 * of the cookie can read them. Flash messages and the cookie preference use a process-wide default
 * store.
 */
#include "libs/cookiesession/cookiesession.h"

#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <mutex>

namespace orvalo::cookiesession {

const Error ErrNoSessionKey = Error::New("orvalo: the session key is empty");
const Error ErrCookieTooLong = Error::New("orvalo: the encoded cookie is too long");
const Error ErrInvalidCookie = Error::New("orvalo: the cookie is not valid");
const Error ErrCookieExpired = Error::New("orvalo: the cookie has expired");

namespace {

// Bounds the encoded value alone, without name and attributes; Decode checks it before doing any
// work on the input.
constexpr size_t kMaxCookieLength = 4096;
// A signature dated this far in the future is refused as well.
constexpr int64_t kClockSkew = 60;

// A character's index is its six-bit value. The alphabet has no '|', so an encoded payload cannot
// contain the separator used by Encode.
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Base64 without padding. acc collects bits and gives up six at a time; the rest is filled with
// zeros at the end: "Hi" yields 18, 6 and the four bits 1001 widened to 100100, 36, hence "SGk".
std::string B64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kB64[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kB64[(acc << (6 - bits)) & 63]);
  return out;
}

std::optional<std::string> B64Decode(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    // strchr would match a NUL with the terminator of kB64 and yield 64, so it is refused first.
    const char* p = c ? std::strchr(kB64, c) : nullptr;
    if (!p) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (bits >= 6) return std::nullopt;
  return out;
}

std::string Mac(const std::string& key, std::string_view msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Writes each value as a pair of type tag and value, such as ["i",5], so FromJSON can restore the
// exact type. A type without a branch here would be left out silently, so a new one needs a branch
// in both functions.
nlohmann::json ToJSON(const Values& values) {
  auto j = nlohmann::json::object();
  for (const auto& [k, v] : values) {
    std::visit(
        [&, &k = k](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) j[k] = {"s", x};
          if constexpr (std::is_same_v<T, int64_t>) j[k] = {"i", x};
          if constexpr (std::is_same_v<T, bool>) j[k] = {"b", x};
          if constexpr (std::is_same_v<T, std::vector<std::string>>) j[k] = {"l", x};
          if constexpr (std::is_same_v<T, CookiePreference>) j[k] = {"cp", static_cast<int>(x)};
          if constexpr (std::is_same_v<T, Bytes>) {
            j[k] = {"y", B64Encode(std::string_view(reinterpret_cast<const char*>(x.data()), x.size()))};
          }
        },
        v);
  }
  return j;
}

// One unknown tag or mismatched value refuses the whole set, so no caller gets half a session.
std::optional<Values> FromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  Values out;
  for (const auto& [k, v] : j.items()) {
    if (!v.is_array() || v.size() != 2 || !v[0].is_string()) return std::nullopt;
    const auto& type = v[0].get_ref<const std::string&>();
    const auto& x = v[1];
    if (type == "s" && x.is_string()) {
      out[k] = x.get<std::string>();
    } else if (type == "i" && x.is_number_integer()) {
      out[k] = x.get<int64_t>();
    } else if (type == "b" && x.is_boolean()) {
      out[k] = x.get<bool>();
    } else if (type == "l" && x.is_array()) {
      std::vector<std::string> list;
      for (const auto& e : x) {
        if (!e.is_string()) return std::nullopt;
        list.push_back(e.get<std::string>());
      }
      out[k] = std::move(list);
    } else if (type == "y" && x.is_string()) {
      auto raw = B64Decode(x.get_ref<const std::string&>());
      if (!raw) return std::nullopt;
      out[k] = Bytes(raw->begin(), raw->end());
    } else if (type == "cp" && x.is_number_integer() && x.get<int64_t>() >= -1 && x.get<int64_t>() <= 1) {
      out[k] = static_cast<CookiePreference>(x.get<int>());
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The first cookie of that name wins, across all Cookie headers. Its value starts after the first
// '=' and may itself contain '='; one pair of quotes around it is removed.
std::optional<std::string> RequestCookie(const Request& r, const std::string& name) {
  for (const auto& line : r.headers.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      auto part = rest.substr(0, semi);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      auto eq = part.find('=');
      if (eq != std::string_view::npos && part.substr(0, eq) == name) {
        auto v = part.substr(eq + 1);
        while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return std::string(v);
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return std::nullopt;
}

// The sessions of one request under their full cookie names. A map keeps its elements in place
// when others are added, so the references Get hands out stay valid while the registry lives. mu
// guards the map, not the sessions once handed out.
struct Registry {
  std::mutex mu;
  std::map<std::string, Session> sessions;
};
const ContextKey<std::shared_ptr<Registry>> kRegistryKey{"cookiesession.registry"};

std::shared_ptr<Store>& GlobalStore() {
  static std::shared_ptr<Store> s;
  return s;
}

std::string HTTPDate(int64_t unix) {
  std::time_t t = unix;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace

void Session::AddFlash(std::string message, const std::string& kind) {
  auto* list = std::get_if<std::vector<std::string>>(&values[kind]);
  if (!list) {
    values[kind] = std::vector<std::string>{};
    list = std::get_if<std::vector<std::string>>(&values[kind]);
  }
  list->push_back(std::move(message));
}

// Taking the messages removes the entry, even one that holds no list; the caller must Save or the
// browser sends them again.
std::vector<std::string> Session::Flashes(const std::string& kind) {
  auto it = values.find(kind);
  if (it == values.end()) return {};
  std::vector<std::string> out;
  if (auto* list = std::get_if<std::vector<std::string>>(&it->second)) out = std::move(*list);
  values.erase(it);
  return out;
}

Store::Store(StoreOptions options) : options_(std::move(options)) {}

int64_t Store::Now() const {
  if (options_.now) return options_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Expected<std::string> Store::Encode(const std::string& cookie_name, const Values& values) const {
  if (options_.session_key.empty()) return Unexpected(ErrNoSessionKey);
  // Invalid UTF-8 in a text value becomes U+FFFD instead of throwing.
  std::string payload = B64Encode(ToJSON(values).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  std::string signed_part = std::to_string(Now()) + "|" + payload;
  // The name is signed along with time and payload, so a value issued for one cookie is refused
  // under another.
  std::string mac = Mac(options_.session_key, cookie_name + "|" + signed_part);
  std::string out = B64Encode(signed_part + "|" + mac);
  // Both encodings add a third: 4096 characters hold 3072 bytes, and less 32 for the MAC, 10 for
  // the time and 2 bars that leaves 3028 for the payload, or 2271 bytes of JSON.
  if (out.size() > kMaxCookieLength) return Unexpected(ErrCookieTooLong);
  return out;
}

Expected<Values> Store::Decode(const std::string& cookie_name, std::string_view cookie_value) const {
  if (options_.session_key.empty()) return Unexpected(ErrNoSessionKey);
  if (cookie_value.size() > kMaxCookieLength) return Unexpected(ErrCookieTooLong);
  auto raw = B64Decode(cookie_value);
  if (!raw) return Unexpected(ErrInvalidCookie);
  auto p1 = raw->find('|');
  // Only the first two bars are separators, since the raw MAC after them may contain more. A
  // missing first bar also sets p2 to npos.
  auto p2 = p1 == std::string::npos ? p1 : raw->find('|', p1 + 1);
  if (p2 == std::string::npos) return Unexpected(ErrInvalidCookie);
  std::string_view ts = std::string_view(*raw).substr(0, p1);
  std::string_view mac = std::string_view(*raw).substr(p2 + 1);
  std::string expected = Mac(options_.session_key, cookie_name + "|" + raw->substr(0, p2));
  // Neither time nor payload is interpreted until the MAC matches. CRYPTO_memcmp takes the same
  // time wherever the bytes differ, but reads equally many from both sides, so the lengths are
  // compared first.
  if (mac.size() != expected.size() || CRYPTO_memcmp(mac.data(), expected.data(), mac.size()) != 0)
    return Unexpected(ErrInvalidCookie);
  int64_t when = 0;
  // At most 18 digits and no sign, so stoll can neither overflow nor throw.
  if (ts.empty() || ts.size() > 18 || ts.find_first_not_of("0123456789") != std::string_view::npos)
    return Unexpected(ErrInvalidCookie);
  when = std::stoll(std::string(ts));
  int64_t now = Now();
  // An age equal to the limit still passes: with 3600, a cookie 3600 seconds old is good and one
  // of 3601 has expired. Zero or less turns the test off.
  if (options_.max_age_seconds > 0 && now - when > options_.max_age_seconds) return Unexpected(ErrCookieExpired);
  if (when > now + kClockSkew) return Unexpected(ErrCookieExpired);
  auto json = B64Decode(raw->substr(p1 + 1, p2 - p1 - 1));
  if (!json) return Unexpected(ErrInvalidCookie);
  auto j = nlohmann::json::parse(*json, nullptr, false);
  if (j.is_discarded()) return Unexpected(ErrInvalidCookie);
  auto values = FromJSON(j);
  if (!values) return Unexpected(ErrInvalidCookie);
  return *values;
}

Session& Store::Get(Request& r, const std::string& name) {
  const auto* found = r.ctx.Value(kRegistryKey);
  std::shared_ptr<Registry> reg = found ? *found : nullptr;
  if (!reg) {
    reg = std::make_shared<Registry>();
    r.ctx = r.ctx.With(kRegistryKey, reg);
  }
  std::string cookie_name = options_.cookie_prefix + name;
  std::lock_guard lock(reg->mu);
  auto it = reg->sessions.find(cookie_name);
  if (it != reg->sessions.end()) return it->second;
  Session s;
  s.name = cookie_name;
  s.options.secure = options_.base_url.rfind("https://", 0) == 0;
  s.options.max_age = options_.max_age_seconds;
  // Zero makes Save leave out Expires and Max-Age, so the browser drops the cookie when its
  // session ends.
  if (name == kDataSession) s.options.max_age = 0;
  if (name == kCookiesSession) s.options.max_age = kCookiePreferenceMaxAge;
  if (auto v = RequestCookie(r, cookie_name)) {
    if (auto values = Decode(cookie_name, *v)) {
      s.values = std::move(*values);
      s.is_new = false;
    }
  }
  return reg->sessions.emplace(cookie_name, std::move(s)).first->second;
}

// A negative max_age deletes the cookie: empty value, a date in 1970 and Max-Age=0, with nothing
// to encode. When Encode fails, the headers are left as they were.
Status Store::Save(Request&, ResponseWriter& w, Session& s) {
  std::string value;
  if (s.options.max_age >= 0) {
    auto enc = Encode(s.name, s.values);
    if (!enc) return Unexpected(enc.error());
    value = std::move(*enc);
  }
  std::string cookie = s.name + "=" + value + "; Path=" + s.options.path;
  if (s.options.max_age > 0) {
    cookie += "; Expires=" + HTTPDate(Now() + s.options.max_age) + "; Max-Age=" + std::to_string(s.options.max_age);
  } else if (s.options.max_age < 0) {
    cookie += "; Expires=" + HTTPDate(0) + "; Max-Age=0";
  }
  if (s.options.http_only) cookie += "; HttpOnly";
  if (s.options.secure) cookie += "; Secure";
  if (!s.options.same_site.empty()) cookie += "; SameSite=" + s.options.same_site;
  auto& h = w.Header();
  auto old = h.Values("Set-Cookie");
  // Saving twice must leave one line for this cookie, so earlier lines for it are dropped and the
  // others put back in order. The '=' in the comparison keeps a cookie named ab when a is saved.
  h.Del("Set-Cookie");
  for (auto& c : old)
    if (c.rfind(s.name + "=", 0) != 0) h.Add("Set-Cookie", std::move(c));
  h.Add("Set-Cookie", std::move(cookie));
  s.is_new = false;
  return Ok();
}

void SetDefaultStore(std::shared_ptr<Store> store) { GlobalStore() = std::move(store); }
Store* DefaultStore() { return GlobalStore().get(); }

Session& GetHTTPSession(Request& r, const std::string& name) {
  // Afterwards DefaultStore is not null, which the functions below rely on when they save.
  if (!GlobalStore()) SetDefaultStore(std::make_shared<Store>(StoreOptions{}));
  return GlobalStore()->Get(r, name);
}

namespace {
void Flash(ResponseWriter& w, Request& r, const std::string& message, const char* kind) {
  Session& s = GetHTTPSession(r, kDataSession);
  s.AddFlash(message, kind);
  (void)DefaultStore()->Save(r, w, s);
}
}  // namespace

void AddFlash(ResponseWriter& w, Request& r, const std::string& message) { Flash(w, r, message, "info"); }
void AddErrorFlash(ResponseWriter& w, Request& r, const std::string& message) { Flash(w, r, message, "error"); }

std::vector<std::string> TakeFlashes(ResponseWriter& w, Request& r, const std::string& kind) {
  Session& s = GetHTTPSession(r, kDataSession);
  if (!s.values.count(kind)) return {};
  auto out = s.Flashes(kind);
  (void)DefaultStore()->Save(r, w, s);
  return out;
}

std::optional<CookiePreference> SessionCookiePreference(Request& r) {
  Session& s = GetHTTPSession(r, kCookiesSession);
  if (const auto* p = s.Get<CookiePreference>("cookie_preference")) return *p;
  return std::nullopt;
}

namespace {
// A missing key, a key without value and a query that does not parse all give an empty text.
std::string FirstQueryValue(const Request& r, std::string_view key) {
  auto params = boost::urls::parse_query(r.raw_query);
  if (!params) return {};
  for (auto p : *params) {
    if (p.key.decode() == key) return p.has_value ? p.value.decode() : std::string();
  }
  return {};
}
}  // namespace

// Whatever is not accept=1 counts as a rejection, an unreadable query included. Saving must come
// before the response is started, since it adds a header.
void ManagePreference(ResponseWriter& w, Request& r, const std::function<void(CookiePreference)>& account) {
  CookiePreference pref = FirstQueryValue(r, "accept") == "1" ? CookiePreference::kAccept : CookiePreference::kReject;
  Session& s = GetHTTPSession(r, kCookiesSession);
  s.Set("cookie_preference", pref);
  if (account) account(pref);
  (void)DefaultStore()->Save(r, w, s);
  if (FirstQueryValue(r, "xhr") == "1") {
    w.WriteHeader(200);
    return;
  }
  RedirectToReferer(w, r);
}

void RedirectToReferer(ResponseWriter& w, Request& r) {
  std::string to = r.headers.Get("Referer");
  if (to.empty()) to = "/";
  w.Header().Set("Location", to);
  w.WriteHeader(302);
}

void RedirectToReferer(ResponseWriter& w, Request& r, std::string_view fallback) {
  // The fallback stands unless the Referer parses, is http or https, and names the same host and
  // port as the Host header.
  std::string to(fallback);
  std::string referer = r.headers.Get("Referer");
  auto u = boost::urls::parse_uri_reference(referer);
  // Only a page of this host: a link from elsewhere must not steer the redirect.
  if (!referer.empty() && u && u->has_authority() && u->encoded_host_and_port() == r.headers.Get("Host") &&
      (u->scheme() == "http" || u->scheme() == "https")) {
    to = std::string(u->encoded_resource());
    if (to.empty()) to = "/";
  }
  w.Header().Set("Location", to);
  w.WriteHeader(302);
}

}  // namespace orvalo::cookiesession
