// The debug bundle from a fixture full of known secrets: none may reach any entry.

#include "orvalo/debug_bundle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>

#include "libs/audit/audit.h"
#include "libs/formulate/field.h"
#include "libs/httprouter/testing.h"
#include "orvalo/config.h"
#include "orvalo/fixture_test.h"
#include "orvalo/multiserver.h"
#include "tests/fakegame/fakegame.h"

namespace orvalo {
namespace {

namespace fs = std::filesystem;

// The game's event data: a password-type field, a secret-marked one, one kept
// out of diagnostics and an ordinary one.
struct DebugEvent {
  std::string Track = "ring";
  formulate::Password JoinPassword;
  std::string ServerPasswordOverride;
  std::string InternalToken;
  std::vector<DebugEvent> Heats;
  std::optional<std::string> SpectatorOverride;  // absent: none
  std::optional<std::string> AdminOverride;
};
// Heats carries no mark of its own, so a secret inside a heat is masked only when the walk enters
// list elements. The two optionals tell a set secret, which becomes the mask, from an absent one,
// which has to stay null.
ORVALO_RECORD(DebugEvent, ORVALO_FIELD(Track), ORVALO_FIELD(JoinPassword),
              ORVALO_FIELD(ServerPasswordOverride).Secret(), ORVALO_FIELD(InternalToken).Tag(R"(debug:"-")"),
              ORVALO_FIELD(Heats), ORVALO_FIELD(SpectatorOverride).Secret(), ORVALO_FIELD(AdminOverride).Secret());

// Server options that keep a password as plain text, as a game may.
class PlainOptions : public fakegame::Record, public PlainTextPasswords {
 public:
  using Record::Record;
  // The mask goes in only when the member exists, so options without a password do not gain one.
  // An empty password is replaced too.
  void RedactPlainTextPasswords(const std::string& mask) override {
    if (value.contains("admin_password")) value["admin_password"] = mask;
  }
};

class PlainGame : public fakegame::FakeGame {
 public:
  // Wraps the fake game's default options in PlainOptions, so that code holding the configuration
  // can reach the PlainTextPasswords interface on it.
  ConfigFile DefaultServerConfig() const override {
    return {"", "", std::make_shared<PlainOptions>(answers.default_server_options), nullptr};
  }
};

// Each value is distinctive, so finding one in an entry means a leak, and its number tells which
// field leaked. A secret added to SetUp must be added here as well, or its leak goes unnoticed.
const std::vector<std::string> kSecrets = {
    "steam-user-S1", "steam-pass-S2",   "session-key-S3", "override-S4", "initial-S5",
    "recaptcha-S6",  "hooks/secret-S7", "token-S8",       "admin-S9",    "join-S10",
    "override-S11",  "internal-S12",    "legacy-S13",     "heat-S14",    "spectate-S15",
};

using Entries = std::vector<std::pair<std::string, std::string>>;

// Keeps the archive's own order, which a map would lose and the test compares. An archive that
// does not open records a failure and gives an empty list.
Entries ReadZip(const std::string& path) {
  Entries out;
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(z, nullptr) << err;
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, i, 0);
    // An empty entry has nothing to read and is kept as an empty string.
    if (st.size) {
      EXPECT_EQ(zip_fread(f, data.data(), st.size), static_cast<zip_int64_t>(st.size));
    }
    zip_fclose(f);
    // st.name points into memory owned by the archive, so the name is copied into the list before
    // zip_close.
    out.emplace_back(st.name, std::move(data));
  }
  zip_close(z);
  return out;
}

// The pointer leads into the caller's list, which must outlive it unchanged; null when no entry
// has the name.
const std::string* Find(const Entries& e, const std::string& name) {
  for (const auto& [n, d] : e) {
    if (n == name) return &d;
  }
  return nullptr;
}

