// Driver sign-up through the real router: the form and its submission, Steam
// sign-in against a provider on loopback, reCAPTCHA against a service on
// loopback, the organisers' actions, the CSV and the sign-up messages.

#include "pkg/championships/registration.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "libs/httpclient/form.h"
#include "libs/httpclient/testserver.h"
#include "libs/httprouter/middleware.h"
#include "libs/steam/fake_provider.h"
#include "orvalo/account_handler.h"
#include "orvalo/accounts.h"
#include "orvalo/config.h"
#include "orvalo/discord_fixture_test.h"
#include "orvalo/permission_keys.h"
#include "orvalo/registrar.h"
#include "pkg/championships/fixture_test.h"
#include "pkg/championships/handler.h"
#include "pkg/championships/permission_keys.h"
#include "tests/fakegame/fakegame.h"
#include "tests/posted_form.h"

namespace orvalo::championships {
namespace {

using fakechampionships::FakeEntryList;
using fakechampionships::FakeRegistrationForm;
using orvalo::fixture::Has;
using steam::testing::kFakeSteamID;

// The configured base URL, and also the start of the return address that SignInWithSteam hands to
// the provider, so both uses have to keep the same value. Requests carry the Host example.test, so
// an address built from that header would not match this one.
constexpr const char* kBase = "https://race.example";
// Both IDs have the 17 digits that the form demands. A shorter one such as 7656119 is turned away
// before anything is stored.
constexpr const char* kAnn = "76561190000000001";
constexpr const char* kBo = "76561190000000002";

// Registers a new permission group holding exactly these keys and puts the account in it. The
// group has to be registered with the shared permissions app, because the account refers to it
// only by ID.
Account AccountWith(std::initializer_list<permissions::Permission> keys, std::string name) {
  permissions::Group g = PermissionsApp().NewGroup();
  for (const auto& k : keys) g.AddPermission(k);
  PermissionsApp().RegisterGroup(g);
  return orvalo::fixture::AccountIn(std::move(name), g.ID(), true);
}

// A verification service that confirms the token "good-token" only.
class FakeRecaptcha {
 public:
  // The handler parses the posted form body and compares its "response" field. Both verdicts are
  // sent as JSON, so a refusal is a normal answer with success set to false and not a failed
  // request.
  FakeRecaptcha()
      : server_([](httpd::ResponseWriter& w, httpd::Request& r) {
          const bool ok = httpclient::ParseForm(r.body).Get("response") == "good-token";
          w.Header().Set("Content-Type", "application/json");
          w.Write(ok ? R"({"success": true})" : R"({"success": false})");
        }) {}
  std::string URL() const { return server_.URL("/recaptcha/api/siteverify"); }

 private:
  httpclient::testing::LoopbackServer server_;
};

// Builds a request in memory only; a test passes it to AddStored or to the manager. Each call
// draws a new ID, while CreatedAt is fixed, so a request made later through sign-up can be told
// apart by both. The comparison of creation times relies on the clock being past this date.
FakeRegistrationForm Request(std::string name, std::string steam_id, RegistrationStatus status,
                             std::string email = "") {
  FakeRegistrationForm f;
  f.Name = std::move(name);
  f.Base.ID = Uuid::NewV4();
  f.Base.CreatedAt = Time::Date(2026, 3, 1, 10, 0, 0, 0, Location::UTC());
  f.Base.SteamID = std::move(steam_id);
  f.Base.Email = std::move(email);
  f.Base.Status = status;
  return f;
}

class ChampionshipRegistrationTest : public fixture::StoreTest {
 protected:
  // The order matters: the base fixture comes first because the store and directory are used
  // below, the configuration is set before the handlers are built, and the manager needs the
  // fleet. Mount comes last because it hands all of these to the handler.
  void SetUp() override {
    fixture::StoreTest::SetUp();
    orvalo::fixture::UseSessionStore("championship-registration-test-key");
    PermissionsApp().AddActiveNamespaces({"gridwarden", kPermissionNamespace});
    ManagerConfig cfg;
    cfg.HTTP.BaseURL = kBase;
    SetConfig(cfg);
    // The environment belongs to the whole process, so TearDown removes the variable again;
    // otherwise later tests would be pointed at a server that has gone.
    setenv("ORVALO_RECAPTCHA_VERIFY_URL", recaptcha_.URL().c_str(), 1);

    fakegame::Answers a;
    a.name = "Test Game";
    game_ = std::make_shared<fakegame::FakeGame>(a);
    PageSources sources;
    sources.user = PageUserFromRequest;
    base_ = NewBaseHandler(orvalo::fixture::NewRenderer(manager_.get(), game_, std::move(sources)));
    // The deleter does nothing because store_ keeps ownership. This pointer only lends the store
    // to code that wants a shared_ptr, so nothing may use it after store_ is destroyed.
    store_shared_ = std::shared_ptr<Store>(store_.get(), [](Store*) {});
    std::filesystem::create_directories(dir_ + "/base");
    MultiGridwarden::Deps deps{base_, game_, manager_, dir_ + "/base"};
    deps.notifications.discord = discord_.Client();
    fleet_ = std::make_shared<MultiGridwarden>(deps);
    // The servers have to be loaded before server 0 is looked up below, since the result of that
    // lookup is dereferenced at once.
    ASSERT_TRUE(fleet_->LoadServers());
    DiscordNotificationOptions o;
    o.Enable = true;
    o.DiscordWebhookURL = orvalo::fixture::kWebhookURL;
    // Sign-up is the one event enabled here, so the exact title lists in the tests are not mixed
    // with messages about other events.
    o.DiscordWebhookNotifyOn = {"championship_sign_up"};
    ASSERT_TRUE(fleet_->FindServerByID(0).value()->GetNotificationManager()->SetNotificationOptions(ctx_, o));
    champs_ = NewChampionshipManager({game_, store_shared_, nullptr, fleet_, bridge_});
    Mount();
  }
  // Closes the manager before the fleet it was built on, and both before the base fixture takes
  // down what they use. The configuration goes back to its defaults because it is shared by the
  // process.
  void TearDown() override {
    unsetenv("ORVALO_RECAPTCHA_VERIFY_URL");
    SetConfig(ManagerConfig());
    champs_->Close();
    fleet_->Close();
    fixture::StoreTest::TearDown();
  }

