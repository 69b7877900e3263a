/*
 * Drives the finished HTTP handler in-process and checks which requests its gates let through. The
 * RouterTest fixture builds a handler over a temporary store, a fake game and a loaded fleet. A
 * test then makes an account with LoggedIn, passes its cookie to Serve and inspects the recorded
 * answer. Most page handlers are left null on purpose, so on those routes a 501 means the request
 * passed the gates, while 302, 403, 404 and 405 show where it was stopped. Permission groups,
 * configuration and the session store are process-wide state, which SetUp prepares before the
 * handler is built.
 */
#include "orvalo/app/router.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <filesystem>

#include "orvalo/cookies_handler.h"
#include "orvalo/fixture_test.h"
#include "orvalo/permissions_app.h"
#include "orvalo/server_updater.h"
#include "tests/fakegame/fakegame.h"

namespace orvalo {
namespace {

namespace fs = std::filesystem;
using httprouter::NewRequest;
using httprouter::Recorder;
using fixture::Flashes;
using permissions::Type;

// Each game server adds a page of its own under its server's path.
class RoutedServer : public fakegame::FakeServer {
 public:
  using FakeServer::FakeServer;
  // The pattern has no "/server/{serverID}" prefix: the mount strips it before this router
  // matches. The body repeats the server ID taken from the request, so "server:0:p1" proves both
  // which server was chosen and that the {id} parameter survived the mount.
  void ServerRoutes(httprouter::Router& r, permissions::PermissionAccessHandler&) override {
    r.Get("/presets/page/{id}", [](httpd::ResponseWriter& w, httpd::Request& q) {
      w.Write("server:" + std::to_string(ServerIDFromRequest(q)) + ":" + q.Param("id"));
    });
  }
};

// The game adds a page under "/server/{serverID}/" that must win over the mount.
class RoutedGame : public fakegame::FakeGame {
 public:
  // The page echoes the path parameter without looking a server up, so it answers even for an ID
  // that no server has.
  void ManagerRoutes(httprouter::Router& r, permissions::PermissionAccessHandler&) override {
    r.Get("/server/{serverID}/game-page", [](httpd::ResponseWriter& w, httpd::Request& q) {
      w.Write("game:" + q.Param("serverID"));
    });
  }
  // Post-increment hands each new server the count before it, so no two servers of one game are
  // built with the same number.
  std::shared_ptr<GameServer> NewServer() override { return std::make_shared<RoutedServer>(*this, servers_made++); }
};

// Paths in the table are relative to the mount: this entry is requested as "/static/css/site.css".
constexpr embed::File kStaticFiles[] = {{"css/site.css", "body{}", "", "00"}};
const embed::FS kStatic{kStaticFiles};

// Both texts are compared whole with the flash. This one comes with a redirect to "/login", for
// visitors who may not even read; kViewMessage comes with a redirect to "/", for those who lack
// the right for one page.
const std::string kAccessMessage = "You do not have permission to access this Gridwarden instance.";
const std::string kViewMessage = "You do not have permission to view this page.";

// A fresh store directory, fleet and handler for each test, so servers created or accounts stored
// by one test do not show up in the next.
class RouterTest : public ::testing::Test {
 protected:
  // The order matters: the configuration, session store and groups are in place before the router
  // is built and before a test makes its first account. A failed ASSERT here ends SetUp early, and
  // GoogleTest then skips the test body but still runs TearDown.
  void SetUp() override {
    dir_ = fixture::NewTempDir("router");
    store_ = NewManagerStore(dir_, StoreGame{}, 0);
    fixture::UseSessionStore("router-test-key");
    SetServerAccountOptions({false});
    ManagerConfig c;
    c.Accounts.AdminPasswordOverride = "";
    SetConfig(c);

    // A group with the listing key only, and a writer who may also edit presets.
    reader_group_ = Registered({PermissionPresetList});
    // Differs from the reader group by the edit key alone, so a route that answers the two
    // differently must be gated by that key.
    writer_group_ = Registered({PermissionPresetList, PermissionPresetEdit});
    fixture::RegisterAdminGroup();

    // The calendar, intro, account, administration, health and preset handlers stay null; their
    // routes are still registered and answer 501 behind the same gates.
    RouterParts parts;
    parts.static_files = &kStatic;
    parts.game = std::make_shared<RoutedGame>();
    parts.accounts = NewAccountManager(store_);
    fleet_ = std::make_shared<MultiGridwarden>(
        MultiGridwarden::Deps{NewBaseHandler(nullptr), parts.game, store_, dir_ + "/base"});
    // The servers are loaded before the router is built, as at start-up; afterwards server 0
    // exists and server 1 does not.
    ASSERT_TRUE(fleet_->LoadServers());
    parts.fleet = fleet_;
    // Registers the update routes although server_updater is null, which is enough to test their
    // gate.
    parts.can_steam_update = true;
    parts.cookies = std::make_shared<CookieHandler>(CookieHandler::Deps{NewBaseHandler(nullptr), store_});
    HTTPConfig http;
    // This is also the origin the cross-site check accepts, so the tests' own-site Origin and
    // Referer values must match it.
    http.BaseURL = "https://manager.example";
    auto h = Router(parts, http);
    ASSERT_TRUE(h);
    handler_ = std::move(*h);
  }
  void TearDown() override {
    // The pointer is null when SetUp failed before creating the fleet. The fleet is closed before
    // its directory is deleted, so that it is no longer at work on those files.
    if (fleet_) fleet_->Close();
    fs::remove_all(dir_);
  }