class DebugBundleTest : public ::testing::Test {
 protected:
  // Plants every value of kSecrets by the route it would take in use: configuration, store
  // records, a file on disk and the audit log. Ordinary values sit beside them to show that
  // masking does not take too much.
  void SetUp() override {
    dir_ = fixture::NewTempDir("bundle");
    ManagerConfig c;
    c.Steam.UserName = "steam-user-S1";
    c.Steam.Password = "steam-pass-S2";
    c.HTTP.SessionKey = "session-key-S3";
    c.Accounts.AdminPasswordOverride = "override-S4";
    c.Accounts.InitialAdminPassword = "initial-S5";
    c.Recaptcha.SecretKey = "recaptcha-S6";
    c.HTTP.BaseURL = "https://manager.example";
    // Debugger::Deps has no configuration member, so the values for gridwarden_config.json are set
    // here rather than handed to the debugger.
    SetConfig(c);

    game_ = std::make_shared<PlainGame>();
    // The angle brackets test the escaping of the options entry. The empty admin_password makes
    // the member exist, which RedactPlainTextPasswords requires.
    game_->answers.default_server_options = {{"name", "Fake <Server>"}, {"port", 9600}, {"admin_password", ""}};
    StoreGame sg;
    sg.DefaultPresetData = [] { return record::Any::Of(DebugEvent{}); };
    store_ = NewManagerStore(dir_ + "/data", sg, 0);
    fs::create_directories(dir_ + "/base");
    fleet_ = std::make_shared<MultiGridwarden>(
        MultiGridwarden::Deps{NewBaseHandler(nullptr), game_, store_, dir_ + "/base"});
    // Server 0 comes from loading an empty base directory; the next call adds a second one that
    // keeps no last preset.
    ASSERT_TRUE(fleet_->LoadServers());
    ASSERT_TRUE(fleet_->CreateServer(Context(), nullptr));  // server 1 never runs an event

    auto zero = fleet_->FindServerByID(0);
    ASSERT_TRUE(zero);
    ServerStore& store = *(*zero)->GetStore();
    Context ctx = audit::WithAction(Context(), "Save notifications");
    DiscordNotificationOptions n = DefaultNotificationOptions();
    n.DiscordWebhookURL = "https://discord.example/api/webhooks/hooks/secret-S7";
    n.DiscordWebhookToken = "token-S8";
    ASSERT_TRUE(store.SetNotificationOptions(ctx, n));
    // Goes past the store straight to disk, so S9 is in the saved file while the game's defaults
    // hold an empty password. The temporary stream closes at the end of the statement, before
    // anything reads the file.
    std::ofstream(dir_ + "/data/" + store.Path("serverOptions.json"))
        << R"({"name":"Fake <Server>","port":9600,"admin_password":"admin-S9"})";

    Preset p = NewPreset("Sunday <race>");
    DebugEvent e;
    e.JoinPassword = formulate::Password("join-S10");
    e.ServerPasswordOverride = "override-S11";
    e.InternalToken = "internal-S12";
    e.SpectatorOverride = "spectate-S15";
    // Only the nested record holds S14, so masking the outer event alone would still leak it.
    DebugEvent heat;
    heat.ServerPasswordOverride = "heat-S14";
    e.Heats.push_back(heat);
    p.Data = record::Any::Of(e);
    ASSERT_TRUE(store.UpsertLastPreset(ctx, p));

    // An entry written before secret fields were kept out of diffs.
    audit::LogEntry legacy = audit::NewLogEntry(ctx, "servers/server_0/notifications.json",
                                                "--- a\n+++ b\n@@ -1,3 +1,3 @@\n {\n-\t\"DiscordWebhookURL\": \"\",\n"
                                                "+\t\"DiscordWebhookURL\": \"https://legacy-S13\",\n \t\"discordEnable\": true\n");
    // The diff is finished text with no marked fields left in it, so S13 can be recognised only
    // through the quoted key DiscordWebhookURL before it.
    ASSERT_TRUE(store_->AddAuditEntry(ctx, legacy));

    viewer_ = std::make_shared<logview::LogViewer>(std::make_shared<logview::Broadcaster>(1));
    viewer_->NewBuffer(logview::LogType::kManager)->Write("manager started\n");
    health_ = std::make_shared<HealthcheckHandler>(HealthcheckHandler::Deps{game_, fleet_, dir_ + "/base"});
    debugger_ = std::make_shared<Debugger>(Debugger::Deps{game_, health_, fleet_, store_, viewer_});
  }
  void TearDown() override {
    // The store and the servers' base directory lie under dir_, so the fleet and the viewer are
    // closed before it is removed.
    fleet_->Close();
    viewer_->Close();
    fs::remove_all(dir_);
  }

