// The menu: core entries merged with the game's by dropdown name, then sorted.

#include "orvalo/navigation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fakegame/fakegame.h"

namespace orvalo {
namespace {

using Items = std::vector<std::shared_ptr<MenuItem>>;

// The icon is a fixed filler, as these tests do not compare icons.
std::shared_ptr<MenuItem> L(std::string href, std::string name, std::string perm, int sort) {
  return std::make_shared<NavigationItem>(href, name, "fa-x", std::vector<std::string>{perm}, sort);
}
std::shared_ptr<MenuItem> D(std::string name, std::string perm, int sort, Items items) {
  return std::make_shared<DropdownMenu>(name, std::vector<std::string>{perm}, sort, std::move(items));
}

// The game adapter's contributions, as the real adapter gives them.
class MenuGame : public fakegame::FakeGame {
 public:
  bool quick = true;
  // Server comes as three separate dropdowns, so they have to join each other when the core offers
  // none. The item keys 1, 2 and 1000 lie on both sides of the core's update link at 100.
  Items ManagerNavigation() const override {
    return {L("/championships", "Championships", "championships.championship.view", 0),
            D("Results", "results.results.view", 0,
              {L("/results", "Session Results", "results.results.view", 0),
               L("/leaderboards", "Leaderboards", "results.leaderboards.view", 0)}),
            D("Server", "assetto-corsa-evo.balance-of-performance.edit", 0,
              {L("/bop", "Balance of Performance", "assetto-corsa-evo.balance-of-performance.edit", 1)}),
            D("Manager", "autofill-entrants.autofill-entrants.manage", 0,
              {L("/autofill-entrants", "AutoFill Entrants", "autofill-entrants.autofill-entrants.manage", 200)}),
            D("Server", "assetto-corsa-evo.car-list.view", 0, {L("/cars", "Car List", "assetto-corsa-evo.car-list.view", 2)}),
            D("Server", "assetto-corsa-evo.crash-dumps.view", 0,
              {L("/crash-dumps", "Crash Dumps", "assetto-corsa-evo.crash-dumps.view", 1000)})};
  }
  // With quick off, the empty ConfigFile leaves Data unset, which is what makes GetNavigation
  // leave out the Quick entry.
  ConfigFile QuickOptions() const override {
    return quick ? FakeGame::QuickOptions() : ConfigFile{};
  }
};

// Turns a menu into one line such as "Presets [List, Create New] | Calendar", so a single
// comparison checks names, nesting and order.
std::string Describe(const Items& items) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += " | ";
    out += i->GetName();
    if (i->IsDropdown()) {
      out += " [";
      bool first = true;
      for (const auto& sub : i->DropdownItems()) {
        if (!first) out += ", ";
        first = false;
        out += sub->GetName();
      }
      out += "]";
    }
  }
  return out;
}

// Returns the first entry of that name or null. The pointer belongs to the list, so the list must
// outlive it.
const MenuItem* Find(const Items& items, const std::string& name) {
  for (const auto& i : items) {
    if (i->GetName() == name) return i.get();
  }
  return nullptr;
}

