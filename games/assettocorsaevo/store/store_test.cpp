/*
 * Checks the preset store against real files in a temporary directory. Presets are saved through
 * the store and then looked at from both sides: the JSON on disk and what Find and List return.
 * Deleting keeps the file, so several tests compare the file's existence with the error the store
 * gives.
 */
#include "games/assettocorsaevo/store/store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "libs/audit/audit.h"
#include "orvalo/fixture_test.h"

namespace orvalo::assettocorsaevo {
namespace {

namespace fs = std::filesystem;
using data::BalanceOfPerformancePreset;

// The members are built in declaration order, and each needs the one before it: the directory, the
// manager store on it, then the store under test. Each test gets its own set.
class StoreTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(dir); }
  // Upsert takes the preset by reference and stamps it, so the returned copy carries the Created
  // and Updated times that were written.
  BalanceOfPerformancePreset Saved(std::string name, std::vector<config::Car> cars = {}) {
    BalanceOfPerformancePreset p = data::NewBalanceOfPerformancePreset();
    p.Name = std::move(name);
    p.Cars = std::move(cars);
    EXPECT_TRUE(store.UpsertBalanceOfPerformancePreset(ctx, p));
    return p;
  }
  std::string File(const Uuid& id) { return dir + "/assetto_corsa_evo/balance_of_performance/" + id.String() + ".json"; }

  std::string dir = fixture::NewTempDir("bop-store");
  std::shared_ptr<ManagerStore> manager = NewManagerStore(dir, StoreGame{}, 0);
  Store store{manager};
  Context ctx = audit::WithActor(Context::Background(), "u1", "tester", false);
};

TEST_F(StoreTest, SavesWholePresetsAndFindsThem) {
  BalanceOfPerformancePreset p =
      Saved("GT", {{"preset_m4gt3_mech_1", 15, 0.05}, {"preset_296gt3_mech_1", -5, 0}, {"preset_msggt3_mech_1", 0, 0.2}});
  EXPECT_FALSE(p.Created.IsZero());
  // A first save stamps both times with the same moment.
  EXPECT_EQ(p.Created, p.Updated);
  ASSERT_TRUE(fs::exists(File(p.ID)));
  auto json = nlohmann::json::parse(fixture::ReadFile(File(p.ID)));
  // Compares the whole object, so an extra or renamed key in a car entry fails too.
  EXPECT_EQ(json["Cars"][0], (nlohmann::json{{"car_name", "preset_m4gt3_mech_1"}, {"ballast", 15}, {"restrictor", 0.05}}));
  EXPECT_EQ(json["Name"], "GT");

  auto found = store.FindBalanceOfPerformancePresetByID(p.ID.String());
  ASSERT_TRUE(found);
  ASSERT_EQ(found->Cars.size(), 3u);
  EXPECT_EQ(found->Cars[1].CarName, "preset_296gt3_mech_1");  // order kept
  EXPECT_EQ(found->Cars[1].Ballast, -5);

  // A second save keeps Created and moves Updated.
  Time created = found->Created;
  ASSERT_TRUE(store.UpsertBalanceOfPerformancePreset(ctx, *found));
  EXPECT_EQ(found->Created, created);
  // Checks for not before rather than after, since two quick saves can get the same time.
  EXPECT_FALSE(found->Updated.Before(created));
  EXPECT_FALSE(fixture::AuditActions(*manager).empty());
}

TEST_F(StoreTest, NoCarsIsAnEmptyList) {
  BalanceOfPerformancePreset p = Saved("Empty");
  auto json = nlohmann::json::parse(fixture::ReadFile(File(p.ID)));
  // An empty list must be written as an array, not as null.
  EXPECT_EQ(json["Cars"], nlohmann::json::array());
}

TEST_F(StoreTest, ListIsInFileNameOrderWithoutDeletedPresets) {
  auto listed = store.ListBalanceOfPerformancePresets();  // no folder yet
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());

  std::vector<BalanceOfPerformancePreset> saved;
  for (std::string name : {"b", "a", "d", "c"}) saved.push_back(Saved(name));
  // Index 2 is the preset named d, so it must be deleted before the sort below moves the entries.
  ASSERT_TRUE(store.DeleteBalanceOfPerformancePreset(ctx, saved[2].ID.String()));
  // The files are named by ID, so sorting by the ID string gives the expected file order, whatever
  // order the presets were saved in.
  std::sort(saved.begin(), saved.end(), [](const auto& x, const auto& y) { return x.ID.String() < y.ID.String(); });
  std::vector<std::string> want;
  for (const auto& p : saved) {
    if (p.Name != "d") want.push_back(p.Name);
  }
  listed = store.ListBalanceOfPerformancePresets();
  ASSERT_TRUE(listed);
  std::vector<std::string> got;
  for (const auto& p : *listed) got.push_back(p.Name);
  EXPECT_EQ(got, want);

  // One file that does not decode fails the whole list.
  std::ofstream(File(saved[0].ID)) << "{not json";
  // After the sort the first entry may be any of the four, even the deleted d. The list fails
  // either way, because the overwritten file no longer holds a readable deletion stamp.
  EXPECT_FALSE(store.ListBalanceOfPerformancePresets());
}

TEST_F(StoreTest, MissingDeletedAndMalformedIDs) {
  BalanceOfPerformancePreset p = Saved("GT");
  ASSERT_TRUE(store.DeleteBalanceOfPerformancePreset(ctx, p.ID.String()));
  EXPECT_TRUE(fs::exists(File(p.ID)));  // soft deletion

  struct Case {
    std::string id;
    const Error* want;
  };
  // Only the first ID belongs to a stored preset. The path-like and empty IDs get the same error
  // as an unknown UUID.
  for (const Case& c : std::vector<Case>{{p.ID.String(), &ErrPresetDeleted},
                                         {Uuid::NewV4().String(), &ErrFileNotFound},
                                         {"../../manager", &ErrFileNotFound},
                                         {"", &ErrFileNotFound}}) {
    SCOPED_TRACE(c.id);
    auto found = store.FindBalanceOfPerformancePresetByID(c.id);
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().Is(*c.want)) << found.error().Message();
    // Delete must give the same error as Find, so deleting a second time fails and does not stamp
    // the preset again.
    auto deleted = store.DeleteBalanceOfPerformancePreset(ctx, c.id);
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(deleted.error().Is(*c.want));
  }
}

}  // namespace
}  // namespace orvalo::assettocorsaevo
