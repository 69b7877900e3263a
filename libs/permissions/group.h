#pragma once
// A permission group as stored: its name, locks and the set of granted keys.

#include <set>
#include <string>

#include "libs/core/time.h"
#include "libs/record/record.h"

namespace orvalo::permissions {

class App;

struct GroupPermissions {
  std::set<std::string> Permissions;  // the granted keys
  GroupID ID;
  const App* app = nullptr;  // the registry it was made or registered by; not stored
};
ORVALO_RECORD_EXTERN(GroupPermissions, ORVALO_FIELD(Permissions), ORVALO_FIELD(ID));

class Permission;

struct Group {
  Time Created;
  Time Updated;
  Time Deleted;  // soft deletion
  std::string Name;
  std::string Description;
  bool EditLocked = false;
  bool DeleteLocked = false;
  GroupPermissions Permissions;
  const App* app = nullptr;  // not stored

  const GroupID& ID() const { return Permissions.ID; }
  const Time& DeletedAt() const { return Deleted; }
  void SetDeletedAt(Time t) { Deleted = t; }
  void SetUpdatedAt(Time t) { Updated = t; }
  // Whether the group holds the key (the Admin group holds every key) and the
  // key's namespace is active in the group's registry. A group linked to no
  // registry grants only keys without a namespace. A malformed key is refused.
  bool HasPermission(const Permission& key) const;
  void AddPermission(const Permission& key);
  void RemovePermission(const Permission& key);
};
ORVALO_RECORD_EXTERN(Group, ORVALO_FIELD(Created).Tag(R"(show:"-")"), ORVALO_FIELD(Updated).Tag(R"(show:"-")"),
              ORVALO_FIELD(Deleted).Tag(R"(show:"-")"), ORVALO_FIELD(Name),
              ORVALO_FIELD(Description).Tag(R"(elem:"textarea")"), ORVALO_FIELD(EditLocked).Tag(R"(show:"-")"),
              ORVALO_FIELD(DeleteLocked).Tag(R"(show:"-")"), ORVALO_FIELD(Permissions));

}  // namespace orvalo::permissions