  // Makes a group holding exactly these keys and adds it to the process-wide registry. TearDown
  // does not take it out again; tests refer to groups by the returned ID, so leftovers do not
  // matter.
  GroupID Registered(std::initializer_list<permissions::Permission> keys) {
    permissions::Group g = PermissionsApp().NewGroup();
    for (const auto& k : keys) g.AddPermission(k);
    PermissionsApp().RegisterGroup(g);
    return g.ID();
  }

  // The data-session cookie of a stored account in group; the intro is done
  // unless a test asks otherwise.
  std::string LoggedIn(const std::string& name, GroupID group, bool completed_intro = true) {
    // The account has to be in the store, not just in memory, because the handler finds it from
    // the session. The result is a whole "name=value" pair, ready for the Cookie header.
    Account a = fixture::Stored(*store_, fixture::AccountIn(name, group, completed_intro));
    return std::string(cookiesession::kDataSession) + "=" + fixture::SessionFor(a);
  }

  // Sends one request straight into the handler, with no socket. An empty cookie sends no Cookie
  // header at all, which makes the visitor anonymous. No cookies carry over between calls: flashes
  // set by one answer are not sent with the next request.
  Recorder Serve(const std::string& method, const std::string& target, const std::string& cookie = "",
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    httpd::Request r = NewRequest(method, target);
    if (!cookie.empty()) r.headers.Set("Cookie", cookie);
    for (const auto& [k, v] : headers) r.headers.Set(k, v);
    Recorder w;
    handler_(w, r);
    return w;
  }

