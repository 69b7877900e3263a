#pragma once
// Permission groups as the store keeps them.

#include <set>
#include <string>

#include "libs/record/record.h"

namespace orvalo {

struct GroupPermissions {
  std::set<std::string> Permissions;  // the granted keys
  GroupID ID;
};
ORVALO_RECORD(GroupPermissions, ORVALO_FIELD(Permissions), ORVALO_FIELD(ID));

struct Group {
  Time Created;
  Time Updated;
  Time Deleted;  // soft deletion
  std::string Name;
  std::string Description;
  bool EditLocked = false;
  bool DeleteLocked = false;
  GroupPermissions Permissions;

  const GroupID& ID() const { return Permissions.ID; }
};
ORVALO_RECORD(Group, ORVALO_FIELD(Created).Tag(R"(show:"-")"), ORVALO_FIELD(Updated).Tag(R"(show:"-")"),
              ORVALO_FIELD(Deleted).Tag(R"(show:"-")"), ORVALO_FIELD(Name),
              ORVALO_FIELD(Description).Tag(R"(elem:"textarea")"), ORVALO_FIELD(EditLocked).Tag(R"(show:"-")"),
              ORVALO_FIELD(DeleteLocked).Tag(R"(show:"-")"), ORVALO_FIELD(Permissions));

}  // namespace orvalo
