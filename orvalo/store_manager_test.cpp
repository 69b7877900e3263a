/*
 * Runs a ManagerStore against a fresh temporary directory and checks it from both sides: through
 * its own calls, and by reading or planting raw files under that directory. The fixture opens the
 * store with a small game whose payload is TestEvent, and tests that need another cache size open
 * a second store over the same files. Audit entries are themselves JSON files in the directory, so
 * tests that count files or entries write their setup data with an audit-excluded context. Each
 * test starts empty, and several then build on the state left by their earlier steps, so statement
 * order matters inside them.
 */
#include "orvalo/store_manager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "orvalo/accounts_record.h"
#include "orvalo/autofill_record.h"
#include "orvalo/fixture_test.h"
#include "orvalo/manager_options_record.h"
#include "orvalo/notifications_record.h"
#include "orvalo/presets_record.h"

namespace orvalo {
namespace storetest {

// Game payload used in the presets. The non-zero defaults matter: a stored payload without Laps
// must come back as 10, which a zeroed struct could not show.
struct TestEvent {
  std::string Track = "monza";
  int Laps = 10;
};
// The fields are written in this order, which the stored-form test relies on when it compares the
// start of the file byte for byte.
ORVALO_RECORD(TestEvent, ORVALO_FIELD(Track), ORVALO_FIELD(Laps));

}  // namespace storetest

namespace {

namespace fs = std::filesystem;
using storetest::TestEvent;

// Gives each test its own directory and a store with a large cache. The context names an actor,
// and the audit tests look for that name in the entries.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::NewTempDir("store");
    store_ = Open(100000000);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Can be called again within a test: the new store shares the files in dir_ but starts with its
  // own cache, so the bound can be varied over the same data.
  std::shared_ptr<ManagerStore> Open(size_t cache) {
    StoreGame game;
    game.DefaultPresetData = [] { return record::Any::Of(TestEvent{}); };
    game.NewManagerOptions = [] { return NewManagerOptions("Test Game"); };
    return NewManagerStore(dir_, game, cache);
  }
  std::string ReadFile(const std::string& key) { return fixture::ReadFile(dir_ + "/" + key); }
  // Plants text without going through the store, which is how broken JSON, stray names and old
  // formats get in. Parent folders are created first because an ofstream does not create them.
  void WriteFile(const std::string& key, const std::string& text) {
    fs::create_directories(fs::path(dir_ + "/" + key).parent_path());
    std::ofstream(dir_ + "/" + key) << text;
  }
  // Page -1 puts every entry in one list, newest first, so index 0 is the latest entry. A failed
  // listing makes value() fail the test.
  std::vector<audit::LogEntry> Audit() { return store_->ListAuditEntries(-1).value().entries; }

  std::string dir_;
  std::shared_ptr<ManagerStore> store_;
  Context ctx_ = audit::WithActor(Context::Background(), "u1", "alice", false);
};

// With no files at all, single lookups give the error of their own family, lists come back empty,
// and manager options fall back to the game's defaults. None of these reads may create anything on
// disk.
TEST_F(StoreTest, EmptyDataDirectory) {
  EXPECT_TRUE(store_->FindPresetByID(Uuid::NewV4().String()).error().Is(ErrPresetNotFound));
  EXPECT_TRUE(store_->FindAccountByName("admin").error().Is(ErrAccountNotFound));
  EXPECT_TRUE(store_->FindGroupByID(Uuid().String()).error().Is(ErrGroupNotFound));
  ServerAccountOptions sao;
  EXPECT_TRUE(store_->GetMeta("server-account-options", sao).error().Is(ErrValueNotSet));
  // The name is built from the string the fixture passes: "Test Game" becomes "Test Game
  // Gridwarden".
  EXPECT_EQ(store_->LoadManagerOptions().value().Name, "Test Game Gridwarden");
  EXPECT_TRUE(store_->ListPresets().value().empty());
  EXPECT_TRUE(store_->ListServers().value().empty());
  EXPECT_EQ(store_->ListAuditEntries(0).value().pages, 0);
  EXPECT_FALSE(fs::exists(dir_ + "/.temp"));  // nothing touched before the first write
}

// Covers both directions: the exact bytes a save produces, and how a sparse file is filled in when
// it is loaded.
TEST_F(StoreTest, PresetStoredFormAndDecodeOverGameDefaults) {
  Preset p = NewPreset("Race night");
  p.ID = *Uuid::Parse("cb1cddec-b92e-4d8f-8df6-54a631423aed");
  p.Data = record::Any::Of(TestEvent{"spa", 20});
  // Touches a single schedule entry so that its other fields stay zero and show how a zero time is
  // stored.
  p.Schedules[10].RecurrenceRule = "FREQ=DAILY";
  ASSERT_TRUE(store_->UpsertPreset(ctx_, p).has_value());
  EXPECT_FALSE(p.Created.IsZero());
  std::string text = ReadFile("presets/cb1cddec-b92e-4d8f-8df6-54a631423aed.json");
  // Pins key order and compact spacing. Changing either would alter the files already on disk, so
  // this is compared as text and not as parsed JSON.
  const std::string head =
      R"({"ID":"cb1cddec-b92e-4d8f-8df6-54a631423aed","Name":"Race night","Data":{"Track":"spa","Laps":20},)";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.back(), '\n');
  // The only newline is the final one, so the whole record is on a single line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  // The integer key 10 becomes the string "10", as JSON object keys must be strings, and the unset
  // time is written as year 1.
  EXPECT_NE(text.find(R"("Schedules":{"10":{"ScheduledTime":"0001-01-01T00:00:00Z")"), std::string::npos);