  // Builds a new handler and router from the fixture's current state. SetUp calls it once; a test
  // that changes what the bridge supports has to call it again, as the existing router keeps the
  // routes it was given.
  void Mount() {
    ChampionshipHandler::Deps d;
    d.base = base_;
    d.game = game_;
    d.store = store_shared_;
    d.bridge = bridge_;
    d.fleet = fleet_;
    d.manager_store = manager_;
    d.manager = champs_;
    d.steam.steam_provider = steam_.Config();
    handler_ = std::make_shared<ChampionshipHandler>(d);
    router_ = std::make_unique<httprouter::Router>();
    router_->Use(httprouter::CrossOriginProtection({.base_url = ""}));
    Router(*router_, *access_, handler_);
  }

  // One request of the browser as the account: its cookies kept, after the cross-origin check.
  httprouter::Recorder Serve(const Account& as, std::string method, std::string target, std::string body = "",
                             std::string site = "same-origin") {
    // The account is put straight into the request context, so no login takes place. The Steam
    // sign-in lives in the browser's cookies instead, which means switching the account between
    // calls does not end it.
    httpd::Request r = browser_.Request(std::move(method), std::move(target), std::move(body));
    r.headers.Set("Host", "example.test");
    r.headers.Set("Sec-Fetch-Site", site);
    Context ctx = audit::WithActor(Context::Background(), as.ID.String(), as.Name, false);
    r.ctx = WithAccount(ctx, std::make_shared<const Account>(as));
    httprouter::Recorder w;
    router_->ServeHTTP(w, r);
    // Stores the cookies of the response. Without this the next request would lose the Steam
    // sign-in, and Flashes would have nothing to read.
    browser_.Take(w);
    return w;
  }

  // Signs the browser in with Steam as steam_id through the provider.
  void SignInWithSteam(const Championship& c, const std::string& steam_id) {
    // The same route serves both halves of the sign-in: without a query it redirects to the
    // provider, and with the provider's signed answer it completes. A failed ASSERT leaves only
    // this helper, so the calling test carries on after it.
    const std::string route = "/championship/" + c.ID.String() + "/register/steam";
    auto away = Serve(driver, "GET", route);
    ASSERT_EQ(away.status, 302) << away.body;
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // redirect address begins with the provider's endpoint.
    ASSERT_EQ(away.headers.Get("Location").rfind(steam_.Endpoint(), 0), 0u);
    auto back = Serve(driver, "GET", route + "?" + steam_.Assert(kBase + route, steam_id).Encode());
    ASSERT_EQ(back.status, 200) << back.body;
    EXPECT_TRUE(Has(back.body, "/championship/" + c.ID.String() + "/register?steamGUID=" + steam_id));
  }

  // The form on the sign-up page as the browser would post it, with changes.
  std::string Posted(const Championship& c, const formulate::FormValues& changes, const std::string& query = "") {
    // Fetches the page first, so fields a test does not mention are posted with the values the
    // page gave them. This is how a pre-filled Steam ID or a stored e-mail gets into a submission.
    // EXPECT is used because ASSERT cannot be used in a function that returns a value.
    auto page = Serve(driver, "GET", "/championship/" + c.ID.String() + "/register" + query);
    EXPECT_EQ(page.status, 200) << page.body;
    formulate::FormValues form = orvalo::testing::PostedForm(page.body);
    // A change replaces all values of its field and adds the field if the page did not have it, as
    // with the reCAPTCHA token.
    for (const auto& [k, v] : changes) form[k] = v;
    return orvalo::testing::Urlencoded(form);
  }
  httprouter::Recorder Submit(const Championship& c, const formulate::FormValues& changes,
                              const std::string& query = "") {
    // One call makes two requests, the GET inside Posted and then the POST, both with the same
    // query. It suits only a championship whose sign-up page answers 200.
    return Serve(driver, "POST", "/championship/" + c.ID.String() + "/register" + query, Posted(c, changes, query));
  }

