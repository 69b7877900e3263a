/*
 * Runs the manager's migrations against a real store in a temporary directory and checks the files
 * they leave behind. Most tests write the old data, run one step by its number and compare the
 * JSON afterwards; a few run the whole list through Migrate. The fixture shares one directory,
 * store, fake game and set of server stores, and table tests point store at a fresh directory for
 * each case. Hooks such as the permission list come from a process-wide environment, which is
 * reset after every test.
 */
#include "internal/migrations/manager_migrations.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/migrations/fixture_test.h"
#include "libs/passwords/passwords.h"
#include "orvalo/accounts_record.h"
#include "orvalo/config.h"

namespace orvalo::migrations {
namespace {

using testing::AuditFor;
using testing::DataDir;
using testing::LogCapture;
using testing::OpenStore;
using testing::ServerStores;
using Json = nlohmann::json;

// Used both as the ID inside a record and as its file name when an account is already stored in
// its proper place.
const char* kBob = "b0b00000-0000-4000-8000-000000000001";
const char* kAmy = "a0a00000-0000-4000-8000-000000000002";
const char* kCid = "c0c00000-0000-4000-8000-000000000003";

// A group ID is stored as a JSON array of byte values, not as UUID text, so expectations have to
// be built in the same form.
Json GroupIDJson(const GroupID& id) {
  Json a = Json::array();
  for (uint8_t b : id.bytes) a.push_back(b);
  return a;
}

// The outer "Permissions" object carries the ID and an inner "Permissions" set; the set is an
// object whose keys are the permissions, each with an empty object as its value.
Json GroupJson(const GroupID& id, const std::string& name, std::vector<std::string> keys) {
  Json set = Json::object();
  for (const auto& k : keys) set[k] = Json::object();
  return {{"Name", name}, {"Permissions", {{"Permissions", set}, {"ID", GroupIDJson(id)}}}};
}

std::string GroupFile(const GroupID& id) { return "groups/" + id.String() + ".json"; }

// JSON objects iterate in sorted key order, so the expected lists in the tests must be
// alphabetical.
std::vector<std::string> Keys(const Json& group) {
  std::vector<std::string> out;
  for (const auto& [k, v] : group["Permissions"]["Permissions"].items()) out.push_back(k);
  return out;
}

class ManagerMigrationsTest : public ::testing::Test {
 protected:
  // Hooks may capture locals of a test by reference, so they must not stay installed once the test
  // has ended.
  void TearDown() override { SetEnvironment({}); }

  // Runs one migration of the manager's list (numbered from 1) as the runner would.
  Status Run(int number) {
    // Steps count from 1 and the list from 0; at() throws for a number outside the list. The
    // copied pointer keeps the migration alive after the temporary list is gone.
    MigrationPtr m = ManagerMigrations().at(size_t(number - 1));
    Context ctx = audit::WithInternalActor(Context::Background(), "Migration");
    // This text becomes the Action of the audit entries, for example "Migration: Add Admin
    // Account". Steps without a name add no action.
    if (!m->String().empty()) ctx = audit::WithActionf(ctx, "Migration: {}", m->String());
    return m->Migrate(ctx, *store, game, servers);
  }