  std::string dir_;
  std::shared_ptr<ManagerStore> store_;
  GroupID reader_group_, writer_group_;
  std::shared_ptr<MultiGridwarden> fleet_;
  // Declared last, so it is destroyed first, while the fleet and store members still exist.
  httpd::Handler handler_;
};

// Needs no fixture: the core's keys are in the process-wide registry without a router being built.
TEST(CoreKeys, RegisteredInOrderWithTypesAndNamespaces) {
  const std::vector<std::pair<std::string, Type>> want = {
      {"autofill-entrants.autofill-entrants.manage", Type::Write},
      {"gridwarden.quick-event.create", Type::Write},
      {"gridwarden.preset.list", Type::Read},
      {"gridwarden.preset.edit", Type::Write},
      {"gridwarden.preset.delete", Type::Delete},
      {"gridwarden.preset.export", Type::Write},
      {"gridwarden.preset.edit-default", Type::Admin},
      {"gridwarden.calendar.view", Type::Read},
      {"gridwarden.calendar.feed", Type::Read},
      {"gridwarden.server-process.manage", Type::Write},
      {"gridwarden.server-logs.view", Type::Write},
      {"gridwarden.server-logs.download", Type::Admin},
      {"gridwarden.server-logs.download-debug-bundle", Type::Admin},
      {"gridwarden.server-options.edit", Type::Admin},
      {"gridwarden.audit-logs.view", Type::Admin},
      {"gridwarden.accounts.manage", Type::Admin},
      {"hosted.gridwarden.update-notifications", Type::Admin},
      {"hosted.steam.update-server", Type::Admin},
      {"multi-server.servers.add-servers", Type::Admin},
      {"multi-server.servers.delete-servers", Type::Admin},
  };
  const auto& keys = CorePermissions();
  // Fatal, because the loop below indexes keys with positions of want.
  ASSERT_EQ(keys.size(), want.size());
  // Listed per category in registration order; only active namespaces are listed.
  std::map<std::string, permissions::MetaData> listed;
  // Flattens the categories into one map by key text, so a key can be looked up whatever category
  // it is listed under.
  for (const auto& [category, metas] : PermissionsApp().ListPermissions()) {
    for (const auto& m : metas) listed[m.Permission.String()] = m;
  }
  for (size_t i = 0; i < want.size(); ++i) {
    // Compared before the namespace check, so keys of inactive namespaces must also keep their
    // place. The namespace is the text before the first dot: "gridwarden.preset.list" gives
    // "gridwarden".
    EXPECT_EQ(keys[i].String(), want[i].first) << i;
    // "autofill-entrants" is the game's to switch on; "hosted" never is.
    if (!PermissionsApp().IsNamespaceActive(want[i].first.substr(0, want[i].first.find('.')))) {
      EXPECT_FALSE(listed.count(want[i].first)) << want[i].first;
      continue;
    }
    ASSERT_TRUE(listed.count(want[i].first)) << want[i].first;
    EXPECT_EQ(listed[want[i].first].Type, want[i].second) << want[i].first;
    EXPECT_FALSE(listed[want[i].first].Description.empty());
  }
  // If the key were not listed, operator[] would insert an empty entry and the comparison would
  // fail instead of crashing.
  EXPECT_EQ(listed["gridwarden.preset.edit-default"].Description, "Edit the default preset settings");
  EXPECT_TRUE(PermissionsApp().IsNamespaceActive("gridwarden"));
  EXPECT_TRUE(PermissionsApp().IsNamespaceActive("multi-server"));
  EXPECT_FALSE(PermissionsApp().IsNamespaceActive("hosted"));
}

// The same paths are asked for by accounts of different groups, so the group alone explains the
// difference. On "/presets/new" the reader is sent to "/" while the writer, who holds the edit
// key, gets 501. The account without access is sent to "/login" from "/presets", yet passes
// "/account/settings", which asks only for a login.
TEST_F(RouterTest, RefusalsFlashAndRedirectByGroup) {
  const std::string reader = LoggedIn("reader", reader_group_);
  const std::string writer = LoggedIn("writer", writer_group_);
  const std::string nobody = LoggedIn("nobody", permissions::NoAccessGroupID);
  const std::string admin = LoggedIn("admin", permissions::AdminGroupID);
  struct Case {
    std::string method, path, cookie;
    int status;
    // Left empty, these mean that the answer must carry no Location and no error flash, not that
    // they go unchecked.
    std::string location, flash;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "/presets", "", 302, "/login", kAccessMessage},
           {"GET", "/presets", nobody, 302, "/login", kAccessMessage},
           {"GET", "/presets", reader, 501, "", ""},
           {"GET", "/presets/delete/p1", reader, 302, "/", kViewMessage},
           {"GET", "/presets/new", reader, 302, "/", kViewMessage},
           {"GET", "/presets/new", writer, 501, "", ""},
           {"POST", "/presets/import", writer, 501, "", ""},
           {"GET", "/manager-options", writer, 302, "/", kViewMessage},
           {"GET", "/accounts/edit/a1", reader, 302, "/", kViewMessage},
           {"GET", "/accounts/edit/a1", admin, 501, "", ""},
           // Nobody holds the "hosted" keys, Admin included.
           {"GET", "/updates", admin, 302, "/", kViewMessage},
           // Logged in: any account with a name; anonymous visitors go home.
           {"GET", "/account/settings", "", 302, "/", kViewMessage},
           {"GET", "/account/settings", nobody, 501, "", ""},
           // Open routes.
           {"GET", "/about", "", 501, "", ""},
           {"GET", "/healthcheck.json", "", 501, "", ""},
           {"DELETE", "/robots.txt", "", 501, "", ""},
       }) {
    Recorder w = Serve(c.method, c.path, c.cookie);
    std::string who = c.method + " " + c.path + (c.cookie.empty() ? " anonymous" : "");
    EXPECT_EQ(w.status, c.status) << who;
    EXPECT_EQ(w.headers.Get("Location"), c.location) << who;
    std::vector<std::string> flashes = Flashes(w, "error");
    if (c.flash.empty()) {
      EXPECT_TRUE(flashes.empty()) << who;
    } else {
      // Compares the whole list, so a second flash from another gate would fail too.
      EXPECT_EQ(flashes, std::vector<std::string>{c.flash}) << who;
    }
  }
}

