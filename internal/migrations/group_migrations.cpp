// Permission groups: the built-in groups and the keys granted to groups that
// held a related key.

#include <initializer_list>

#include "internal/migrations/account_files.h"
#include "internal/migrations/grants.h"
#include "internal/migrations/manager_migrations.h"
#include "orvalo/accounts_record.h"

namespace orvalo::migrations {
namespace {

// For literals known to parse: the result of Parse is dereferenced without a check.
GroupID FixedID(std::string_view text) { return GroupID::FromUuid(*Uuid::Parse(text)); }

// Only keys with at least two dots have a namespace. "results.results.view" has dots at 7 and 15,
// so the result is "results"; a key with one dot or none gives an empty view. The returned view
// points into key and must not outlive it.
std::string_view NamespaceOf(std::string_view key) {
  size_t first = key.find('.');
  if (first == std::string_view::npos) return {};
  size_t second = key.find('.', first + 1);
  if (second == std::string_view::npos) return {};  // "category.permission"
  return key.substr(0, first);
}

// The random ID suits a group of its own; AddPermissionGroups replaces it with a fixed one.
Group NewGroup() {
  Group g;
  g.Permissions.ID = NewGroupID();
  g.Created = Time::Now();
  return g;
}

}  // namespace

// These IDs are written into group files and into the accounts that refer to them, so changing one
// would cut existing data off from its group.
const GroupID NoAccessGroupID = FixedID("00000000-0000-0000-0000-000000000000");
const GroupID PublicGroupID = FixedID("cb1cddec-b92e-4d8f-8df6-54a631423aed");
const GroupID ReadGroupID = FixedID("7fc6d5fb-667c-4090-a8f2-8958b8df80e2");
const GroupID WriteGroupID = FixedID("fae55810-6883-4d64-ac9b-6cb89778d236");
const GroupID DeleteGroupID = FixedID("85796389-a56f-4e7b-a6b8-b43c4aea86c1");
const GroupID AdminGroupID = FixedID("54ef7d2f-f47e-436a-8c47-07f0a7749c24");

bool GroupHasPermission(const Group& g, std::string_view key) {
  // Admin qualifies for every key whatever its stored set holds, but the namespace check below
  // still applies to it.
  bool qualifies = g.Permissions.Permissions.count(std::string(key)) > 0 || g.ID() == AdminGroupID;
  if (!qualifies) return false;
  std::string_view ns = NamespaceOf(key);
  return ns.empty() || CurrentEnvironment().IsNamespaceActive(ns);
}

// One key of held is enough, and the test respects inactive namespaces; the keys of gained are
// inserted without any namespace check. Inserting into a set makes a repeated run harmless to the
// keys. Groups are saved one at a time, so a failed save leaves the earlier ones already updated.
Status GrantToGroupsHolding(const Context& ctx, ManagerStore& store, std::initializer_list<std::string_view> held,
                            std::initializer_list<std::string_view> gained, bool save_every_group) {
  auto groups = store.ListGroups();
  if (!groups) return Unexpected(groups.error());
  for (Group& g : *groups) {
    bool holds = false;
    for (std::string_view k : held) holds = holds || GroupHasPermission(g, k);
    if (holds) {
      for (std::string_view k : gained) g.Permissions.Permissions.insert(std::string(k));
    }
    if (holds || save_every_group) ORVALO_TRY(store.UpsertGroup(ctx, g));
  }
  return Ok();
}

// Stores the six groups first and only then the accounts, so no account is saved pointing at a
// group that does not exist yet.
Status AddPermissionGroups(const Context& ctx, ManagerStore& store, GameDetails&, const Servers&) {
  struct Builtin {
    const GroupID* id;
    const char* name;
    bool edit_locked, delete_locked;
    const char* description;
  };
  const Builtin builtins[] = {
      {&NoAccessGroupID, "No Access", true, true,
       "Has no permissions. User cannot perform any actions on this server. This group cannot be deleted."},
      {&PublicGroupID, "Public", false, true,
       "This group is applied to any non-logged in user, if \"Public Access\" is enabled (below). It cannot be "
       "deleted."},
      {&ReadGroupID, "Read", false, false, "A group allowing users to see things in Gridwarden, but not edit them."},
      {&WriteGroupID, "Write", false, false, "A group allowing users to add content to Gridwarden, but not delete it."},
      {&DeleteGroupID, "Delete", false, false,
       "A group allowing users to add and delete content, but not manage admin permissions."},
      {&AdminGroupID, "Admin", true, true, "Has all permissions. Cannot be edited or deleted."},
  };
  // These values index groups, so their order must match the rows of builtins.
  enum { kNoAccess, kPublic, kRead, kWrite, kDelete, kAdmin };
  std::vector<Group> groups;
  for (const Builtin& b : builtins) {
    Group g = NewGroup();
    g.Permissions.ID = *b.id;
    g.Name = b.name;
    g.Description = b.description;
    g.EditLocked = b.edit_locked;
    g.DeleteLocked = b.delete_locked;
    groups.push_back(std::move(g));
  }
  // Saved before any key is handed out and absent from every list below, so this group stays
  // without permissions.
  ORVALO_TRY(store.UpsertGroup(ctx, groups[kNoAccess]));

  for (const PermissionInfo& p : CurrentEnvironment().ListPermissions()) {
    std::vector<int> to;
    // Each higher type reaches fewer groups: a key of type 1 goes to Write, Delete and Admin, one
    // of type 3 to Admin alone. A type outside 0 to 3 is given to no group.
    switch (p.Type) {
      case 0: to = {kRead, kPublic, kWrite, kDelete, kAdmin}; break;
      case 1: to = {kWrite, kDelete, kAdmin}; break;
      case 2: to = {kDelete, kAdmin}; break;
      case 3: to = {kAdmin}; break;
      default: break;
    }
    for (int i : to) groups[size_t(i)].Permissions.Permissions.insert(p.Key);
  }
  for (int i : {kPublic, kRead, kWrite, kDelete, kAdmin}) ORVALO_TRY(store.UpsertGroup(ctx, groups[size_t(i)]));

  // Accounts still under their user name move to their ID's file here, so no
  // later migration reads the old copy without the group.
  auto accounts = ListStoredAccounts(store);
  if (!accounts) return Unexpected(accounts.error());
  for (StoredAccount& s : *accounts) {
    const std::pair<std::string_view, const GroupID*> mapping[] = {
        {"read", &ReadGroupID},     {"write", &WriteGroupID},         {"delete", &DeleteGroupID},
        {"admin", &AdminGroupID},   {"no_access", &NoAccessGroupID},
    };
    // A former group that matches no row, such as an empty one, leaves PermissionGroup as it was
    // stored. The account is saved below in either case.
    for (const auto& [former, id] : mapping) {
      if (s.account.DeprecatedGroup == former) s.account.PermissionGroup = *id;
    }
    ORVALO_TRY(SaveStoredAccount(ctx, store, s));
  }
  return Ok();
}

Status AddPresetExportPermission(const Context& ctx, ManagerStore& store, GameDetails&, const Servers&) {
  return GrantToGroupsHolding(ctx, store, {"gridwarden.preset.edit"}, {"gridwarden.preset.export"}, false);
}

Status AddDebugBundlePermission(const Context& ctx, ManagerStore& store, GameDetails&, const Servers&) {
  return GrantToGroupsHolding(ctx, store, {"gridwarden.server-logs.download"},
                              {"gridwarden.server-logs.download-debug-bundle"}, false);
}

// Both new keys go together to each group that may edit server options.
Status AddMultiServerPermissions(const Context& ctx, ManagerStore& store, GameDetails&, const Servers&) {
  return GrantToGroupsHolding(ctx, store, {"gridwarden.server-options.edit"},
                              {"multi-server.servers.add-servers", "multi-server.servers.delete-servers"}, false);
}

// Either of the two view keys is enough. Every listed group is saved, even one that gains nothing.
Status AddDriverStatsPermission(const Context& ctx, ManagerStore& store, GameDetails&, const Servers&) {
  return GrantToGroupsHolding(ctx, store, {"results.results.view", "results.leaderboards.view"},
                              {"results.drivers.view"}, true);
}

Status AddResultsStatisticsPermission(const Context& ctx, ManagerStore& store, GameDetails&, const Servers&) {
  return GrantToGroupsHolding(ctx, store, {"results.results.view"}, {"results.statistics.view"}, true);
}

}  // namespace orvalo::migrations