  // Declaration order matters: store is opened on dir and servers on store, and destruction runs
  // the other way, so the directory goes last. Assigning a new store does not rebind servers.
  DataDir dir;
  std::shared_ptr<ManagerStore> store = OpenStore(dir);
  fakegame::FakeGame game;
  Servers servers = ServerStores(store, {0, 1, 2});
};

// Checks names at chosen positions, among them unnamed ones, so a row inserted or dropped in
// between shows up as a shifted name.
TEST_F(ManagerMigrationsTest, ListHasEveryMigrationInItsPlace) {
  auto list = ManagerMigrations();
  ASSERT_EQ(list.size(), 28u);
  const std::map<int, std::string> names = {
      {1, "Add Admin Account"}, {3, "Convert Accounts To New Format"}, {6, "Switch To Using Full Discord Webhook URL as Input"},
      {8, ""}, {9, ""}, {10, "Add Permission Groups"}, {12, ""}, {17, ""}, {18, "Migrate to Multi Server Setup"},
      {24, "Import Audit Entries"}, {25, ""}, {26, "Add Default Preset"},
      {28, "Add Permission For Results Statistics Page"}};
  for (const auto& [n, name] : names) EXPECT_EQ(list[size_t(n - 1)]->String(), name) << n;
  for (const auto& m : list) EXPECT_EQ(m->MigrationType(), kManagerMigrationType);
}

TEST_F(ManagerMigrationsTest, RetiredMigrationsChangeNothing) {
  dir.WriteJSON("manager.json", {{"Name", "Mine"}});
  dir.WriteJSON("accounts/" + std::string(kBob) + ".json", {{"ID", kBob}, {"Name", "bob"}});
  auto before = dir.Snapshot();
  // Step 8 is left out because it has no name but still does work. Snapshots compare contents, so
  // even rewriting a file with new timestamps would fail here.
  for (int n : {9, 12, 17, 25}) {
    EXPECT_TRUE(Run(n)) << n;
    EXPECT_EQ(dir.Snapshot(), before) << n;
  }
}

// ---- Accounts ----

TEST_F(ManagerMigrationsTest, AddAdminAccountOnEmptyDirectory) {
  ManagerConfig cfg;
  cfg.Accounts.InitialAdminPassword = "letmein-please";
  SetConfig(cfg);
  // Stands in for the options the running process holds, so the test can see that the migration
  // updates them as well as the file.
  ServerAccountOptions process_wide;
  Environment env;
  env.GetServerAccountOptions = [&] { return process_wide; };
  env.SetServerAccountOptions = [&](const ServerAccountOptions& o) { process_wide = o; };
  SetEnvironment(env);
  LogCapture logs;
  ASSERT_TRUE(Run(1));

  auto files = dir.Files("accounts");
  ASSERT_EQ(files.size(), 1u);
  Json admin = dir.ReadJSON(files[0]);
  EXPECT_EQ(admin["Name"], "admin");
  EXPECT_EQ(admin["Group"], "admin");
  EXPECT_EQ(admin["CookiePreference"], -1);
  // The ID is generated during the run, so the file name can only be checked against the ID in the
  // record.
  EXPECT_EQ("accounts/" + admin["ID"].get<std::string>() + ".json", files[0]);
  std::string stored = admin["DefaultPassword"];
  // The password is kept as a hash: its text must not appear in the record, the right password
  // must verify and another must not. The value_or defaults are chosen so that an error from the
  // verifier fails the check too.
  EXPECT_TRUE(passwords::IsHashedOneTimePassword(stored));
  EXPECT_EQ(stored.find("letmein-please"), std::string::npos);
  EXPECT_TRUE(passwords::VerifyOneTimePassword(stored, "letmein-please").value_or(false));
  EXPECT_FALSE(passwords::VerifyOneTimePassword(stored, "quillbrookfen").value_or(true));
  for (const std::string& l : logs.Lines()) EXPECT_EQ(l.find("letmein-please"), std::string::npos) << l;

  // No options existed before, so access starts open, both on disk and in the process.
  EXPECT_EQ(dir.ReadJSON("meta/server-account-options.json"), (Json{{"IsOpen", true}}));
  EXPECT_TRUE(process_wide.IsOpen);
  auto entries = AuditFor(*store, files[0]);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "Migration: Add Admin Account");
  // TearDown resets the environment but not the configuration, so the password is cleared here.
  SetConfig(ManagerConfig{});
}

// One existing account is enough to keep the admin from being added, and the stored IsOpen of
// false survives. Equal snapshots also show that no audit entry was written.
TEST_F(ManagerMigrationsTest, AddAdminAccountLeavesExistingAccountsAndAccessAlone) {
  dir.WriteJSON("accounts/" + std::string(kBob) + ".json", {{"ID", kBob}, {"Name", "bob"}});
  dir.WriteJSON("meta/server-account-options.json", {{"IsOpen", false}});
  auto before = dir.Snapshot();
  ASSERT_TRUE(Run(1));
  EXPECT_EQ(dir.Snapshot(), before);
}

// An account with an email takes the address as its name, and its old name becomes DriverName. A
// support address gives the name "admin" and an empty DriverName instead. The account without an
// email and the deleted one stay in their old files.
TEST_F(ManagerMigrationsTest, ConvertAccountsToNewFormat) {
  dir.WriteJSON("accounts/bob.json", {{"ID", kBob}, {"Name", "Bob Racer"}, {"Email", "bob@example.org"}});
  dir.WriteJSON("accounts/helpdesk.json", {{"ID", kAmy}, {"Name", "Help"}, {"Email", SupportEmailAddresses()[1]}});
  dir.WriteJSON("accounts/plain.json", {{"ID", kCid}, {"Name", "plain"}});
  dir.WriteJSON("accounts/gone.json",
                {{"ID", "d0d00000-0000-4000-8000-000000000004"}, {"Name", "gone"}, {"Email", "gone@example.org"},
                 {"Deleted", "2021-05-01T10:00:00Z"}});
  dir.WriteJSON("accounts/noid.json", {{"Name", "old"}, {"Email", "old@example.org"}});
  // Two records without an ID are needed: if both were saved under the same ID, the second would
  // replace the first and one name would be missing below.
  dir.WriteJSON("accounts/noid2.json", {{"Name", "older"}, {"Email", "older@example.org"}});
  ASSERT_TRUE(Run(3));

  Json bob = dir.ReadJSON("accounts/" + std::string(kBob) + ".json");
  EXPECT_EQ(bob["Name"], "bob@example.org");
  EXPECT_EQ(bob["DriverName"], "Bob Racer");
  EXPECT_FALSE(dir.Exists("accounts/bob.json"));
  Json help = dir.ReadJSON("accounts/" + std::string(kAmy) + ".json");
  EXPECT_EQ(help["Name"], "admin");
  EXPECT_EQ(help["DriverName"], "");
  EXPECT_FALSE(dir.Exists("accounts/helpdesk.json"));
  EXPECT_TRUE(dir.Exists("accounts/plain.json"));
  EXPECT_TRUE(dir.Exists("accounts/gone.json"));

  // Old records without an ID each get a file of their own.
  std::set<std::string> names;
  // The files of the records without an ID have generated names, so the check collects the names
  // inside the records.
  for (const std::string& f : dir.Files("accounts")) names.insert(dir.ReadJSON(f)["Name"]);
  EXPECT_EQ(names, (std::set<std::string>{"bob@example.org", "admin", "plain", "gone", "old@example.org",
                                          "older@example.org"}));
  EXPECT_FALSE(dir.Exists("accounts/noid.json"));
}

// The stored preference of 2 is reset to -1, while the deleted account keeps its 1.
TEST_F(ManagerMigrationsTest, SetDefaultCookiePreferences) {
  dir.WriteJSON("accounts/" + std::string(kBob) + ".json", {{"ID", kBob}, {"Name", "bob"}, {"CookiePreference", 2}});
  dir.WriteJSON("accounts/" + std::string(kAmy) + ".json",
                {{"ID", kAmy}, {"Name", "amy"}, {"CookiePreference", 1}, {"Deleted", "2021-05-01T10:00:00Z"}});
  ASSERT_TRUE(Run(16));
  EXPECT_EQ(dir.ReadJSON("accounts/" + std::string(kBob) + ".json")["CookiePreference"], -1);
  EXPECT_EQ(dir.ReadJSON("accounts/" + std::string(kAmy) + ".json")["CookiePreference"], 1);
}

// Runs the whole list, because the risk lies between steps: step 10 assigns the group and step 16
// saves the accounts again. If the copy under the user name were still there, the later step could
// save it without the group.
TEST_F(ManagerMigrationsTest, AccountStoredUnderItsUserNameKeepsItsGroup) {
  const std::string boss_id = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
  const std::string boss_file = "accounts/" + boss_id + ".json";
  dir.WriteJSON("accounts/boss.json", {{"ID", boss_id}, {"Name", "boss"}, {"Group", "admin"}});
  // A record of older versions without an ID at all.
  dir.WriteJSON("accounts/old.json", {{"Name", "old"}, {"Group", "read"}});
  ASSERT_TRUE(Migrate(*store, game, servers));

  // Two accounts in, two out: neither a leftover copy nor an added admin account.
  EXPECT_EQ(dir.Files("accounts").size(), 2u);
  EXPECT_FALSE(dir.Exists("accounts/boss.json"));
  EXPECT_FALSE(dir.Exists("accounts/old.json"));
  Json boss = dir.ReadJSON(boss_file);
  EXPECT_EQ(boss["PermissionGroup"], GroupIDJson(AdminGroupID));
  EXPECT_EQ(boss["CookiePreference"], -1);
  // Found by name, since the new ID cannot be known beforehand.
  auto old = store->FindAccountByName("old");
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->ID.IsNil());
  EXPECT_EQ(old->PermissionGroup, ReadGroupID);