  std::string dir_;
  std::shared_ptr<PlainGame> game_;
  std::shared_ptr<ManagerStore> store_;
  std::shared_ptr<MultiGridwarden> fleet_;
  std::shared_ptr<logview::LogViewer> viewer_;
  std::shared_ptr<HealthcheckHandler> health_;
  std::shared_ptr<Debugger> debugger_;
};

TEST_F(DebugBundleTest, EntriesInOrderWithoutAnySecret) {
  const std::string path = dir_ + "/bundle.zip";
  ASSERT_TRUE(debugger_->BuildDebugInfo(path));
  struct stat st;
  // The mask 0777 drops the file type bits, leaving the permissions to compare.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Entries entries = ReadZip(path);
  std::vector<std::string> names;
  for (const auto& [n, d] : entries) names.push_back(n);
  // Five entries for server 0, four for server 1, which has no current_config/server.json, then
  // five for the manager: 14 in a fixed order.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "server_0/current_config/server.json", "server_0/notification_options.json",
                       "server_0/current_preset.json", "server_0/server_options.json", "server_0/server.log",
                       "server_1/notification_options.json", "server_1/current_preset.json",
                       "server_1/server_options.json", "server_1/server.log", "health_check.json",
                       "manager_options.json", "audit_logs.json", "gridwarden_config.json", "manager.log"}));

  for (const auto& [name, data] : entries) {
    // Searches the raw text of each entry, so a secret is found in logs and diffs as well as in
    // JSON values.
    for (const std::string& secret : kSecrets) EXPECT_EQ(data.find(secret), std::string::npos) << secret << " in " << name;
  }

  // Missing secrets alone would also pass if the fields were dropped, so the masks are checked by
  // name. A missing key reads as null and fails the comparison.
  auto notifications = nlohmann::ordered_json::parse(*Find(entries, "server_0/notification_options.json"));
  EXPECT_EQ(notifications["DiscordWebhookURL"], kRedacted);
  EXPECT_EQ(notifications["discordWebhookToken"], kRedacted);

  auto preset = nlohmann::ordered_json::parse(*Find(entries, "server_0/current_preset.json"));
  EXPECT_EQ(preset["Name"], "Sunday <race>");
  EXPECT_EQ(preset["Data"]["Track"], "ring");
  EXPECT_EQ(preset["Data"]["JoinPassword"], kRedacted);
  EXPECT_EQ(preset["Data"]["ServerPasswordOverride"], kRedacted);
  // A field tagged debug:"-" gets its zero value, here empty text, not the mask.
  EXPECT_EQ(preset["Data"]["InternalToken"], "");
  // Optional secrets stay present or absent.
  EXPECT_EQ(preset["Data"]["SpectatorOverride"], kRedacted);
  // Masking an absent override would tell support that one was set.
  EXPECT_TRUE(preset["Data"]["AdminOverride"].is_null());
  // Server 1 has no last preset; its entry is still written, as a JSON null and a newline.
  EXPECT_EQ(*Find(entries, "server_1/current_preset.json"), "null\n");

  const std::string& options = *Find(entries, "server_0/server_options.json");
  EXPECT_NE(options.find("\"name\": \"Fake \\u003cServer\\u003e\""), std::string::npos) << options;
  EXPECT_EQ(nlohmann::json::parse(options)["admin_password"], kRedacted);
  // The current configuration and the stored options are separate entries, and each has to be
  // masked.
  EXPECT_EQ(nlohmann::json::parse(*Find(entries, "server_0/current_config/server.json"))["admin_password"], kRedacted);

  auto config = nlohmann::ordered_json::parse(*Find(entries, "gridwarden_config.json"));
  EXPECT_EQ(config["Steam"]["UserName"], kRedacted);
  EXPECT_EQ(config["Recaptcha"]["SecretKey"], kRedacted);
  // An ordinary setting passes through unchanged.
  EXPECT_EQ(config["HTTP"]["BaseURL"], "https://manager.example");

  auto audit = nlohmann::ordered_json::parse(*Find(entries, "audit_logs.json"));
  ASSERT_TRUE(audit.is_array());
  // The legacy entry and at least one from the saves in SetUp; the exact number is left open.
  EXPECT_GE(audit.size(), 2u);
  EXPECT_NE(audit.dump().find("_redacted_"), std::string::npos);
  EXPECT_EQ(*Find(entries, "manager.log"), "manager started\n");
  EXPECT_EQ(nlohmann::json::parse(*Find(entries, "health_check.json"))["Servers"].size(), 2u);
}