  // A payload key absent from the file keeps the game's default; unknown keys are ignored.
  WriteFile("presets/11111111-1111-4111-8111-111111111111.json",
            R"({"ID":"11111111-1111-4111-8111-111111111111","Name":"old","Data":{"Track":"imola","Extra":1},"Whatever":[1]})");
  // Track comes from the planted file, while Laps is missing there and keeps the 10 from
  // DefaultPresetData. This works because decoding goes over a typed default instead of an empty
  // payload.
  auto old = store_->FindPresetByID("11111111-1111-4111-8111-111111111111");
  ASSERT_TRUE(old.has_value()) << old.error().Message();
  ASSERT_NE(old->Data.Get<TestEvent>(), nullptr);
  EXPECT_EQ(old->Data.Get<TestEvent>()->Track, "imola");
  EXPECT_EQ(old->Data.Get<TestEvent>()->Laps, 10);

  // The planted preset has no Updated key, so the one just saved must come ahead of it.
  auto list = store_->ListPresets().value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "Race night");  // the later Updated first
}

// Enough presets that the listing is split over tasks: the order, the skipped
// files and the decoded values must be those of a one-by-one listing.
TEST_F(StoreTest, LargeListingKeepsOrderAndSkipsBadFiles) {
  // Without the exclusion, each of the 600 writes would also add an audit file.
  Context quiet = audit::WithAuditExclusion(ctx_);
  for (int i = 0; i < 600; i++) {
    Preset p = NewPreset("p" + std::to_string(i));
    p.Data = record::Any::Of(TestEvent{"t" + std::to_string(i), i});
    p.Created = Time::Unix(1000);
    // 600 presets share 50 timestamps, 12 to each: i = 0, 50, ... 550 all get 1000. EncodeFile is
    // used so these chosen times reach the disk as they are.
    p.Updated = Time::Unix(1000 + i % 50);  // many ties
    ASSERT_TRUE(store_->EncodeFile(quiet, "presets/" + p.ID.String() + ".json", p).has_value());
  }
  // Cut off after a comma, so it cannot be parsed. The listing must pass over it instead of
  // failing as a whole.
  WriteFile("presets/22222222-2222-4222-8222-222222222222.json", R"({"Name":"broken",)");
  Preset gone = NewPreset("gone");
  // A non-zero Deleted time marks the preset as deleted, so this valid file must be left out too,
  // and 602 files yield 600 presets.
  gone.Deleted = Time::Unix(5);
  ASSERT_TRUE(store_->EncodeFile(quiet, "presets/" + gone.ID.String() + ".json", gone).has_value());

  auto list = store_->ListPresets();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 600u);
  for (size_t i = 1; i < list->size(); i++) EXPECT_FALSE((*list)[i - 1].Updated < (*list)[i].Updated) << i;
  // Name, Laps and Track all carry the same number, for example p37, 37 and t37. If tasks mixed up
  // their results or shared a payload, the three would disagree.
  for (const Preset& p : *list) {
    ASSERT_NE(p.Data.Get<TestEvent>(), nullptr);
    EXPECT_EQ("p" + std::to_string(p.Data.Get<TestEvent>()->Laps), p.Name);
    EXPECT_EQ("t" + std::to_string(p.Data.Get<TestEvent>()->Laps), p.Data.Get<TestEvent>()->Track);
  }
  // Ties keep the order of the file names, as a one-by-one listing does.
  auto names = store_->ListFiles("presets").value();
  // The expected order is rebuilt with single lookups in file-name order. The broken and the
  // deleted preset return errors here and drop out by themselves.
  std::vector<std::string> serial;
  for (const auto& n : names) {
    if (auto p = store_->FindPresetByID(n)) serial.push_back(p->ID.String());
  }
  std::vector<std::string> got;
  for (const Preset& p : *list) got.push_back(p.ID.String());
  std::vector<std::string> sorted_serial = serial;
  // The operands are swapped to sort later times first. The sort has to be stable, or the 12
  // presets with equal times would lose their file-name order and the comparison would mean
  // nothing.
  std::stable_sort(sorted_serial.begin(), sorted_serial.end(), [&](const std::string& a, const std::string& b) {
    return store_->FindPresetByID(b)->Updated < store_->FindPresetByID(a)->Updated;
  });
  EXPECT_EQ(got, sorted_serial);
}

