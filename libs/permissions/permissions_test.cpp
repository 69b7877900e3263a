/*
 * Checks key parsing, permission decisions, group registration, the stored form, and the listing
 * and editor built on the registry. Most tests start from a Fixture that registers the same six
 * keys but activates no namespace, so each test chooses what is active before it checks anything.
 * Because activation cannot be undone, tests that compare the states before and after it need a
 * fixed order of steps.
 */
#include "libs/permissions/permissions.h"

#include <gtest/gtest.h>

#include "libs/record/json.h"

namespace orvalo::permissions {
namespace {

// A registry with a few keys of each kind, "gridwarden" and "results" active
// unless a test says otherwise; "hosted" is registered but never active.
struct Fixture {
  // Must stay the first member: the key initialisers below run in declaration order and register
  // through it.
  std::unique_ptr<App> app = NewApp();
  Permission view = app->NewWithDescription(Type::Read, "gridwarden.server-logs.view", "See logs.");
  Permission bundle = app->New(Type::Admin, "gridwarden.server-logs.download-debug-bundle");
  Permission edit = app->New(Type::Write, "gridwarden.preset.edit");
  Permission results = app->New(Type::Read, "results.results.view");
  Permission hosted = app->New(Type::Admin, "hosted.billing.manage");
  Permission plain = app->New(Type::Read, "misc.thing");

  // Registers a group under a chosen ID and returns the caller's own copy. That copy is linked to
  // the registry by NewGroup but is separate from the registered one.
  Group Registered(GroupID id, std::vector<Permission> keys) {
    Group g = app->NewGroup();
    g.Permissions.ID = id;
    for (const auto& k : keys) g.AddPermission(k);
    app->RegisterGroup(g);
    return g;
  }
};

TEST(PermissionKeys, SplitAndTitles) {
  auto three = SplitKey("gridwarden.server-logs.download-debug-bundle");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->ns, "gridwarden");
  EXPECT_EQ(three->category, "server-logs");
  EXPECT_EQ(three->name, "download-debug-bundle");
  auto two = SplitKey("category.name");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->ns, "");
  EXPECT_EQ(two->category, "category");
  // These split into one, one, four and four parts; the empty part in "a..b.c" counts.
  for (const char* bad : {"", "one", "a.b.c.d", "a..b.c"}) EXPECT_FALSE(SplitKey(bad)) << bad;

  EXPECT_EQ(Title("download-debug-bundle"), "Download Debug Bundle");
  EXPECT_EQ(Title("api-list"), "Api List");
  EXPECT_EQ(Title("server-logs"), "Server Logs");
  EXPECT_EQ(Title("UPPER-case"), "Upper Case");

  App app;
  // One part and four parts are both outside the accepted two or three.
  EXPECT_THROW(app.New(Type::Read, "no-dots"), std::invalid_argument);
  EXPECT_THROW(app.New(Type::Read, "a.b.c.d"), std::invalid_argument);
}