// An empty Recaptcha key stays empty, while the Steam user name is masked even though the last
// check shows it was empty in the source.
TEST_F(DebugBundleTest, ConfigRedaction) {
  ManagerConfig c;
  c.Recaptcha.SecretKey = "";
  ManagerConfig r = RedactConfig(c);
  EXPECT_EQ(r.Recaptcha.SecretKey, "");
  EXPECT_EQ(r.Steam.UserName, kRedacted);
  EXPECT_EQ(r.HTTP.SessionKey, kRedacted);
  EXPECT_EQ(r.Accounts.InitialAdminPassword, kRedacted);
  // The masks must land in the returned copy, not in the configuration passed in.
  EXPECT_EQ(c.Steam.UserName, "") << "the original stays";
}

TEST(RedactDiff, MasksSecretMembersOnly) {
  // The transparent comparator std::less<> allows lookup by string_view without building a string.
  const std::set<std::string, std::less<>> keys = {"Token", "Nested"};
  const std::string diff =
      "--- a\n+++ b\n"
      "-\t\"Token\": \"old\",\n"
      "+\t\"Token\": \"new\",\n"
      " \t\"Name\": \"Token\",\n"
      "+\t\"Nested\": {\n"
      "+\t\t\"inner\": \"deep\"\n"
      "+\t},\n"
      " \t\"After\": 1\n";
  // Only keys count, so "Token" as the value of Name stays. Diff signs, tabs and commas are kept.
  // The three lines of Nested become one, with the comma of its closing brace, and After shows
  // that the skipping stops there.
  EXPECT_EQ(RedactDiff(diff, keys),
            "--- a\n+++ b\n"
            "-\t\"Token\": \"_redacted_\",\n"
            "+\t\"Token\": \"_redacted_\",\n"
            " \t\"Name\": \"Token\",\n"
            "+\t\"Nested\": \"_redacted_\",\n"
            " \t\"After\": 1\n");
}

TEST_F(DebugBundleTest, ServesTheArchiveOrAFailure) {
  httprouter::Recorder w;
  httpd::Request r = httprouter::NewRequest("GET", "/debug/bundle");
  debugger_->ServeHTTP(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/zip");
  const std::string disposition = w.headers.Get("Content-Disposition");
  EXPECT_EQ(disposition.rfind("attachment;filename=\"gridwarden_debug_bundle_", 0), 0u) << disposition;
  // The time in the name varies, so only its length is compared, using a sample stamp of the same
  // shape.
  EXPECT_EQ(disposition.size(), std::string("attachment;filename=\"gridwarden_debug_bundle_2024-03-05_14_07.zip\"").size());
  ASSERT_GT(w.body.size(), 4u);
  // A ZIP with entries begins with a local file header, whose signature is these four bytes.
  EXPECT_EQ(w.body.substr(0, 4), std::string("PK\x03\x04", 4));

  // An unreadable notification record ends the bundle: no archive is sent.
  auto zero = fleet_->FindServerByID(0);
  ASSERT_TRUE(zero);
  std::ofstream(dir_ + "/data/" + (*zero)->GetStore()->Path("notifications.json"), std::ios::trunc) << "{broken";
  // A fresh recorder, so nothing from the first, successful answer can be mistaken for this one.
  httprouter::Recorder failed;
  debugger_->ServeHTTP(failed, r);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "Could not build debug information");
  // With this header still set, a browser would save the error text as a download.
  EXPECT_FALSE(failed.headers.Has("Content-Disposition"));
}

}  // namespace
}  // namespace orvalo
