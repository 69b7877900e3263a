#pragma once
// Permission keys, the registry that lists them and knows which namespaces are
// active, the registered permission groups, and the checks built on them.
//
// Checks never fail: anything not recognised (No Access, an unregistered group,
// an inactive namespace, a malformed key) is a refusal.

#include <array>
#include <compare>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/permissions/group.h"
#include "libs/record/record.h"

namespace orvalo::permissions {

// Grades a key; decides which built-in groups receive it when they are made.
enum class Type : int { Read = 0, Write = 1, Delete = 2, Admin = 3 };

// "namespace.category.permission" or "category.permission".
class Permission {
 public:
  Permission() = default;
  explicit Permission(std::string key) : key_(std::move(key)) {}
  const std::string& String() const { return key_; }
  auto operator<=>(const Permission&) const = default;
  bool operator==(const Permission&) const = default;

 private:
  std::string key_;
};

using Namespace = std::string;
using Category = std::string;

struct KeyParts {
  Namespace ns;  // empty for two-part keys
  Category category;
  std::string name;
};
// The parts of a key; none unless it has exactly two or three parts.
std::optional<KeyParts> SplitKey(std::string_view key);
// "server-logs" -> "Server Logs": split at "-", joined by spaces, each word title-cased.
std::string Title(std::string_view part);

struct MetaData {
  permissions::Type Type = Type::Read;
  permissions::Permission Permission;
  std::string Name;  // the pretty name of the key's last part
  std::string Description;
};

// ---- Built-in groups ----

namespace detail {
constexpr uint8_t HexNibble(char c) {
  return c >= 'a' ? static_cast<uint8_t>(c - 'a' + 10) : static_cast<uint8_t>(c - '0');
}
constexpr GroupID ParseGroupID(const char (&text)[37]) {
  GroupID id{};
  int b = 0;
  for (int i = 0; i < 36 && b < 16;) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    id.bytes[b++] = static_cast<uint8_t>(HexNibble(text[i]) << 4 | HexNibble(text[i + 1]));
    i += 2;
  }
  return id;
}
}  // namespace detail

// Accounts and groups on disk refer to these IDs.
inline constexpr GroupID NoAccessGroupID = detail::ParseGroupID("00000000-0000-0000-0000-000000000000");
inline constexpr GroupID PublicGroupID = detail::ParseGroupID("cb1cddec-b92e-4d8f-8df6-54a631423aed");
inline constexpr GroupID ReadGroupID = detail::ParseGroupID("7fc6d5fb-667c-4090-a8f2-8958b8df80e2");
inline constexpr GroupID WriteGroupID = detail::ParseGroupID("fae55810-6883-4d64-ac9b-6cb89778d236");
inline constexpr GroupID DeleteGroupID = detail::ParseGroupID("85796389-a56f-4e7b-a6b8-b43c4aea86c1");
inline constexpr GroupID AdminGroupID = detail::ParseGroupID("54ef7d2f-f47e-436a-8c47-07f0a7749c24");

struct BuiltInGroup {
  GroupID id;
  std::string name;
  std::string description;
  bool edit_locked = false;
  bool delete_locked = false;
  std::vector<Type> types;  // key types the group receives when it is made
};
// No Access, Public, Read, Write, Delete, Admin.
const std::vector<BuiltInGroup>& BuiltInGroups();

// ---- The registry ----

// What the group editor shows: one block per category, categories sorted.
struct EditorCheckbox {
  std::string key;    // the input's name and id
  std::string label;  // pretty name, with " - " and the description when there is one
  bool checked = false;
};
struct EditorBlock {
  std::string title;
  std::vector<EditorCheckbox> boxes;
};

class App {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Registers the key while the program initialises. A malformed key is a
  // programming error (std::invalid_argument).
  Permission NewWithDescription(Type type, std::string_view key, std::string description);
  Permission New(Type type, std::string_view key) { return NewWithDescription(type, key, ""); }

  // Every listed key by category, in registration order: with no namespace
  // active every key, else only the keys of active namespaces.
  std::map<Category, std::vector<MetaData>> ListPermissions() const;
  // The listed keys of the given types, in listing order.
  std::vector<Permission> KeysOfTypes(const std::vector<Type>& types) const;

  void AddActiveNamespaces(std::initializer_list<std::string_view> namespaces);
  bool IsNamespaceActive(std::string_view ns) const;

  // A new unregistered group: random ID, no keys, created now, linked here.
  Group NewGroup() const;
  // Registers an immutable copy of the group under its ID, replacing the one
  // before. Later changes to the caller's group do not reach the registry.
  void RegisterGroup(const Group& g);
  // The registered copy, or nullptr.
  std::shared_ptr<const Group> RegisteredGroup(const GroupID& id) const;

  bool GroupHasPermission(const GroupID& id, const Permission& key) const;
  // "No Access", "Unknown" for an unregistered ID, else the registered name.
  std::string GroupName(const GroupID& id) const;

  // The checkbox blocks of the group editor for the edited key set.
  std::vector<EditorBlock> EditorBlocks(const GroupPermissions& edited) const;
  // The key set posted by the editor: a key is granted when its first posted
  // value is exactly "1"; the Public group takes read keys only. first_value
  // gives the first posted value under a name, or nullptr.
  GroupPermissions DecodeGrantedKeys(
      const GroupPermissions& edited,
      const std::function<const std::string*(std::string_view name)>& first_value) const;

  // For Group::HasPermission: held (or Admin) and the key's namespace active.
  bool Grants(const GroupPermissions& set, const Permission& key) const;

 private:
  mutable std::mutex mu_;  // guards all_
  std::map<Namespace, std::map<Category, std::vector<MetaData>>> all_;

  mutable std::shared_mutex state_mu_;  // guards active_ and groups_; never held with mu_
  std::vector<Namespace> active_;
  std::map<GroupID, std::shared_ptr<const Group>> groups_;
};

std::unique_ptr<App> NewApp();

// ---- Access control for routes ----

// Anything that can name the group it acts in.
class Account {
 public:
  virtual ~Account() = default;
  virtual GroupID Group() const = 0;
};

}  // namespace orvalo::permissions
