#include "orvalo/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "orvalo/fixture_test.h"

namespace orvalo {
namespace {

namespace fs = std::filesystem;

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / fmt::format("orvalo-config-{}-{}", getpid(), counter++);
    fs::create_directories(dir);
    path = (dir / "config.yml").string();
  }
  void TearDown() override {
    fs::permissions(dir, fs::perms::owner_all);
    fs::remove_all(dir);
  }
  void Write(const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
  }
  std::string Read() { return fixture::ReadFile(path); }
  mode_t Mode() {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
  static inline int counter = 0;
  fs::path dir;
  std::string path;
};

// Root writes into any folder: the tests of unwritable places run as nobody.
class AsUnprivileged {
 public:
  explicit AsUnprivileged(const std::string& file) {
    if (::geteuid() != 0) return;
    was_root_ = true;
    if (::chown(file.c_str(), 65534, 65534) != 0 || ::setegid(65534) != 0 || ::seteuid(65534) != 0) ok_ = false;
  }
  ~AsUnprivileged() {
    if (was_root_) {
      (void)::seteuid(0);
      (void)::setegid(0);
    }
  }
  bool ok() const { return ok_; }

 private:
  bool was_root_ = false;
  bool ok_ = true;
};

const std::regex kHexKey("[0-9a-f]{64}");

TEST_F(ConfigFile, PublicSessionKeysAreReplacedOnceKeepingEveryOtherByte) {
  for (std::string_view placeholder : {kSampleSessionKey, kPlaceholderSessionKey}) {
    std::string p(placeholder);
    const std::string before = "# my settings\nhttp:\n  hostname: 0.0.0.0:8772   # keep\n  session_key: ";
    const std::string after = "\nstore:\n  path: data\n";
    Write(before + p + after, 0640);

    auto c = ReadConfig(path);
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_TRUE(std::regex_match(c->HTTP.SessionKey, kHexKey)) << c->HTTP.SessionKey;
    EXPECT_EQ(Read(), before + c->HTTP.SessionKey + after);
    EXPECT_EQ(Mode(), 0640u);
    EXPECT_EQ(Config()->HTTP.SessionKey, c->HTTP.SessionKey);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    std::string rewritten = Read();
    auto again = ReadConfig(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->HTTP.SessionKey, c->HTTP.SessionKey);
    EXPECT_EQ(Read(), rewritten);
  }
}

TEST_F(ConfigFile, OnlyTheFirstOccurrenceIsReplaced) {
  std::string s(kSampleSessionKey);
  Write("# the sample key was " + s + "\nhttp:\n  session_key: " + s + "\n");
  auto c = ReadConfig(path);
  ASSERT_TRUE(c);
  EXPECT_EQ(Read(), "# the sample key was " + c->HTTP.SessionKey + "\nhttp:\n  session_key: " + s + "\n");
}

TEST_F(ConfigFile, KeysThatOnlyLookLikeTheSampleAreKept) {
  for (std::string key : {std::string(kSampleSessionKey) + "x", std::string("_PLEASE_SWAP_THIS_FOR_A_RANDOM_"),
                          std::string("put_your_own_value_now")}) {
    std::string text = "http:\n  session_key: " + key + "\n";
    Write(text);
    auto c = ReadConfig(path);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->HTTP.SessionKey, key);
    EXPECT_EQ(Read(), text);
  }
}

TEST_F(ConfigFile, UnwritableFolderFallsBackToAnInPlaceRewrite) {
  Write("http:\n  session_key: " + std::string(kSampleSessionKey) + "\n", 0600);
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec);
  Expected<ManagerConfig> c;
  {
    AsUnprivileged user(path);
    ASSERT_TRUE(user.ok());
    c = ReadConfig(path);
  }
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(Read(), "http:\n  session_key: " + c->HTTP.SessionKey + "\n");
  EXPECT_EQ(Mode(), 0600u);
}

TEST_F(ConfigFile, FailedRewriteIsAnError) {
  Write("http:\n  session_key: " + std::string(kSampleSessionKey) + "\n", 0444);
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec);
  AsUnprivileged user(path);
  ASSERT_TRUE(user.ok());
  EXPECT_FALSE(ReadConfig(path));
}

TEST_F(ConfigFile, RewriteFollowsALinkToTheRealFile) {
  fs::create_directories(dir / "real");
  std::string real = (dir / "real" / "c.yml").string();
  std::ofstream(real) << "http:\n  session_key: " << kSampleSessionKey << "\n";
  fs::create_symlink(real, path);
  auto c = ReadConfig(path);
  ASSERT_TRUE(c);
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(Read(), "http:\n  session_key: " + c->HTTP.SessionKey + "\n");
}

