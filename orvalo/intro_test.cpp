// The first-run intro: its checks, the redirect of unfinished setups, the form and
// the hints page, over the real templates and a real store.

#include "orvalo/intro.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "libs/httpclient/form.h"
#include "orvalo/fixture_test.h"
#include "orvalo/multiserver.h"
#include "orvalo/permission_keys.h"
#include "orvalo/server_options_form.h"
#include "tests/fakegame/fakegame.h"
#include "tests/fakegame/formgame.h"

namespace orvalo {
namespace {

namespace fs = std::filesystem;
using httprouter::NewRequest;
using httprouter::Recorder;
using fixture::Has;

// Runs BuildIntroChecks on plain structs, without a page or a store. In each row, okay holds the
// expected IsOkay values in page order: base URL, session key, non-admin. The row with both texts
// empty and root true therefore expects three failures.
TEST(IntroChecks, EachCheckPassesAndFails) {
  struct Case {
    std::string name;
    std::string base_url, session_key;
    bool root;
    std::vector<bool> okay;
  };
  // The last two rows use keys that are not empty but equal one of the two known constants. A
  // check that only looked for an empty key would pass them and fail this test.
  for (const Case& c : std::vector<Case>{
           {"all set", "https://manager.example", "d2f1c0ffee", false, {true, true, true}},
           {"nothing set, as root", "", "", true, {false, false, false}},
           {"sample key", "https://m.example", std::string(kSampleSessionKey), false, {true, false, true}},
           {"placeholder key", "https://m.example", std::string(kPlaceholderSessionKey), false, {true, false, true}},
       }) {
    SCOPED_TRACE(c.name);
    HTTPConfig http;
    http.BaseURL = c.base_url;
    http.SessionKey = c.session_key;
    auto checks = BuildIntroChecks(http, c.root);
    // An assertion rather than an expectation, because the indexing below would read past the end
    // of a shorter vector.
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_EQ(checks[0].Name, "Is Base URL Set");
    EXPECT_EQ(checks[1].Name, "Is Session Key Set");
    EXPECT_EQ(checks[2].Name, "Is Gridwarden Running with Non-Admin Permissions");
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(checks[i].IsOkay, c.okay[i]) << i;
      // A failed check is still no blocking one: even with nothing set and root true, Block stays
      // false.
      EXPECT_FALSE(checks[i].Block) << i;
    }
    // The key itself is never a value of the page.
    EXPECT_EQ(checks[1].ValueSet(), c.okay[1]);
    // get_if gives null when Value holds nothing or a boolean, so the comparison runs only for a
    // text. A set key may thus be described by some other text, but not by itself.
    if (const auto* s = std::get_if<std::string>(&checks[1].Value)) {
      EXPECT_NE(*s, c.session_key);
    }
    // A boolean is always set, even when false.
    EXPECT_TRUE(checks[2].ValueSet());
    EXPECT_EQ(checks[0].ValueSet(), !c.base_url.empty());
  }
}

// Base of the intro tests: a store in a temporary directory, real templates and a handler without
// servers. Tests store an account, call one handler method through Serve, and then look at the
// recorded answer or at the store.
class IntroTest : public ::testing::Test {
 protected:
  // The order matters: the renderer takes a raw pointer to the store, and the handler takes the
  // renderer and the store, so each must exist before the next is built.
  void SetUp() override {
    dir_ = fixture::NewTempDir("intro");
    game_ = std::make_shared<fakegame::FakeGame>();
    game_->answers.name = "Assetto Corsa EVO";
    store_ = fixture::StoreFor(dir_, "Assetto Corsa EVO");
    fixture::UseSessionStore("intro-test-key");
    // These options are reached through free functions and not through the fixture, so a value set
    // by one test would carry over to the next in the same process. Each test starts with public
    // access closed.
    SetServerAccountOptions({false});
    fixture::RegisterAdminGroup();

    PageSources sources;
    // Turns the request's account into the user the templates see. HasPermission captures the
    // account by value, so it still has its own handle after this callback has returned.
    sources.user = [](httpd::Request& r) {
      auto a = AccountFromRequest(r);
      PageUser u;
      u.Name = a->Name;
      u.ShouldSeeIntroWizard = a->ShouldSeeIntroWizard();
      u.HasPermission = [a](std::string_view key) {
        // Templates ask by key text, so the key is matched against the core permissions first. A
        // key that matches none of them counts as not held.
        for (const auto& p : CorePermissions()) {
          if (p.String() == key) return a->HasPermission(p);
        }
        return false;
      };
      return u;
    };
    renderer_ = fixture::NewRenderer(store_.get(), game_, sources);
    ASSERT_TRUE(renderer_);

    // With root_ false, these values make the first and third checks pass and the second one warn,
    // which is the mix the first half of the checks page test expects.
    config_.HTTP.BaseURL = "https://manager.example";
    config_.HTTP.SessionKey = std::string(kPlaceholderSessionKey);
    // The handler gets a pointer to config_ and a function that reads root_, so a test can change
    // either between two requests without building a new handler. The servers are null here, which
    // suffices for pages that do not reach server 0.
    handler_ = NewIntroHandler({NewBaseHandler(renderer_), game_, store_, nullptr, &config_, [this] { return root_; }});
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the account as stored. Its ID lets a test read the record again after a request;
  // completed says whether the wizard already counts as done.
  Account Stored(const std::string& name, GroupID group, bool completed = false) {
    return fixture::Stored(*store_, fixture::AccountIn(name, group, completed));
  }

  Recorder PostForm(const Account& a, const httpclient::Form& f) {
    return Serve(&IntroHandler::ServerOptions, a, "POST", "/intro/server-options", f.Encode());
  }

  // Calls the page method directly, without routes or the ShouldCompleteIntro middleware, so the
  // account is put into the request context by hand. It is a copy: what a handler saves shows up
  // in the store, not in the caller's account. handler_ is looked up on each call, so a test may
  // replace it first.
  Recorder Serve(void (IntroHandler::*page)(httpd::ResponseWriter&, httpd::Request&), const Account& a,
                 const std::string& method = "GET", const std::string& target = "/intro/checks",
                 const std::string& body = "") {
    httpd::Request r = NewRequest(method, target);
    r.ctx = WithAccount(r.ctx, std::make_shared<const Account>(a));
    // Without the content type the body would not be announced as a form. Requests with an empty
    // body go out without the header.
    if (!body.empty()) {
      r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
      r.body = body;
    }
    Recorder w;
    ((*handler_).*page)(w, r);
    return w;
  }

  std::string dir_;
  std::shared_ptr<fakegame::FakeGame> game_;
  std::shared_ptr<ManagerStore> store_;
  // Built with a raw pointer to the store. Members are destroyed in reverse order, so standing
  // after store_ keeps that pointer valid for the renderer's whole life.
  std::shared_ptr<ViewRenderer> renderer_;
  ManagerConfig config_;
  bool root_ = false;
  // Stands after config_ and root_, which it reads through a pointer and a captured this, so it is
  // destroyed before them.
  std::shared_ptr<IntroHandler> handler_;
};

// Asks for the page twice with opposite settings: first a placeholder key, no root and a foreign
// base URL, then a real key, root and a matching base URL. The marks of checks 1 and 2 and the
// mismatch note must flip.
TEST_F(IntroTest, ChecksPageShowsMarksValuesAndNeverTheKey) {
  Account admin = Stored("admin", permissions::AdminGroupID);
  Recorder w = Serve(&IntroHandler::Checks, admin);
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_TRUE(Has(w.body, "Welcome to your new Assetto Corsa EVO Server!")) << w.body;
  EXPECT_TRUE(Has(w.body, "intro-check intro-check-okay\" id=\"intro-check-0\""));
  // The placeholder key is a warning, shown as None, and never printed.
  EXPECT_TRUE(Has(w.body, "intro-check intro-check-warning\" id=\"intro-check-1\""));
  EXPECT_FALSE(Has(w.body, std::string(kPlaceholderSessionKey)));
  EXPECT_TRUE(Has(w.body, "<code class=\"intro-check-value\">None</code>"));
  // Not root: okay, with the value true.
  EXPECT_TRUE(Has(w.body, "intro-check intro-check-okay\" id=\"intro-check-2\""));
  EXPECT_TRUE(Has(w.body, "<code class=\"intro-check-value\">true</code>"));
  EXPECT_TRUE(Has(w.body, "<code>base_URL</code>")) << "description is trusted HTML";
  // The browser used http://example.test; the configured base URL differs.
  EXPECT_TRUE(Has(w.body, "<code id=\"intro-browser-url\">http://example.test</code>"));
  EXPECT_TRUE(Has(w.body, "id=\"intro-base-url-mismatch\""));
  // No check blocks, so Next is a live link.
  EXPECT_TRUE(Has(w.body, "<a class=\"btn btn-primary\" id=\"intro-next\" href=\"/intro/server-options\">Next</a>"));

  root_ = true;
  config_.HTTP.SessionKey = "a-real-random-key";
  config_.HTTP.BaseURL = "http://example.test/";
  w = Serve(&IntroHandler::Checks, admin);
  EXPECT_TRUE(Has(w.body, "intro-check intro-check-okay\" id=\"intro-check-1\""));
  // A real key is reported by this fixed word, so the page tells that it is set without showing
  // it.
  EXPECT_TRUE(Has(w.body, "<code class=\"intro-check-value\">Set</code>"));
  EXPECT_FALSE(Has(w.body, "a-real-random-key"));
  EXPECT_TRUE(Has(w.body, "intro-check intro-check-warning\" id=\"intro-check-2\""));
  EXPECT_FALSE(Has(w.body, "intro-base-url-mismatch"));
}

// The account is in the admin group, yet it is sent on: the wizard belongs to the account named
// "admin", not to the group. From the checks it takes two hops, first to the form and from there
// to "/".
TEST_F(IntroTest, OtherAccountsAreSentOnFromTheChecksAndTheForm) {
  Account reader = Stored("reader", permissions::AdminGroupID);
  Recorder w = Serve(&IntroHandler::Checks, reader);
  EXPECT_EQ(w.status, 302);
  EXPECT_EQ(w.headers.Get("Location"), "/intro/server-options");
  w = Serve(&IntroHandler::ServerOptions, reader, "GET", "/intro/server-options");
  EXPECT_EQ(w.status, 302);
  EXPECT_EQ(w.headers.Get("Location"), "/");
}

// The first two accounts share the name and differ in the completed flag; the third shares the
// group and differs in the name. Only an unfinished "admin" may be redirected.
TEST_F(IntroTest, RedirectOnlyAdminBeforeCompletingAndNotFromItsOwnPages) {
  Account admin = Stored("admin", permissions::AdminGroupID);
  Account done = Stored("admin", permissions::AdminGroupID, true);
  Account other = Stored("writer", permissions::AdminGroupID);
  // The wrapped handler leaves a body behind, which shows that the middleware let the request
  // through.
  httpd::Handler h = ShouldCompleteIntro([](httpd::ResponseWriter& w, httpd::Request&) { w.Write("served"); });
  struct Case {
    const Account* account;
    std::string target;
    bool redirected;
  };
  // The two account paths show that the exception is for the password page alone and not for
  // everything below "/account/". Without the wizard's own paths in the exceptions, the redirect
  // would lead back to itself forever.
  for (const Case& c : std::vector<Case>{
           {&admin, "/", true},
           {&admin, "/presets/new", true},
           {&admin, "/server/0/options?x=1", true},
           {&admin, "/intro/checks", false},
           {&admin, "/intro/server-options", false},
           {&admin, "/account/new-password", false},
           {&admin, "/account/settings", true},
           {&done, "/presets/new", false},
           {&other, "/presets/new", false},
       }) {
    SCOPED_TRACE(c.account->Name + " " + c.target);
    httpd::Request r = NewRequest("GET", c.target);
    r.ctx = WithAccount(r.ctx, std::make_shared<const Account>(*c.account));
    Recorder w;
    h(w, r);
    if (c.redirected) {
      EXPECT_EQ(w.status, 302);
      EXPECT_EQ(w.headers.Get("Location"), "/intro/checks");
    } else {
      EXPECT_EQ(w.body, "served");
    }
  }
  // A visitor (No Access) is never sent there.
  httpd::Request r = NewRequest("GET", "/presets");
  Recorder w;
  h(w, r);
  EXPECT_EQ(w.body, "served");
}

// Covers both ends of the permissions: an admin group account, which gets the management hints,
// and a request without any account.
TEST_F(IntroTest, CompletePageShowsHintsByPermission) {
  Account admin = Stored("admin", permissions::AdminGroupID, true);
  Recorder w = Serve(&IntroHandler::Complete, admin, "GET", "/intro/complete");
  ASSERT_EQ(w.status, 200) << w.body;
  for (const char* id : {"hint-server-options", "hint-quick-preset", "hint-results", "hint-logs", "hint-accounts",
                         "hint-password"}) {
    EXPECT_TRUE(Has(w.body, std::string("id=\"") + id + "\"")) << id;
  }
  EXPECT_FALSE(Has(w.body, "hint-view-presets"));
  EXPECT_TRUE(Has(w.body, "id=\"intro-finish\" href=\"/\""));

  // A visitor holds nothing: only the hints for everyone.
  httpd::Request r = NewRequest("GET", "/intro/complete");
  // Calls the handler directly because Serve attaches an account to every request.
  Recorder v;
  handler_->Complete(v, r);
  EXPECT_TRUE(Has(v.body, "id=\"hint-password\""));
  EXPECT_FALSE(Has(v.body, "id=\"hint-server-options\""));
  EXPECT_FALSE(Has(v.body, "id=\"hint-accounts\""));
}

}  // namespace
}  // namespace orvalo

