/*
 * Runs ServerStore for server 3 over a real ManagerStore in a temporary directory made anew for
 * each test. Records go in through the store, or by hand with WriteFile where the exact JSON
 * matters. The tests cover absent, partial and malformed files, the stored form of records, and
 * what reaches the audit log. Where audit entries are counted after setup writes, those writes use
 * an excluded context so that the count reflects the call under test.
 */
#include "orvalo/store_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orvalo/fixture_test.h"

namespace orvalo {
namespace servertest {
// Both defaults are non-zero, so a test can tell a field that decoding left alone from one reset
// to zero.
struct TestOptions {
  std::string Name = "default name";
  int MaxClients = 16;
};
ORVALO_RECORD(TestOptions, ORVALO_FIELD(Name), ORVALO_FIELD(MaxClients));
struct TestEvent {
  int Laps = 10;
};
ORVALO_RECORD(TestEvent, ORVALO_FIELD(Laps));
}  // namespace servertest

namespace {
namespace fs = std::filesystem;
using servertest::TestEvent;
using servertest::TestOptions;

class ServerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::NewTempDir("server-store");
    StoreGame game;
    // Presets of this game carry a TestEvent, the type the last-preset test asks Data for after
    // reading it back.
    game.DefaultPresetData = [] { return record::Any::Of(TestEvent{}); };
    store_ = NewManagerStore(dir_, game, 0);  // files are changed behind its back
    server_ = NewServerStore(store_, 3);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void WriteFile(const std::string& key, const std::string& text) {
    // An ofstream does not create folders, and without them the write would fail silently. The
    // temporary stream closes at the end of its statement, so the text is on disk before the next
    // read.
    fs::create_directories(fs::path(dir_ + "/" + key).parent_path());
    std::ofstream(dir_ + "/" + key) << text;
  }
  size_t AuditCount() { return store_->ListAuditEntries(-1).value().entries.size(); }

