/*
 * Builds the menu for one page by making the core entries, merging in those of the features and
 * then the game, and sorting the result. Contributed dropdowns are matched by name, so the order
 * of merging decides whose permissions and sort key survive. Sorting comes last and is stable, so
 * entries with equal keys keep the order the merge gave them. Merging and sorting change dropdowns
 * in place, which is why entries are made anew for each call.
 */
#include "orvalo/navigation.h"

#include <algorithm>

namespace orvalo {

// Drops only the space character, so "My Pages" becomes "MyPages"; other characters, tabs
// included, stay.
std::string DropdownMenu::DropdownID() const {
  std::string id;
  for (char c : Name) {
    if (c != ' ') id += c;
  }
  return id;
}

namespace {

using Items = std::vector<std::shared_ptr<MenuItem>>;

std::shared_ptr<MenuItem> Link(std::string href, std::string name, std::string icon, std::string perm, int sort) {
  return std::make_shared<NavigationItem>(std::move(href), std::move(name), std::move(icon),
                                          std::vector<std::string>{std::move(perm)}, sort);
}

// Must stay stable: many entries share a key, and their order then comes from how the list was put
// together.
void SortBySort(Items& items) {
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a->GetSort() < b->GetSort(); });
}

// A dropdown of a name the list holds joins it, its items first; any other entry is appended.
void Merge(Items& list, const Items& entries) {
  // An appended entry is visible to the ones after it, so two contributed dropdowns of the same
  // name join even when the core has none.
  for (const auto& entry : entries) {
    if (!entry) continue;
    std::shared_ptr<DropdownMenu> into;
    if (entry->IsDropdown()) {
      for (auto& existing : list) {
        auto d = std::dynamic_pointer_cast<DropdownMenu>(existing);
        if (d && existing->IsDropdown() && existing->GetName() == entry->GetName()) {
          into = d;
          break;
        }
      }
    }
    if (into) {
      // Only the items are taken over; the joining dropdown's permissions and sort key are
      // dropped. Joining [B] to a list holding [A] gives [B, A], so on equal keys the newcomer
      // comes first.
      Items merged = entry->DropdownItems();
      merged.insert(merged.end(), into->Items.begin(), into->Items.end());
      into->Items = std::move(merged);
    } else {
      // The pointer itself is kept, so later merges and the final sort change the contributor's
      // own object.
      list.push_back(entry);
    }
  }
}

}  // namespace

// Calls the makers again each time. Null entries pass through here and are skipped in Merge.
std::vector<std::shared_ptr<MenuItem>> MenuRegistry::Entries() const {
  Items out;
  for (const auto& make : entries_) {
    for (auto& entry : make()) out.push_back(std::move(entry));
  }
  return out;
}

std::vector<std::shared_ptr<MenuItem>> GetNavigation(const GameDetails& game, size_t num_servers, bool can_steam_update,
                                                     const MenuRegistry* features) {
  auto presets = std::make_shared<DropdownMenu>(
      "Presets", std::vector<std::string>{"gridwarden.preset.list", "gridwarden.preset.edit"}, -1,
      Items{Link("/presets", "List", "fa-box-archive", "gridwarden.preset.list", 0),
            Link("/presets/new", "Create New", "fa-circle-plus", "gridwarden.preset.edit", 0)});
  // The key -1 puts Quick ahead of the two items with 0. Its permission goes on the dropdown too,
  // or an account holding only that one would not be shown the menu.
  if (game.QuickOptions().Data) {
    presets->Permissions.push_back("gridwarden.quick-event.create");
    presets->Items.push_back(Link("/quick", "Quick", "fa-fighter-jet", "gridwarden.quick-event.create", -1));
  }
  auto calendar = Link("/calendar", "Calendar", "fa-calendar-days", "gridwarden.calendar.view", 98);
  auto manager = std::make_shared<DropdownMenu>(
      "Manager",
      std::vector<std::string>{"gridwarden.server-options.edit", "gridwarden.accounts.manage",
                               "gridwarden.audit-logs.view", "gridwarden.server-logs.view"},
      100,
      Items{Link("/manager-options", "Manager Options", "fa-sliders", "gridwarden.server-options.edit", 100),
            Link("/accounts", "Accounts", "fa-user", "gridwarden.accounts.manage", 100),
            Link("/audit-logs", "Audit Logs", "fa-clipboard-list", "gridwarden.audit-logs.view", 100),
            Link("/logs", "Manager Logs", "fa-terminal", "gridwarden.server-logs.view", 100)});
  std::shared_ptr<DropdownMenu> server;
  // The links are fixed to server 0, so this dropdown exists only for exactly one server. The key
  // -2 keeps its items ahead of contributed ones with 0 or more.
  if (num_servers == 1) {
    server = std::make_shared<DropdownMenu>(
        "Server", std::vector<std::string>{"gridwarden.server-options.edit", "gridwarden.server-logs.view"}, 99,
        Items{Link("/server/0/options", "Server Options", "fa-cog", "gridwarden.server-options.edit", -2),
              Link("/server/0/logs", "Server Logs", "fa-file-lines", "gridwarden.server-logs.view", -2)});
  }
  if (can_steam_update) {
    // Without a Server dropdown the update link goes under Manager, so it stays reachable with
    // several servers.
    auto& target = server ? server : manager;
    target->Permissions.push_back("hosted.steam.update-server");
    target->Items.push_back(Link("/updates", "Server Updates", "fa-download", "hosted.steam.update-server", 100));
  }

  Items list{presets, calendar};
  if (server) list.push_back(server);
  list.push_back(manager);

  // Features go first, so for a name the core lacks, a feature's dropdown sets the permissions and
  // sort key, and the game's joins it.
  if (features) Merge(list, features->Entries());
  Merge(list, game.ManagerNavigation());

  for (auto& entry : list) {
    if (auto d = std::dynamic_pointer_cast<DropdownMenu>(entry)) SortBySort(d->Items);
  }
  SortBySort(list);
  return list;
}

}  // namespace orvalo