namespace orvalo {
namespace {

// Adds a loaded fleet and a game with option forms, which the server options page needs to show
// and save the settings of server 0.
class IntroFormTest : public IntroTest {
 protected:
  // The base goes first because the fleet uses its directory, store and renderer. The handler
  // built there has no servers, so it is replaced by one that has the loaded fleet.
  void SetUp() override {
    IntroTest::SetUp();
    fleet_ = std::make_shared<MultiGridwarden>(
        MultiGridwarden::Deps{NewBaseHandler(renderer_), form_game_, store_, dir_ + "/base"});
    ASSERT_TRUE(fleet_->LoadServers());
    handler_ = NewIntroHandler({NewBaseHandler(renderer_), form_game_, store_, fleet_, &config_, [] { return false; }});
  }
  // The fleet is closed before the base removes the directory, since the server files lie inside
  // it.
  void TearDown() override {
    fleet_->Close();
    IntroTest::TearDown();
  }
  // Posts valid values for three fields plus the raw text of the public access box, so callers can
  // try different spellings of on and off.
  Recorder Post(const Account& a, const std::string& public_access) {
    httpclient::Form f;
    f.Add("ManagerOptions.ManagerOptionsDetails.Name", "My Grid");
    f.Add("ManagerOptions.ManagerOptionsDisplay.Theme", "dark");
    f.Add("ServerOptionsForm.ServerOptions.ServerName", "Intro Server");
    f.Add("EnablePublicAccess", public_access);
    return PostForm(a, f);
  }
  std::shared_ptr<testgame::FormGame> form_game_ = std::make_shared<testgame::FormGame>();
  std::shared_ptr<MultiGridwarden> fleet_;
};

TEST_F(IntroFormTest, FormShowsOnlyIntroFields) {
  Account admin = Stored("admin", permissions::AdminGroupID);
  // Opened here so that the checkbox expected at the end must come from the current setting; SetUp
  // leaves it closed.
  SetServerAccountOptions({true});
  Recorder w = Serve(&IntroHandler::ServerOptions, admin, "GET", "/intro/server-options");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_TRUE(Has(w.body, "Welcome to your new Assetto Corsa EVO Server!"));
  EXPECT_TRUE(Has(w.body, "action=\"/intro/server-options\""));
  EXPECT_TRUE(Has(w.body, "name=\"ManagerOptions.ManagerOptionsDetails.Name\""));
  EXPECT_TRUE(Has(w.body, "name=\"ManagerOptions.ManagerOptionsDisplay.Theme\""));
  EXPECT_TRUE(Has(w.body, "name=\"ServerOptionsForm.ServerOptions.ServerName\""));
  // Untagged, intro "false", and the sections without intro fields stay out.
  for (const char* hidden : {"CustomCSS", "ServerOptions.Cycle", "AdminPassword", "ServerNameTemplate", "DiscordRoleID"}) {
    EXPECT_FALSE(Has(w.body, hidden)) << hidden;
  }
  EXPECT_TRUE(Has(w.body, "id=\"EnablePublicAccess\" name=\"EnablePublicAccess\" value=\"1\" checked"));
}

// Follows one save into each place it must reach: the options in memory, the stored options, the
// account, the manager options and those of server 0.
TEST_F(IntroFormTest, SavingCompletesTheIntroAndSetsPublicAccess) {
  Account admin = Stored("admin", permissions::AdminGroupID);
  // "on" and "1" both mean open and "0" means closed. The admin variable keeps its state from
  // before the first save, so every round posts as an account that has not finished the wizard.
  for (const auto& [posted, open] : std::vector<std::pair<std::string, bool>>{{"on", true}, {"0", false}, {"1", true}}) {
    SCOPED_TRACE(posted);
    // Starts from the opposite value; otherwise a post that changed nothing would pass as well.
    SetServerAccountOptions({!open});
    Recorder w = Post(admin, posted);
    ASSERT_EQ(w.status, 302) << w.body;
    EXPECT_EQ(w.headers.Get("Location"), "/intro/complete");
    EXPECT_EQ(GetServerAccountOptions().IsOpen, open);
    ServerAccountOptions stored;
    ASSERT_TRUE(store_->GetMeta(kServerAccountOptionsKey, stored));
    EXPECT_EQ(stored.IsOpen, open);
  }
  // Read again from the store, because the local copy does not see the flag the handler saved.
  auto saved = store_->FindAccountByID(admin.ID.String());
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->HasCompletedIntroWizard);
  EXPECT_FALSE(saved->ShouldSeeIntroWizard());
  auto manager = store_->LoadManagerOptions();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->Name, "My Grid");
  EXPECT_EQ(manager->Theme, "dark");
  auto server = fleet_->FindServerByID(0);
  ASSERT_TRUE(server);
  auto options = LoadServerOptionsOrDefaults(*form_game_, *(*server)->GetStore());
  ASSERT_TRUE(options);
  EXPECT_EQ(options->Data->ToJSON()["name"], "Intro Server");
  // Fields the intro does not show keep their values.
  EXPECT_EQ(options->Data->ToJSON()["admin"], "a1");
  EXPECT_TRUE(fs::exists(fs::path(dir_) / "servers" / "server_0" / "perServerOptions.json"));
  EXPECT_TRUE(fs::exists(fs::path(dir_) / "servers" / "server_0" / "notifications.json"));
}