TEST(PermissionKeys, BuiltInGroupIDsAreTheFixedOnes) {
  // Turning the constants back into text checks the compile-time parser as well as the values.
  EXPECT_EQ(NoAccessGroupID.String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(PublicGroupID.String(), "cb1cddec-b92e-4d8f-8df6-54a631423aed");
  EXPECT_EQ(ReadGroupID.String(), "7fc6d5fb-667c-4090-a8f2-8958b8df80e2");
  EXPECT_EQ(WriteGroupID.String(), "fae55810-6883-4d64-ac9b-6cb89778d236");
  EXPECT_EQ(DeleteGroupID.String(), "85796389-a56f-4e7b-a6b8-b43c4aea86c1");
  EXPECT_EQ(AdminGroupID.String(), "54ef7d2f-f47e-436a-8c47-07f0a7749c24");
  ASSERT_EQ(BuiltInGroups().size(), 6u);
  // Position 5 is Admin and position 1 is Public, which is locked against deletion but open to
  // editing.
  EXPECT_EQ(BuiltInGroups()[5].name, "Admin");
  EXPECT_TRUE(BuiltInGroups()[5].edit_locked);
  EXPECT_FALSE(BuiltInGroups()[1].edit_locked);
  EXPECT_TRUE(BuiltInGroups()[1].delete_locked);
}

TEST(PermissionChecks, Table) {
  Fixture f;
  f.app->AddActiveNamespaces({"gridwarden", "results"});
  f.Registered(ReadGroupID, {f.view, f.results, f.plain});
  // Admin must pass by its ID alone, yet it has to be registered to be found at all.
  f.Registered(AdminGroupID, {});                      // empty stored set
  f.Registered(NoAccessGroupID, {f.view, f.results});  // stored keys must not count
  // Write holds the "hosted" key, so its refusal below can come only from the inactive namespace.
  f.Registered(WriteGroupID, {f.hosted});

  // A new ID that is never registered, so the lookup yields nullptr and the check refuses.
  GroupID unregistered = NewGroupID();
  struct Case {
    const char* name;
    GroupID group;
    Permission key;
    bool want;
  } cases[] = {
      {"held key of an active namespace", ReadGroupID, f.view, true},
      {"key not held", ReadGroupID, f.edit, false},
      {"two-part key needs no namespace", ReadGroupID, f.plain, true},
      {"admin holds every active key", AdminGroupID, f.bundle, true},
      {"admin holds two-part keys", AdminGroupID, f.plain, true},
      {"admin refused an inactive namespace", AdminGroupID, f.hosted, false},
      {"held key of an inactive namespace", WriteGroupID, f.hosted, false},
      {"no access with stored keys", NoAccessGroupID, f.view, false},
      {"unregistered group", unregistered, f.view, false},
      {"unregistered key text held nowhere", ReadGroupID, Permission("gridwarden.unknown.key"), false},
      {"malformed key", AdminGroupID, Permission("not-a-key"), false},
      {"empty key", AdminGroupID, Permission(""), false},
  };
  for (const auto& c : cases) EXPECT_EQ(f.app->GroupHasPermission(c.group, c.key), c.want) << c.name;
}

TEST(PermissionChecks, KeyCountsOnlyOnceItsNamespaceIsActive) {
  Fixture f;
  Group g = f.Registered(ReadGroupID, {f.results});
  f.app->AddActiveNamespaces({"gridwarden"});
  // The key is held in both copies, so these two refusals come from the namespace and not from the
  // key set.
  EXPECT_FALSE(f.app->GroupHasPermission(ReadGroupID, f.results));
  EXPECT_FALSE(g.HasPermission(f.results));
  EXPECT_FALSE(f.app->IsNamespaceActive("Results"));  // exact comparison
  f.app->AddActiveNamespaces({"results"});
  // Neither group was registered again: activity is read from the registry at each check, and g
  // reaches it through its app link.
  EXPECT_TRUE(f.app->GroupHasPermission(ReadGroupID, f.results));
  EXPECT_TRUE(g.HasPermission(f.results));
}

TEST(PermissionGroups, RegisteredCopyIsImmutable) {
  Fixture f;
  f.app->AddActiveNamespaces({"gridwarden"});
  Group g = f.Registered(ReadGroupID, {f.view});
  // An edit on the private copy is invisible until it is registered again.
  g.AddPermission(f.edit);
  // Adding one key and removing another shows that neither kind of edit reaches the registered
  // copy.
  g.RemovePermission(f.view);
  g.Name = "Changed";
  EXPECT_TRUE(f.app->GroupHasPermission(ReadGroupID, f.view));
  EXPECT_FALSE(f.app->GroupHasPermission(ReadGroupID, f.edit));
  // The registered copy was made before the name was set, so it answers with an empty name.
  // "Unknown" would mean the ID was not registered.
  EXPECT_EQ(f.app->GroupName(ReadGroupID), "");
  // Registering under the same ID replaces the whole copy, so the added key, the removed key and
  // the name all change together.
  f.app->RegisterGroup(g);
  EXPECT_FALSE(f.app->GroupHasPermission(ReadGroupID, f.view));
  EXPECT_TRUE(f.app->GroupHasPermission(ReadGroupID, f.edit));
  EXPECT_EQ(f.app->GroupName(ReadGroupID), "Changed");
}

TEST(PermissionGroups, AddAndRemoveAreIdempotent) {
  Fixture f;
  Group g = f.app->NewGroup();
  g.AddPermission(f.view);
  g.AddPermission(f.view);
  EXPECT_EQ(g.Permissions.Permissions.size(), 1u);
  // Removing a key that is not held changes nothing.
  g.RemovePermission(f.edit);
  g.RemovePermission(f.view);
  EXPECT_TRUE(g.Permissions.Permissions.empty());
  // NewGroup fills in the ID and the creation time, so a group is ready to register without
  // further setup.
  EXPECT_FALSE(g.ID().IsNil());
  EXPECT_FALSE(g.Created.IsZero());
}

TEST(PermissionGroups, Names) {
  Fixture f;
  Group g = f.app->NewGroup();
  g.Name = "Marshals";
  f.app->RegisterGroup(g);
  EXPECT_EQ(f.app->GroupName(g.ID()), "Marshals");
  // No Access has a name here without being registered, because GroupName answers for its ID
  // before the lookup.
  EXPECT_EQ(f.app->GroupName(NoAccessGroupID), "No Access");
  EXPECT_EQ(f.app->GroupName(NewGroupID()), "Unknown");
}

TEST(PermissionGroups, StoredForm) {
  Group g;
  g.Permissions.ID = PublicGroupID;
  g.Name = "Public";
  g.Permissions.Permissions = {"a.b"};
  auto text = record::Encode(g);
  ASSERT_TRUE(text);
  // The key set is written as an object with an empty object per key, and the ID as its bytes in
  // decimal: "cb1cddec" gives 203, 28, 221, 236. Groups already stored depend on this form and on
  // the field order being readable.
  EXPECT_NE(text->find(R"("Name":"Public","Description":"","EditLocked":false,"DeleteLocked":false,)"
                       R"("Permissions":{"Permissions":{"a.b":{}},"ID":[203,28,221,236,)"),
            std::string::npos)
      << *text;
  // The app link is not a recorded field, so a decoded group stays unlinked until it is registered
  // or linked by hand.
  Group back;
  ASSERT_TRUE(record::Decode(*text, back));
  EXPECT_EQ(back.ID(), PublicGroupID);
  EXPECT_EQ(back.Permissions.Permissions, g.Permissions.Permissions);
}

TEST(PermissionListing, ActiveNamespacesOnly) {
  Fixture f;
  // Has to run before the first activation, as there is no way back to the state where everything
  // is listed.
  auto all = f.app->ListPermissions();  // nothing active: everything listed
  EXPECT_EQ(all.count("billing"), 1u);
  EXPECT_EQ(all.count("misc"), 1u);

  f.app->AddActiveNamespaces({"gridwarden"});
  auto listed = f.app->ListPermissions();
  EXPECT_EQ(listed.count("billing"), 0u);
  EXPECT_EQ(listed.count("misc"), 0u);  // two-part keys drop out once a namespace is active
  EXPECT_EQ(listed.count("results"), 0u);
  ASSERT_EQ(listed.at("server-logs").size(), 2u);
  // Within a category the keys keep their registration order, so "View" comes before "Download
  // Debug Bundle", which an alphabetical sort would reverse.
  EXPECT_EQ(listed.at("server-logs")[0].Name, "View");
  EXPECT_EQ(listed.at("server-logs")[0].Description, "See logs.");
  EXPECT_EQ(listed.at("server-logs")[1].Name, "Download Debug Bundle");

  // The types are matched against the filtered listing, so this returns keys of active namespaces
  // only.
  auto writes = f.app->KeysOfTypes({Type::Write});
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], f.edit);
}