  // Stores a new championship named Cup that takes only the entry list and the game's form options
  // from the prepared one. The callback runs after the defaults and before the save, so it can
  // override any of them. The returned copy does not follow later changes in the store; use Reload
  // for those.
  Championship Open(const std::function<void(Championship&)>& change = {}) {
    Championship c = fixture::Prepared(*bridge_, false);
    Championship fresh = NewChampionship();
    fresh.Name = "Cup";
    fresh.EntryList = std::move(c.EntryList);
    fresh.RegistrationForm.GameRegistrationFormOptions = std::move(c.RegistrationForm.GameRegistrationFormOptions);
    fresh.RegistrationForm.Enabled = true;
    fresh.RegistrationForm.ExtraQuestions = {ExtraQuestion{"Favourite track?"}};
    if (change) change(fresh);
    EXPECT_TRUE(store_->UpsertChampionship(ctx_, fresh));
    return fresh;
  }
  Championship Reload(const Championship& c) { return store_->FindChampionshipByID(c.ID.String()).value(); }
  // Copies the requests out in stored order. Tests rely on that order when they use index 0 for
  // the first request and 1 for the second.
  static std::vector<FakeRegistrationForm> Requests(const Championship& c) {
    std::vector<FakeRegistrationForm> out;
    for (const record::Any& r : Items(c.RegistrationForm.RegistrationData.Requests)) {
      out.push_back(*r.Get<FakeRegistrationForm>());
    }
    return out;
  }
  static std::vector<std::string> EntrantGUIDs(const Championship& c) {
    std::vector<std::string> out;
    for (const auto& e : c.EntryList.Get<FakeEntryList>()->Entrants) out.push_back(e.GUID);
    return out;
  }
  // Writes the request directly, past the sign-up logic: no message is sent and no entrant is
  // added, even for an accepted request. It extends the caller's c and saves the whole
  // championship, so a stale c would overwrite what the handlers stored in the meantime.
  void AddStored(Championship& c, FakeRegistrationForm f) {
    Fill(c.RegistrationForm.RegistrationData.Requests).push_back(record::Any::Of(std::move(f)));
    ASSERT_TRUE(store_->UpsertChampionship(ctx_, c));
  }
  std::string ManagePath(const Championship& c, const FakeRegistrationForm& f, const std::string& action) {
    return "/championship/" + c.ID.String() + "/registration/" + f.Base.ID.String() + "?action=" + action;
  }