TEST_F(ConfigFile, UnreadableOrInvalidFilesAreErrors) {
  EXPECT_FALSE(ReadConfig((dir / "missing.yml").string()));
  for (const char* text : {"http: [1, 2\n", "just text\n", "http: 3\n", "http:\n  hostname: [a, b]\n",
                           "http:\n  tls:\n    enabled: maybe\n", "game:\n  max_clients_override: lots\n",
                           "http:\n  session_max_age: 10\n", "store:\n  scheduled_event_check_loop: 0\n",
                           "store:\n  scheduled_event_check_loop: 5 minutes\n", "http:\n  trusted_proxies: 10.0.0.0/8\n",
                           "http:\n  trusted_proxies: [10.0.0.0/33]\n", "http:\n  trusted_proxies: [proxy.local]\n",
                           "http:\n  max_body_size: 0\n", "accounts:\n  initial_admin_password: \"\"\n"}) {
    Write(text);
    EXPECT_FALSE(ReadConfig(path)) << text;
  }
}

TEST(ParseConfig, EmptyFileGivesDefaults) {
  for (const char* text : {"", "# nothing\n", "http:\nstore: ~\n"}) {
    auto c = ParseConfig(text);
    ASSERT_TRUE(c) << text;
    EXPECT_EQ(c->HTTP.Hostname, "");
    EXPECT_EQ(c->HTTP.SessionKey, "");
    EXPECT_FALSE(c->HTTP.SessionMaxAge.has_value());
    EXPECT_EQ(c->HTTP.SessionMaxAgeSeconds(), 2592000);
    EXPECT_FALSE(c->HTTP.TLS.Enabled);
    EXPECT_FALSE(c->HTTP.DisableCSRFProtection);
    EXPECT_EQ(c->HTTP.TrustedProxies, (std::vector<std::string>{"127.0.0.0/8", "::1/128"}));
    EXPECT_EQ(c->HTTP.MaxBodySize, 256 << 20);
    EXPECT_EQ(c->Store.ScheduledEventCheckLoop, Duration());
    EXPECT_EQ(c->Store.CacheSizeBytes(), 100000000);
    EXPECT_EQ(c->Accounts.InitialAdminPassword, "quillbrookfen");
    EXPECT_EQ(c->Monitoring.CrashReportAddress, "");
    EXPECT_FALSE(c->Monitoring.Disabled);
  }
}

TEST(ParseConfig, EverySection) {
  auto c = ParseConfig(R"(
http:
  hostname: 127.0.0.1:8772
  session_key: k
  session_store_path: sessions
  session_max_age: 36h
  session_name_prefix: site_1
  base_url: https://example.org:8443
  tls:
    enabled: true
    cert_path: c.pem
    key_path: k.pem
  disable_csrf_protection: yes
  trusted_proxies: [10.0.0.1, 192.168.0.0/16, "fd00::/8"]
  max_body_size: 1048576
  unknown_key: ignored
game:
  name: Something Else
  install_path: /srv/game
  executable_name: x.exe
  max_clients_override: 10
steam:
  user_name: u
  password: p
  force_update: true
store:
  path: data
  scheduled_event_check_loop: 1h30m
  disable_caching: true
accounts:
  admin_password_override: over
  initial_admin_password: first
recaptcha:
  site_key: s
  secret_key: t
server:
  disable_windows_browser_open: true
monitoring:
  disabled: true
  crash_report_address: https://pub:sec@reports.example.org/6
extra_section: 1
)");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->HTTP.Hostname, "127.0.0.1:8772");
  EXPECT_EQ(c->HTTP.SessionStorePath, "sessions");
  EXPECT_EQ(c->HTTP.SessionMaxAgeSeconds(), 129600);
  EXPECT_EQ(c->HTTP.ValidSessionNamePrefix(), "site_1");
  EXPECT_EQ(c->HTTP.BaseURL, "https://example.org:8443");
  EXPECT_TRUE(c->HTTP.TLS.Enabled);
  EXPECT_EQ(c->HTTP.TLS.CertPath, "c.pem");
  EXPECT_EQ(c->HTTP.TLS.KeyPath, "k.pem");
  EXPECT_TRUE(c->HTTP.DisableCSRFProtection);
  EXPECT_EQ(c->HTTP.TrustedProxies, (std::vector<std::string>{"10.0.0.1", "192.168.0.0/16", "fd00::/8"}));
  EXPECT_EQ(c->HTTP.MaxBodySize, 1048576);
  EXPECT_EQ(c->Game.Name, "Something Else");
  EXPECT_EQ(c->Game.InstallPath, "/srv/game");
  EXPECT_EQ(c->Game.ExecutableName, "x.exe");
  EXPECT_EQ(c->Game.GetMaxClientsOverride(), 10);
  EXPECT_EQ(c->Steam.UserName, "u");
  EXPECT_EQ(c->Steam.Password, "p");
  EXPECT_TRUE(c->Steam.ForceUpdate);
  EXPECT_EQ(c->Store.Path, "data");
  EXPECT_EQ(c->Store.ScheduledEventCheckLoop, Duration::Minutes(90));
  EXPECT_EQ(c->Store.CacheSizeBytes(), 0);
  EXPECT_EQ(c->Accounts.AdminPasswordOverride, "over");
  EXPECT_EQ(c->Accounts.InitialAdminPassword, "first");
  EXPECT_EQ(c->Recaptcha.SiteKey, "s");
  EXPECT_EQ(c->Recaptcha.SecretKey, "t");
  EXPECT_TRUE(c->Server.DisableWindowsBrowserOpen);
  EXPECT_TRUE(c->Monitoring.Disabled);
  EXPECT_EQ(c->Monitoring.CrashReportAddress, "https://pub:sec@reports.example.org/6");
}

