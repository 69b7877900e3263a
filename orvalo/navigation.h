#pragma once
// The navigation menu: a fixed core merged with the features' and then the
// game's entries by dropdown name and ordered by sort key; each entry names the
// permissions that open it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvalo/game.h"

namespace orvalo {

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual std::string DropdownID() const = 0;
  virtual std::vector<std::shared_ptr<MenuItem>> DropdownItems() const = 0;
  virtual std::string GetHref() const = 0;
  virtual std::string GetIcon() const = 0;
  virtual std::string GetName() const = 0;
  virtual int GetSort() const = 0;
  virtual bool IsDropdown() const = 0;
  // Shown when the account holds any one of these.
  virtual std::vector<std::string> PermissionsOr() const = 0;
};

class NavigationItem final : public MenuItem {
 public:
  NavigationItem(std::string href, std::string name, std::string icon, std::vector<std::string> permissions, int sort)
      : Href(std::move(href)), Name(std::move(name)), Icon(std::move(icon)), Permissions(std::move(permissions)), Sort(sort) {}
  std::string DropdownID() const override { return ""; }
  std::vector<std::shared_ptr<MenuItem>> DropdownItems() const override { return {}; }
  std::string GetHref() const override { return Href; }
  std::string GetIcon() const override { return Icon; }
  std::string GetName() const override { return Name; }
  int GetSort() const override { return Sort; }
  bool IsDropdown() const override { return false; }
  std::vector<std::string> PermissionsOr() const override { return Permissions; }

  std::string Href, Name, Icon;
  std::vector<std::string> Permissions;
  int Sort = 0;
};

class DropdownMenu final : public MenuItem {
 public:
  DropdownMenu(std::string name, std::vector<std::string> permissions, int sort,
               std::vector<std::shared_ptr<MenuItem>> items)
      : Name(std::move(name)), Permissions(std::move(permissions)), Sort(sort), Items(std::move(items)) {}
  std::string DropdownID() const override;  // Name without blanks
  std::vector<std::shared_ptr<MenuItem>> DropdownItems() const override { return Items; }
  std::string GetHref() const override { return "#"; }
  std::string GetIcon() const override { return ""; }
  std::string GetName() const override { return Name; }
  int GetSort() const override { return Sort; }
  bool IsDropdown() const override { return true; }
  std::vector<std::string> PermissionsOr() const override { return Permissions; }

  std::string Name;
  std::vector<std::string> Permissions;
  int Sort = 0;
  std::vector<std::shared_ptr<MenuItem>> Items;
};

// A feature's menu entries, made afresh for each page (pages sort what they get).
using MenuEntries = std::function<std::vector<std::shared_ptr<MenuItem>>()>;

// The entries features add while their routes are registered (Registrar::AddMenu),
// in registration order. Filled before serving begins, then only read.
class MenuRegistry {
 public:
  void Add(MenuEntries entries) { entries_.push_back(std::move(entries)); }
  std::vector<std::shared_ptr<MenuItem>> Entries() const;

 private:
  std::vector<MenuEntries> entries_;
};

// The menu for one page. num_servers is the number of server statuses;
// can_steam_update whether the server can be updated from the browser; features
// (may be null) the entries the features added.
std::vector<std::shared_ptr<MenuItem>> GetNavigation(const GameDetails& game, size_t num_servers, bool can_steam_update,
                                                     const MenuRegistry* features = nullptr);

}  // namespace orvalo