  Context ctx_ = audit::WithInternalActor(Context::Background(), "Test");
  orvalo::fixture::FakeDiscord discord_;
  steam::testing::FakeProvider steam_;
  FakeRecaptcha recaptcha_;
  orvalo::fixture::Browser browser_;
  std::shared_ptr<fakegame::FakeGame> game_;
  std::shared_ptr<BaseHandler> base_;
  std::shared_ptr<Store> store_shared_;
  std::shared_ptr<MultiGridwarden> fleet_;
  std::shared_ptr<ChampionshipManager> champs_;
  std::shared_ptr<ChampionshipHandler> handler_;
  std::unique_ptr<httprouter::Router> router_;
  // This member and the two accounts below are initialised when the fixture is constructed, so
  // their permission groups are registered before SetUp runs.
  std::shared_ptr<permissions::PermissionAccessHandler> access_ = NewAccessHandler();
  // The driver may register but not manage requests, and the organiser the reverse. A test
  // therefore has to choose the right account for each path.
  Account driver = AccountWith({PermissionChampionshipView, PermissionChampionshipRegister}, "driver");
  Account organiser = AccountWith({PermissionChampionshipView, PermissionChampionshipManageRegistrations}, "organiser");
};

TEST_F(ChampionshipRegistrationTest, WithoutApprovalASubmissionJoinsTheEntryListAtOnce) {
  Championship c = Open();
  // Question0 is the first entry of ExtraQuestions, numbered from zero. The stored answer is
  // looked up by the question's text, "Favourite track?", and not by that number.
  auto w = Submit(c, {{"Name", {"Ann"}}, {"Base.SteamID", {kAnn}}, {"Question0", {""}}});
  ASSERT_EQ(w.status, 302) << w.body;
  EXPECT_EQ(w.headers.Get("Location"), "/championship/" + c.ID.String());
  EXPECT_EQ(browser_.Flashes("info"), std::vector<std::string>{"You have successfully registered for this championship."});
  Championship after = Reload(c);
  auto requests = Requests(after);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Name, "Ann");
  EXPECT_EQ(requests[0].Base.Status, RegistrationStatus::kAccepted);
  EXPECT_FALSE(requests[0].Base.ID.IsNil());
  ASSERT_TRUE(requests[0].Base.Questions.has_value()) << "an empty answer is stored";
  EXPECT_EQ(Entries(requests[0].Base.Questions).at("Favourite track?"), "");
  EXPECT_EQ(EntrantGUIDs(after), std::vector<std::string>{kAnn});
  EXPECT_EQ(discord_.Titles(), std::vector<std::string>{"Ann registered to Championship: Cup (status: Accepted)"});
}

TEST_F(ChampionshipRegistrationTest, InvalidSubmissionsAreShownAgainAndStoreNothing) {
  // Asking for an e-mail also makes it required, which the third case depends on. The other cases
  // fill it in so that only the field under test is wrong.
  Championship c = Open([](Championship& c) { c.RegistrationForm.AskForEmail = true; });
  struct Case {
    const char* name;
    formulate::FormValues changes;
    const char* message;
  } cases[] = {
      {"no name", {{"Name", {" "}}, {"Base.SteamID", {kAnn}}, {"Base.Email", {"ann@example.com"}}},
       "Please enter your name."},
      {"short Steam ID", {{"Name", {"Ann"}}, {"Base.SteamID", {"7656119"}}, {"Base.Email", {"ann@example.com"}}},
       "Your Steam ID should be a number that is 17 digits long."},
      {"no e-mail", {{"Name", {"Ann"}}, {"Base.SteamID", {kAnn}}, {"Base.Email", {""}}}, "Please enter your email."},
  };
  for (const Case& tc : cases) {
    auto w = Submit(c, tc.changes);
    // Status 200 means the form was shown again with its message; a stored sign-up redirects with
    // 302.
    EXPECT_EQ(w.status, 200) << tc.name;
    EXPECT_TRUE(Has(w.body, tc.message)) << tc.name;
  }
  EXPECT_TRUE(Requests(Reload(c)).empty());
}

TEST_F(ChampionshipRegistrationTest, WithApprovalTheOrganiserAcceptsAndRejects) {
  Championship c = Open([](Championship& c) { c.RegistrationForm.RegistrationsNeedApproval = true; });
  ASSERT_EQ(Submit(c, {{"Name", {"Ann"}}, {"Base.SteamID", {kAnn}}}).status, 302);
  EXPECT_EQ(browser_.Flashes("info"),
            std::vector<std::string>{"Thanks for registering for this championship! Your registration is pending "
                                     "approval by an administrator."});
  Championship pending = Reload(c);
  ASSERT_EQ(Requests(pending).size(), 1u);
  EXPECT_EQ(Requests(pending)[0].Base.Status, RegistrationStatus::kPending);
  EXPECT_TRUE(EntrantGUIDs(pending).empty()) << "not until accepted";
  const FakeRegistrationForm ann = Requests(pending)[0];

  // The steps build on one another and run in this order. The same request moves from pending to
  // accepted, then rejected, then accepted again, and the entry list goes from empty to Ann, to
  // empty, to Ann.
  struct Step {
    std::string action, flash;
    RegistrationStatus status;
    std::vector<std::string> entrants;
    std::string title;
  } steps[] = {
      {"accept", "Registration request approved successfully.", RegistrationStatus::kAccepted, {kAnn},
       "Ann registered to Championship: Cup (status: Accepted)"},
      {"reject", "Registration request rejected successfully.", RegistrationStatus::kRejected, {},
       "Ann rejected from Championship: Cup (status: Rejected)"},
      {"accept", "Registration request approved successfully.", RegistrationStatus::kAccepted, {kAnn},
       "Ann registered to Championship: Cup (status: Accepted)"},
  };
  for (const Step& s : steps) {
    // Starts each step without cookies, so the exact comparison of flashes sees only the message
    // of this step.
    browser_.cookies.clear();
    auto w = Serve(organiser, "GET", ManagePath(c, ann, s.action));
    ASSERT_EQ(w.status, 302) << w.body;
    EXPECT_EQ(w.headers.Get("Location"), "/championship/" + c.ID.String() + "/registrations");
    EXPECT_EQ(browser_.Flashes("info"), std::vector<std::string>{s.flash});
    Championship after = Reload(c);
    EXPECT_EQ(Requests(after)[0].Base.Status, s.status) << s.action;
    EXPECT_EQ(EntrantGUIDs(after), s.entrants) << s.action;
    // Titles pile up over the whole test, so only the newest one is compared.
    EXPECT_EQ(discord_.Titles().back(), s.title);
  }
  // After the last step Ann is accepted and in the entry list, so the delete has to remove both
  // the request and the entrant.
  ASSERT_EQ(Serve(organiser, "GET", ManagePath(c, ann, "delete")).status, 302);
  EXPECT_TRUE(Requests(Reload(c)).empty());
  EXPECT_TRUE(EntrantGUIDs(Reload(c)).empty());
  EXPECT_EQ(Serve(organiser, "GET", ManagePath(c, ann, "accept")).status, 500) << "the request is gone";
}

TEST_F(ChampionshipRegistrationTest, AcceptingIntoAFullEntryListLeavesTheRequestPending) {
  Championship c = Open([](Championship& c) {
    c.RegistrationForm.RegistrationsNeedApproval = true;
    auto* list = c.EntryList.Get<FakeEntryList>();
    // Two places with Cy in one of them leave a single free place. Accepting Ann fills it, 1 + 1 =
    // 2, and Bo then meets a full list.
    list->Max = 2;
    fakechampionships::FakeEntrant cy;
    cy.Name = "Cy";
    cy.GUID = "76561190000000003";
    list->Entrants = {cy};
  });
  FakeRegistrationForm ann = Request("Ann", kAnn, RegistrationStatus::kPending);
  FakeRegistrationForm bo = Request("Bo", kBo, RegistrationStatus::kPending);
  AddStored(c, ann);
  AddStored(c, bo);
  ASSERT_EQ(Serve(organiser, "GET", ManagePath(c, ann, "accept")).status, 302);
  browser_.cookies.clear();
  auto w = Serve(organiser, "GET", ManagePath(c, bo, "accept"));
  // A full list is reported like any other outcome, with a redirect and a flash, and not with an
  // error status.
  ASSERT_EQ(w.status, 302) << w.body;
  EXPECT_EQ(browser_.Flashes("error"),
            std::vector<std::string>{"Could not accept registration request - Entry List is full. You may need to "
                                     "adjust the number of allowed entrants."});
  Championship after = Reload(c);
  // Index 1 is Bo, who was stored after Ann.
  EXPECT_EQ(Requests(after)[1].Base.Status, RegistrationStatus::kPending);
  EXPECT_EQ(EntrantGUIDs(after), (std::vector<std::string>{"76561190000000003", kAnn}));
}

// A typed or linked Steam ID never opens a stored request: only the Steam sign-in does.
TEST_F(ChampionshipRegistrationTest, AStoredRequestIsOnlyForTheDriverSignedInWithItsSteamID) {
  Championship c = Open([](Championship& c) {
    c.RegistrationForm.AskForEmail = true;
    c.RegistrationForm.ExtraQuestions = {ExtraQuestion{"Secret?"}};
  });
  FakeRegistrationForm ann = Request("Ann", kFakeSteamID, RegistrationStatus::kAccepted, "ann@example.com");
  // The answer is filed under the question's text, so it has to match the ExtraQuestion set above
  // for the form to show it.
  ann.Base.AddAnswer("Secret?", "ann's answer");
  AddStored(c, ann);

  const std::string query = std::string("?steamGUID=") + kFakeSteamID;
  auto page = Serve(driver, "GET", "/championship/" + c.ID.String() + "/register" + query);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(Has(page.body, std::string("value=\"") + kFakeSteamID + "\"")) << "the link pre-fills the Steam ID";
  // The same four texts are looked for again after the Steam sign-in, where all of them must
  // appear. That shows they are missing here because of the visitor and not because the page never
  // prints them. The apostrophe is searched for in its escaped form.
  for (const char* stored : {"ann@example.com", "ann&#39;s answer", "value=\"Ann\"", "Update Registration"}) {
    EXPECT_FALSE(Has(page.body, stored)) << stored;
  }
  // The Steam ID is not among the changes; it comes from the field that the query pre-filled, so
  // the submission names Ann's ID without any proof of it.
  auto refused = Submit(c, {{"Name", {"Mallory"}}, {"Base.Email", {"m@example.com"}}}, query);
  ASSERT_EQ(refused.status, 302) << refused.body;
  EXPECT_EQ(browser_.Flashes("error"),
            std::vector<std::string>{"A registration for this Steam ID already exists. Sign in with Steam to change it."});
  auto kept = Requests(Reload(c));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Name, "Ann");
  EXPECT_EQ(kept[0].Base.ID, ann.Base.ID);
  EXPECT_TRUE(discord_.Titles().empty());