// Covers the order of precedence and the lookup by ID: the game's own route is matched first,
// other paths under "/server/" go to the server with that ID, and an unknown ID or path gives 404.
TEST_F(RouterTest, PerServerRoutesFollowTheCurrentListAndLoseToStaticSegments) {
  const std::string admin = LoggedIn("admin", permissions::AdminGroupID);
  const std::string reader = LoggedIn("reader", reader_group_);
  const Context ctx = Context::Background();

  EXPECT_EQ(Serve("GET", "/server/0/presets/page/p1").body, "server:0:p1");
  EXPECT_EQ(Serve("GET", "/server/0/game-page").body, "game:0");
  EXPECT_EQ(Serve("GET", "/server/9/game-page").body, "game:9");  // the game's own route
  // Server 1 does not exist yet. The same kind of request succeeds further down, after
  // CreateServer, with the handler left as it was.
  EXPECT_EQ(Serve("GET", "/server/1/presets/page/p1").status, 404);
  EXPECT_EQ(Serve("GET", "/server/0/nope").status, 404);
  // Server 0 is never deleted: an empty answer with the error flash.
  Recorder kept = Serve("GET", "/server/0/delete", admin);
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body, "");
  EXPECT_EQ(Flashes(kept, "error"),
            std::vector<std::string>{
                "An error occurred during server deletion. Please check the Manager Logs for more details."});
  // The reader holds only the preset listing key, so the gate answers before any server is
  // touched.
  Recorder refused = Serve("GET", "/server/0/use-as-template", reader);
  EXPECT_EQ(refused.status, 302);
  EXPECT_EQ(refused.headers.Get("Location"), "/");

  // A server created at run time answers at once, and is gone once deleted.
  ASSERT_TRUE(fleet_->CreateServer(ctx, nullptr));
  // The handler was built while server 0 was the only one, so this passes only if the fleet's list
  // is consulted on each request rather than copied into the route table.
  EXPECT_EQ(Serve("GET", "/server/1/presets/page/p2").body, "server:1:p2");
  Recorder deleted = Serve("GET", "/server/1/delete", admin);
  EXPECT_EQ(deleted.status, 307);
  EXPECT_EQ(deleted.headers.Get("Location"), "/manager-options#servers");
  // The path that answered "server:1:p2" a moment ago must now find no server.
  EXPECT_EQ(Serve("GET", "/server/1/presets/page/p2").status, 404);
}

// The intro check applies to an admin whose account has not completed the intro. The intro pages
// and the password page must stay reachable, or the redirect would lead back to itself and the
// intro could never be finished.
TEST_F(RouterTest, UnfinishedIntroSendsAdminToTheChecks) {
  const std::string fresh = LoggedIn("admin", permissions::AdminGroupID, false);
  const std::string reader = LoggedIn("reader", reader_group_, false);
  struct Case {
    std::string path, cookie;
    int status;
    std::string location;
  };
  for (const Case& c : std::vector<Case>{
           {"/", fresh, 302, "/intro/checks"},
           {"/presets/new", fresh, 302, "/intro/checks"},
           {"/server/0/delete", fresh, 302, "/intro/checks"},
           {"/intro/server-options", fresh, 501, ""},
           {"/account/new-password", fresh, 501, ""},
           // Outside the intro-checked groups.
           {"/about", fresh, 501, ""},
           {"/presets/new", reader, 302, "/"},  // refused for its group, never sent to the intro
       }) {
    Recorder w = Serve("GET", c.path, c.cookie);
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(w.headers.Get("Location"), c.location) << c.path;
  }
}

