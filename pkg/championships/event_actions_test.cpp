// The start routes over a real fleet running the fake dedicated server.

#include <gtest/gtest.h>

#include "libs/httprouter/middleware.h"
#include "orvalo/accounts.h"
#include "orvalo/permission_keys.h"
#include "orvalo/registrar.h"
#include "pkg/championships/handler.h"
#include "pkg/championships/manager_fixture_test.h"
#include "pkg/championships/permission_keys.h"

namespace orvalo::championships {
namespace {

// Puts the championship routes on a router, with a handler built from the stores, fleet and
// manager of the base fixture.
class ChampionshipHandlerStartTest : public fixture::ManagerTest {
 protected:
  void SetUp() override {
    // Has to come first, since the handler below is built from members the base class holds.
    fixture::ManagerTest::SetUp();
    orvalo::fixture::UseSessionStore("championship-start-test-key");
    PermissionsApp().AddActiveNamespaces({"gridwarden", kPermissionNamespace});
    handler_ = BuildChampionshipHandler(game_, champs_, fleet_, NewBaseHandler(nullptr), presets_, bridge_, store_,
                                        std::make_shared<fixture::Namer>(), db_, manager_);
    router_.Use(httprouter::CrossOriginProtection({.base_url = ""}));
    Router(router_, *access_, handler_);
  }

  std::shared_ptr<ChampionshipHandler> handler_;
  httprouter::Router router_;
  std::shared_ptr<permissions::PermissionAccessHandler> access_ = NewAccessHandler();
};

// Each case starts an event through its route and checks where the redirect leads, which flash is
// left, and whether the process runs. The log page is expected only when the group also holds the
// log permission.
TEST_F(ChampionshipHandlerStartTest, StartRunsTheEventAndGoesToTheLogsWhenAllowed) {
  struct Case {
    const char* name;
    std::vector<permissions::Permission> extra;
    std::string action, flash, location;
    // Whether the event should count as in progress afterwards: true for a real start, false for
    // practice, which runs the server but leaves the event unstarted.
    bool stamped;
  } cases[] = {
      {"start, logs readable", {PermissionServerLogsView}, "start", "Successfully started Championship Event!",
       "/server/0/logs", true},
      {"start, logs hidden", {}, "start", "Successfully started Championship Event!", "/", true},
      {"practice", {}, "practice", "Practice Event started successfully!", "/", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Every case gets its own championship, group and account, so neither a started event nor a
    // granted permission carries over.
    Championship c = Stored({{"Practice", "Race"}});
    permissions::Group g = PermissionsApp().NewGroup();
    // Granted in every case; only the log permission varies.
    g.AddPermission(PermissionServerProcessManage);
    for (const auto& k : tc.extra) g.AddPermission(k);
    PermissionsApp().RegisterGroup(g);
    Account as = orvalo::fixture::AccountIn("starter", g.ID(), true);
    auto w = orvalo::fixture::ServeAs(router_, as, "GET",
                                      fmt::format("/server/0/championship/{}/event/{}/{}", c.ID.String(), EventID(c),
                                                  tc.action));
    ASSERT_EQ(w.status, 302) << w.body;
    EXPECT_EQ(w.headers.Get("Location"), tc.location);
    EXPECT_EQ(orvalo::fixture::Flashes(w, "info"), std::vector<std::string>{tc.flash});
    EXPECT_TRUE(Process().IsRunning());
    EXPECT_EQ(LoadEvent(c).InProgress(), tc.stamped);
    // All the cases use server 0, so its process is stopped before the next one starts.
    ASSERT_TRUE(Process().Stop(ctx_, true));
  }
}

}  // namespace
}  // namespace orvalo::championships
