/*
 * Checks the car page through a router, and the menu entries and permission keys of the game's
 * pages. The fixture loads the car fixtures and mounts the car routes, after which a request is
 * served as an account holding chosen keys. The two tests without a fixture compare against
 * literal paths and keys instead of the constants, so a renamed key or path shows up here.
 */
#include "games/assettocorsaevo/handlers/cars.h"
#include "games/assettocorsaevo/handlers/bop.h"
#include "games/assettocorsaevo/handlers/crash_dumps.h"

#include <gtest/gtest.h>

#include "games/assettocorsaevo/content/content.h"
#include "games/assettocorsaevo/handlers/fixture_test.h"
#include "games/assettocorsaevo/handlers/permission_keys.h"
#include "tests/fakeserver/doubles.h"

namespace orvalo::assettocorsaevo {
namespace {

using fixture::Has;

class CarsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cars are loaded before any request because the page reads the current list while it is
    // being served.
    ASSERT_TRUE(content::LoadCars(testdoubles::ContentFixtureDir()));
    auto h = std::make_shared<CarsHandler>(CarsHandler::Deps{testing::Pages(*store)});
    CarsRoutes(site.Router(), site.Access(), h);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Members are initialised in the order they are declared, so the directory has to stand before
  // the store that is opened in it.
  std::string dir = fixture::NewTempDir("cars");
  std::shared_ptr<ManagerStore> store = fixture::StoreFor(dir, "Assetto Corsa EVO");
  testing::Site site;
};

TEST_F(CarsTest, ListsEveryCarInListOrderForHoldersOfTheKey) {
  auto w = site.Serve(testing::AccountWith({PermissionCarListView}), "GET", "/cars");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_TRUE(Has(w.body, "<h1>Cars</h1>"));
  EXPECT_TRUE(Has(w.body, R"(class="table table-sm table-striped table-sortable")"));
  // The first two cars of the list, as rows 0 and 1.
  EXPECT_TRUE(Has(w.body, "<tr class=\"car\" id=\"car-0\">\n<td>0</td>\n<td title=\"preset_s2000ap1_mech_1\">Roadster AP1</td>\n"
                          "<td>212.50</td>\n<td>Road</td>\n<td>Vintage</td>\n<td>ICE</td>"))
      << w.body;
  EXPECT_TRUE(Has(w.body, "id=\"car-1\">\n<td>1</td>\n<td title=\"preset_a290b_mech_1\">Electric Hatch</td>\n"
                          "<td>180.00</td>\n<td>Road</td>\n<td>Modern</td>\n<td>EV</td>"));
  // Rows are numbered from 0, so a list of five cars ends with car-4. Finding the last id shows
  // that the page does not stop after the rows checked above.
  EXPECT_TRUE(Has(w.body, "id=\"car-" + std::to_string(content::Cars()->size() - 1) + "\""));

  // This account holds a key too, only a different one, so the redirect shows that the route asks
  // for the car list key in particular.
  auto refused = site.Serve(testing::AccountWith({PermissionCrashDumpsView}), "GET", "/cars");
  EXPECT_EQ(refused.status, 302);
}

TEST(GameMenu, EachPageIsAServerDropdownItemUnderItsKey) {
  struct Want {
    std::shared_ptr<MenuItem> entry;
    std::string name, href, icon, key;
    int sort;
  };
  for (const Want& w : std::vector<Want>{
           {BalanceOfPerformanceNavigation(), "Balance of Performance", "/bop", "fa-tachometer-alt",
            "assetto-corsa-evo.balance-of-performance.edit", 1},
           {CarsNavigation(), "Car List", "/cars", "fa-car", "assetto-corsa-evo.car-list.view", 2},
           {CrashDumpsNavigation(), "Crash Dumps", "/crash-dumps", "fa-bug", "assetto-corsa-evo.crash-dumps.view", 1000},
       }) {
    SCOPED_TRACE(w.name);
    EXPECT_TRUE(w.entry->IsDropdown());
    EXPECT_EQ(w.entry->GetName(), "Server");
    // This is the order of the "Server" dropdown itself, the same for each page. The page's own
    // place is the item's sort value, checked below.
    EXPECT_EQ(w.entry->GetSort(), 0);
    EXPECT_EQ(w.entry->PermissionsOr(), std::vector<std::string>{w.key});
    // A fatal check, since the next line takes the first item without looking.
    ASSERT_EQ(w.entry->DropdownItems().size(), 1u);
    auto item = w.entry->DropdownItems()[0];
    EXPECT_EQ(item->GetName(), w.name);
    EXPECT_EQ(item->GetHref(), w.href);
    EXPECT_EQ(item->GetIcon(), w.icon);
    EXPECT_EQ(item->GetSort(), w.sort);
    EXPECT_EQ(item->PermissionsOr(), std::vector<std::string>{w.key});
  }
}

TEST(GamePermissions, KeysTypesAndDescriptions) {
  PermissionsApp().AddActiveNamespaces({"assetto-corsa-evo"});
  struct Want {
    std::string key;
    permissions::Type type;
    std::string description;
  };
  const std::vector<Want> want = {
      {"assetto-corsa-evo.balance-of-performance.edit", permissions::Type::Write, "Edit Balance of Performance Presets"},
      {"assetto-corsa-evo.balance-of-performance.delete", permissions::Type::Delete,
       "Delete Balance of Performance Presets"},
      {"assetto-corsa-evo.car-list.view", permissions::Type::Read, "View Car List"},
      {"assetto-corsa-evo.crash-dumps.view", permissions::Type::Write, "View and download server crash dump files"}};
  // Sizes are compared first and fatally, because the loop below indexes both lists together and
  // so also pins the order of the keys.
  ASSERT_EQ(GamePermissions().size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(GamePermissions()[i].String(), want[i].key);
  }
  for (const Want& w : want) {
    SCOPED_TRACE(w.key);
    // The listing is grouped by category, so each group is searched for the key. Without this flag
    // a key that is not listed would pass, as no expectation in the inner loop would run.
    bool found = false;
    for (const auto& [category, keys] : PermissionsApp().ListPermissions()) {
      for (const permissions::MetaData& d : keys) {
        if (d.Permission.String() != w.key) continue;
        found = true;
        EXPECT_EQ(d.Type, w.type);
        EXPECT_EQ(d.Description, w.description);
      }
    }
    EXPECT_TRUE(found);
  }
}

}  // namespace
}  // namespace orvalo::assettocorsaevo