  // An older copy left beside the ID's own file is never saved over it.
  dir.WriteJSON("accounts/boss.json", {{"ID", boss_id}, {"Name", "boss"}, {"Group", "admin"}});
  // The copy has a Group but no PermissionGroup, so saving it over the ID's file would lose the
  // Admin group. The migration succeeds, leaves that file alone and does not remove the copy
  // either.
  ASSERT_TRUE(Run(16));
  EXPECT_EQ(dir.ReadJSON(boss_file)["PermissionGroup"], GroupIDJson(AdminGroupID));
  EXPECT_TRUE(dir.Exists("accounts/boss.json"));
}

// ---- Groups and keys ----

TEST_F(ManagerMigrationsTest, AddPermissionGroupsCreatesBuiltinsAndMapsFormerGroups) {
  Environment env;
  // One key of each type from 0 to 3, enough to tell the key sets of the groups apart.
  env.ListPermissions = [] {
    return std::vector<PermissionInfo>{
        {"gridwarden.presets.view", 0}, {"gridwarden.presets.edit", 1}, {"gridwarden.presets.delete", 2},
        {"gridwarden.accounts.manage", 3}};
  };
  SetEnvironment(env);
  struct Acc {
    const char* id;
    const char* former;
    GroupID expected;
  };
  // Every account starts in the Write group. The rows with an empty or unknown former group
  // therefore expect Write again, which shows that an unmatched name changes nothing.
  const Acc accounts[] = {
      {"10000000-0000-4000-8000-000000000001", "read", ReadGroupID},
      {"10000000-0000-4000-8000-000000000002", "write", WriteGroupID},
      {"10000000-0000-4000-8000-000000000003", "delete", DeleteGroupID},
      {"10000000-0000-4000-8000-000000000004", "admin", AdminGroupID},
      {"10000000-0000-4000-8000-000000000005", "no_access", NoAccessGroupID},
      {"10000000-0000-4000-8000-000000000006", "", WriteGroupID},
      {"10000000-0000-4000-8000-000000000007", "superuser", WriteGroupID},
  };
  for (const Acc& a : accounts) {
    dir.WriteJSON(std::string("accounts/") + a.id + ".json",
                  {{"ID", a.id}, {"Name", a.id}, {"Group", a.former}, {"PermissionGroup", GroupIDJson(WriteGroupID)}});
  }
  ASSERT_TRUE(Run(10));

  struct Expect {
    GroupID id;
    const char* name;
    bool edit_locked, delete_locked;
    std::vector<std::string> keys;
  };
  // The keys build up by type: Read has the one of type 0, Write adds type 1, Delete adds type 2
  // and Admin adds type 3. Public matches Read, and No Access stays empty.
  const Expect groups[] = {
      {NoAccessGroupID, "No Access", true, true, {}},
      {PublicGroupID, "Public", false, true, {"gridwarden.presets.view"}},
      {ReadGroupID, "Read", false, false, {"gridwarden.presets.view"}},
      {WriteGroupID, "Write", false, false, {"gridwarden.presets.edit", "gridwarden.presets.view"}},
      {DeleteGroupID, "Delete", false, false,
       {"gridwarden.presets.delete", "gridwarden.presets.edit", "gridwarden.presets.view"}},
      {AdminGroupID, "Admin", true, true,
       {"gridwarden.accounts.manage", "gridwarden.presets.delete", "gridwarden.presets.edit", "gridwarden.presets.view"}},
  };
  for (const Expect& e : groups) {
    SCOPED_TRACE(e.name);
    Json g = dir.ReadJSON(GroupFile(e.id));
    EXPECT_EQ(g["Name"], e.name);
    EXPECT_EQ(g["EditLocked"], e.edit_locked);
    EXPECT_EQ(g["DeleteLocked"], e.delete_locked);
    EXPECT_FALSE(g["Description"].get<std::string>().empty());
    EXPECT_EQ(Keys(g), e.keys);
    EXPECT_EQ(g["Permissions"]["ID"], GroupIDJson(e.id));
  }
  // Six files and no more: a group saved under the random ID it was created with would add
  // another.
  EXPECT_EQ(dir.Files("groups").size(), 6u);
  for (const Acc& a : accounts) {
    SCOPED_TRACE(a.former);
    Json stored = dir.ReadJSON(std::string("accounts/") + a.id + ".json");
    EXPECT_EQ(stored["PermissionGroup"], GroupIDJson(a.expected));
    EXPECT_NE(stored["Updated"], "0001-01-01T00:00:00Z");  // saved, changed or not
  }
}