  std::string dir_;
  std::shared_ptr<ManagerStore> store_;
  std::shared_ptr<ServerStore> server_;
  Context ctx_ = audit::WithInternalActor(Context::Background(), "Test");
};

TEST_F(ServerStoreTest, NewServerHasFixedAnswers) {
  auto pso = server_->LoadPerServerOptions().value();
  EXPECT_TRUE(pso.ServerName.UseServerNameTemplate);
  EXPECT_EQ(pso.ServerName.ServerNameTemplate,
            "{{ .ServerName }} - {{ with .ChampionshipName }}{{ . }}{{ else }}{{ .EventName }}{{ end }}");
  EXPECT_EQ(pso.ProcessManagement.ServerProcessPriority, 3);
  auto n = server_->GetNotificationOptions().value();
  EXPECT_EQ(n.DiscordWebhookNotifyOn, (std::vector<std::string>{"preset_start", "preset_scheduled"}));
  EXPECT_FALSE(n.Enable);
  TestOptions o;
  // This differs from both the zero value and the default, so the check below proves that the
  // record was not touched.
  o.Name = "caller's";
  ASSERT_TRUE(server_->LoadServerOptions(o).has_value());
  EXPECT_EQ(o.Name, "caller's");
  EXPECT_TRUE(server_->LoadLastPreset().error().Is(ErrFileNotFound));
  // Clearing succeeds on the same absent file for which loading has just reported an error.
  EXPECT_TRUE(server_->ClearLastPreset(ctx_).has_value());
  int v;
  EXPECT_TRUE(server_->GetServerMeta("x", v).error().Is(ErrValueNotSet));
}

TEST_F(ServerStoreTest, ExistingFilesDecodeIntoZeroOrOverDefaults) {
  // The file holds a single field. The rest must read as zero, not as the defaults: priority 0
  // instead of 3, and an empty name template.
  WriteFile("servers/server_3/perServerOptions.json", R"({"ServerName":{"UseServerNameTemplate":true}})");
  auto pso = server_->LoadPerServerOptions().value();
  EXPECT_EQ(pso.ProcessManagement.ServerProcessPriority, 0);
  EXPECT_EQ(pso.ServerName.ServerNameTemplate, "");
  WriteFile("servers/server_3/notifications.json", R"({"discordEnable":true,"discordRoleID":1234567890123456789})");
  auto n = server_->GetNotificationOptions().value();
  EXPECT_TRUE(n.DiscordWebhookNotifyOn.empty());
  // The ID is above 2^53 (9007199254740992), so a parser going through double would round it.
  // Equality shows that the digits survive.
  EXPECT_EQ(n.DiscordRoleID, 1234567890123456789);
  WriteFile("servers/server_3/serverOptions.json", R"({"Name":"stored"})");
  // Server options decode over the caller's record instead: Name comes from the file, while
  // MaxClients, absent there, stays 16.
  TestOptions o;
  ASSERT_TRUE(server_->LoadServerOptions(o).has_value());
  EXPECT_EQ(o.Name, "stored");
  EXPECT_EQ(o.MaxClients, 16);
  // The JSON breaks off after the colon. Only a missing file is forgiven, so this must come back
  // as an error.
  WriteFile("servers/server_3/serverOptions.json", R"({"Name":)");
  EXPECT_FALSE(server_->LoadServerOptions(o).has_value());
}

TEST_F(ServerStoreTest, StoredFormOfPerServerOptions) {
  PerServerOptions o = DefaultPerServerOptions();
  o.ProcessManagement.ServerProcessCPUAffinity = std::set<int>{0, 2};
  ASSERT_TRUE(server_->UpsertPerServerOptions(ctx_, o).has_value());
  std::ifstream f(dir_ + "/servers/server_3/perServerOptions.json");
  std::string text(std::istreambuf_iterator<char>(f), {});
  // The CPU set {0, 2} is stored as an object with the numbers as keys and empty objects as
  // values, not as an array. The closing braces also pin ProcessManagement as the last member of
  // the record.
  EXPECT_NE(text.find(R"("ProcessManagement":{"ServerProcessPriority":3,"ServerProcessCPUAffinity":{"0":{},"2":{}}}})"),
            std::string::npos)
      << text;
  EXPECT_EQ(store_->ListAuditEntries(-1).value().entries.at(0).Action, "Save per-server options");
  EXPECT_EQ(server_->LoadPerServerOptions().value().ProcessManagement.ServerProcessCPUAffinity.CPUs(), (std::set<int>{0, 2}));
}

TEST_F(ServerStoreTest, StoredCPUAffinityForms) {
  struct Case {
    std::string json;
    std::set<int> cpus;
    bool ok;
  };
  // Null and an empty object both give an empty set. A key that is not a number, or an array in
  // place of the object, fails the load of the whole record instead of being skipped.
  for (const Case& c : std::vector<Case>{
           {"null", {}, true},
           {"{}", {}, true},
           {R"({"3":{},"1":{}})", {1, 3}, true},
           {R"({"x":{}})", {}, false},
           {"[1]", {}, false},
       }) {
    SCOPED_TRACE(c.json);
    WriteFile("servers/server_3/perServerOptions.json",
              R"({"ProcessManagement":{"ServerProcessPriority":2,"ServerProcessCPUAffinity":)" + c.json + "}}");
    auto pso = server_->LoadPerServerOptions();
    ASSERT_EQ(pso.has_value(), c.ok);
    // A failed load holds no record, so the checks below would have nothing to read.
    if (!c.ok) continue;
    EXPECT_EQ(pso->ProcessManagement.ServerProcessCPUAffinity.CPUs(), c.cpus);
    EXPECT_EQ(pso->ProcessManagement.ServerProcessPriority.Priority(), affinity::ProcessPriority::kBelowNormal);
  }
}

TEST_F(ServerStoreTest, LastPresetIsNeverAudited) {
  // The context names an action as an ordinary audited call would; the store's own exclusion has
  // to win over it.
  Context c = audit::WithAction(ctx_, "Start Preset");
  Preset p = NewPreset("p");
  // 42 differs from the default of 10, so a load that returned the game's default data would be
  // noticed.
  p.Data = record::Any::Of(TestEvent{42});
  ASSERT_TRUE(server_->UpsertLastPreset(c, p).has_value());
  auto got = server_->LoadLastPreset().value();
  ASSERT_NE(got.Data.Get<TestEvent>(), nullptr);
  EXPECT_EQ(got.Data.Get<TestEvent>()->Laps, 42);
  ASSERT_TRUE(server_->ClearLastPreset(c).has_value());
  EXPECT_TRUE(server_->LoadLastPreset().error().Is(ErrFileNotFound));
  // Zero entries here covers both the save and the clear above.
  EXPECT_EQ(AuditCount(), 0u);
}

TEST_F(ServerStoreTest, DeleteSelf) {
  // "server_3" is a prefix of "server_30", so a deletion that matched keys by bare prefix would
  // take this server's files too.
  auto other = NewServerStore(store_, 30);
  ASSERT_TRUE(server_->UpsertServerOptions(audit::WithAuditExclusion(ctx_), TestOptions{}).has_value());
  ASSERT_TRUE(server_->SetServerMeta(audit::WithAuditExclusion(ctx_), "k", 5).has_value());
  ASSERT_TRUE(other->UpsertServerOptions(audit::WithAuditExclusion(ctx_), TestOptions{}).has_value());
  EXPECT_EQ(store_->ListServers().value(), (std::vector<int>{3, 30}));
  int v = 0;
  ASSERT_TRUE(server_->GetServerMeta("k", v).has_value());
  EXPECT_EQ(v, 5);
  ASSERT_TRUE(server_->DeleteSelf(ctx_).has_value());
  EXPECT_EQ(store_->ListServers().value(), (std::vector<int>{30}));
  // Two files went, the options and the meta key, yet the deletion is logged as one entry.
  EXPECT_EQ(AuditCount(), 1u);
}

}  // namespace
}  // namespace orvalo
