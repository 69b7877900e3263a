#pragma once
// Signed cookie sessions: each cookie holds a small map of typed values, signed
// with HMAC-SHA256 over the session key (readable by the browser, not changeable),
// plus flash messages and the cookie-consent choice.

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "libs/core/expected.h"
#include "libs/httpd/http.h"

namespace orvalo::cookiesession {

using httpd::Request;
using httpd::ResponseWriter;

inline constexpr const char* kDataSession = "_orvalo_data";
inline constexpr const char* kRememberMeSession = "_orvalo_rm";
inline constexpr const char* kCookiesSession = "_orvalo_cookies";
inline constexpr int64_t kCookiePreferenceMaxAge = 31536000;
inline constexpr int64_t kDefaultMaxAge = 2592000;

extern const Error ErrNoSessionKey;     // "orvalo: the session key is empty"
extern const Error ErrCookieTooLong;    // "orvalo: the encoded cookie is too long"
extern const Error ErrInvalidCookie;    // "orvalo: the cookie is not valid"
extern const Error ErrCookieExpired;    // "orvalo: the cookie has expired"

// -1 not set (accounts only), 0 reject unnecessary cookies, 1 accept all.
enum class CookiePreference : int { kNotSet = -1, kReject = 0, kAccept = 1 };

// Raw bytes (a remember-me validator, for example).
using Bytes = std::vector<uint8_t>;
using Value = std::variant<std::string, int64_t, bool, std::vector<std::string>, CookiePreference, Bytes>;
using Values = std::map<std::string, Value>;

struct CookieOptions {
  std::string path = "/";
  int64_t max_age = 0;  // seconds; 0: until the browser closes; below 0: delete
  bool secure = false;
  bool http_only = true;
  std::string same_site = "Lax";
};

class Session {
 public:
  std::string name;  // the cookie name, prefix included
  Values values;
  CookieOptions options;
  bool is_new = true;

  template <typename T>
  const T* Get(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? nullptr : std::get_if<T>(&it->second);
  }
  void Set(const std::string& key, Value v) { values[key] = std::move(v); }
  void Erase(const std::string& key) { values.erase(key); }
  void AddFlash(std::string message, const std::string& kind = "info");
  // Takes the flash messages of kind out of the session.
  std::vector<std::string> Flashes(const std::string& kind = "info");
};

struct StoreOptions {
  std::string session_key;                  // http.session_key
  int64_t max_age_seconds = kDefaultMaxAge;  // http.session_max_age: cookie age and signature age
  std::string cookie_prefix;                // CookieNamePrefix (already validated)
  std::string base_url;                     // http.base_url: Secure when it begins with "https://"
  std::function<int64_t()> now;             // unix seconds; the system clock when empty
};

class Store {
 public:
  explicit Store(StoreOptions options);

  // The session of that name (before the prefix) for this request: one object per
  // request and name, read from its cookie when that is present and valid, else
  // empty. Options: SameSite Lax, HttpOnly, Secure by base URL; maximum age 0 for
  // the data session, 365 days for the preference, the store's age otherwise.
  Session& Get(Request& r, const std::string& name);
  // Adds the session's cookie to the response headers (replacing one added
  // earlier in this response), so it must run before the response is written.
  Status Save(Request& r, ResponseWriter& w, Session& s);

  Expected<std::string> Encode(const std::string& cookie_name, const Values& values) const;
  Expected<Values> Decode(const std::string& cookie_name, std::string_view cookie_value) const;

  const StoreOptions& options() const { return options_; }

 private:
  int64_t Now() const;
  StoreOptions options_;
};

// The process-wide store, set once at start-up.
void SetDefaultStore(std::shared_ptr<Store> store);
Store* DefaultStore();
// GetHTTPSession with the process-wide store.
Session& GetHTTPSession(Request& r, const std::string& name);

// Flash messages in the data session; saving errors are ignored.
void AddFlash(ResponseWriter& w, Request& r, const std::string& message);
void AddErrorFlash(ResponseWriter& w, Request& r, const std::string& message);
template <typename... A>
void AddFlashf(ResponseWriter& w, Request& r, fmt::format_string<A...> f, A&&... a) {
  AddFlash(w, r, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void AddErrorFlashf(ResponseWriter& w, Request& r, fmt::format_string<A...> f, A&&... a) {
  AddErrorFlash(w, r, fmt::format(f, std::forward<A>(a)...));
}
// Takes the "info" or "error" messages for the page being shown, once.
std::vector<std::string> TakeFlashes(ResponseWriter& w, Request& r, const std::string& kind);

// The preference kept in the browser's preference cookie, when it holds one of its own type.
std::optional<CookiePreference> SessionCookiePreference(Request& r);

// The cookie side of "/cookie-preference": stores 1 when the first "accept" is
// exactly "1", else 0; hands the value to account (the logged-in account's copy,
// may be empty), saves the cookie, then redirects to the Referer unless the first
// "xhr" is exactly "1" (an empty 200 then).
void ManagePreference(ResponseWriter& w, Request& r, const std::function<void(CookiePreference)>& account);

// 302 to the request's Referer, or to "/" when it has none.
void RedirectToReferer(ResponseWriter& w, Request& r);
// 302 to the Referer's path and query when it is a page of this host (by the
// request's Host), else to fallback.
void RedirectToReferer(ResponseWriter& w, Request& r, std::string_view fallback);

}  // namespace orvalo::cookiesession
