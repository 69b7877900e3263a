/*
 * Turns the YAML configuration into a ManagerConfig and keeps one copy of it for the process.
 * ReadConfig loads the file, has ParseConfig decode it section by section over the defaults,
 * replaces a publicly known session key in memory and in the file, and installs the result with
 * SetConfig. Until SetConfig is first called Config() is null, and the helpers for monitoring and
 * links answer false and an empty string. A later SetConfig destroys the previous object, so
 * pointers from Config() or MutableConfig() must not be kept across it.
 */
#include "orvalo/config.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "libs/core/files.h"
#include "pkg/logging/logging.h"

namespace orvalo {

const Error ErrEmptySessionKey = Error::New("orvalo: http.session_key is empty");

namespace {

// Decodes one node into a field; a mismatch is an error naming the key and line.
class Decoder {
 public:
  Error err;

  // Keeps just the first error, so ParseConfig can go on decoding and look at err once at the end.
  // yaml-cpp counts lines from 0, hence the + 1.
  Error Fail(const YAML::Node& n, const std::string& key, const std::string& what) {
    if (!err) err = Error::Format("yaml: line {}: {}: {}", n.Mark().line + 1, key, what);
    return err;
  }

  // Null, absent or a mapping; anything else is an error.
  bool Section(const YAML::Node& n, const std::string& key) {
    if (!n || n.IsNull()) return false;
    if (!n.IsMap()) {
      Fail(n, key, "expected a mapping");
      return false;
    }
    return true;
  }

  // An absent or null key leaves out as it is, so the default survives; Bool, Int and TextList
  // share this rule. An explicit empty string is a value and overwrites the default. The raw text
  // is taken, so an unquoted 12345 works as text.
  void Text(const YAML::Node& parent, const char* name, const std::string& key, std::string& out) {
    YAML::Node n = parent[name];
    if (!n || n.IsNull()) return;
    if (!n.IsScalar()) {
      Fail(n, key, "expected text");
      return;
    }
    out = n.Scalar();
  }

  void Bool(const YAML::Node& parent, const char* name, const std::string& key, bool& out) {
    YAML::Node n = parent[name];
    if (!n || n.IsNull()) return;
    bool v = false;
    if (!n.IsScalar() || !YAML::convert<bool>::decode(n, v)) {
      Fail(n, key, "expected a boolean");
      return;
    }
    out = v;
  }

  void Int(const YAML::Node& parent, const char* name, const std::string& key, int64_t& out) {
    YAML::Node n = parent[name];
    if (!n || n.IsNull()) return;
    long long v = 0;
    if (!n.IsScalar() || !YAML::convert<long long>::decode(n, v)) {
      Fail(n, key, "expected an integer");
      return;
    }
    out = v;
  }

  // Durations carry units ("30s", "1h30m"); a bare number, even 0, is refused.
  std::optional<Duration> Dur(const YAML::Node& parent, const char* name, const std::string& key) {
    YAML::Node n = parent[name];
    if (!n || n.IsNull()) return std::nullopt;
    if (!n.IsScalar()) {
      Fail(n, key, "expected a duration");
      return std::nullopt;
    }
    const std::string& text = n.Scalar();
    bool has_unit = false;
    // Bytes from 0x80 up count as a unit too, which leaves non-ASCII text such as the micro sign
    // for ParseDuration to judge.
    for (unsigned char c : text) has_unit = has_unit || std::isalpha(c) || c >= 0x80;
    auto d = ParseDuration(text);
    if (!has_unit || !d) {
      Fail(n, key, fmt::format("invalid duration \"{}\" (write it with a unit, such as 30s, 10m or 1h30m)", text));
      return std::nullopt;
    }
    return *d;
  }