  // Signed in with that Steam ID, the driver sees and replaces the request.
  browser_.cookies.clear();
  SignInWithSteam(c, kFakeSteamID);
  auto own = Serve(driver, "GET", "/championship/" + c.ID.String() + "/register");
  ASSERT_EQ(own.status, 200) << own.body;
  for (const char* stored : {"ann@example.com", "ann&#39;s answer", "value=\"Ann\"", "Update Registration"}) {
    EXPECT_TRUE(Has(own.body, stored)) << stored;
  }
  // Only the name is changed. The e-mail and the answer are posted back as the page showed them,
  // and the count of one shows that the old request was replaced and not joined by a second.
  ASSERT_EQ(Submit(c, {{"Name", {"Ann Smith"}}}).status, 302);
  auto replaced = Requests(Reload(c));
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].Name, "Ann Smith");
  EXPECT_NE(replaced[0].Base.ID, ann.Base.ID) << "a replacement is a new request";
  EXPECT_TRUE(replaced[0].Base.CreatedAt.After(ann.Base.CreatedAt));
}

TEST_F(ChampionshipRegistrationTest, RequiredSteamSignInHidesTheSteamIDAndOffersWithdrawal) {
  // With this option the sign-up page sends a browser without a Steam session to the sign-in
  // route. Withdrawing has no such redirect and answers 403.
  Championship c = Open([](Championship& c) { c.RegistrationForm.RequireRegistrationWithSteam = true; });
  const std::string path = "/championship/" + c.ID.String();
  auto away = Serve(driver, "GET", path + "/register");
  ASSERT_EQ(away.status, 302);
  EXPECT_EQ(away.headers.Get("Location"), path + "/register/steam");
  auto no_session = Serve(driver, "GET", path + "/de-register");
  EXPECT_EQ(no_session.status, 403);
  EXPECT_EQ(no_session.body, "Forbidden");

  SignInWithSteam(c, kFakeSteamID);
  auto page = Serve(driver, "GET", path + "/register");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_FALSE(Has(page.body, "name=\"Base.SteamID\"")) << "a proven Steam ID is not typed";
  // A Steam ID posted anyway is not read.
  auto w = Serve(driver, "POST", path + "/register", "Name=Ann&Base.SteamID=" + std::string(kBo));
  ASSERT_EQ(w.status, 302) << w.body;
  auto stored = Requests(Reload(c));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Base.SteamID, kFakeSteamID);
  // The link to withdraw is looked for once a request is stored for the signed-in Steam ID.
  EXPECT_TRUE(Has(Serve(driver, "GET", path + "/register").body, "/de-register"));

  auto gone = Serve(driver, "GET", path + "/de-register");
  ASSERT_EQ(gone.status, 302) << gone.body;
  EXPECT_EQ(gone.headers.Get("Location"), path);
  EXPECT_EQ(browser_.Flashes("info"), std::vector<std::string>{"You have been removed from the Championship Entry List"});
  EXPECT_TRUE(Requests(Reload(c)).empty());
  EXPECT_TRUE(EntrantGUIDs(Reload(c)).empty());
}

