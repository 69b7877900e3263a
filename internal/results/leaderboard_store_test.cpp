/*
 * Runs the leaderboard store against a real manager store in a temporary directory. The tests go
 * through the public calls and then look at the files, the audit entries and the log lines these
 * leave behind. They pin down the exact JSON of a saved set, the refusal of IDs that are not
 * UUIDs, and what happens with missing, broken or unwritable files.
 */
#include "internal/results/leaderboard_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "libs/record/json.h"
#include "orvalo/fixture_test.h"
#include "pkg/logging/testing.h"

namespace orvalo::results {
namespace {

namespace fs = std::filesystem;

class LeaderboardStoreTest : public ::testing::Test {
 protected:
  // Each test gets its own directory and store, so none sees another's files. The manager is
  // shared with the leaderboard store, which lets a test read the audit entries its saves produce.
  void SetUp() override {
    dir_ = fixture::NewTempDir("leaderboards");
    StoreGame game;
    game.NewManagerOptions = [] { return NewManagerOptions("Test Game"); };
    manager_ = NewManagerStore(dir_, game, 1000000);
    store_ = std::make_unique<LeaderboardStore>(manager_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes past the store, without audit or staging, to plant files the store itself would not
  // create.
  void WriteFile(const std::string& key, const std::string& text) {
    fs::create_directories(fs::path(dir_ + "/" + key).parent_path());
    std::ofstream(dir_ + "/" + key) << text;
  }

  std::string dir_;
  std::shared_ptr<ManagerStore> manager_;
  std::unique_ptr<LeaderboardStore> store_;
  // Audited writes take their actor from the context, so the tests pass this one to saves and
  // deletions.
  Context ctx_ = audit::WithActor(Context::Background(), "u1", "alice", false);
};

TEST_F(LeaderboardStoreTest, SavedFileAndItsID) {
  LeaderboardFilters f;
  f.Name = "Fast <laps> & more";
  f.Description = "<p>Hi</p>";
  f.TrackID = "monza";
  // The 5 nanoseconds show that a time is stored in full: the file must hold ".000000005Z".
  f.EndTime = Time::Date(2026, 3, 5, 14, 7, 0, 5, Location::UTC());
  ASSERT_TRUE(store_->UpsertLeaderboardFilters(ctx_, f));
  ASSERT_FALSE(f.ID.IsNil());
  EXPECT_FALSE(f.Updated.IsZero());
  const std::string key = "leaderboards/" + f.ID.String() + ".json";
  EXPECT_EQ(fixture::ReadFile(dir_ + "/" + key),
            fmt::format("{{\"ID\":\"{}\",\"Updated\":\"{}\",\"Name\":\"Fast \\u003claps\\u003e \\u0026 more\","
                        "\"Description\":\"\\u003cp\\u003eHi\\u003c/p\\u003e\",\"TrackID\":\"monza\","
                        "\"TrackLayoutID\":\"\",\"Class\":\"\",\"Cars\":null,\"StartTime\":\"0001-01-01T00:00:00Z\","
                        "\"EndTime\":\"2026-03-05T14:07:00.000000005Z\",\"ServerID\":-1,\"SessionType\":-1,"
                        "\"ShowAllLapTimes\":false,\"ShowInvalidLapTimes\":false,\"DriverID\":-1,\"CupCategory\":-1,"
                        "\"PresetID\":\"\",\"ChampionshipID\":\"\"}}\n",
                        f.ID.String(), f.Updated.RFC3339Nano()));

  // Saving again keeps the ID; the set reads back as saved.
  Uuid id = f.ID;
  f.Cars = std::vector<std::string>{"car_a"};
  ASSERT_TRUE(store_->UpsertLeaderboardFilters(ctx_, f));
  EXPECT_EQ(f.ID, id);
  auto back = store_->FindLeaderboardFiltersByID(id.String());
  ASSERT_TRUE(back) << back.error().Message();
  // Comparing the encoded forms covers every encoded field at once, including the Updated stamp of
  // the second save.
  EXPECT_EQ(record::Encode(*back).value(), record::Encode(f).value());
  auto all = store_->ListLeaderboardFilters();
  ASSERT_TRUE(all);
  // Still one file after two saves, since the second one overwrote the first.
  EXPECT_EQ(all->size(), 1u);

  auto entries = manager_->ListAuditEntries(-1).value().entries;
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().Action, "Save Leaderboard Filters");
}

TEST_F(LeaderboardStoreTest, IDsThatAreNotUUIDsAreNeverFound) {
  // A file the store would reach if the text went into a path.
  WriteFile("leaderboards/x.json", "{}");
  // "../secret" joined to the folder would name this file, so a lookup that used the raw text
  // would succeed here and fail the test.
  WriteFile("secret.json", "{}");
  // The long entry looks like a UUID but its last group has 11 digits instead of 12.
  for (const char* id : {"x", "../secret", "", "0b8f3bd6-4c8e-4c43-9d4e-2c0f1d7a3e1", "a/../../x"}) {
    SCOPED_TRACE(id);
    auto f = store_->FindLeaderboardFiltersByID(id);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().Is(ErrFileNotFound));
    EXPECT_TRUE(store_->DeleteLeaderboardFilters(ctx_, id).error().Is(ErrFileNotFound));
  }
  // The refused deletions must not have removed the file outside the folder either.
  EXPECT_TRUE(fs::exists(dir_ + "/secret.json"));
  // A well-formed ID without a file gives the same error as a malformed one.
  EXPECT_TRUE(store_->FindLeaderboardFiltersByID(Uuid::NewV4().String()).error().Is(ErrFileNotFound));
}

TEST_F(LeaderboardStoreTest, DeletingIsAuditedAndAMissingSetIsAnError) {
  LeaderboardFilters f;
  f.Name = "Gone";
  ASSERT_TRUE(store_->UpsertLeaderboardFilters(ctx_, f));
  ASSERT_TRUE(store_->DeleteLeaderboardFilters(ctx_, f.ID.String()));
  EXPECT_TRUE(store_->FindLeaderboardFiltersByID(f.ID.String()).error().Is(ErrFileNotFound));
  auto entries = manager_->ListAuditEntries(-1).value().entries;
  bool deleted = false;
  for (const auto& e : entries) {
    // The save entry has the same target and also concerns "Gone", so the action is what tells the
    // deletion apart. The diff must still hold the name, which keeps the removed content readable
    // in the audit log.
    deleted |= e.Target == "leaderboards/" + f.ID.String() + ".json" && e.Diff.find("Gone") != std::string::npos &&
               e.Action != "Save Leaderboard Filters";
  }
  EXPECT_TRUE(deleted);
  EXPECT_FALSE(store_->DeleteLeaderboardFilters(ctx_, f.ID.String()));
}

TEST_F(LeaderboardStoreTest, ABrokenFileIsLoggedAndLeftOutOfTheList) {
  EXPECT_TRUE(store_->ListLeaderboardFilters().value().empty());  // no folder yet
  LeaderboardFilters a, b;
  a.Name = "A";
  b.Name = "B";
  ASSERT_TRUE(store_->UpsertLeaderboardFilters(ctx_, a));
  ASSERT_TRUE(store_->UpsertLeaderboardFilters(ctx_, b));
  std::string broken = Uuid::NewV4().String();
  // The name is a valid UUID and the JSON is cut off, so the file passes the ID check and fails
  // only when decoded.
  WriteFile("leaderboards/" + broken + ".json", "{\"Name\": ");
  // Must exist before the listing, as it is the listing that logs the broken file.
  logging::Capture capture;
  auto all = store_->ListLeaderboardFilters();
  ASSERT_TRUE(all) << all.error().Message();
  std::vector<std::string> names;
  for (const auto& f : *all) names.push_back(f.Name);
  // The list follows file names, which are random UUIDs, so "A" and "B" can come in either order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
  bool logged = false;
  for (const auto& l : capture.Lines()) logged |= l.find(broken) != std::string::npos;
  EXPECT_TRUE(logged);
  // The list skips a broken file, but asking for it by ID is an error.
  EXPECT_FALSE(store_->FindLeaderboardFiltersByID(broken));
}

TEST_F(LeaderboardStoreTest, AFailedSaveLeavesThePreviousFile) {
  LeaderboardFilters f;
  f.Name = "Kept";
  ASSERT_TRUE(store_->UpsertLeaderboardFilters(ctx_, f));
  // Taken after a good save, as the bytes that must survive the failed one.
  std::string before = fixture::ReadFile(dir_ + "/leaderboards/" + f.ID.String() + ".json");
  // A file where the staging folder belongs: nothing can be staged, even by root.
  fs::remove_all(dir_ + "/.temp");
  WriteFile(".temp", "");
  f.Name = "Changed";
  Status st = store_->UpsertLeaderboardFilters(ctx_, f);
  // The save has to report the failure; the check after it shows that the old file was neither
  // emptied nor partly rewritten.
  EXPECT_FALSE(st);
  EXPECT_EQ(fixture::ReadFile(dir_ + "/leaderboards/" + f.ID.String() + ".json"), before);
}

}  // namespace
}  // namespace orvalo::results