// Presets, accounts and groups are only marked as deleted and keep their files, but they differ in
// who can still see them. A deleted preset has its own error, a deleted account looks missing by
// ID or name, and a deleted group can still be fetched by ID.
TEST_F(StoreTest, SoftDeletion) {
  Preset p = NewPreset("p");
  ASSERT_TRUE(store_->UpsertPreset(ctx_, p).has_value());
  ASSERT_TRUE(store_->DeletePreset(ctx_, p.ID.String()).has_value());
  EXPECT_TRUE(fs::exists(dir_ + "/presets/" + p.ID.String() + ".json"));
  EXPECT_TRUE(store_->FindPresetByID(p.ID.String()).error().Is(ErrPresetDeleted));
  // Deleting twice is reported and not silently accepted, with the same error a lookup gives.
  EXPECT_TRUE(store_->DeletePreset(ctx_, p.ID.String()).error().Is(ErrPresetDeleted));
  EXPECT_TRUE(store_->ListPresets().value().empty());

  Account a;
  a.ID = Uuid::NewV4();
  a.Name = "bob";
  ASSERT_TRUE(store_->UpsertAccount(ctx_, a).has_value());
  ASSERT_TRUE(store_->DeleteAccount(ctx_, a.ID.String()).has_value());
  // Looking up by file name still returns the deleted account, whereas the ID and name lookups
  // below hide it.
  EXPECT_TRUE(store_->FindAccountByFileName(a.ID.String()).has_value());
  EXPECT_TRUE(store_->FindAccountByID(a.ID.String()).error().Is(ErrAccountNotFound));
  EXPECT_TRUE(store_->FindAccountByName("bob").error().Is(ErrAccountNotFound));

  std::vector<std::string> registered;
  // The lambda holds a reference to the local vector, which works because the store makes no
  // registrar calls after this test body ends.
  store_->SetGroupRegistrar([&](const Group& g) { registered.push_back(g.Name); });
  Group g;
  g.Name = "Marshals";
  g.Permissions.ID = NewGroupID();
  g.Permissions.Permissions = {"gridwarden.server.view"};
  ASSERT_TRUE(store_->UpsertGroup(ctx_, g).has_value());
  EXPECT_EQ(store_->ListGroups().value().size(), 1u);
  ASSERT_TRUE(store_->DeleteGroup(ctx_, g.ID().String()).has_value());
  EXPECT_TRUE(store_->FindGroupByID(g.ID().String()).has_value());
  EXPECT_TRUE(store_->ListGroups().value().empty());
  // The save and the first listing give two calls, and the deletion, which keeps the group's file,
  // gives the third. The last listing is empty and adds none.
  EXPECT_EQ(registered, (std::vector<std::string>{"Marshals", "Marshals", "Marshals"}));
  // The permission list is stored as an object whose keys are the permissions and whose values are
  // empty objects, and the ID as an array.
  EXPECT_NE(ReadFile("groups/" + g.ID().String() + ".json").find(R"("Permissions":{"Permissions":{"gridwarden.server.view":{}},"ID":[)"),
            std::string::npos);
}

// An existing manager.json is decoded over a zero record, unlike a preset payload: keys missing
// from the file do not pick up the defaults.
TEST_F(StoreTest, ManagerOptionsDecodeIntoZeroRecord) {
  WriteFile("manager.json", R"({"Name":"Mine","UseShortenedDriverNames":true})");
  auto o = store_->LoadManagerOptions().value();
  EXPECT_EQ(o.Name, "Mine");
  EXPECT_EQ(o.Theme, "");  // zero, not the default "auto"
  EXPECT_FALSE(o.PreventWebCrawlers);
  // Loading the options also updates the process-wide switch, and the save below must update it as
  // well. Leaving it false keeps the value from leaking into later tests.
  EXPECT_TRUE(UseShortenedDriverNames());
  o.UseShortenedDriverNames = false;
  ASSERT_TRUE(store_->UpsertManagerOptions(ctx_, o).has_value());
  EXPECT_FALSE(UseShortenedDriverNames());
  EXPECT_NE(ReadFile("manager.json").find(R"("calendarDefaultView":0,"ShowWikiGuideLinks":false)"), std::string::npos);
  // Defaults apply only when the file is missing. One that exists but cannot be parsed is an
  // error, so a damaged configuration is not mistaken for a new installation.
  WriteFile("manager.json", "{broken");
  EXPECT_FALSE(store_->LoadManagerOptions().has_value());
}