// A known path with an unregistered method gives 405, an unknown path 404. The logged-in reader
// rules out a permission redirect as the cause of either answer.
TEST_F(RouterTest, UnknownPathsAndMethods) {
  const std::string reader = LoggedIn("reader", reader_group_);
  EXPECT_EQ(Serve("GET", "/nope").status, 404);
  EXPECT_EQ(Serve("GET", "/presets/p1/unknown", reader).status, 404);
  Recorder w = Serve("DELETE", "/presets", reader);
  EXPECT_EQ(w.status, 405);
}

// Some GET routes change state, so they are guarded like unsafe methods. The accounts used hold
// the rights their routes need, so a 403 can only come from the cross-site check, and 501 means
// that both checks were passed.
TEST_F(RouterTest, CrossSiteRequestsToStateChangingRoutesAreRefused) {
  const std::string writer = LoggedIn("writer", writer_group_);
  const std::string admin = LoggedIn("admin", permissions::AdminGroupID);
  const std::string evil = "https://evil.example", own = "https://manager.example";
  struct Case {
    // An empty site, origin or referer means that the header is not sent at all, as opposed to
    // being sent empty.
    std::string method, path, cookie, site, origin, referer;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "/presets/star/p1", writer, "cross-site", evil, "", 403},
           {"GET", "/presets/star/p1", writer, "same-origin", "", "", 501},
           {"GET", "/accounts/toggle-open", admin, "cross-site", evil, "", 403},
           {"GET", "/logout", writer, "cross-site", evil, "", 403},
           {"GET", "/cookie-preference", "", "cross-site", evil, "", 403},
           {"GET", "/servers/new", admin, "cross-site", evil, "", 403},
           // A foreign Origin or Referer is refused whatever Sec-Fetch-Site says, or without it.
           {"GET", "/presets/star/p1", writer, "", evil, "", 403},
           {"GET", "/presets/star/p1", writer, "same-origin", evil, "", 403},
           {"GET", "/accounts/toggle-open", admin, "", "", evil + "/page", 403},
           {"GET", "/accounts/toggle-open", admin, "", "", own + "/accounts", 501},
           // Plain pages may be linked from anywhere.
           {"GET", "/presets", writer, "cross-site", evil, "", 501},
           {"GET", "/presets/new", writer, "cross-site", evil, "", 501},
           // Unsafe methods from elsewhere are refused everywhere.
           {"POST", "/presets/edit/p1", writer, "cross-site", evil, "", 403},
       }) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.site.empty()) headers.emplace_back("Sec-Fetch-Site", c.site);
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    if (!c.referer.empty()) headers.emplace_back("Referer", c.referer);
    Recorder w = Serve(c.method, c.path, c.cookie, headers);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.path << " " << c.site << " " << c.origin << c.referer;
  }
  // The one trusted origin may post.
  Recorder ok = Serve("POST", "/presets/edit/p1", writer, {{"Sec-Fetch-Site", "cross-site"}, {"Origin", own}});
  // The Origin equals the configured base URL, and that outweighs the "cross-site" header: the
  // same post with a foreign Origin gave 403 above.
  EXPECT_EQ(ok.status, 501);
}

// The rows cover answers made at different points of the chain: a file, the slash redirect, a
// permission redirect, a null handler, an unknown path, a wrong method and a cross-site refusal.
// Headers set only by page handlers would be absent from several of them.
TEST_F(RouterTest, EveryAnswerCarriesTheSecurityHeaders) {
  const std::string writer = LoggedIn("writer", writer_group_);
  struct Case {
    std::string method, path, cookie;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "/static/css/site.css", "", {}, 200},
           {"GET", "/static", "", {}, 301},
           {"GET", "/presets", "", {}, 302},
           {"GET", "/presets", writer, {}, 501},
           {"GET", "/nope", "", {}, 404},
           {"DELETE", "/presets", writer, {}, 405},
           {"POST", "/presets/edit/p1", writer, {{"Origin", "https://evil.example"}}, 403},
       }) {
    Recorder w = Serve(c.method, c.path, c.cookie, c.headers);
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.headers.Get("X-Frame-Options"), "SAMEORIGIN");
    // Reads all values rather than the first, so a header added twice by two layers would fail.
    EXPECT_EQ(w.headers.Values("X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
    EXPECT_EQ(w.headers.Get("Referrer-Policy"), "same-origin");
    EXPECT_FALSE(w.headers.Has("Content-Security-Policy"));
  }
}

