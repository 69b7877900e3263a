#pragma once
// The game's pages sit in the "Server" dropdown, each dropdown carrying its item's key.

#include <memory>
#include <string>

#include "libs/permissions/permissions.h"
#include "orvalo/navigation.h"

namespace orvalo::assettocorsaevo {

inline std::shared_ptr<MenuItem> ServerMenuEntry(std::string href, std::string name, std::string icon,
                                                 const permissions::Permission& key, int sort) {
  std::vector<std::string> keys{key.String()};
  return std::make_shared<DropdownMenu>(
      "Server", keys, 0,
      std::vector<std::shared_ptr<MenuItem>>{
          std::make_shared<NavigationItem>(std::move(href), std::move(name), std::move(icon), keys, sort)});
}

}  // namespace orvalo::assettocorsaevo