// Malformed keys are answered differently by direction: reads and deletes treat them as files that
// do not exist, while writes name the key as invalid.
TEST_F(StoreTest, KeysAreChecked) {
  // Covers an empty key, an absolute path, an empty part, dot and dot-dot parts in several
  // positions, a backslash and a trailing slash.
  const char* bad[] = {"", "/etc/passwd", "a//b.json", "./a.json", "a/../../x.json", "..", "a\\b.json",
                       "a/", "presets/.."};
  for (const char* k : bad) {
    TestEvent e;
    EXPECT_TRUE(store_->DecodeFile(k, e).error().Is(ErrFileNotFound)) << k;
    EXPECT_TRUE(store_->DeleteFile(ctx_, k).error().Is(ErrFileNotFound)) << k;
    EXPECT_TRUE(store_->EncodeFile(ctx_, k, e).error().Is(ErrInvalidKey)) << k;
  }
  // The length 8 is needed because the literal has a NUL after the first letter. Built from the
  // pointer alone, the string would end there and be the plain key "a".
  EXPECT_TRUE(store_->EncodeFile(ctx_, std::string("a\0b.json", 8), TestEvent{}).error().Is(ErrInvalidKey));
  // The ID is joined into a key that would climb out of presets/. The family turns the rejection
  // into its usual not-found error.
  EXPECT_TRUE(store_->FindPresetByID("../accounts/x").error().Is(ErrPresetNotFound));
  // Keys are checked before any audit entry is made, so the rejected writes and deletions above
  // leave no trace.
  EXPECT_TRUE(Audit().empty());
}

