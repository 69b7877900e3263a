/*
 * Drives the preset pages through a test site with real routes, permissions and a file store, then
 * checks both the response and what the store holds afterwards. BopTest gives each test a new
 * folder and an account with both the edit and the delete key; tests about permissions make weaker
 * accounts themselves. Post builds the body a browser would send, and CarsOf turns saved rows into
 * text for comparison. The last test leaves the pages aside and checks how presets are looked up
 * for events.
 */
#include "games/assettocorsaevo/handlers/bop.h"
#include "games/assettocorsaevo/handlers/extras.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "games/assettocorsaevo/content/content.h"
#include "games/assettocorsaevo/crashdumps/fixture_test.h"
#include "games/assettocorsaevo/handlers/fixture_test.h"
#include "games/assettocorsaevo/handlers/permission_keys.h"
#include "tests/fakeserver/doubles.h"

namespace orvalo::assettocorsaevo {
namespace {

using fixture::Has;

class BopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cars are loaded before any page is served, because the editor offers them as options and
    // the tests look for the selected ones.
    ASSERT_TRUE(content::LoadCars(testdoubles::ContentFixtureDir()));
    auto h = std::make_shared<BalanceOfPerformanceHandler>(BalanceOfPerformanceHandler::Deps{
        testing::Pages(*manager), store});
    BalanceOfPerformanceRoutes(site.Router(), site.Access(), h);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Members are initialised in the order they are declared: the folder first, then the manager's
  // store inside it, then the preset store over that one. Changing the order would use a member
  // before it exists.
  std::string dir = fixture::NewTempDir("bop");
  std::shared_ptr<ManagerStore> manager = fixture::StoreFor(dir, "Assetto Corsa EVO");
  std::shared_ptr<Store> store = std::make_shared<Store>(manager);
  testing::Site site;
  Account editor = testing::AccountWith({PermissionBalanceOfPerformanceEdit, PermissionBalanceOfPerformanceDelete});
};

// A posted editor form: the name and one (car, ballast, restrictor) per row.
std::string Post(const std::string& name, const std::vector<std::array<std::string, 3>>& rows) {
  // The count has to match the rows that follow, and it is sent even when it is zero. One row
  // gives "Details.Name=GT3&Cars.Cars.repeatable-count=1&Car=...&Ballast=15&Restrictor=0.05".
  // Values go in unescaped, so callers must not pass text containing "&" or "%".
  std::string body = "Details.Name=" + name + "&Cars.Cars.repeatable-count=" + std::to_string(rows.size());
  for (const auto& r : rows) body += "&Car=" + r[0] + "&Ballast=" + r[1] + "&Restrictor=" + r[2];
  return body;
}

std::vector<std::string> CarsOf(const data::BalanceOfPerformancePreset& p) {
  std::vector<std::string> out;
  // Each car becomes one string, such as "preset_m4gt3_mech_1 -5 0", so a failed comparison prints
  // readable rows.
  for (const auto& c : p.Cars) out.push_back(fmt::format("{} {} {}", c.CarName, c.Ballast, c.Restrictor));
  return out;
}

TEST_F(BopTest, NewPresetIsSavedWithItsRowsInOrder) {
  auto page = site.Serve(editor, "GET", "/bop/new");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(Has(page.body, R"(action="/bop/new")"));
  EXPECT_TRUE(Has(page.body, "Any changes made will affect existing events that use this preset."));
  EXPECT_TRUE(Has(page.body, R"(href="#save-bop-preset")")) << "the side-bar link";
  EXPECT_TRUE(store->ListBalanceOfPerformancePresets()->empty()) << "a GET saves nothing";

  // The second row has a negative ballast and a zero restrictor, both of which are allowed and
  // have to be stored as they are.
  auto w = site.Serve(editor, "POST", "/bop/new",
                      Post("GT3", {{"preset_296gt3_mech_1", "15", "0.05"}, {"preset_m4gt3_mech_1", "-5", "0"}}));
  ASSERT_EQ(w.status, 302) << w.body;
  EXPECT_EQ(w.headers.Get("Location"), "/bop");
  EXPECT_EQ(fixture::Flashes(w, "info"),
            std::vector<std::string>{"Successfully saved 'GT3' Balance of Performance preset."});
  auto listed = store->ListBalanceOfPerformancePresets();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(CarsOf(listed->front()),
            (std::vector<std::string>{"preset_296gt3_mech_1 15 0.05", "preset_m4gt3_mech_1 -5 0"}));

  // Its editor posts back to itself and shows the rows in order.
  const std::string id = listed->front().ID.String();
  auto edit = site.Serve(editor, "GET", "/bop/" + id + "/edit");
  ASSERT_EQ(edit.status, 200);
  EXPECT_TRUE(Has(edit.body, "action=\"/bop/" + id + "/edit\""));
  // The selected attribute picks out the option chosen in each row, as every select may list both
  // cars. Comparing the two positions then proves the order of the rows.
  size_t first = edit.body.find(R"(<option value="preset_296gt3_mech_1" selected="">)");
  size_t second = edit.body.find(R"(<option value="preset_m4gt3_mech_1" selected="">)");
  ASSERT_NE(first, std::string::npos) << edit.body;
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);

  // Saving it again without rows stores an empty list under the same ID.
  ASSERT_EQ(site.Serve(editor, "POST", "/bop/" + id + "/edit", Post("Empty", {})).status, 302);
  auto found = store->FindBalanceOfPerformancePresetByID(id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Name, "Empty");
  EXPECT_TRUE(found->Cars.empty());
  // An empty vector does not reveal how the list was written, so the file itself is read: the key
  // has to hold an empty array, not null.
  auto json = nlohmann::json::parse(fixture::ReadFile(dir + "/assetto_corsa_evo/balance_of_performance/" + id + ".json"));
  EXPECT_EQ(json["Cars"], nlohmann::json::array());
}

TEST_F(BopTest, NumbersThatAreNotAllowedShowTheFormAgainAndSaveNothing) {
  struct Case {
    std::string ballast, restrictor, message, shown;
  };
  // The ballasts fail for not being a number, for not being whole and for passing the upper bound.
  // The restrictors fail for being above 0.2, for overflowing a double and for being text.
  for (const Case& c : std::vector<Case>{
           {"heavy", "0", "Ballast must be a whole number from -100 to 100.", R"(name="Ballast" value="heavy")"},
           {"2.5", "0", "Ballast must be a whole number from -100 to 100.", R"(value="2.5")"},
           {"101", "0", "Ballast must be a whole number from -100 to 100.", R"(value="101")"},
           {"10", "0.3", "Restrictor must be a number from 0 to 0.2.", R"(name="Restrictor" value="0.3")"},
           {"10", "1e999", "Restrictor must be a number from 0 to 0.2.", R"(value="1e999")"},
           {"10", "a lot", "Restrictor must be a number from 0 to 0.2.", R"(value="a lot")"},
       }) {
    SCOPED_TRACE(c.ballast + " " + c.restrictor);
    // The first row is good in each case, so one refused number in the last row has to be enough
    // to stop the whole save.
    auto w = site.Serve(editor, "POST", "/bop/new",
                        Post("Bad", {{"preset_m4gt3_mech_1", "5", "0.1"}, {"preset_296gt3_mech_1", c.ballast, c.restrictor}}));
    // A refused form answers 200 with the page itself, where a saved one would answer 302.
    ASSERT_EQ(w.status, 200);
    EXPECT_TRUE(Has(w.body, c.message)) << w.body;
    EXPECT_TRUE(Has(w.body, "invalid-feedback"));
    // The refused text comes back exactly as it was typed, so the user can correct it.
    EXPECT_TRUE(Has(w.body, c.shown));
    EXPECT_TRUE(Has(w.body, R"(value="Bad")")) << "the other values stay";
    EXPECT_TRUE(store->ListBalanceOfPerformancePresets()->empty());
  }
}

TEST_F(BopTest, ListInFileNameOrderWithActionsByKey) {
  std::vector<data::BalanceOfPerformancePreset> saved;
  for (std::string name : {"Zeta", "Alpha", "Mu"}) {
    auto p = data::NewBalanceOfPerformancePreset();
    p.Name = name;
    p.Cars = {{"preset_m4gt3_mech_1", 1, 0}};
    ASSERT_TRUE(store->UpsertBalanceOfPerformancePreset(Context::Background(), p));
    saved.push_back(p);
  }
  // Files are named after the preset's ID, so the expected order is that of the ID strings and has
  // nothing to do with the names or the order of saving.
  std::sort(saved.begin(), saved.end(), [](const auto& a, const auto& b) { return a.ID.String() < b.ID.String(); });

  auto w = site.Serve(editor, "GET", "/bop");
  ASSERT_EQ(w.status, 200);
  EXPECT_TRUE(Has(w.body, R"(href="/bop/new")"));
  size_t at = 0;
  for (size_t i = 0; i < saved.size(); i++) {
    // The row holds its index twice, then the name, then the number of cars, which is 1 for each
    // of these presets.
    std::string row = fmt::format("<tr class=\"bop-preset\" id=\"bop-preset-{}\">\n<td>{}</td>\n<td>{}</td>\n<td>1</td>", i,
                                  i, saved[i].Name);
    // The search starts where the previous row was found, so a row that appears too early on the
    // page is not found and the test fails.
    size_t found = w.body.find(row, at);
    ASSERT_NE(found, std::string::npos) << row << "\n" << w.body;
    at = found;
  }
  EXPECT_TRUE(Has(w.body, "/bop/" + saved[0].ID.String() + "/delete"));

  // Without the delete key there is no delete button.
  auto plain = site.Serve(testing::AccountWith({PermissionBalanceOfPerformanceEdit}), "GET", "/bop");
  EXPECT_TRUE(Has(plain.body, "/bop/" + saved[0].ID.String() + "/edit"));
  // The whole page is searched, so not a single row may offer the link.
  EXPECT_FALSE(Has(plain.body, "/delete"));
}

TEST_F(BopTest, MissingDeletedAndMalformedPresets) {
  auto p = data::NewBalanceOfPerformancePreset();
  p.Name = "Gone";
  ASSERT_TRUE(store->UpsertBalanceOfPerformancePreset(Context::Background(), p));
  auto deleted = site.Serve(editor, "GET", "/bop/" + p.ID.String() + "/delete");
  ASSERT_EQ(deleted.status, 302);
  EXPECT_EQ(deleted.headers.Get("Location"), "/bop");
  EXPECT_EQ(fixture::Flashes(deleted, "info"),
            std::vector<std::string>{"Successfully deleted Balance of Performance preset."});
  // Deleting leaves the file on disk. The preset is only hidden from the lookups and the list, as
  // the checks below show.
  EXPECT_TRUE(std::filesystem::exists(dir + "/assetto_corsa_evo/balance_of_performance/" + p.ID.String() + ".json"));

  // A deleted, an unknown and a malformed ID have to be answered alike, so the page does not tell
  // them apart.
  for (std::string id : {p.ID.String(), Uuid::NewV4().String(), std::string("not-a-uuid")}) {
    SCOPED_TRACE(id);
    auto edit = site.Serve(editor, "GET", "/bop/" + id + "/edit");
    EXPECT_EQ(edit.status, 404);
    EXPECT_EQ(edit.body, "404 page not found");
    // The lookup comes before the form is processed, so a post cannot bring a deleted preset back
    // or create one under an ID of the sender's choice.
    EXPECT_EQ(site.Serve(editor, "POST", "/bop/" + id + "/edit", Post("X", {})).status, 404);
    // The delete handler passes on the store's error as a server error, hence 500 here and not
    // 404.
    EXPECT_EQ(site.Serve(editor, "GET", "/bop/" + id + "/delete").status, 500);
  }
  EXPECT_TRUE(store->ListBalanceOfPerformancePresets()->empty());
}

TEST_F(BopTest, DeleteNeedsItsKeyAndRefusesOtherSites) {
  auto p = data::NewBalanceOfPerformancePreset();
  p.Name = "Kept";
  ASSERT_TRUE(store->UpsertBalanceOfPerformancePreset(Context::Background(), p));
  const std::string target = "/bop/" + p.ID.String() + "/delete";

  Account edit_only = testing::AccountWith({PermissionBalanceOfPerformanceEdit});
  // This 302 turns the account away. A successful delete gives the same status, so the proof that
  // nothing was deleted is the lookup further down.
  EXPECT_EQ(site.Serve(edit_only, "GET", target).status, 302);
  // An account with some other key of the game cannot open the list either.
  EXPECT_EQ(site.Serve(testing::AccountWith({PermissionCarListView}), "GET", "/bop").status, 302);
  // A link on another site: the browser says so, and the preset stays.
  EXPECT_EQ(site.Serve(editor, "GET", target, "", "cross-site").status, 403);
  EXPECT_TRUE(store->FindBalanceOfPerformancePresetByID(p.ID.String()));
  // The same request without the cross-site mark goes through, which shows that the mark alone
  // made the difference.
  EXPECT_EQ(site.Serve(editor, "GET", target).status, 302);
  EXPECT_FALSE(store->FindBalanceOfPerformancePresetByID(p.ID.String()));
}

}  // namespace
}  // namespace orvalo::assettocorsaevo