  void TextList(const YAML::Node& parent, const char* name, const std::string& key, std::vector<std::string>& out) {
    YAML::Node n = parent[name];
    if (!n || n.IsNull()) return;
    if (!n.IsSequence()) {
      Fail(n, key, "expected a list");
      return;
    }
    // Collected aside first, so a bad item leaves out unchanged; a good list replaces the default
    // rather than adding to it.
    std::vector<std::string> v;
    for (const auto& item : n) {
      if (!item.IsScalar()) {
        Fail(item, key, "expected a list of text");
        return;
      }
      v.push_back(item.Scalar());
    }
    out = std::move(v);
  }
};

// An address or an address with a prefix length ("10.0.0.0/8", "::1").
bool ValidNetwork(const std::string& s) {
  auto slash = s.find('/');
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(s.substr(0, slash), ec);
  if (ec) return false;
  if (slash == std::string::npos) return true;
  std::string bits = s.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) return false;
  // At most three digits get here, so std::stoi cannot overflow. A length of 33 is refused for
  // IPv4 but fits IPv6, which goes up to 128.
  int n = std::stoi(bits);
  return n <= (addr.is_v4() ? 32 : 128);
}

std::unique_ptr<ManagerConfig>& Global() {
  static std::unique_ptr<ManagerConfig> c;
  return c;
}
std::string& GlobalPrefix() {
  static std::string p;
  return p;
}

Expected<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected(Error::Format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream ss;
  // An empty file is no error: inserting nothing sets the fail bit on ss, while the check below
  // looks at in. ParseConfig then gives the defaults.
  ss << in.rdbuf();
  if (in.bad()) return Unexpected(Error::Format("read {}: {}", path, std::strerror(errno)));
  return ss.str();
}

// Replaces the file's content so that a crash leaves either the old or the new
// file: a temporary file in the same folder, then rename, keeping mode and owner.
// When the folder cannot take a new file, the file is rewritten in place.
Status RewriteFile(const std::string& given, std::string_view data) {
  std::error_code fec;
  std::filesystem::path path = std::filesystem::canonical(given, fec);  // a link keeps pointing at the file
  if (fec) path = given;
  AtomicWriteOptions options{.mode = 0644, .sync_folder_required = false};
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0) {
    // Keeps the permission bits, with setuid, setgid and sticky, and drops the file type bits. The
    // owner is passed on just when it differs from the process's own, as giving a file to another
    // user needs privileges.
    options.mode = st.st_mode & 07777;
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
      options.owner = st.st_uid;
      options.group = st.st_gid;
    }
  }
  auto st = WriteFileAtomic(path.string(), data, options);
  if (st || !st.error().Is(ErrFolderNotWritable)) return st;
  int in_place = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (in_place < 0) return Unexpected(Error::Format("open {}: {}", path.string(), std::strerror(errno)));
  auto w = WriteAll(in_place, data, path.string());
  // The descriptor is closed whether or not the write went well, but a close error is reported
  // just when there is no write error to hide.
  if (::close(in_place) != 0 && w) return Unexpected(Error::Format("close {}: {}", path.string(), std::strerror(errno)));
  return w;
}

// 32 random bytes become 64 lower-case hex digits, two per byte. Such text has no character with a
// special meaning in YAML, so ReadConfig can put it where the old key stood, quoted or not.
Expected<std::string> NewSessionKey() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Unexpected(Error::New("orvalo: no random bytes for a session key"));
  std::string hex;
  hex.reserve(64);
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

}  // namespace

Expected<std::string> HTTPConfig::SigningKey() const {
  if (SessionKey.empty()) return Unexpected(ErrEmptySessionKey);
  return SessionKey;
}

// Tests whether the setting is present, not whether it is zero: a zero duration gives 0, not the
// default.
int64_t HTTPConfig::SessionMaxAgeSeconds() const {
  return SessionMaxAge ? SessionMaxAge->WholeSeconds() : kDefaultSessionMaxAgeSeconds;
}

// One character that is not a letter, digit or underscore drops the whole prefix: site_a stays,
// site-a gives an empty string.
std::string HTTPConfig::ValidSessionNamePrefix() const {
  for (unsigned char c : SessionNamePrefix) {
    if (!std::isalnum(c) && c != '_') return "";
  }
  return SessionNamePrefix;
}

int64_t GameConfig::GetMaxClientsOverride() const { return MaxClientsOverride < 1 ? 512 : MaxClientsOverride; }