TEST(HTTPConfig, SessionSettings) {
  HTTPConfig h;
  auto k = h.SigningKey();
  ASSERT_FALSE(k);
  EXPECT_TRUE(k.error().Is(ErrEmptySessionKey));
  h.SessionKey = "secret";
  EXPECT_EQ(h.SigningKey().value(), "secret");

  h.SessionMaxAge = Duration::Seconds(90) + Duration::Milliseconds(900);
  EXPECT_EQ(h.SessionMaxAgeSeconds(), 90);

  const std::pair<const char*, const char*> prefixes[] = {
      {"site_1", "site_1"}, {"", ""}, {"my-site", ""}, {"a b", ""}, {"ABC_xyz_09", "ABC_xyz_09"}, {"caf\xc3\xa9", ""}};
  for (const auto& [in, want] : prefixes) {
    h.SessionNamePrefix = in;
    EXPECT_EQ(h.ValidSessionNamePrefix(), want) << in;
  }

  EXPECT_FALSE(IsSessionKeySet(""));
  EXPECT_FALSE(IsSessionKeySet(kSampleSessionKey));
  EXPECT_FALSE(IsSessionKeySet(kPlaceholderSessionKey));
  EXPECT_TRUE(IsSessionKeySet("anything else"));
}

TEST(GameConfig, ClientAndGridOverrides) {
  const std::tuple<int64_t, int64_t, int64_t> cases[] = {{0, 512, 32}, {-3, 512, 32}, {10, 10, 20}, {20, 20, 32}, {1, 1, 2}};
  for (const auto& [in, clients, grid] : cases) {
    GameConfig g;
    g.MaxClientsOverride = in;
    EXPECT_EQ(g.GetMaxClientsOverride(), clients) << in;
    EXPECT_EQ(g.GetGridSizeOverride(), grid) << in;
  }
}

TEST(Config, ProcessWideValues) {
  ManagerConfig c;
  c.HTTP.SessionNamePrefix = "my-site";
  SetConfig(c);
  EXPECT_EQ(CookieNamePrefix(), "");
  EXPECT_TRUE(MonitoringEnabled());
  c.HTTP.SessionNamePrefix = "site_1";
  c.Monitoring.Disabled = true;
  SetConfig(c);
  EXPECT_EQ(CookieNamePrefix(), "site_1");
  EXPECT_FALSE(MonitoringEnabled());
}

TEST(MakeLink, ReplacesThePathKeepingTheRest) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.org:8443/manager?x=1", "https://example.org:8443/results?x=1"},
      {"http://host", "http://host/results"},
      {"http://[::1", ""},
  };
  for (const auto& [base, want] : cases) {
    ManagerConfig c;
    c.HTTP.BaseURL = base;
    SetConfig(c);
    EXPECT_EQ(MakeLink("/results"), want) << base;
  }
}

}  // namespace
}  // namespace orvalo