namespace orvalo::assettocorsaevo {
namespace {

TEST(GameExtras, EventsFindOnlyLivePresets) {
  crashdumps::testing::DumpFleet fleet({0});
  janitor::Janitor tasks(Location::UTC());
  GameExtras extras = NewGameExtras(NewBaseHandler(nullptr), fleet.Store(), fleet.Fleet(), tasks);
  // Building the extras registers exactly one task with the janitor.
  EXPECT_EQ(tasks.Tasks().size(), 1u);

  auto live = data::NewBalanceOfPerformancePreset();
  live.Cars = {{"preset_m4gt3_mech_1", 20, 0.1}};
  auto gone = data::NewBalanceOfPerformancePreset();
  ASSERT_TRUE(extras.store->UpsertBalanceOfPerformancePreset(Context::Background(), live));
  ASSERT_TRUE(extras.store->UpsertBalanceOfPerformancePreset(Context::Background(), gone));
  // Only one of the two presets is deleted, so the lookups below run against a store that holds
  // both a live and a deleted one.
  ASSERT_TRUE(extras.store->DeleteBalanceOfPerformancePreset(Context::Background(), gone.ID.String()));

  auto found = extras.BalanceOfPerformancePresetFor(live.ID.String());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Cars.at(0).Ballast, 20);
  // Deleted, unknown, malformed and empty IDs all give an error, so an event that names such a
  // preset gets no cars from it.
  for (std::string id : {gone.ID.String(), Uuid::NewV4().String(), std::string("x"), std::string()}) {
    EXPECT_FALSE(extras.BalanceOfPerformancePresetFor(id)) << id;
  }
}

}  // namespace
}  // namespace orvalo::assettocorsaevo