// Twice the client limit, at most 32: 10 clients give 20, while 16 or more, the fallback of 512
// included, give 32.
int64_t GameConfig::GetGridSizeOverride() const { return std::min<int64_t>(GetMaxClientsOverride() * 2, 32); }

bool IsPublicSessionKey(std::string_view key) { return key == kSampleSessionKey || key == kPlaceholderSessionKey; }

// An empty key counts as not set, yet it is not public either: ReadConfig leaves it alone, and
// SigningKey refuses it.
bool IsSessionKeySet(std::string_view key) { return !key.empty() && !IsPublicSessionKey(key); }

// Sections are decoded in a fixed order and the first error in that order is returned, whatever
// the line order in the file. Unknown keys are ignored.
Expected<ManagerConfig> ParseConfig(std::string_view yaml) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return Unexpected(Error::Format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  ManagerConfig c;
  Decoder d;
  if (root && !root.IsNull() && !root.IsMap()) {
    d.Fail(root, "configuration", "expected a mapping of sections");
    return Unexpected(d.err);
  }
  if (!root || root.IsNull()) return c;

  if (YAML::Node h = root["http"]; d.Section(h, "http")) {
    auto& x = c.HTTP;
    d.Text(h, "hostname", "http.hostname", x.Hostname);
    d.Text(h, "session_key", "http.session_key", x.SessionKey);
    d.Text(h, "session_store_path", "http.session_store_path", x.SessionStorePath);
    x.SessionMaxAge = d.Dur(h, "session_max_age", "http.session_max_age");
    d.Text(h, "session_name_prefix", "http.session_name_prefix", x.SessionNamePrefix);
    d.Text(h, "base_url", "http.base_url", x.BaseURL);
    if (YAML::Node t = h["tls"]; d.Section(t, "http.tls")) {
      d.Bool(t, "enabled", "http.tls.enabled", x.TLS.Enabled);
      d.Text(t, "cert_path", "http.tls.cert_path", x.TLS.CertPath);
      d.Text(t, "key_path", "http.tls.key_path", x.TLS.KeyPath);
    }
    d.Bool(h, "disable_csrf_protection", "http.disable_csrf_protection", x.DisableCSRFProtection);
    d.TextList(h, "trusted_proxies", "http.trusted_proxies", x.TrustedProxies);
    for (const auto& p : x.TrustedProxies) {
      // The message quotes the item, as the line it reports is that of the list.
      if (!d.err && !ValidNetwork(p)) d.Fail(h["trusted_proxies"], "http.trusted_proxies", fmt::format("invalid address \"{}\"", p));
    }
    d.Int(h, "max_body_size", "http.max_body_size", x.MaxBodySize);
    if (!d.err && x.MaxBodySize < 1) d.Fail(h["max_body_size"], "http.max_body_size", "must be a positive number of bytes");
  }
  if (YAML::Node g = root["game"]; d.Section(g, "game")) {
    d.Text(g, "name", "game.name", c.Game.Name);
    d.Text(g, "install_path", "game.install_path", c.Game.InstallPath);
    d.Text(g, "executable_name", "game.executable_name", c.Game.ExecutableName);
    d.Int(g, "max_clients_override", "game.max_clients_override", c.Game.MaxClientsOverride);
  }
  if (YAML::Node s = root["steam"]; d.Section(s, "steam")) {
    d.Text(s, "user_name", "steam.user_name", c.Steam.UserName);
    d.Text(s, "password", "steam.password", c.Steam.Password);
    d.Bool(s, "force_update", "steam.force_update", c.Steam.ForceUpdate);
  }
  if (YAML::Node s = root["store"]; d.Section(s, "store")) {
    d.Text(s, "path", "store.path", c.Store.Path);
    if (auto loop = d.Dur(s, "scheduled_event_check_loop", "store.scheduled_event_check_loop")) {
      c.Store.ScheduledEventCheckLoop = *loop;
    }
    d.Bool(s, "disable_caching", "store.disable_caching", c.Store.DisableCaching);
  }
  if (YAML::Node a = root["accounts"]; d.Section(a, "accounts")) {
    d.Text(a, "admin_password_override", "accounts.admin_password_override", c.Accounts.AdminPasswordOverride);
    d.Text(a, "initial_admin_password", "accounts.initial_admin_password", c.Accounts.InitialAdminPassword);
    // Catches an explicit empty string; a key with no value is null and keeps the default.
    if (!d.err && c.Accounts.InitialAdminPassword.empty()) {
      d.Fail(a["initial_admin_password"], "accounts.initial_admin_password", "must not be empty");
    }
  }
  if (YAML::Node r = root["recaptcha"]; d.Section(r, "recaptcha")) {
    d.Text(r, "site_key", "recaptcha.site_key", c.Recaptcha.SiteKey);
    d.Text(r, "secret_key", "recaptcha.secret_key", c.Recaptcha.SecretKey);
  }
  if (YAML::Node s = root["server"]; d.Section(s, "server")) {
    d.Bool(s, "disable_windows_browser_open", "server.disable_windows_browser_open", c.Server.DisableWindowsBrowserOpen);
  }
  if (YAML::Node m = root["monitoring"]; d.Section(m, "monitoring")) {
    d.Bool(m, "disabled", "monitoring.disabled", c.Monitoring.Disabled);
    d.Text(m, "crash_report_address", "monitoring.crash_report_address", c.Monitoring.CrashReportAddress);
  }
  if (d.err) return Unexpected(d.err);
  return c;
}

