/*
 * Drives the route guards through a real router, with the account's group taken from a request
 * header. The fixture registers keys and two groups, then mounts one route per kind of guard, all
 * ending in the same ok handler. Its two callbacks record the account they made or were given, so
 * a test can compare them after the request is over.
 */
#include "libs/permissions/access.h"

#include <gtest/gtest.h>

#include "libs/httprouter/router.h"
#include "libs/httprouter/testing.h"

namespace orvalo::permissions {
namespace {

struct FakeAccount : Account {
  explicit FakeAccount(GroupID g) : group(g) {}
  GroupID Group() const override {
    // Group() is const, so the call counter has to be mutable.
    ++asked;
    return group;
  }
  GroupID group;
  mutable int asked = 0;
};

// The account comes from the "X-Group" header: "none", or a group's ID text.
class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The "hosted" namespace stays inactive, so the Read group below holds the inactive key and is
    // still refused it.
    app.AddActiveNamespaces({"gridwarden"});
    Group g = app.NewGroup();
    g.Permissions.ID = ReadGroupID;
    g.AddPermission(view);
    g.AddPermission(inactive);
    app.RegisterGroup(g);
    Group admin = app.NewGroup();
    admin.Permissions.ID = AdminGroupID;
    // Admin gets no keys because Grants accepts it by ID, but it must be registered:
    // GroupHasPermission refuses an ID it cannot find.
    app.RegisterGroup(admin);

    handler = NewPermissionAccessHandler(
        app,
        [this](httpd::Request& r) -> std::shared_ptr<const Account> {
          std::string g = r.headers.Get("X-Group");
          if (g == "none") return nullptr;
          // The parse result is dereferenced unchecked, so the header must be "none" or valid ID
          // text. Each request gets a new account, which restarts asked at 0, and last keeps it
          // alive for the test's checks.
          last = std::make_shared<FakeAccount>(GroupID::FromUuid(*Uuid::Parse(g)));
          return last;
        },
        [this](httpd::ResponseWriter& w, httpd::Request&, const Account* a) {
          refused_with = a;
          w.WriteHeader(403);
          w.Write(a ? "refused" : "refused: no account");
        });

    router.Get("/one", handler->MustHave(view, ok));
    router.Get("/edit", handler->MustHave(edit, ok));
    router.Get("/inactive", handler->MustHave(inactive, ok));
    router.Get("/either", handler->MustHaveOr({edit, view}, ok));
    router.Get("/neither", handler->MustHaveOr({edit, inactive}, ok));
    router.Get("/empty", handler->MustHaveOr({}, ok));
    router.Group([&](httprouter::Router& g) { g.Get("/group/page", ok); }, {handler->MustHaveGroup(edit)});
  }

  httprouter::Recorder Serve(const std::string& path, const GroupID& group) {
    return Serve(path, group.String());
  }
  httprouter::Recorder Serve(const std::string& path, const std::string& group) {
    auto r = httprouter::NewRequest("GET", path);
    r.headers.Set("X-Group", group);
    httprouter::Recorder w;
    router.ServeHTTP(w, r);
    return w;
  }

  // Members are initialised in declaration order, so app must stay above the keys, whose
  // initialisers register them in it.
  App app;
  Permission view = app.New(Type::Read, "gridwarden.server-logs.view");
  Permission edit = app.New(Type::Write, "gridwarden.preset.edit");
  Permission inactive = app.New(Type::Read, "hosted.billing.view");
  std::shared_ptr<PermissionAccessHandler> handler;
  httprouter::Router router;
  std::shared_ptr<FakeAccount> last;
  const Account* refused_with = nullptr;
  httpd::Handler ok = [](httpd::ResponseWriter& w, httpd::Request&) { w.Write("served"); };
};

TEST_F(AccessTest, ServesOrRefuses) {
  struct Case {
    std::string path;
    GroupID group;
    bool served;
  } cases[] = {
      {"/one", ReadGroupID, true},
      {"/one", NoAccessGroupID, false},
      {"/one", WriteGroupID, false},  // unregistered
      {"/one", AdminGroupID, true},
      {"/edit", ReadGroupID, false},
      {"/edit", AdminGroupID, true},
      {"/inactive", ReadGroupID, false},
      {"/inactive", AdminGroupID, false},
      {"/either", ReadGroupID, true},
      {"/neither", ReadGroupID, false},
      {"/empty", AdminGroupID, false},
      {"/group/page", ReadGroupID, false},
      {"/group/page", AdminGroupID, true},
  };
  for (const auto& c : cases) {
    // Cleared so that a pointer left by the previous case cannot satisfy this one's check.
    refused_with = nullptr;
    auto w = Serve(c.path, c.group);
    std::string what = c.path + " as " + c.group.String();
    if (c.served) {
      EXPECT_EQ(w.status, 200) << what;
      EXPECT_EQ(w.body, "served") << what;
    } else {
      EXPECT_EQ(w.status, 403) << what;
      EXPECT_EQ(w.body, "refused") << what;
      EXPECT_EQ(refused_with, last.get()) << what << ": the callback gets the account";
    }
  }
}

TEST_F(AccessTest, NoAccountIsRefusedWithNone) {
  // These paths cover the three guard forms: a single key, a list of keys and a route group.
  for (const char* path : {"/one", "/either", "/group/page"}) {
    auto w = Serve(path, "none");
    EXPECT_EQ(w.status, 403) << path;
    EXPECT_EQ(w.body, "refused: no account") << path;
  }
}

TEST_F(AccessTest, MustHaveOrAsksTheGroupBeforeEachKey) {
  Serve("/neither", ReadGroupID);
  // Neither key is granted, so the loop reaches the end of the list, and the refusal itself does
  // not call Group().
  EXPECT_EQ(last->asked, 2);
  Serve("/either", ReadGroupID);
  EXPECT_EQ(last->asked, 2);  // edit refused, view granted
}

}  // namespace
}  // namespace orvalo::permissions