TEST_F(ChampionshipRegistrationTest, RecaptchaIsCheckedWithTheService) {
  // SetConfig replaces the whole configuration, so the base URL has to be given again. The new
  // keys take effect on the router that is already mounted.
  ManagerConfig cfg;
  cfg.HTTP.BaseURL = kBase;
  cfg.Recaptcha.SiteKey = "site-key";
  cfg.Recaptcha.SecretKey = "secret-key";
  SetConfig(cfg);
  Championship c = Open([](Championship& c) { c.RegistrationForm.ShowRecaptcha = true; });
  auto page = Serve(driver, "GET", "/championship/" + c.ID.String() + "/register");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(Has(page.body, "data-sitekey=\"site-key\""));
  EXPECT_TRUE(Has(page.body, "https://www.google.com/recaptcha/api.js"));

  // The browser's field is g-recaptcha-response, but the fake service receives the token as
  // "response". It answers false for bad-token, so the form comes back with 200 and nothing is
  // stored.
  auto refused = Submit(c, {{"Name", {"Ann"}}, {"Base.SteamID", {kAnn}}, {"g-recaptcha-response", {"bad-token"}}});
  EXPECT_EQ(refused.status, 200);
  EXPECT_TRUE(Has(refused.body, "Please complete the reCAPTCHA."));
  EXPECT_TRUE(Requests(Reload(c)).empty());
  auto passed = Submit(c, {{"Name", {"Ann"}}, {"Base.SteamID", {kAnn}}, {"g-recaptcha-response", {"good-token"}}});
  EXPECT_EQ(passed.status, 302) << passed.body;
  EXPECT_EQ(Requests(Reload(c)).size(), 1u);
}

TEST_F(ChampionshipRegistrationTest, ClosedSignUpsAnswerNotFoundAndOnlyUpdatesGoThrough) {
  Championship c = Open();
  AddStored(c, Request("Ann", kAnn, RegistrationStatus::kAccepted));
  // Sixty seconds ago, so sign-up has already closed. Ann's request survives the save below
  // because AddStored put it into this same c.
  c.RegistrationForm.RegistrationDeadline = Time::Now().Add(Duration::Seconds(-60));
  ASSERT_TRUE(store_->UpsertChampionship(ctx_, c));
  EXPECT_EQ(Serve(driver, "GET", "/championship/" + c.ID.String() + "/register").status, 404);

  FakeRegistrationForm late = Request("Bo", kBo, RegistrationStatus::kPending);
  // Goes straight to the manager, because the page answers 404 and Submit needs it. The last
  // argument is empty for Bo, who is refused; for Ann it is her own Steam ID, and with it her
  // stored request is replaced despite the deadline.
  Status st = champs_->HandleRegistrationRequest(ctx_, c.ID.String(), record::Any::Of(late), "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNotTakingRegistrations));
  FakeRegistrationForm again = Request("Ann Again", kAnn, RegistrationStatus::kPending);
  ASSERT_TRUE(champs_->HandleRegistrationRequest(ctx_, c.ID.String(), record::Any::Of(again), kAnn));
  auto stored = Requests(Reload(c));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Name, "Ann Again");
}