TEST(PermissionEditor, BlocksAndPublicGroup) {
  Fixture f;
  f.app->AddActiveNamespaces({"gridwarden"});
  GroupPermissions set;
  set.ID = ReadGroupID;
  set.Permissions = {f.view.String()};
  auto blocks = f.app->EditorBlocks(set);
  // Of the four registered categories besides "preset" that could show, "results", "billing" and
  // "misc" are filtered out with their namespaces.
  ASSERT_EQ(blocks.size(), 2u);  // sorted: "preset" before "server-logs"
  EXPECT_EQ(blocks[0].title, "Preset");
  EXPECT_EQ(blocks[1].title, "Server Logs");
  ASSERT_EQ(blocks[1].boxes.size(), 2u);
  EXPECT_EQ(blocks[1].boxes[0].key, "gridwarden.server-logs.view");
  // The description follows the name after " - "; the bundle key has none, so its label is the
  // bare name.
  EXPECT_EQ(blocks[1].boxes[0].label, "View - See logs.");
  EXPECT_TRUE(blocks[1].boxes[0].checked);
  EXPECT_EQ(blocks[1].boxes[1].label, "Download Debug Bundle");
  EXPECT_FALSE(blocks[1].boxes[1].checked);

  // The Public group is offered read keys only; a category of write keys vanishes.
  set.ID = PublicGroupID;
  auto pub = f.app->EditorBlocks(set);
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_EQ(pub[0].title, "Server Logs");
  // The bundle key is of type Admin, so it is dropped too and the block shrinks from two boxes to
  // one.
  ASSERT_EQ(pub[0].boxes.size(), 1u);
}

TEST(PermissionEditor, DecodeGrantsOnlyOne) {
  Fixture f;
  f.app->AddActiveNamespaces({"gridwarden"});
  // The transparent std::less<> lets the lookup below search by string_view without building a
  // string.
  std::map<std::string, std::string, std::less<>> posted = {
      {"gridwarden.server-logs.view", "1"},
      {"gridwarden.server-logs.download-debug-bundle", "on"},
      {"gridwarden.preset.edit", "1"},
      {"hosted.billing.manage", "1"},  // not listed: never granted
  };
  // Returns a pointer into posted, which stays valid because the map is not changed while
  // decoding.
  auto lookup = [&](std::string_view name) -> const std::string* {
    auto it = posted.find(name);
    return it == posted.end() ? nullptr : &it->second;
  };
  GroupPermissions edited;
  edited.ID = WriteGroupID;
  edited.Permissions = {"results.results.view"};  // inactive namespace: dropped on save
  auto got = f.app->DecodeGrantedKeys(edited, lookup);
  EXPECT_EQ(got.ID, WriteGroupID);
  // The bundle key was posted as "on", which does not count: the value must be exactly "1".
  EXPECT_EQ(got.Permissions, (std::set<std::string>{"gridwarden.server-logs.view", "gridwarden.preset.edit"}));

  // The same post is decoded for Public: "gridwarden.preset.edit" is still "1" but is a Write key,
  // so only the view key remains.
  edited.ID = PublicGroupID;
  got = f.app->DecodeGrantedKeys(edited, lookup);
  EXPECT_EQ(got.Permissions, (std::set<std::string>{"gridwarden.server-logs.view"}));
}

}  // namespace
}  // namespace orvalo::permissions
