#pragma once
// The YAML configuration file, read once at start-up into ManagerConfig and
// read-only afterwards (Config()). Field order follows the file's sections.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/duration.h"
#include "libs/core/expected.h"

namespace orvalo {

struct TLSConfig {
  bool Enabled = false;   // http.tls.enabled
  std::string CertPath;   // http.tls.cert_path
  std::string KeyPath;    // http.tls.key_path
};

inline constexpr int64_t kDefaultSessionMaxAgeSeconds = 2592000;  // 30 days
inline constexpr int64_t kDefaultMaxBodySize = int64_t{256} << 20;

struct HTTPConfig {
  std::string Hostname;                 // http.hostname; empty: every address, a port the system picks
  std::string SessionKey;               // http.session_key
  std::string SessionStorePath;         // http.session_store_path (read by nothing)
  std::optional<Duration> SessionMaxAge;  // http.session_max_age
  std::string SessionNamePrefix;        // http.session_name_prefix
  std::string BaseURL;                  // http.base_url
  TLSConfig TLS;                        // http.tls
  bool DisableCSRFProtection = false;   // http.disable_csrf_protection
  // http.trusted_proxies: peers whose forwarded-for headers are believed (addresses or CIDRs).
  std::vector<std::string> TrustedProxies = {"127.0.0.0/8", "::1/128"};
  // http.max_body_size: the cap in bytes on one request's whole body.
  int64_t MaxBodySize = kDefaultMaxBodySize;

  // The cookie-signing key; ErrEmptySessionKey when http.session_key is empty
  // (an HMAC would accept an empty key, so signing must refuse it).
  Expected<std::string> SigningKey() const;
  // Whole seconds of http.session_max_age, or 2,592,000 when absent.
  int64_t SessionMaxAgeSeconds() const;
  // http.session_name_prefix when it is only A-Z, a-z, 0-9 and '_' (empty included), else "".
  std::string ValidSessionNamePrefix() const;
};

struct GameConfig {
  std::string Name;            // game.name; set from the game at start-up
  std::string InstallPath;     // game.install_path; relative paths join the working directory
  std::string ExecutableName;  // game.executable_name (read by nothing)
  int64_t MaxClientsOverride = 0;  // game.max_clients_override

  // max_clients_override, or 512 when that is 0 or below.
  int64_t GetMaxClientsOverride() const;
  // Twice GetMaxClientsOverride(), at most 32.
  int64_t GetGridSizeOverride() const;
};

struct SteamConfig {
  std::string UserName;     // steam.user_name
  std::string Password;     // steam.password
  bool ForceUpdate = false;  // steam.force_update (read by nothing)
};

struct StoreConfig {
  std::string Path;                  // store.path
  Duration ScheduledEventCheckLoop;  // store.scheduled_event_check_loop; 0: no loop
  bool DisableCaching = false;       // store.disable_caching

  // The file store's read cache: 100,000,000 bytes, or 0 with caching disabled.
  int64_t CacheSizeBytes() const { return DisableCaching ? 0 : 100000000; }
};

inline constexpr const char* kDefaultInitialAdminPassword = "quillbrookfen";

struct AccountsConfig {
  std::string AdminPasswordOverride;  // accounts.admin_password_override
  // accounts.initial_admin_password: the "admin" account's password when the
  // accounts are first created. Never logged.
  std::string InitialAdminPassword = kDefaultInitialAdminPassword;
};

struct RecaptchaConfig {
  std::string SiteKey;    // recaptcha.site_key
  std::string SecretKey;  // recaptcha.secret_key
};

struct ServerConfig {
  bool DisableWindowsBrowserOpen = false;  // server.disable_windows_browser_open (read by nothing)
};

struct MonitoringConfig {
  bool Disabled = false;           // monitoring.disabled
  std::string CrashReportAddress;  // monitoring.crash_report_address; empty: nothing is sent
};

struct ManagerConfig {
  HTTPConfig HTTP;
  GameConfig Game;
  SteamConfig Steam;
  StoreConfig Store;
  AccountsConfig Accounts;
  RecaptchaConfig Recaptcha;
  ServerConfig Server;
  MonitoringConfig Monitoring;
};

// Session keys that are publicly known: a file still holding one gets a new key.
inline constexpr std::string_view kSampleSessionKey = "_please_swap_this_for_a_random_";
inline constexpr std::string_view kPlaceholderSessionKey = "PUT_YOUR_OWN_VALUE_NOW";
bool IsPublicSessionKey(std::string_view key);
// Not empty and not a publicly known key.
bool IsSessionKeySet(std::string_view key);

extern const Error ErrEmptySessionKey;  // "orvalo: http.session_key is empty"

// Decodes the YAML text; unknown keys are ignored, absent keys keep their defaults.
Expected<ManagerConfig> ParseConfig(std::string_view yaml);

// Reads the file, replaces a publicly known session key by 32 random bytes in hex
// (rewriting the file: its first occurrence of that key, atomically, keeping the
// mode), then sets Config() and CookieNamePrefix().
Expected<ManagerConfig> ReadConfig(const std::string& path);

// The process-wide configuration: nullptr until ReadConfig (or SetConfig) ran.
const ManagerConfig* Config();
// Replaces it (start-up and tests); also sets CookieNamePrefix().
void SetConfig(ManagerConfig c);
// Start-up only, before serving: the router turns CSRF protection off here when it cannot be built.
ManagerConfig* MutableConfig();
// The cookie-name prefix; empty until a valid http.session_name_prefix is read.
std::string CookieNamePrefix();
// True when the configuration is loaded and monitoring.disabled is false.
bool MonitoringEnabled();

// http.base_url with its path replaced by path; empty when the base URL does not parse.
std::string MakeLink(std::string_view path);

}  // namespace orvalo