TEST_F(ChampionshipRegistrationTest, InactiveChampionshipsSendNoMessages) {
  Championship c = Open([](Championship& c) {
    c.Inactive = true;
    c.RegistrationForm.RegistrationsNeedApproval = true;
  });
  ASSERT_EQ(Submit(c, {{"Name", {"Ann"}}, {"Base.SteamID", {kAnn}}}).status, 302);
  // The request ID is read from the store, since it is assigned during sign-up.
  ASSERT_EQ(Serve(organiser, "GET", ManagePath(c, Requests(Reload(c))[0], "accept")).status, 302);
  EXPECT_EQ(Requests(Reload(c))[0].Base.Status, RegistrationStatus::kAccepted);
  // Checks that Discord received no request at all, for the sign-up or for the approval, although
  // both were carried out.
  EXPECT_TRUE(discord_.Paths().empty());
}

// The message goes out once the request is saved and the sign-up lock released.
TEST_F(ChampionshipRegistrationTest, TheMessageFollowsTheSaveOutsideTheLock) {
  Championship c = Open();
  // The hold has to be in place before the thread starts, or Ann's message could pass before it is
  // caught.
  discord_.Hold("Ann");
  std::thread first([&] {
    EXPECT_TRUE(champs_->HandleRegistrationRequest(
        ctx_, c.ID.String(), record::Any::Of(Request("Ann", kAnn, RegistrationStatus::kPending)), ""));
  });
  // From here the first sign-up is stuck in its message. If it still held the lock, Bo's call on
  // this thread would wait for it, and Release below would never be reached.
  ASSERT_TRUE(discord_.WaitHeld());
  EXPECT_EQ(Requests(Reload(c)).size(), 1u) << "saved before the message";
  EXPECT_TRUE(champs_->HandleRegistrationRequest(
      ctx_, c.ID.String(), record::Any::Of(Request("Bo", kBo, RegistrationStatus::kPending)), ""))
      << "another sign-up does not wait for the message";
  discord_.Release();
  // Joining is possible only after Release, since the thread cannot finish while its message is
  // held.
  first.join();
  EXPECT_EQ(Requests(Reload(c)).size(), 2u);

  // An organiser's action is saved before its message too.
  discord_.Hold("rejected");
  // Ann was saved before Bo's call began, so index 1 is Bo.
  const std::string bo = Requests(Reload(c))[1].Base.ID.String();
  std::thread reject([&] { EXPECT_TRUE(champs_->ManageRegistrationRequest(ctx_, c.ID.String(), bo, "reject")); });
  ASSERT_TRUE(discord_.WaitHeld());
  EXPECT_EQ(Requests(Reload(c))[1].Base.Status, RegistrationStatus::kRejected) << "saved before the message";
  discord_.Release();
  reject.join();
}

TEST_F(ChampionshipRegistrationTest, AHostileDescriptionIsHarmlessOnTheSignUpPage) {
  // The description keeps its harmless markup and loses the script, the event handler and the
  // script link. The name is plain text, so its tags must not reach the page as markup.
  Championship c = Open([](Championship& c) {
    c.Description = "<p>Sign up</p><script>alert(1)</script><img src=x onerror=\"alert(2)\"><a href=\"javascript:alert(3)\">x</a>";
    c.Name = "<b>Cup</b>";
  });
  auto page = Serve(driver, "GET", "/championship/" + c.ID.String() + "/register");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(Has(page.body, "<p>Sign up</p>"));
  // The first text includes the start of the injected call, so a script tag belonging to the page
  // itself would not match.
  for (const char* bad : {"<script>alert", "onerror", "javascript:alert", "<b>Cup</b>"}) {
    EXPECT_FALSE(Has(page.body, bad)) << bad;
  }
}

TEST_F(ChampionshipRegistrationTest, ListPageShowsRequestsAndMailLinks) {
  Championship c = Open([](Championship& c) {
    c.Name = "Summer Cup";
    c.RegistrationForm.AskForEmail = true;
  });
  FakeRegistrationForm ann = Request("Ann", kAnn, RegistrationStatus::kAccepted, "ann@example.com");
  ann.Base.AddAnswer("Favourite track?", "Spa & Monza");
  AddStored(c, ann);
  AddStored(c, Request("Bo", kBo, RegistrationStatus::kPending, "bo@example.com"));
  auto page = Serve(organiser, "GET", "/championship/" + c.ID.String() + "/registrations");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(Has(page.body, "Summer Cup Registration Requests"));
  // The first link addresses everyone with a request. The second leaves out Ann, who is accepted,
  // and keeps Bo, who is pending. The space in the name becomes %20, and the ampersand between the
  // parts is escaped for HTML.
  EXPECT_TRUE(Has(page.body, "mailto:?bcc=ann@example.com,bo@example.com&amp;subject=Summer%20Cup"));
  EXPECT_TRUE(Has(page.body, "mailto:?bcc=bo@example.com&amp;subject=Summer%20Cup"));
  EXPECT_TRUE(Has(page.body, "Spa &amp; Monza"));
  EXPECT_TRUE(Has(page.body, ManagePath(c, ann, "reject")));
  // The driver lacks the permission to manage registrations and is redirected.
  EXPECT_EQ(Serve(driver, "GET", "/championship/" + c.ID.String() + "/registrations").status, 302)
      << "only for organisers";
}

