/*
 * Parses dotted keys, keeps the registry of known keys and groups, and answers whether a group may
 * use a key. Registration splits a key to file it under its namespace and category; a check splits
 * it again to find the namespace that must be active. GroupHasPermission looks up the registered
 * group and passes its key set to Grants, which also serves Group::HasPermission for linked
 * groups. The listing by type, the editor blocks and the decoding of a posted form all start from
 * ListPermissions and so share its namespace filter.
 */
#include "libs/permissions/permissions.h"

#include <algorithm>
#include <stdexcept>
#include "libs/permissions/group.h"

namespace orvalo::permissions {

std::optional<KeyParts> SplitKey(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    // Empty parts are kept and counted: "" gives one part and "a..b.c" gives four, so both end as
    // nullopt.
    parts.push_back(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() == 2) return KeyParts{"", std::string(parts[0]), std::string(parts[1])};
  if (parts.size() == 3) return KeyParts{std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
  return std::nullopt;
}

std::string Title(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  bool word_start = true;
  for (char c : part) {
    if (c == '-') {
      out.push_back(' ');
      word_start = true;
      continue;
    }
    // Only ASCII letters change case, and letters after the first are lowered, so "UPPER-case"
    // becomes "Upper Case".
    if (c >= 'a' && c <= 'z' && word_start) c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z' && !word_start) c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
    word_start = false;
  }
  return out;
}

const std::vector<BuiltInGroup>& BuiltInGroups() {
  // Built once, on the first call. The table only describes the groups: until one is passed to
  // RegisterGroup, GroupHasPermission refuses its ID, even Admin's. Tests index the entries by
  // position, so their order matters.
  static const std::vector<BuiltInGroup> groups = {
      {NoAccessGroupID, "No Access",
       "Has no permissions. User cannot perform any actions on this server. This group cannot be deleted.", true,
       true, {}},
      {PublicGroupID, "Public",
       "This group is applied to any non-logged in user, if \"Public Access\" is enabled (below). It cannot be "
       "deleted.",
       false, true, {Type::Read}},
      {ReadGroupID, "Read", "A group allowing users to see things in Gridwarden, but not edit them.", false, false,
       {Type::Read}},
      {WriteGroupID, "Write", "A group allowing users to add content to Gridwarden, but not delete it.", false, false,
       {Type::Read, Type::Write}},
      {DeleteGroupID, "Delete", "A group allowing users to add and delete content, but not manage admin permissions.",
       false, false, {Type::Read, Type::Write, Type::Delete}},
      {AdminGroupID, "Admin", "Has all permissions. Cannot be edited or deleted.", true, true,
       {Type::Read, Type::Write, Type::Delete, Type::Admin}},
  };
  return groups;
}

// ---- Groups ----

bool Group::HasPermission(const Permission& key) const {
  if (app) return app->Grants(Permissions, key);
  // Unlinked: only keys that need no active namespace can be granted.
  auto parts = SplitKey(key.String());
  // Admin is held to this too: without a registry it gets "misc.thing" but not
  // "gridwarden.preset.edit".
  if (!parts || !parts->ns.empty()) return false;
  return Permissions.Permissions.count(key.String()) > 0 || Permissions.ID == AdminGroupID;
}

void Group::AddPermission(const Permission& key) { Permissions.Permissions.insert(key.String()); }

void Group::RemovePermission(const Permission& key) { Permissions.Permissions.erase(key.String()); }

// ---- Registry ----

Permission App::NewWithDescription(Type type, std::string_view key, std::string description) {
  auto parts = SplitKey(key);
  if (!parts) {
    throw std::invalid_argument(
        "permissions: key must be in the format category.permission or namespace.category.permission");
  }
  Permission p{std::string(key)};
  std::lock_guard lock(mu_);
  // Nothing looks for duplicates, so registering a key twice lists it twice. A malformed key has
  // thrown before this point and leaves the table unchanged.
  all_[parts->ns][parts->category].push_back(MetaData{type, p, Title(parts->name), std::move(description)});
  return p;
}

std::map<Category, std::vector<MetaData>> App::ListPermissions() const {
  std::vector<Namespace> active;
  {
    // Copying the active list lets state_mu_ go before mu_ is taken, so the two locks are never
    // nested. A namespace activated in between is missing from this result.
    std::shared_lock lock(state_mu_);
    active = active_;
  }
  std::map<Category, std::vector<MetaData>> out;
  std::lock_guard lock(mu_);
  for (const auto& [ns, categories] : all_) {
    // Two-part keys are filed under the empty namespace, so they leave the listing once some other
    // namespace is active, although Grants still accepts them.
    if (!active.empty() && std::find(active.begin(), active.end(), ns) == active.end()) continue;
    for (const auto& [category, list] : categories) {
      // Namespaces that share a category name are merged here, in the sorted order of the
      // namespaces.
      auto& dst = out[category];
      dst.insert(dst.end(), list.begin(), list.end());
    }
  }
  return out;
}

std::vector<Permission> App::KeysOfTypes(const std::vector<Type>& types) const {
  std::vector<Permission> out;
  for (const auto& [category, list] : ListPermissions()) {
    for (const MetaData& m : list) {
      if (std::find(types.begin(), types.end(), m.Type) != types.end()) out.push_back(m.Permission);
    }
  }
  return out;
}

void App::AddActiveNamespaces(std::initializer_list<std::string_view> namespaces) {
  std::unique_lock lock(state_mu_);
  // Repeated names are stored again, which does not affect lookups. No method takes a namespace
  // out.
  for (std::string_view ns : namespaces) active_.emplace_back(ns);
}

bool App::IsNamespaceActive(std::string_view ns) const {
  std::shared_lock lock(state_mu_);
  return std::find(active_.begin(), active_.end(), ns) != active_.end();
}

Group App::NewGroup() const {
  Group g;
  g.Permissions.ID = NewGroupID();
  g.Created = Time::Now();
  g.app = this;
  g.Permissions.app = this;
  return g;
}

void App::RegisterGroup(const Group& g) {
  // The copy is made and linked to this registry before the lock, so the lock covers just the
  // swap. Readers that already hold the previous shared_ptr keep a valid, unchanged group.
  auto copy = std::make_shared<Group>(g);
  copy->app = this;
  copy->Permissions.app = this;
  std::unique_lock lock(state_mu_);
  groups_[g.ID()] = std::move(copy);
}

std::shared_ptr<const Group> App::RegisteredGroup(const GroupID& id) const {
  std::shared_lock lock(state_mu_);
  auto it = groups_.find(id);
  return it == groups_.end() ? nullptr : it->second;
}

bool App::Grants(const GroupPermissions& set, const Permission& key) const {
  auto parts = SplitKey(key.String());
  if (!parts) return false;
  // The Admin ID skips the key lookup but not the namespace test below, so Admin is refused
  // "hosted.billing.manage" while "hosted" is inactive.
  if (set.ID != AdminGroupID && set.Permissions.count(key.String()) == 0) return false;
  return parts->ns.empty() || IsNamespaceActive(parts->ns);
}

bool App::GroupHasPermission(const GroupID& id, const Permission& key) const {
  // Tested before the lookup, so a No Access group registered with stored keys still grants
  // nothing.
  if (id == NoAccessGroupID) return false;
  // The lookup releases state_mu_ on return, and it must, because Grants locks it again through
  // IsNamespaceActive. The shared_ptr keeps the group alive in between.
  auto g = RegisteredGroup(id);
  return g && Grants(g->Permissions, key);
}

std::string App::GroupName(const GroupID& id) const {
  if (id == NoAccessGroupID) return "No Access";
  auto g = RegisteredGroup(id);
  return g ? g->Name : "Unknown";
}

std::vector<EditorBlock> App::EditorBlocks(const GroupPermissions& edited) const {
  bool public_group = edited.ID == PublicGroupID;
  std::vector<EditorBlock> out;
  // std::map already orders categories by their text.
  for (const auto& [category, list] : ListPermissions()) {
    EditorBlock block{Title(category), {}};
    for (const MetaData& m : list) {
      // DecodeGrantedKeys applies the same filter, so the form offers the keys that decoding will
      // accept.
      if (public_group && m.Type != Type::Read) continue;
      std::string label = m.Description.empty() ? m.Name : m.Name + " - " + m.Description;
      block.boxes.push_back({m.Permission.String(), std::move(label),
                             edited.Permissions.count(m.Permission.String()) > 0});
    }
    // A category whose keys were all filtered out gets no heading.
    if (!block.boxes.empty()) out.push_back(std::move(block));
  }
  return out;
}

GroupPermissions App::DecodeGrantedKeys(
    const GroupPermissions& edited,
    const std::function<const std::string*(std::string_view name)>& first_value) const {
  GroupPermissions out;
  // Only the ID and the link carry over. The old keys do not, so a cleared box revokes its key,
  // and held keys that are not listed, such as those of an inactive namespace, are dropped.
  out.ID = edited.ID;
  out.app = edited.app;
  bool public_group = edited.ID == PublicGroupID;
  for (const auto& [category, list] : ListPermissions()) {
    for (const MetaData& m : list) {
      if (public_group && m.Type != Type::Read) continue;
      // The walk goes over listed keys and asks for each, so posted names outside the listing are
      // never looked at.
      const std::string* v = first_value(m.Permission.String());
      if (v && *v == "1") out.Permissions.insert(m.Permission.String());
    }
  }
  return out;
}

std::unique_ptr<App> NewApp() { return std::make_unique<App>(); }

ORVALO_RECORD_DEFINE(GroupPermissions);
ORVALO_RECORD_DEFINE(Group);

}  // namespace orvalo::permissions