TEST_F(ManagerMigrationsTest, KeyGrantsGoToGroupsHoldingTheRelatedKey) {
  const GroupID holder = GroupID::FromUuid(*Uuid::Parse("20000000-0000-4000-8000-000000000001"));
  const GroupID other = GroupID::FromUuid(*Uuid::Parse("20000000-0000-4000-8000-000000000002"));
  struct Case {
    int number;
    std::string held;
    std::vector<std::string> gained;
    bool saves_every_group;
  };
  // Step 27 appears twice because either held key must be enough on its own. Step 26 is listed
  // because adding the default preset also grants a key.
  const Case cases[] = {
      {11, "gridwarden.preset.edit", {"gridwarden.preset.export"}, false},
      {13, "gridwarden.server-logs.download", {"gridwarden.server-logs.download-debug-bundle"}, false},
      {22, "gridwarden.server-options.edit", {"multi-server.servers.add-servers", "multi-server.servers.delete-servers"}, false},
      {26, "gridwarden.server-options.edit", {"gridwarden.preset.edit-default"}, false},
      {27, "results.results.view", {"results.drivers.view"}, true},
      {27, "results.leaderboards.view", {"results.drivers.view"}, true},
      {28, "results.results.view", {"results.statistics.view"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    SCOPED_TRACE(c.held);
    DataDir d;
    // Run uses the fixture's store, so replacing it sends the migration to this case's directory.
    // The servers still belong to the first store, which does not matter for these steps.
    store = OpenStore(d);
    d.WriteJSON(GroupFile(holder), GroupJson(holder, "Holder", {c.held, "gridwarden.other.key"}));
    d.WriteJSON(GroupFile(other), GroupJson(other, "Other", {"gridwarden.other.key"}));
    // Admin is stored with an empty set and must still gain the keys, because it counts as holding
    // all of them.
    d.WriteJSON(GroupFile(AdminGroupID), GroupJson(AdminGroupID, "Admin", {}));
    // This group holds the related key but is deleted, so it must come out with its set unchanged.
    Json deleted = GroupJson(ReadGroupID, "Read", {c.held});
    deleted["Deleted"] = "2022-01-01T00:00:00Z";
    d.WriteJSON(GroupFile(ReadGroupID), deleted);
    std::string other_before = d.Read(GroupFile(other));
    ASSERT_TRUE(Run(c.number));

    std::vector<std::string> holder_keys = Keys(d.ReadJSON(GroupFile(holder)));
    std::vector<std::string> admin_keys = Keys(d.ReadJSON(GroupFile(AdminGroupID)));
    for (const std::string& k : c.gained) {
      EXPECT_NE(std::find(holder_keys.begin(), holder_keys.end(), k), holder_keys.end()) << k;
      EXPECT_NE(std::find(admin_keys.begin(), admin_keys.end(), k), admin_keys.end()) << k;
    }
    EXPECT_EQ(Keys(d.ReadJSON(GroupFile(other))), std::vector<std::string>{"gridwarden.other.key"});
    // The keys of this group stay the same in every case. The file text differs only when the step
    // saves every group, so comparing the raw text tells a saved group from a skipped one.
    EXPECT_EQ(d.Read(GroupFile(other)) != other_before, c.saves_every_group);
    EXPECT_EQ(Keys(d.ReadJSON(GroupFile(ReadGroupID))), std::vector<std::string>{c.held});
  }
}

TEST_F(ManagerMigrationsTest, KeysOfInactiveNamespacesGrantNothing) {
  Environment env;
  // Only "gridwarden" is active, so the stored key "results.results.view" does not count as held
  // and step 28 has nothing to extend. That step saves every group regardless, which is why the
  // keys are compared and not the file text.
  env.IsNamespaceActive = [](std::string_view ns) { return ns == "gridwarden"; };
  SetEnvironment(env);
  const GroupID holder = GroupID::FromUuid(*Uuid::Parse("20000000-0000-4000-8000-000000000001"));
  dir.WriteJSON(GroupFile(holder), GroupJson(holder, "Holder", {"results.results.view"}));
  ASSERT_TRUE(Run(28));
  EXPECT_EQ(Keys(dir.ReadJSON(GroupFile(holder))), std::vector<std::string>{"results.results.view"});
}

// ---- Manager options ----

TEST_F(ManagerMigrationsTest, ManagerOptionMigrations) {
  struct Case {
    int number;
    Json stored;  // null: no manager.json
    std::string key;
    Json expected;
  };
  // The second row for step 5 has no manager.json, so the file must be created with the default
  // view. In step 7 darkMode decides alone: true gives "dark", false gives "auto", and the stored
  // "light" is replaced both times. Step 8 empties the whole style sheet in four rows, including
  // one where an X stands in place of a dot, and leaves the harmless one as it is.
  const Case cases[] = {
      {5, {{"Name", "Mine"}}, "calendarDefaultView", 2},
      {5, nullptr, "calendarDefaultView", 2},
      {7, {{"darkMode", true}, {"Theme", "light"}}, "Theme", "dark"},
      {7, {{"darkMode", false}, {"Theme", "light"}}, "Theme", "auto"},
      {8, {{"CustomCSS", ".footer { display: none; }"}}, "CustomCSS", ""},
      {8, {{"CustomCSS", ".container-fluid :last-child { color: red }"}}, "CustomCSS", ""},
      {8, {{"CustomCSS", "/* by Halvorn Servers */"}}, "CustomCSS", ""},
      {8, {{"CustomCSS", "a { background: url(halvornserversXcom/x.png) }"}}, "CustomCSS", ""},
      {8, {{"CustomCSS", "body { color: #fff; }"}}, "CustomCSS", "body { color: #fff; }"},
      {14, {{"ShowWikiGuideLinks", false}}, "ShowWikiGuideLinks", true},
      {15, {{"PreventWebCrawlers", false}}, "PreventWebCrawlers", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    SCOPED_TRACE(c.stored.dump());
    DataDir d;
    store = OpenStore(d);
    if (!c.stored.is_null()) d.WriteJSON("manager.json", c.stored);
    ASSERT_TRUE(Run(c.number));
    Json out = d.ReadJSON("manager.json");
    EXPECT_EQ(out[c.key], c.expected);
    // A field the migration has no business with must survive the rewrite. For a null record
    // contains() is false, so the check is skipped.
    if (c.stored.contains("Name")) {
      EXPECT_EQ(out["Name"], c.stored["Name"]);
    }
  }
}

// ---- Servers ----

TEST_F(ManagerMigrationsTest, GenerateConfigFilesReplacesOnlyUnreadableFiles) {
  // The three servers cover the three cases: server 0 has no file, server 1 a readable one and
  // server 2 a broken one.
  dir.WriteJSON("servers/server_1/serverOptions.json", {{"name", "Mine"}, {"port", 9700}});
  dir.Write("servers/server_2/serverOptions.json", "{broken");
  std::string readable = dir.Read("servers/server_1/serverOptions.json");
  LogCapture logs;
  ASSERT_TRUE(Run(2));
  EXPECT_FALSE(dir.Exists("servers/server_0/serverOptions.json"));
  // Compared as text, so a readable file must not even be reformatted. Only the broken one is
  // replaced, with the fake game's defaults, and the problem is logged.
  EXPECT_EQ(dir.Read("servers/server_1/serverOptions.json"), readable);
  EXPECT_EQ(dir.ReadJSON("servers/server_2/serverOptions.json"), (Json{{"name", "Fake Server"}, {"port", 9600}}));
  EXPECT_TRUE(logs.Has("Could not load Config file"));
}

TEST_F(ManagerMigrationsTest, DiscordNotificationMigrations) {
  dir.WriteJSON("servers/server_0/notifications.json",
                {{"discordWebhookID", 1234567890123}, {"discordWebhookToken", "tok-en"}, {"reminders", "10,5"}});
  dir.WriteJSON("servers/server_1/notifications.json", {{"discordWebhookID", 42}, {"discordWebhookToken", ""}});
  // Step 4 sets the enabled flag and step 6 builds the URL from the old ID and token, run in list
  // order on the same files.
  ASSERT_TRUE(Run(4));
  ASSERT_TRUE(Run(6));
  Json s0 = dir.ReadJSON("servers/server_0/notifications.json");
  EXPECT_EQ(s0["discordEnable"], true);
  EXPECT_EQ(s0["DiscordWebhookURL"], "https://discord.com/api/webhooks/1234567890123/tok-en");
  EXPECT_EQ(s0["reminders"], "10,5");
  // An ID with an empty token is not a usable webhook: the option stays off and the URL empty.
  Json s1 = dir.ReadJSON("servers/server_1/notifications.json");
  EXPECT_EQ(s1["discordEnable"], false);
  EXPECT_EQ(s1["DiscordWebhookURL"], "");
  // A server without options gets the defaults written.
  Json s2 = dir.ReadJSON("servers/server_2/notifications.json");
  EXPECT_EQ(s2["discordEnable"], false);
  EXPECT_EQ(s2["discordWebhookNotifyOn"], (Json{"preset_start", "preset_scheduled"}));
}

TEST_F(ManagerMigrationsTest, MigrateToMultiServerMovesTheLegacyServerOptions) {
  // The old file has no port, so the 9600 expected below comes from the fake game's defaults,
  // filled in while the options move to server 0. The old file is then removed.
  dir.WriteJSON("serverOptions.json", {{"name", "Legacy"}});
  ASSERT_TRUE(Run(18));
  EXPECT_EQ(dir.ReadJSON("servers/server_0/serverOptions.json"), (Json{{"name", "Legacy"}, {"port", 9600}}));
  EXPECT_FALSE(dir.Exists("serverOptions.json"));
  EXPECT_FALSE(dir.Exists("servers/server_1/serverOptions.json"));
  EXPECT_EQ(dir.ReadJSON("manager.json")["PreventWebCrawlers"], false);  // a zero record without the game's hook
}

TEST_F(ManagerMigrationsTest, MigrateToMultiServerWithoutLegacyFileOrServers) {
  {
    // Servers but no old file: the step logs the problem and still succeeds, writing manager.json
    // but no server options.
    LogCapture logs;
    ASSERT_TRUE(Run(18));
    EXPECT_TRUE(logs.Has("Could not decode server options, some settings may not be migrated correctly"));
    EXPECT_TRUE(dir.Exists("manager.json"));
    EXPECT_FALSE(dir.Exists("servers/server_0/serverOptions.json"));
  }
  DataDir d;
  store = OpenStore(d);
  // The opposite case: an old file but no server to receive it. The step succeeds without writing
  // anything, so the old options are not lost.
  servers.clear();
  d.WriteJSON("serverOptions.json", {{"name", "Legacy"}});
  ASSERT_TRUE(Run(18));
  EXPECT_TRUE(d.Exists("serverOptions.json"));
  EXPECT_FALSE(d.Exists("manager.json"));
}

TEST_F(ManagerMigrationsTest, ApplyServerNameSettingsReplacesPerServerOptions) {
  struct Case {
    Json manager;
    bool use;
    std::string tmpl;
  };
  const std::string fallback = DefaultPerServerOptions().ServerName.ServerNameTemplate;
  // A template set in the manager's options is copied to every server together with the flag. An
  // empty template gives the default one, with its use switched on although the stored flag is
  // false.
  const Case cases[] = {
      {{{"serverNameTemplate", "{{ .ServerName }} night"}, {"showEventNameInServerLobby", false}}, false,
       "{{ .ServerName }} night"},
      {{{"serverNameTemplate", ""}, {"showEventNameInServerLobby", false}}, true, fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manager.dump());
    DataDir d;
    store = OpenStore(d);
    // The migration writes through the server stores, so they have to be rebuilt on this case's
    // store as well.
    servers = ServerStores(store, {0, 1});
    d.WriteJSON("manager.json", c.manager);
    d.WriteJSON("servers/server_1/perServerOptions.json",
                {{"ProcessManagement", {{"ServerProcessPriority", 5}, {"ServerProcessCPUAffinity", {{"1", Json::object()}}}}}});
    ASSERT_TRUE(Run(20));
    for (int id : {0, 1}) {
      Json o = d.ReadJSON("servers/server_" + std::to_string(id) + "/perServerOptions.json");
      EXPECT_EQ(o["ServerName"]["UseServerNameTemplate"], c.use);
      EXPECT_EQ(o["ServerName"]["ServerNameTemplate"], c.tmpl);
      // Server 1 had priority 5 and a CPU affinity. Both are back at their defaults, so the record
      // is replaced, not merged; server 0, which had no file, ends up the same.
      EXPECT_EQ(o["ProcessManagement"]["ServerProcessPriority"], 3);
      EXPECT_EQ(o["ProcessManagement"]["ServerProcessCPUAffinity"], Json::object());
    }
  }
}

// Unlike step 20, this step changes one field in place: priority 6 becomes 3, while the affinity
// and the name template stay. Server 0 has no file and gets the full defaults.
TEST_F(ManagerMigrationsTest, AddServerProcessPriorityKeepsTheRest) {
  dir.WriteJSON("servers/server_1/perServerOptions.json",
                {{"ServerName", {{"UseServerNameTemplate", false}, {"ServerNameTemplate", "x"}}},
                 {"ProcessManagement", {{"ServerProcessPriority", 6}, {"ServerProcessCPUAffinity", {{"2", Json::object()}}}}}});
  ASSERT_TRUE(Run(23));
  Json s1 = dir.ReadJSON("servers/server_1/perServerOptions.json");
  EXPECT_EQ(s1["ProcessManagement"]["ServerProcessPriority"], 3);
  EXPECT_EQ(s1["ProcessManagement"]["ServerProcessCPUAffinity"], (Json{{"2", Json::object()}}));
  EXPECT_EQ(s1["ServerName"]["ServerNameTemplate"], "x");
  Json s0 = dir.ReadJSON("servers/server_0/perServerOptions.json");
  EXPECT_EQ(s0["ProcessManagement"]["ServerProcessPriority"], 3);
  EXPECT_EQ(s0["ServerName"]["UseServerNameTemplate"], true);
}

// ---- Presets, search index, audit log ----

TEST_F(ManagerMigrationsTest, RebuildSearchIndexCallsTheIndices) {
  int rebuilt = 0;
  Environment env;
  // The hook only counts, so the test proves that the step calls it once, not what an index
  // contains.
  env.RebuildAllIndices = [&] { rebuilt++; };
  SetEnvironment(env);
  ASSERT_TRUE(Run(19));
  EXPECT_EQ(rebuilt, 1);
}

// The old schedule fields sat on the preset itself; they move into its Schedules map under server
// "0". Times keep their +01:00 offset and are not converted to UTC.
TEST_F(ManagerMigrationsTest, MigrateScheduledEventsToServerZero) {
  const char* scheduled = "30000000-0000-4000-8000-000000000001";
  const char* plain = "30000000-0000-4000-8000-000000000002";
  dir.WriteJSON(std::string("presets/") + scheduled + ".json",
                {{"ID", scheduled}, {"Name", "Weekly"}, {"ScheduleEnabled", true},
                 {"ScheduledTime", "2024-03-09T19:00:00+01:00"}, {"InitialScheduledTime", "2024-03-02T19:00:00+01:00"},
                 {"RecurrenceEnabled", true}, {"RecurrenceRuleBase", "FREQ=WEEKLY"},
                 {"RecurrenceRule", "FREQ=WEEKLY;BYDAY=SA"}, {"Data", {{"track", "ring"}}}});
  dir.WriteJSON(std::string("presets/") + plain + ".json",
                {{"ID", plain}, {"Name", "Plain"}, {"Schedules", {{"3", {{"RecurrenceRule", "keep"}}}}}});
  ASSERT_TRUE(Run(21));
  Json s = dir.ReadJSON(std::string("presets/") + scheduled + ".json");
  ASSERT_EQ(s["Schedules"].size(), 1u);
  Json zero = s["Schedules"]["0"];
  EXPECT_EQ(zero["ScheduledTime"], "2024-03-09T19:00:00+01:00");
  EXPECT_EQ(zero["InitialScheduledTime"], "2024-03-02T19:00:00+01:00");
  EXPECT_EQ(zero["RecurrenceEnabled"], true);
  EXPECT_EQ(zero["RecurrenceRuleBase"], "FREQ=WEEKLY");
  EXPECT_EQ(zero["RecurrenceRule"], "FREQ=WEEKLY;BYDAY=SA");
  EXPECT_EQ(s["Data"], (Json{{"track", "ring"}}));
  // A preset without an old schedule keeps the entry for server 3 untouched, yet is still saved,
  // as its Updated time shows.
  Json p = dir.ReadJSON(std::string("presets/") + plain + ".json");
  EXPECT_EQ(p["Schedules"]["3"]["RecurrenceRule"], "keep");
  EXPECT_NE(p["Updated"], "0001-01-01T00:00:00Z");
}

TEST_F(ManagerMigrationsTest, ImportAuditEntries) {
  dir.Write("audit.json", R"([
    {"User":"bob","UserGroup":"admin","Action":"Save preset","Method":"POST","URL":"/presets/edit/1",
     "RemoteAddr":"10.0.0.2","UserAgent":"Mozilla","Time":"2020-02-03T04:05:06.123456Z"},
    {"User":"amy","UserGroup":"read","Action":"Login","Method":"GET","URL":"/login",
     "RemoteAddr":"10.0.0.3","UserAgent":"curl","Time":"2020-02-03T04:05:07Z"},
    {"User":"cid","UserGroup":"read","Action":"Later","Method":"GET","URL":"/later",
     "RemoteAddr":"10.0.0.4","UserAgent":"curl","Time":"2020-02-03T04:05:07Z"}
  ])");
  // Each record becomes a file named after its time: 04:05:06.123456 gives "04-05-06.123456". The
  // last two records share 04:05:07 and so the same file name.
  ASSERT_TRUE(Run(24));
  EXPECT_FALSE(dir.Exists("audit.json"));
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  Json first = dir.ReadJSON("audit/2020-02-03_04-05-06.123456_" + nil + ".json");
  EXPECT_EQ(first["ID"], nil);
  EXPECT_EQ(first["Action"], "Save preset");
  // The old log knew users by name only, so the actor's ID stays empty. The URL serves as the
  // target, and the user group is dropped.
  EXPECT_EQ(first["Actor"], (Json{{"ID", ""}, {"Name", "bob"}, {"Internal", false}}));
  EXPECT_EQ(first["Target"], "/presets/edit/1");
  EXPECT_EQ(first["Diff"], "");
  EXPECT_EQ(first["NetInfo"],
            (Json{{"Method", "POST"}, {"URL", "/presets/edit/1"}, {"IPAddr", "10.0.0.2"}, {"UserAgent", "Mozilla"}}));
  EXPECT_EQ(first.dump().find("UserGroup"), std::string::npos);
  // Same time to the microsecond: the later record wins the file.
  Json same = dir.ReadJSON("audit/2020-02-03_04-05-07.000000_" + nil + ".json");
  EXPECT_EQ(same["Action"], "Later");
  // Removing the old log is audited under its own action, not under the name of the migration.
  auto deletion = AuditFor(*store, "audit.json");
  ASSERT_EQ(deletion.size(), 1u);
  EXPECT_EQ(deletion[0].Action, "Delete file");
}

TEST_F(ManagerMigrationsTest, ImportAuditEntriesWithoutOrWithBrokenLegacyLog) {
  // Without an old log the step succeeds and writes nothing.
  ASSERT_TRUE(Run(24));
  EXPECT_TRUE(dir.Files("audit").empty());
  // The array is never closed, so parsing fails. The step must report the error and keep the file,
  // as deleting it would lose the history.
  dir.Write("audit.json", "[{\"Time\": 12}");
  EXPECT_FALSE(Run(24));
  EXPECT_TRUE(dir.Exists("audit.json"));
}

// The preset has a fixed file name, so one that is already there is overwritten: the edited name
// and track give way to the defaults, with "ring" coming from the fake game.
TEST_F(ManagerMigrationsTest, AddDefaultPresetReplacesAnEditedOne) {
  const std::string file = "presets/00000000-0000-0000-0000-000000000000.json";
  dir.WriteJSON(file, {{"ID", "00000000-0000-0000-0000-000000000000"}, {"Name", "Edited"}, {"Data", {{"track", "oval"}}}});
  ASSERT_TRUE(Run(26));
  Json p = dir.ReadJSON(file);
  EXPECT_EQ(p["Name"], "Default Preset");
  EXPECT_EQ(p["Data"], (Json{{"track", "ring"}}));
  EXPECT_EQ(p["Schedules"], Json::object());
}

// ---- The whole list ----

TEST_F(ManagerMigrationsTest, NewInstallation) {
  Environment env;
  // The single key has type 3, so step 10 gives it to Admin alone. Step 26 then finds it there and
  // adds "gridwarden.preset.edit-default", which is checked below.
  env.ListPermissions = [] { return std::vector<PermissionInfo>{{"gridwarden.server-options.edit", 3}}; };
  SetEnvironment(env);
  ASSERT_TRUE(Migrate(*store, game, servers));
  auto accounts = dir.Files("accounts");
  ASSERT_EQ(accounts.size(), 1u);
  Json admin = dir.ReadJSON(accounts[0]);
  EXPECT_EQ(admin["Name"], "admin");
  // Joins two steps: step 1 creates the account with the former group "admin", and step 10 turns
  // that into the group's ID.
  EXPECT_EQ(admin["PermissionGroup"], GroupIDJson(AdminGroupID));
  EXPECT_TRUE(passwords::VerifyOneTimePassword(admin["DefaultPassword"].get<std::string>(), kDefaultInitialAdminPassword)
                  .value_or(false));
  EXPECT_EQ(dir.ReadJSON("meta/server-account-options.json")["IsOpen"], true);
  EXPECT_EQ(dir.Files("groups").size(), 6u);
  std::vector<std::string> admin_keys = Keys(dir.ReadJSON(GroupFile(AdminGroupID)));
  EXPECT_NE(std::find(admin_keys.begin(), admin_keys.end(), "gridwarden.preset.edit-default"), admin_keys.end());
  EXPECT_TRUE(dir.Exists("presets/00000000-0000-0000-0000-000000000000.json"));
  EXPECT_TRUE(dir.Exists("manager.json"));
  Json versions = dir.ReadJSON("meta/manager_versions.json");
  // StoreVersion is the number of steps in the manager's list. The game's migrations are counted
  // separately in GameVersion.
  EXPECT_EQ(versions["StoreVersion"], 28);
  EXPECT_EQ(versions["ChampionshipVersion"], 0);
  EXPECT_EQ(versions["GameVersion"], GetMigrations(game.MigrationType()).size());
}

TEST_F(ManagerMigrationsTest, RunningEverythingTwiceChangesNothingTheSecondTime) {
  // An older data directory: legacy counts, an account by name, old options and files.
  dir.Write("meta/version.json", "2\n");
  // The email and former group exercise two steps on one account: step 3 moves "Bob" to DriverName
  // and the file to the ID's name, step 10 maps "write" to the Write group.
  dir.WriteJSON("accounts/bob.json", {{"ID", kBob}, {"Name", "Bob"}, {"Email", "bob@example.org"}, {"Group", "write"}});
  dir.WriteJSON("manager.json", {{"Name", "Old"}, {"darkMode", true}, {"serverNameTemplate", "{{ .ServerName }}!"}});
  dir.WriteJSON("serverOptions.json", {{"name", "Legacy"}});
  dir.WriteJSON("servers/server_0/notifications.json", {{"discordWebhookID", 7}, {"discordWebhookToken", "t"}});
  dir.Write("audit.json", R"([{"User":"bob","Action":"Login","Time":"2020-02-03T04:05:07Z"}])");
  dir.WriteJSON("presets/30000000-0000-4000-8000-000000000001.json",
                {{"ID", "30000000-0000-4000-8000-000000000001"}, {"Name", "Weekly"}, {"ScheduleEnabled", true},
                 {"RecurrenceRule", "FREQ=WEEKLY"}});
  ASSERT_TRUE(Migrate(*store, game, servers));
  EXPECT_EQ(dir.ReadJSON("accounts/" + std::string(kBob) + ".json")["DriverName"], "Bob");
  EXPECT_EQ(dir.ReadJSON("accounts/" + std::string(kBob) + ".json")["PermissionGroup"], GroupIDJson(WriteGroupID));
  EXPECT_EQ(dir.ReadJSON("manager.json")["Theme"], "dark");
  EXPECT_EQ(dir.ReadJSON("servers/server_0/serverOptions.json")["name"], "Legacy");
  EXPECT_EQ(dir.ReadJSON("servers/server_0/notifications.json")["DiscordWebhookURL"],
            "https://discord.com/api/webhooks/7/t");
  EXPECT_FALSE(dir.Exists("meta/version.json"));

  // The snapshot includes the meta and audit folders, so the second run may not add an audit entry
  // or touch a timestamp either.
  auto first = dir.Snapshot();
  ASSERT_TRUE(Migrate(*store, game, servers));
  EXPECT_EQ(dir.Snapshot(), first);
}

}  // namespace
}  // namespace orvalo::migrations
