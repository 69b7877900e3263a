/*
 * Renders one template for an administrator and a reader and compares the text, to show that
 * registered record methods work from a page. The methods, the permission key and both groups have
 * to be registered before the first render, since the template's conditions rely on them.
 */
#include "orvalo/templates_records.h"

#include <gtest/gtest.h>

#include "libs/views/record_object.h"
#include "libs/views/template.h"
#include "orvalo/accounts.h"

namespace orvalo {
namespace {

const permissions::Permission& ViewKey() {
  // A function-local static, so the key is registered once however often this is called. Its
  // namespace is activated before the key that starts with it.
  static const permissions::Permission key = [] {
    PermissionsApp().AddActiveNamespaces({"records-test"});
    return PermissionsApp().New(permissions::Type::Read, "records-test.things.view");
  }();
  return key;
}

TEST(TemplateRecords, AccountMethodsFromTemplates) {
  RegisterRecordMethods();
  RegisterRecordMethods();  // twice is harmless
  ViewKey();
  Group read = PermissionsApp().NewGroup();
  read.Permissions.ID = permissions::ReadGroupID;
  read.Name = "Read";
  PermissionsApp().RegisterGroup(read);
  Group admin_group = PermissionsApp().NewGroup();
  admin_group.Permissions.ID = permissions::AdminGroupID;
  admin_group.Name = "Admin";
  PermissionsApp().RegisterGroup(admin_group);

  // No group is set, yet "Admin" is expected below: a new account starts in the administrators'
  // group, with the wizard still to come.
  Account admin = NewAccount();
  admin.Name = "admin";
  Account reader = NewAccount();
  reader.Name = "reader";
  reader.PermissionGroup = permissions::ReadGroupID;
  reader.HasCompletedIntroWizard = true;

  views::Set s = views::Set::HTML();
  s.AddFunc("list", views::Function([](std::span<const views::Value> a) -> Expected<views::Value> {
    return views::Value(views::List(a.begin(), a.end()));
  }));
  ASSERT_TRUE(s.Parse("t", R"({{.Name}} ({{.GroupName}}):)"
                           R"({{if .HasPermissions "records-test.things.view"}} view{{end}})"
                           R"({{if .HasPermission "nobody.has.this" "records-test.things.view"}} any{{end}})"
                           R"({{if .HasPermissions (list "nobody.has.this")}} none{{end}})"
                           R"({{if .ShouldSeeIntroWizard}} wizard{{end}})"));
  // The administrator gets "any" although one of its two keys is unknown, but not "none", where
  // the unknown key stands alone: one matching key is enough.
  struct Case {
    const Account* account;
    const char* want;
  } cases[] = {
      {&admin, "admin (Admin): view any wizard"},
      {&reader, "reader (Read):"},
  };
  for (const auto& c : cases) {
    auto out = s.Execute("t", views::RecordValue(*c.account));
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, c.want);
  }

  views::Set bad = views::Set::HTML();
  // Parsing succeeds because argument kinds are checked only when the method is called.
  ASSERT_TRUE(bad.Parse("t", "{{.HasPermissions 3}}"));
  EXPECT_FALSE(bad.Execute("t", views::RecordValue(admin)));
}

}  // namespace
}  // namespace orvalo
