// The remembered entrants' pages through the real route table.

#include "orvalo/autofill_handler.h"

#include "orvalo/app/pages_fixture_test.h"
#include "orvalo/base_handler.h"

namespace orvalo {
namespace {

using fixture::Has;
using httprouter::Recorder;

// Mounts the pages the way the game does.
// Mounts the pages the way the game does; the test owns the handler, since the
// handler's renderer holds the game.
class EntrantsGame : public fakegame::FakeGame {
 public:
  // Empty until the callback in SetUp assigns it, which has to happen before the routes are
  // mounted.
  std::weak_ptr<AutoFillEntrantHandler> handler;
  void ManagerRoutes(httprouter::Router& router, permissions::PermissionAccessHandler& access) override {
    // lock() yields a null pointer once the owner is gone or before it is set, so the fixture has
    // to keep its shared_ptr for as long as it sends requests.
    AutoFillEntrantRoutes(router, access, handler.lock());
  }
};

class AutoFillPagesTest : public fixture::PagesTest {
 protected:
  void SetUp() override {
    PermissionsApp().AddActiveNamespaces({"autofill-entrants"});  // the game adds it at start-up
    game_ = std::make_shared<EntrantsGame>();
    game_->answers.name = "Assetto Corsa EVO";
    // The handler is built inside the callback because it needs renderer_ and store_, which must
    // be ready by the time the callback runs. The routes then reach it through the game's weak
    // pointer.
    SetUpPages("autofill-pages", game_, [&](RouterParts&) {
      handler_owner_ = std::make_shared<AutoFillEntrantHandler>(
          AutoFillEntrantHandler::Deps{NewBaseHandler(renderer_), game_.get(), store_});
      game_->handler = handler_owner_;
    });
  }
  // Stores an entrant directly, bypassing the form, and returns the record so that a test can
  // build URLs and lookups from its ID.
  AutoFillEntrant Put(std::string name, std::string steam_id, bool vip = false) {
    AutoFillEntrant e = NewAutoFillEntrant();
    e.Name = std::move(name);
    e.SteamID = std::move(steam_id);
    e.IsVIP = vip;
    // EXPECT rather than ASSERT, since a gtest ASSERT can only be used in a function returning
    // void.
    EXPECT_TRUE(store_->UpsertAutoFillEntrant(ctx_, e, true));
    return e;
  }
  // Gives "Name/SteamID" strings in the store's own order, so one comparison checks names, IDs and
  // count. A failed listing is recorded as a failure and yields an empty vector.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    auto listed = store_->ListAutoFillEntrants();
    EXPECT_TRUE(listed);
    if (listed) {
      for (const auto& e : *listed) out.push_back(e.Name + "/" + e.SteamID);
    }
    return out;
  }

  std::shared_ptr<EntrantsGame> game_;
  // The strong reference behind EntrantsGame::handler. Declared after game_, it is released first,
  // as the handler was given game_.get().
  std::shared_ptr<AutoFillEntrantHandler> handler_owner_;
};

TEST_F(AutoFillPagesTest, ListShowsVIPsFirstEachByName) {
  // The names are stored out of order on purpose: the expected Bea, Yves, Amy, Zed matches neither
  // insertion order, Steam ID order nor a plain sort by name, which would put Amy first.
  Put("Zed", "76561198000000003");
  Put("Amy", "76561198000000004");
  Put("Yves", "76561198000000001", true);
  Put("Bea", "76561198000000002", true);
  auto admin = As("admin", permissions::AdminGroupID);
  Recorder w = Do(admin, "GET", "/autofill-entrants");
  ASSERT_EQ(w.status, 200) << w.body;
  size_t bea = w.body.find("Bea"), yves = w.body.find("Yves"), amy = w.body.find("Amy"), zed = w.body.find("Zed");
  EXPECT_LT(bea, yves);
  EXPECT_LT(yves, amy);
  EXPECT_LT(amy, zed);
  EXPECT_TRUE(Has(w.body, "Create an AutoFill Entrant"));
}

TEST_F(AutoFillPagesTest, SavingAKnownSteamIDReplacesThatEntrant) {
  AutoFillEntrant ann = Put("Ann", "76561198000000001");
  AutoFillEntrant bob = Put("Bob", "76561198000000002");
  auto admin = As("admin", permissions::AdminGroupID);

  // A new entrant with Ann's Steam ID updates Ann.
  Recorder created = Do(admin, "POST", "/autofill-entrants/new", "Name=Annie&SteamID=76561198000000001&Team=Red&IsVIP=0");
  ASSERT_EQ(created.status, 302) << created.body;
  EXPECT_EQ(created.headers.Get("Location"), "/autofill-entrants");
  EXPECT_TRUE(Has(admin.Flashes("info")[0], "AutoFill Entrant saved successfully."));
  // Still two entrants: the post changed Ann's record instead of adding a third.
  EXPECT_EQ(Names(), (std::vector<std::string>{"Annie/76561198000000001", "Bob/76561198000000002"}));
  // Looking up by Ann's original ID shows that the record kept its ID through the update.
  EXPECT_EQ(store_->FindAutoFillEntrantByID(ann.ID.String())->Team, "Red");

  // Editing Bob to Ann's Steam ID replaces Ann's record; Bob's own file stays as it was.
  Recorder edited = Do(admin, "POST", "/autofill-entrants/" + bob.ID.String() + "/edit",
                       "Name=Robert&SteamID=76561198000000001&Team=&IsVIP=1");
  ASSERT_EQ(edited.status, 302) << edited.body;
  // The posted Steam ID picks the record to overwrite, not the ID in the URL: the request named
  // Bob, yet Ann's record now holds Robert.
  auto replaced = store_->FindAutoFillEntrantByID(ann.ID.String());
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->Name, "Robert");
  EXPECT_TRUE(replaced->IsVIP);
  EXPECT_EQ(store_->FindAutoFillEntrantByID(bob.ID.String())->Name, "Bob");