// One bad field must stop the whole save. The other fields are valid, so anything stored
// afterwards would be a partial save.
TEST_F(IntroFormTest, InvalidPostShowsTheFormAgainAndSavesNothing) {
  Account admin = Stored("admin", permissions::AdminGroupID);
  httpclient::Form f;
  f.Add("ManagerOptions.ManagerOptionsDetails.Name", "My Grid");
  f.Add("ServerOptionsForm.ServerOptions.ServerName", "Intro Server");
  // The number is 2^40, beyond the range of 32-bit integers, while a 64-bit one would still hold
  // it.
  f.Add("ServerOptionsForm.ServerOptions.MaxPlayers", "1099511627776");  // does not fit
  f.Add("EnablePublicAccess", "1");
  Recorder w = PostForm(admin, f);
  // A refused form answers 200 with the error and the typed values in place, not an error status.
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_TRUE(Has(w.body, "must be between")) << w.body;
  EXPECT_TRUE(Has(w.body, "value=\"My Grid\""));
  EXPECT_TRUE(Has(w.body, "value=\"Intro Server\""));
  // The post asked for open access and SetUp had closed it, so false here shows that the setting
  // was left alone.
  EXPECT_FALSE(GetServerAccountOptions().IsOpen);
  auto saved = store_->FindAccountByID(admin.ID.String());
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->HasCompletedIntroWizard);
  EXPECT_NE(store_->LoadManagerOptions()->Name, "My Grid");
  // Loading the fleet must not create this file either, or its absence would no longer prove that
  // nothing was saved.
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "servers" / "server_0" / "serverOptions.json"));
}

// Replaces the handler by one without servers. The fleet from SetUp stays open and is closed in
// TearDown as usual.
TEST_F(IntroFormTest, MissingServerZeroAnswers500) {
  Account admin = Stored("admin", permissions::AdminGroupID);
  handler_ = NewIntroHandler({NewBaseHandler(renderer_), form_game_, store_, nullptr, &config_, [] { return false; }});
  Recorder w = Serve(&IntroHandler::ServerOptions, admin, "GET", "/intro/server-options");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "Could not initialise server\n");
}

}  // namespace
}  // namespace orvalo