// The same game gives two layouts, depending on whether the core adds its own Server dropdown.
TEST(Navigation, MenuForOneAndSeveralServers) {
  MenuGame game;
  // At the top level, Calendar 98, Server 99 and Manager 100 follow the entries with 0. Inside
  // Server the keys run -2, -2, 1, 2, 100, 1000, which puts Server Updates before Crash Dumps.
  EXPECT_EQ(Describe(GetNavigation(game, 1, true)),
            "Presets [Quick, List, Create New] | Championships | Results [Session Results, Leaderboards] | Calendar | "
            "Server [Server Options, Server Logs, Balance of Performance, Car List, Server Updates, Crash Dumps] | "
            "Manager [Manager Options, Accounts, Audit Logs, Manager Logs, AutoFill Entrants]");
  // With three servers the contributed Server dropdown keeps its key 0 and moves ahead of
  // Calendar. Server Updates goes to Manager, after the core items with the same key 100 and
  // before AutoFill Entrants at 200.
  auto several = GetNavigation(game, 3, true);
  EXPECT_EQ(Describe(several),
            "Presets [Quick, List, Create New] | Championships | Results [Session Results, Leaderboards] | "
            "Server [Balance of Performance, Car List, Crash Dumps] | Calendar | "
            "Manager [Manager Options, Accounts, Audit Logs, Manager Logs, Server Updates, AutoFill Entrants]");
  // The first contributed Server dropdown keeps its own permissions and sort.
  const MenuItem* server = Find(several, "Server");
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->PermissionsOr(), std::vector<std::string>{"assetto-corsa-evo.balance-of-performance.edit"});
  EXPECT_EQ(server->GetSort(), 0);
  // The core Manager dropdown keeps its permissions (plus the update key), not the contributed one's.
  const MenuItem* manager = Find(several, "Manager");
  EXPECT_EQ(manager->PermissionsOr(),
            (std::vector<std::string>{"gridwarden.server-options.edit", "gridwarden.accounts.manage",
                                      "gridwarden.audit-logs.view", "gridwarden.server-logs.view",
                                      "hosted.steam.update-server"}));
  EXPECT_EQ(manager->GetHref(), "#");
  EXPECT_EQ(manager->DropdownID(), "Manager");
}

// Without quick options or updates, both the links and the permissions that come with them must be
// gone.
TEST(Navigation, WithoutUpdatesOrQuickEvents) {
  MenuGame game;
  game.quick = false;
  auto items = GetNavigation(game, 1, false);
  const MenuItem* presets = Find(items, "Presets");
  EXPECT_EQ(Describe({items[0]}), "Presets [List, Create New]");
  EXPECT_EQ(presets->PermissionsOr(), (std::vector<std::string>{"gridwarden.preset.list", "gridwarden.preset.edit"}));
  // Index 4 follows from the sorted keys: Presets, Championships, Results and Calendar come before
  // Server.
  EXPECT_EQ(Describe({std::shared_ptr<MenuItem>(items[4])}),
            "Server [Server Options, Server Logs, Balance of Performance, Car List, Crash Dumps]");
}

// Feature entries go through the same merge as the game's, and the registry is asked again for
// every page.
TEST(Navigation, FeatureEntriesJoinBeforeTheGamesAndAreMadeForEachPage) {
  MenuGame game;
  MenuRegistry features;
  // Counts how often the maker runs; it must equal the page number, so once per page and never
  // from a saved list.
  int made = 0;
  features.Add([&made] {
    ++made;
    // Out of sort order on purpose: each page sorts the copy it gets.
    return Items{D("Manager", "x.y.z", 0, {L("/z", "Zeta", "x.y.z", 150), L("/y", "Ypsilon", "x.y.z", 120)}),
                 L("/events", "Events", "x.events.view", 97)};
  });
  // A null entry must be skipped without disturbing the others.
  features.Add([] { return Items{nullptr}; });
  // The second page must read exactly like the first, which shows that merged items do not pile up
  // between pages.
  for (int page = 1; page <= 2; ++page) {
    auto items = GetNavigation(game, 3, false, &features);
    // Events at 97 lands just before Calendar at 98. In Manager, Ypsilon 120 and Zeta 150 fall
    // between the core items at 100 and AutoFill Entrants at 200.
    EXPECT_EQ(Describe(items),
              "Presets [Quick, List, Create New] | Championships | Results [Session Results, Leaderboards] | "
              "Server [Balance of Performance, Car List, Crash Dumps] | Events | Calendar | "
              "Manager [Manager Options, Accounts, Audit Logs, Manager Logs, Ypsilon, Zeta, AutoFill Entrants]")
        << "page " << page;
    EXPECT_EQ(made, page);
  }
}

// A dropdown's ID is its name without spaces; a plain link has an empty ID and no items.
TEST(Navigation, DropdownIDDropsBlanks) {
  DropdownMenu d("My Pages", {}, 0, {});
  EXPECT_EQ(d.DropdownID(), "MyPages");
  NavigationItem n("/x", "X", "fa-x", {}, 3);
  EXPECT_EQ(n.DropdownID(), "");
  EXPECT_FALSE(n.IsDropdown());
  EXPECT_TRUE(n.DropdownItems().empty());
}

}  // namespace
}  // namespace orvalo