TEST_F(RouterTest, StaticFilesAndCookiePreference) {
  Recorder redirect = Serve("GET", "/static");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers.Get("Location"), "/static/");

  Recorder css = Serve("GET", "/static/css/site.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body{}");
  EXPECT_EQ(css.headers.Get("Content-Type"), "text/css");
  // 2592000 seconds is 30 days (30 x 24 x 3600).
  EXPECT_EQ(css.headers.Get("Cache-Control"), "public, max-age=2592000");
  // Without Vary, a cache can keep a single copy of the file for all visitors.
  EXPECT_FALSE(css.headers.Has("Vary"));
  EXPECT_EQ(Serve("GET", "/static/css/missing.css").status, 404);

  // The choice lands in the preference cookie and the account's stored copy.
  Account a = NewAccount();
  // Built by hand instead of with LoggedIn, because the account's ID is needed afterwards to read
  // it back.
  a.Name = "racer";
  a.PermissionGroup = reader_group_;
  ASSERT_TRUE(store_->UpsertAccount(Context::Background(), a));
  // The Referer decides where the redirect goes, and accept=1 is the value expected in the stored
  // account.
  Recorder pref = Serve("GET", "/cookie-preference?accept=1", std::string(cookiesession::kDataSession) + "=" + fixture::SessionFor(a),
                        {{"Referer", "/about"}});
  EXPECT_EQ(pref.status, 302);
  EXPECT_EQ(pref.headers.Get("Location"), "/about");
  // Read again from the store, since the request cannot change the local copy.
  auto stored = store_->FindAccountByID(a.ID.String());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->CookiePreference, 1);
}

TEST_F(RouterTest, UpdateRoutesRefuseEveryAccountAndStartNothing) {
  auto runner = std::make_shared<steamcmd::SteamCMD>("anonymous", "");
  // The only search directory is one that should not exist, a second barrier should a request get
  // past the gate.
  runner->SetEnvironment({"PATH=/nonexistent"});
  auto updater =
      NewServerUpdater({nullptr, std::make_shared<RoutedGame>(), runner, UpdatableServerList{}, dir_ + "/base"});
  RouterParts parts;
  // Uses the fixture's store, so accounts made by LoggedIn are known to this second handler as
  // well. The game and fleet stay null, which Router accepts.
  parts.accounts = NewAccountManager(store_);
  parts.can_steam_update = true;
  parts.server_updater = updater;
  auto h = Router(parts, HTTPConfig{});
  ASSERT_TRUE(h);
  const std::string admin = LoggedIn("admin", permissions::AdminGroupID);
  for (const std::string path : {"/updates", "/updates/start-update", "/updates/cancel-update", "/api/update-logs"}) {
    httpd::Request r = NewRequest("GET", path);
    r.headers.Set("Cookie", admin);
    Recorder w;
    (*h)(w, r);
    EXPECT_EQ(w.status, 302) << path;
    EXPECT_EQ(w.headers.Get("Location"), "/") << path;
    EXPECT_EQ(Flashes(w, "error"), std::vector<std::string>{kViewMessage}) << path;
  }
  // The redirects alone would not show that the handlers were never run; an idle updater with an
  // empty log does.
  EXPECT_FALSE(updater->IsUpdating());
  EXPECT_EQ(updater->Log(), "");

  // Without steamcmd the routes are not there at all.
  parts.can_steam_update = false;
  // The updater is still set in parts, so the flag alone takes the routes away. The same admin
  // cookie now gets 404 instead of the redirect, because there is no gate left to refuse it.
  auto none = Router(parts, HTTPConfig{});
  ASSERT_TRUE(none);
  httpd::Request r = NewRequest("GET", "/updates");
  r.headers.Set("Cookie", admin);
  Recorder w;
  (*none)(w, r);
  EXPECT_EQ(w.status, 404);
}

}  // namespace
}  // namespace orvalo