  // Without a Steam ID nothing is stored, and that is no failure.
  Recorder empty = Do(admin, "POST", "/autofill-entrants/new", "Name=Nobody&SteamID=&Team=&IsVIP=0");
  EXPECT_EQ(empty.status, 302);
  // The two left are Ann's record, now Robert, and Bob.
  EXPECT_EQ(Names().size(), 2u);
}

TEST_F(AutoFillPagesTest, MissingAndMalformedIDs) {
  auto admin = As("admin", permissions::AdminGroupID);
  // A well-formed ID that was never stored, a path-like string and a plain non-UUID must all get
  // the same answers.
  for (const std::string& id : {Uuid::NewV4().String(), std::string("..secrets"), std::string("x")}) {
    Recorder edit = Do(admin, "GET", "/autofill-entrants/" + id + "/edit");
    EXPECT_EQ(edit.status, 404) << id;
    EXPECT_EQ(edit.body, "404 page not found") << id;
    Recorder del = Do(admin, "GET", "/autofill-entrants/" + id + "/delete");
    // Unlike the edit page, a failed delete redirects and reports through a flash message.
    EXPECT_EQ(del.status, 302) << id;
    EXPECT_EQ(admin.Flashes("error"), std::vector<std::string>{"Unable to delete AutoFill Entrant"}) << id;
    // Without this the message would still be pending in the next round, and the exact one-element
    // comparison above would fail.
    Do(admin, "GET", "/autofill-entrants");  // takes the flash
  }
  Recorder page = Do(admin, "GET", "/autofill-entrants/new");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(Has(page.body, "Create an AutoFill Entrant"));
  // The form asks for exactly 17 digits, the length of the Steam IDs used in these tests.
  EXPECT_TRUE(Has(page.body, R"(pattern="^[0-9]{17}$")"));
}

TEST_F(AutoFillPagesTest, GateAndCrossSiteDelete) {
  AutoFillEntrant ann = Put("Ann", "76561198000000001");
  auto reader = As("reader", permissions::ReadGroupID);
  Recorder refused = Do(reader, "GET", "/autofill-entrants");
  // A reader lacking the rights is redirected to the front page instead of getting an error
  // status.
  EXPECT_EQ(refused.status, 302);
  EXPECT_EQ(refused.headers.Get("Location"), "/");

  auto admin = As("admin", permissions::AdminGroupID);
  // Delete is a plain GET that changes data, so the request's origin headers have to decide. Even
  // an admin session gets 403 here, and the record must survive.
  Recorder cross = Do(admin, "GET", "/autofill-entrants/" + ann.ID.String() + "/delete", "",
                      {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://evil.example"}});
  EXPECT_EQ(cross.status, 403);
  EXPECT_TRUE(store_->FindAutoFillEntrantByID(ann.ID.String()));
  // Same admin and URL without the cross-site headers, which shows that those headers caused the
  // refusal.
  Recorder own = Do(admin, "GET", "/autofill-entrants/" + ann.ID.String() + "/delete");
  EXPECT_EQ(own.status, 302);
  EXPECT_EQ(admin.Flashes("info"), std::vector<std::string>{"AutoFill Entrant deleted successfully."});
  EXPECT_FALSE(store_->FindAutoFillEntrantByID(ann.ID.String()));
}

}  // namespace
}  // namespace orvalo