// New files get mode 0600 and new folders 0700, including intermediate folders and the staging
// folder. Masking with 0777 drops the file-type bits that stat also returns.
TEST_F(StoreTest, FilesAndFoldersAreOwnerOnly) {
  ASSERT_TRUE(store_->EncodeFile(ctx_, "a/b/c.json", TestEvent{}).has_value());
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/a/b/c.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir_ + "/.temp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Existing folders keep their mode.
  fs::create_directories(dir_ + "/open");
  // Set explicitly because the mode given by create_directories depends on the process umask.
  chmod((dir_ + "/open").c_str(), 0755);
  ASSERT_TRUE(store_->EncodeFile(ctx_, "open/x.json", TestEvent{}).has_value());
  ASSERT_EQ(stat((dir_ + "/open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // After successful writes no staging file may be left behind.
  EXPECT_TRUE(fs::is_empty(dir_ + "/.temp"));
}

// Deleting the last file of a folder removes that folder too, but stops at the first parent that
// still holds something.
TEST_F(StoreTest, EraseRemovesEmptiedFolders) {
  ASSERT_TRUE(store_->EncodeFile(ctx_, "x/y/z.json", TestEvent{}).has_value());
  ASSERT_TRUE(store_->EncodeFile(ctx_, "x/keep.json", TestEvent{}).has_value());
  ASSERT_TRUE(store_->DeleteFile(ctx_, "x/y/z.json").has_value());
  // y held only z.json and goes with it; x still has keep.json and stays.
  EXPECT_FALSE(fs::exists(dir_ + "/x/y"));
  EXPECT_TRUE(fs::exists(dir_ + "/x"));
  EXPECT_TRUE(store_->DeleteFile(ctx_, "x/y/z.json").error().Is(ErrFileNotFound));
  // A folder whose name looks like a record must read as a missing file and not as an I/O error.
  fs::create_directories(dir_ + "/folder.json");
  TestEvent e;
  EXPECT_TRUE(store_->DecodeFile("folder.json", e).error().Is(ErrFileNotFound));
}

TEST_F(StoreTest, ListingOrderAndDirs) {
  // The near misses servers.json and servers_old/ share the text prefix "servers" without being
  // inside that folder, so ListDirs must not report them.
  for (const char* k : {"servers/server_2/a.json", "servers/server_10/a.json", "servers/server_0/x/b.json",
                        "servers.json", "servers_old/y.json", "l/b.json", "l/a.json", "l/sub/c.json", "l/d.txt"}) {
    // The audit exclusion is required here: audit files also end in .json and would be counted by
    // the listing of the whole store below.
    ASSERT_TRUE(store_->EncodeFile(audit::WithAuditExclusion(ctx_), k, TestEvent{}).has_value()) << k;
  }
  // Files in subfolders are included, but only by their base names, in key order: l/a, l/b,
  // l/sub/c. The .txt file is dropped.
  EXPECT_EQ(store_->ListFiles("l").value(), (std::vector<std::string>{"a", "b", "c"}));
  // Folder names sort as text, so server_10 comes before server_2. ListServers below sorts by
  // number.
  EXPECT_EQ(store_->ListDirs("servers").value(),
            (std::vector<std::string>{"server_0", "server_10", "server_2"}));
  EXPECT_EQ(store_->ListServers().value(), (std::vector<int>{0, 2, 10}));
  // Staging files are never listed.
  WriteFile(".temp/stale.json", "{");
  auto all = store_->ListFiles("").value();
  EXPECT_EQ(std::find(all.begin(), all.end(), "stale"), all.end());
  EXPECT_EQ(all.size(), 9u - 1u);  // every .json key above, the .txt left out
}

// Of all these names only server_1 counts. The rest fail through a leading zero, a sign, trailing
// text, no digits, or a number too large for an int.
TEST_F(StoreTest, ServerFolderRule) {
  for (const char* k : {"servers/server_1/a.json", "servers/server_01/a.json", "servers/server_+3/a.json",
                        "servers/server_4x/a.json", "servers/server_/a.json", "servers/server_99999999999/a.json"}) {
    WriteFile(k, "{}");
  }
  // A plain file with a valid server name has nothing inside it, and server_6 holds only an empty
  // folder, so neither 5 nor 6 is listed.
  WriteFile("servers/server_5", "not a folder");
  fs::create_directories(dir_ + "/servers/server_6/empty");
  EXPECT_EQ(store_->ListServers().value(), (std::vector<int>{1}));
}

TEST_F(StoreTest, DeleteDirLeavesSimilarNamesAndAuditsOnce) {
  ASSERT_TRUE(store_->EncodeFile(audit::WithAuditExclusion(ctx_), "servers/server_3/a.json", TestEvent{}).has_value());
  ASSERT_TRUE(store_->EncodeFile(audit::WithAuditExclusion(ctx_), "servers/server_3/m/b.json", TestEvent{}).has_value());
  // server_30 begins with the text server_3, so deleting by bare prefix would take it along.
  ASSERT_TRUE(store_->EncodeFile(audit::WithAuditExclusion(ctx_), "servers/server_30/a.json", TestEvent{}).has_value());
  ASSERT_TRUE(store_->DeleteDir(ctx_, "servers/server_3").has_value());
  EXPECT_FALSE(fs::exists(dir_ + "/servers/server_3"));
  EXPECT_TRUE(fs::exists(dir_ + "/servers/server_30/a.json"));
  auto entries = Audit();
  // One entry covers both removed files. Its diff is empty, yet it is kept, because DeleteDir does
  // not set IgnoreIfEmptyDiff on it.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "Delete directory");
  EXPECT_EQ(entries[0].Target, "servers/server_3");
  EXPECT_EQ(entries[0].Diff, "");
}

TEST_F(StoreTest, CacheBoundAndInvalidation) {
  // A bound of 100 bytes has room for a small event but not for the 200-character one used later.
  auto small = Open(100);
  ASSERT_TRUE(small->EncodeFile(ctx_, "a.json", TestEvent{"a", 1}).has_value());
  TestEvent e;
  ASSERT_TRUE(small->DecodeFile("a.json", e).has_value());
  size_t one = small->Disk().CachedBytes();
  EXPECT_GT(one, 0u);
  // A write through the store drops the cached content.
  ASSERT_TRUE(small->EncodeFile(ctx_, "a.json", TestEvent{"b", 2}).has_value());
  // The rewrite must empty the cache, otherwise the next read would return track "a" from the old
  // content.
  EXPECT_EQ(small->Disk().CachedBytes(), 0u);
  ASSERT_TRUE(small->DecodeFile("a.json", e).has_value());
  EXPECT_EQ(e.Track, "b");
  // A value larger than the bound is never cached; others are evicted to fit.
  ASSERT_TRUE(small->EncodeFile(ctx_, "big.json", TestEvent{std::string(200, 'x'), 1}).has_value());
  ASSERT_TRUE(small->DecodeFile("big.json", e).has_value());
  EXPECT_LE(small->Disk().CachedBytes(), 100u);
  // Every read adds an entry to the cache, so the bound is checked after each one and not just at
  // the end.
  for (int i = 0; i < 10; i++) {
    std::string k = fmt::format("k{}.json", i);
    ASSERT_TRUE(small->EncodeFile(audit::WithAuditExclusion(ctx_), k, TestEvent{}).has_value());
    ASSERT_TRUE(small->DecodeFile(k, e).has_value());
    EXPECT_LE(small->Disk().CachedBytes(), 100u);
  }
  // Erase drops it too; and with no cache nothing is kept.
  ASSERT_TRUE(small->DeleteFile(ctx_, "a.json").has_value());
  EXPECT_TRUE(small->DecodeFile("a.json", e).error().Is(ErrFileNotFound));
  // A bound of zero turns caching off but reads still work. big.json was written by the other
  // store and is found because both share the directory.
  auto none = Open(0);
  ASSERT_TRUE(none->DecodeFile("big.json", e).has_value());
  EXPECT_EQ(none->Disk().CachedBytes(), 0u);
}

// Follows one account through the rules that decide whether a write is logged, and under which
// action, before turning to deletions.
TEST_F(StoreTest, AuditOfWritesAndDeletes) {
  Context c = audit::WithAction(ctx_, "Migration: Add Admin");
  Account a;
  a.ID = Uuid::NewV4();
  a.Name = "admin";
  a.PasswordHash = "h1";
  ASSERT_TRUE(store_->UpsertAccount(c, a).has_value());
  auto entries = Audit();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Action, "Migration: Add Admin");  // the outer action wins
  EXPECT_EQ(entries[0].Actor->Name, "alice");
  std::string key = "accounts/" + a.ID.String() + ".json";
  EXPECT_EQ(entries[0].Target, key);
  // The text before the first "@@" is the diff header, which names the key on both sides even
  // though the file did not exist before.
  EXPECT_EQ(entries[0].Diff.substr(0, entries[0].Diff.find("@@")),
            fmt::format("diff {} {}\n--- {}\n+++ {}\n", key, key, key, key));
  EXPECT_EQ(entries[0].Diff.find("PasswordHash"), std::string::npos);
  EXPECT_EQ(entries[0].Diff.find("Updated"), std::string::npos);

  // Unchanged apart from Updated and passwords: no entry.
  a.PasswordHash = "h2";
  // The new hash is hidden from the diff, which leaves it empty, and EncodeFile marks its entries
  // to be dropped in that case. The account itself is still written.
  ASSERT_TRUE(store_->UpsertAccount(ctx_, a).has_value());
  EXPECT_EQ(Audit().size(), 1u);
  // Excluded contexts write nothing.
  a.Team = "T";
  ASSERT_TRUE(store_->UpsertAccount(audit::WithAuditExclusion(ctx_), a).has_value());
  EXPECT_EQ(Audit().size(), 1u);
  // AddAuditEntry checks the exclusion itself, so an entry passed to it directly is suppressed
  // just like one made by a write.
  audit::LogEntry direct = audit::NewLogEntryWithAction(ctx_, "Login", "x");
  ASSERT_TRUE(store_->AddAuditEntry(audit::WithAuditExclusion(ctx_), direct).has_value());
  EXPECT_EQ(Audit().size(), 1u);

  // A deletion is "Delete file" whatever the context says; a missing file adds nothing.
  ASSERT_TRUE(store_->EncodeFile(audit::WithAuditExclusion(ctx_), "meta/x.json", ServerAccountOptions{true}).has_value());
  // The context still carries the migration action, but DeleteFile sets its own action after
  // building the entry.
  ASSERT_TRUE(store_->DeleteFile(c, "meta/x.json").has_value());
  entries = Audit();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Action, "Delete file");
  // The diff is made over an indented form of the JSON, one field per line, although the stored
  // file is compact.
  EXPECT_NE(entries[0].Diff.find("-  \"IsOpen\": true\n"), std::string::npos);
  // There is no old content to compare against, so no entry is made before the erase fails.
  EXPECT_TRUE(store_->DeleteFile(c, "meta/x.json").error().Is(ErrFileNotFound));
  EXPECT_EQ(Audit().size(), 2u);
}

TEST_F(StoreTest, AuditMasksSecrets) {
  // A first write with default options makes the second diff show changed fields, so masking is
  // checked both for a new file and for an update.
  ASSERT_TRUE(store_->EncodeFile(ctx_, "n.json", DiscordNotificationOptions{}).has_value());
  DiscordNotificationOptions o;
  // The inner quotes are escaped in JSON. Hiding the value must therefore cover the whole string
  // and not end at the first quote character.
  o.DiscordWebhookURL = "https://discord.example/api/webhooks/1/\"secret\"";
  o.DiscordWebhookToken = "tok";
  o.Reminders = "10";
  ASSERT_TRUE(store_->EncodeFile(ctx_, "n.json", o).has_value());
  auto entries = Audit();
  ASSERT_EQ(entries.size(), 2u);
  // An ordinary field changed in the same write must appear, which proves the diff is not simply
  // empty.
  EXPECT_NE(entries[0].Diff.find("+  \"reminders\": \"10\","), std::string::npos);
  for (const auto& e : entries) {
    EXPECT_EQ(e.Diff.find("DiscordWebhookURL"), std::string::npos) << e.Diff;
    EXPECT_EQ(e.Diff.find("discordWebhookToken"), std::string::npos) << e.Diff;
    EXPECT_EQ(e.Diff.find("secret"), std::string::npos);
    EXPECT_EQ(e.Diff.find("tok"), std::string::npos);
  }
  LoginSession s;
  s.Selector = Uuid::NewV4();
  s.HashedValidator = {1, 2, 3};
  ASSERT_TRUE(store_->EncodeFile(ctx_, "s.json", s).has_value());
  EXPECT_EQ(Audit()[0].Diff.find("HashedValidator"), std::string::npos);
}

// 31 entries are one more than a page of 30 holds, giving two pages: a30 down to a1, then a0
// alone.
TEST_F(StoreTest, AuditPaging) {
  Time base = Time::Date(2024, 1, 1, 0, 0, 0, 0, Location::UTC());
  for (int i = 0; i < 31; i++) {
    audit::LogEntry e = audit::NewLogEntryWithAction(ctx_, fmt::format("a{}", i), "t");
    // Times one second apart fix the newest-first order, which entries created in a quick loop
    // might not.
    e.Time = base.Add(Duration::Seconds(i));
    ASSERT_TRUE(store_->AddAuditEntry(ctx_, e).has_value());
  }
  auto p0 = store_->ListAuditEntries(0).value();
  EXPECT_EQ(p0.pages, 2);
  ASSERT_EQ(p0.entries.size(), 30u);
  EXPECT_EQ(p0.entries[0].Action, "a30");
  auto p1 = store_->ListAuditEntries(1).value();
  ASSERT_EQ(p1.entries.size(), 1u);
  EXPECT_EQ(p1.entries[0].Action, "a0");
  // A page past the end is an empty success and not an error.
  EXPECT_TRUE(store_->ListAuditEntries(5).value().entries.empty());
  // Other negative numbers also start with the newest entry; only -1 is documented as giving
  // everything on one page.
  EXPECT_EQ(store_->ListAuditEntries(-3).value().entries[0].Action, "a30");
  auto all = store_->ListAuditEntries(-1).value();
  EXPECT_EQ(all.pages, 1);
  EXPECT_EQ(all.entries.size(), 31u);
  // An unreadable entry is skipped.
  WriteFile("audit/2099-01-01_00-00-00.000000.json", "{");
  EXPECT_EQ(store_->ListAuditEntries(-1).value().entries.size(), 31u);

  ASSERT_TRUE(store_->DeleteAuditEntry(all.entries[0]).has_value());
  EXPECT_EQ(store_->ListAuditEntries(-1).value().entries.size(), 30u);
  EXPECT_EQ(store_->ListAuditEntries(-1).value().entries.size(), 30u);
}

// An entry may be stored under either of two file names, and deletion must find the one that
// exists. Only when neither does may it report not found.
TEST_F(StoreTest, DeletingAnAuditEntryReportsWhatHappened) {
  // Imported entries carry the nil ID, under either file name.
  audit::LogEntry imported;
  imported.Time = Time::Date(2020, 2, 3, 4, 5, 6, 0, Location::UTC());
  audit::LogEntry current = audit::NewLogEntryWithAction(ctx_, "Save preset", "t");
  // The entry is held by reference, so the two entries have to be declared before the table and
  // outlive the loop.
  struct Case {
    const char* name;
    const audit::LogEntry& entry;
    std::string key;  // the file there is; empty: none
  };
  for (const Case& c : std::vector<Case>{
           {"older name", imported, audit::LegacyEntryKey(imported)},
           {"name with the nil ID", imported, audit::EntryKey(imported)},
           {"name with its ID", current, audit::EntryKey(current)},
       }) {
    SCOPED_TRACE(c.name);
    // Written with EncodeFile under a chosen key, since AddAuditEntry would use EntryKey and could
    // not produce the older name.
    ASSERT_TRUE(store_->EncodeFile(audit::WithAuditExclusion(ctx_), c.key, c.entry).has_value());
    ASSERT_EQ(Audit().size(), 1u);
    EXPECT_TRUE(store_->DeleteAuditEntry(c.entry).has_value());
    EXPECT_FALSE(fs::exists(dir_ + "/" + c.key));
    EXPECT_TRUE(Audit().empty());
    // Gone already: that is not found.
    EXPECT_TRUE(store_->DeleteAuditEntry(c.entry).error().Is(ErrFileNotFound));
  }
}

// A session lives in two places, its own file and the ID set of its account, and both must change
// together on save and on delete.
TEST_F(StoreTest, LoginSessionsAndAccounts) {
  Account a;
  a.ID = Uuid::NewV4();
  a.Name = "carol";
  ASSERT_TRUE(store_->UpsertAccount(ctx_, a).has_value());
  // An account that never had a session stores null, which is distinct from the empty set left
  // after its last session is deleted.
  EXPECT_NE(ReadFile("accounts/" + a.ID.String() + ".json").find(R"("LoginSessionIDs":null)"), std::string::npos);
  LoginSession s;
  s.Selector = Uuid::NewV4();
  s.UserID = a.ID;
  // The earlier account save already logged an entry, so the count is compared with this starting
  // point.
  size_t before = Audit().size();
  ASSERT_TRUE(store_->UpsertLoginSession(ctx_, s).has_value());
  auto got = store_->FindAccountByID(a.ID.String()).value();
  ASSERT_TRUE(got.LoginSessionIDs.has_value());
  EXPECT_EQ(got.LoginSessionIDs->count(s.Selector.String()), 1u);
  auto entries = Audit();
  ASSERT_EQ(entries.size(), before + 1);  // the account change only, not the session file
  EXPECT_EQ(entries[0].Target, "accounts/" + a.ID.String() + ".json");
  EXPECT_EQ(store_->ListLoginSessions().value().size(), 1u);

  ASSERT_TRUE(store_->DeleteLoginSession(ctx_, s.Selector.String()).has_value());
  // The set is present but empty here, so dereferencing the optional is valid.
  EXPECT_TRUE(store_->FindAccountByID(a.ID.String()).value().LoginSessionIDs->empty());
  EXPECT_TRUE(store_->FindLoginSessionByID(s.Selector.String()).error().Is(ErrFileNotFound));

  LoginSession orphan;
  orphan.Selector = Uuid::NewV4();
  orphan.UserID = Uuid::NewV4();
  // The session file is written before the account is looked up, so the call fails for an unknown
  // user while the session can still be read back.
  EXPECT_TRUE(store_->UpsertLoginSession(ctx_, orphan).error().Is(ErrAccountNotFound));
  EXPECT_TRUE(store_->FindLoginSessionByID(orphan.Selector.String()).has_value());
}

TEST_F(StoreTest, AutoFillEntrants) {
  AutoFillEntrant none;
  // Saving a blank entrant succeeds but stores nothing, so callers need not filter out empty rows
  // first.
  ASSERT_TRUE(store_->UpsertAutoFillEntrant(ctx_, none, true).has_value());
  EXPECT_TRUE(store_->ListAutoFillEntrants().value().empty());
  AutoFillEntrant a{Uuid(), {}, {}, "Zed", "765", "", true};
  AutoFillEntrant b{Uuid(), {}, {}, "Amy", "111", "", false};
  AutoFillEntrant c{Uuid(), {}, {}, "Bob", "222", "", false};
  // The loop uses pointers because the save fills in the ID of the entrant it is given, and b.ID
  // is needed further down.
  for (auto* e : {&a, &b, &c}) ASSERT_TRUE(store_->UpsertAutoFillEntrant(ctx_, *e, false).has_value());
  auto list = store_->ListAutoFillEntrants().value();
  ASSERT_EQ(list.size(), 3u);
  // Zed is the one entrant whose last field is true and comes ahead of Amy, so the order is not by
  // name alone.
  EXPECT_EQ(list[0].Name, "Zed");
  EXPECT_EQ(list[1].Name, "Amy");
  // Has a nil ID and a different name but the same "111" as Amy, which is what ties it to her
  // record.
  AutoFillEntrant same{Uuid(), {}, {}, "Amy Renamed", "111", "", false};
  // Without overwrite, the match is left as it was and the call still succeeds. With it, the
  // existing record is updated and its ID is copied into the argument.
  ASSERT_TRUE(store_->UpsertAutoFillEntrant(ctx_, same, false).has_value());
  EXPECT_EQ(store_->FindAutoFillEntrantByID(b.ID.String()).value().Name, "Amy");
  ASSERT_TRUE(store_->UpsertAutoFillEntrant(ctx_, same, true).has_value());
  EXPECT_EQ(same.ID, b.ID);
  EXPECT_EQ(store_->FindAutoFillEntrantByID(b.ID.String()).value().Name, "Amy Renamed");
  ASSERT_TRUE(store_->DeleteAutoFillEntrant(ctx_, b.ID.String()).has_value());
  EXPECT_EQ(store_->ListAutoFillEntrants().value().size(), 2u);
  // Entrants are really removed from disk, unlike presets, accounts and groups.
  EXPECT_EQ(Audit()[0].Action, "Delete file");
}

TEST_F(StoreTest, EncodingErrorWritesNothing) {
  ASSERT_TRUE(store_->EncodeFile(ctx_, "f.json", ServerAccountOptions{}).has_value());
  // JSON has no way to write NaN, so encoding fails before the store reads, logs or writes
  // anything. The single audit entry belongs to the first, valid write.
  record::Json nan_json = std::nan("");
  EXPECT_TRUE(store_->EncodeFile(ctx_, "g.json", nan_json).error().Is(record::ErrEncode));
  EXPECT_FALSE(fs::exists(dir_ + "/g.json"));
  EXPECT_EQ(Audit().size(), 1u);
}

}  // namespace
}  // namespace orvalo