Expected<ManagerConfig> ReadConfig(const std::string& path) {
  auto bytes = ReadFile(path);
  if (!bytes) return Unexpected(bytes.error());
  auto cfg = ParseConfig(*bytes);
  if (!cfg) return Unexpected(cfg.error());

  if (IsPublicSessionKey(cfg->HTTP.SessionKey)) {
    logging::Errorf("HTTP Session Key (http.session_key) entry in config.yml is misconfigured and insecure.");
    logging::Errorf("Gridwarden will automatically generate a new session key to replace this.");
    auto key = NewSessionKey();
    if (!key) return Unexpected(key.error());
    std::string old = cfg->HTTP.SessionKey;
    std::string text = *bytes;
    // Edits the raw text instead of writing the YAML anew, so the file's comments and layout
    // survive. The file must be saved too: with the public key still in it, the next start would
    // make a different key.
    if (auto at = text.find(old); at != std::string::npos) text.replace(at, old.size(), *key);
    if (auto w = RewriteFile(path, text); !w) return Unexpected(w.error());
    cfg->HTTP.SessionKey = *key;
  }

  // A failure to make or save the key returns before this and leaves the current configuration in
  // place. The caller gets a copy of its own, so changes to it do not reach Config().
  SetConfig(*cfg);
  if (!cfg->Accounts.AdminPasswordOverride.empty()) {
    logging::Infof(
        "WARNING! Admin Password Override is set. Please only have this set if you are resetting your admin account "
        "password!");
  }
  return cfg;
}

const ManagerConfig* Config() { return Global().get(); }

ManagerConfig* MutableConfig() { return Global().get(); }

void SetConfig(ManagerConfig c) {
  // Read before c is moved from. The prefix is fixed here, so a change made through MutableConfig
  // does not reach CookieNamePrefix.
  GlobalPrefix() = c.HTTP.ValidSessionNamePrefix();
  Global() = std::make_unique<ManagerConfig>(std::move(c));
}

std::string CookieNamePrefix() { return GlobalPrefix(); }

bool MonitoringEnabled() { return Config() != nullptr && !Config()->Monitoring.Disabled; }

std::string MakeLink(std::string_view path) {
  const ManagerConfig* c = Config();
  if (c == nullptr) return "";
  auto u = boost::urls::parse_uri_reference(c->HTTP.BaseURL);
  if (!u) return "";
  boost::urls::url url(*u);
  // Replaces the path of the base address instead of extending it: a base ending in /base with the
  // path /calendar gives just /calendar after the host. Characters not allowed in a path, such as
  // a question mark, are percent-encoded.
  url.set_path(path);
  return std::string(url.buffer());
}

}  // namespace orvalo