TEST_F(ChampionshipRegistrationTest, RegistrationActionsAreRefusedCrossSite) {
  Championship c = Open();
  FakeRegistrationForm ann = Request("Ann", kFakeSteamID, RegistrationStatus::kAccepted);
  AddStored(c, ann);
  // Without a Steam session the withdrawal path answers 403 anyway, so signing in first rules that
  // cause out for the check below.
  SignInWithSteam(c, kFakeSteamID);
  for (const std::string& target : {ManagePath(c, ann, "delete"), "/championship/" + c.ID.String() + "/de-register"}) {
    // These are GET requests that change data, so they have to be refused by their Sec-Fetch-Site
    // value even though the method is GET.
    EXPECT_EQ(Serve(organiser, "GET", target, "", "cross-site").status, 403) << target;
  }
  EXPECT_EQ(Requests(Reload(c)).size(), 1u);
}

TEST_F(ChampionshipRegistrationTest, WithoutSignUpsThePathsAreUnknown) {
  Championship c = Open();
  // The bridge is asked about sign-ups when the routes are set up, so the flag needs a second
  // Mount to take effect.
  bridge_->registrations = false;
  Mount();
  for (const char* path : {"/register", "/registrations", "/registrations.csv", "/register/steam"}) {
    EXPECT_EQ(Serve(organiser, "GET", "/championship/" + c.ID.String() + path).status, 404) << path;
  }
}

TEST_F(ChampionshipRegistrationTest, CSVDownloadNamesTheChampionship) {
  Championship c = Open([](Championship& c) { c.Name = "Summer Cup"; });
  auto w = Serve(organiser, "GET", "/championship/" + c.ID.String() + "/registrations.csv");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/csv");
  EXPECT_EQ(w.headers.Get("Content-Disposition"), "attachment; filename=\"Entrants_Summer Cup.csv\"");
  // With no requests there is still a header row, ending in CRLF, with one column for each extra
  // question after the fixed ones.
  EXPECT_EQ(w.body, "Date,Name,Team,Steam ID,Email,Status,Favourite track?\r\n");
}

// Runs without the fixture, so it has to register the fake championship types itself before it
// uses them.
TEST(ChampionshipRegistrationCSV, Golden) {
  fakechampionships::Register();
  fakechampionships::FakeBridge bridge;
  Championship c = fixture::Prepared(bridge);
  c.RegistrationForm.ExtraQuestions = {ExtraQuestion{"Car"}, ExtraQuestion{"Added later"}};
  const Location london = Location::Load("Europe/London").value();
  // Cells starting with = or @ get a leading apostrophe so that a spreadsheet shows them as text.
  // This name also contains quotes, so the cell is quoted and each inner quote doubled; the answer
  // @SUM(A1) below needs only the apostrophe.
  FakeRegistrationForm ann = Request("=HYPERLINK(\"http://x\")", kAnn, RegistrationStatus::kAccepted, "ann@example.com");
  ann.Team = "Red, Blue";
  // Half a second is printed as .5 without trailing zeros. London is on summer time in May, which
  // gives +0100 BST.
  ann.Base.CreatedAt = Time::Date(2024, 5, 1, 20, 15, 0, 500000000, london);
  ann.Base.AddAnswer("Car", "@SUM(A1)");
  FakeRegistrationForm bo = Request("Bo", kBo, RegistrationStatus::kRejected);
  // 5 * 3600 + 1800 = 19800 seconds, or +0530. The zone has an empty name, so the offset is
  // printed a second time in its place.
  bo.Base.CreatedAt = Time::Date(2024, 1, 2, 9, 0, 0, 0, Location::Fixed("", 5 * 3600 + 1800));
  for (auto& f : {ann, bo}) Fill(c.RegistrationForm.RegistrationData.Requests).push_back(record::Any::Of(f));
  // Missing values keep their columns: Ann's row ends in an empty cell for "Added later", and Bo's
  // has empty cells for team, e-mail and both questions.
  EXPECT_EQ(RegistrationsCSV(c),
            "Date,Name,Team,Steam ID,Email,Status,Car,Added later\r\n"
            "2024-05-01 20:15:00.5 +0100 BST,\"'=HYPERLINK(\"\"http://x\"\")\",\"Red, Blue\"," +
                std::string(kAnn) + ",ann@example.com,Accepted,'@SUM(A1),\r\n" +
                "2024-01-02 09:00:00 +0530 +0530,Bo,," + kBo + ",,Rejected,,\r\n");
}

}  // namespace
}  // namespace orvalo::championships
