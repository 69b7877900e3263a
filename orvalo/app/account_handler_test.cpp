// The account, group and audit log pages through the real route table: guards,
// state-changing marks, the store on a temporary directory and the real templates.

#include "orvalo/account_handler.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "libs/httpclient/form.h"
#include "orvalo/fixture_test.h"
#include "orvalo/permissions_app.h"
#include "orvalo/app/router.h"
#include "orvalo/version.h"
#include "tests/fakegame/fakegame.h"

namespace orvalo {
namespace {

namespace fs = std::filesystem;
using httprouter::Recorder;

// A browser on the manager's own pages: every request comes from the accounts list.
struct Browser : fixture::Browser {
  // Gives requests a page to return to. Deleting an account or a login session redirects back to
  // the referer, and the tests compare Location with this value.
  Browser() { referer = "https://manager.example/accounts"; }
};

// Sends requests through the complete route table, so guards, middleware, handlers and templates
// act together. Accounts are put into the store directly and a browser is then either given a
// ready session cookie by As or logged in through the form.
class AccountPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::NewTempDir("account-pages");
    store_ = fixture::StoreFor(dir_, "Assetto Corsa EVO");
    // Must be in place before the groups below are saved: saving a group is what registers it with
    // the process-wide permissions app, and the route guards ask that app.
    store_->SetGroupRegistrar([](const Group& g) { PermissionsApp().RegisterGroup(g); });
    fixture::UseSessionStore("account-pages-test-key");
    ManagerConfig c;
    c.HTTP.BaseURL = "https://manager.example";
    SetConfig(c);
    SetServerAccountOptions({false});

    Context ctx = audit::WithInternalActor(Context::Background(), "Test");
    for (const auto& b : permissions::BuiltInGroups()) {
      Group g = PermissionsApp().NewGroup();
      // NewGroup's own ID is replaced by the built-in one, so that constants such as
      // permissions::ReadGroupID name the group stored here.
      g.Permissions.ID = b.id;
      g.Name = b.name;
      g.Description = b.description;
      g.EditLocked = b.edit_locked;
      g.DeleteLocked = b.delete_locked;
      // A built-in group is defined by permission types, not by a list of keys, so it receives
      // whichever keys of those types are registered with the app.
      for (const auto& k : PermissionsApp().KeysOfTypes(b.types)) g.AddPermission(k);
      ASSERT_TRUE(store_->UpsertGroup(ctx, g));
    }

    auto game_details = std::make_shared<fakegame::FakeGame>();
    game_details->answers.name = "Assetto Corsa EVO";
    PageSources sources;
    sources.user = PageUserFromRequest;
    renderer_ = fixture::NewRenderer(store_.get(), game_details, std::move(sources));
    ASSERT_TRUE(renderer_);

    RouterParts parts;
    // The router and the account handler get the same manager, and accounts_ keeps it for the
    // tests, so a password set by a test is known to the login route.
    parts.accounts = NewAccountManager(store_);
    parts.account_handler = NewAccountHandler({NewBaseHandler(renderer_), store_, parts.accounts});
    parts.audit_log_handler = std::make_shared<AuditLogHandler>(AuditLogHandler::Deps{NewBaseHandler(renderer_), store_});
    accounts_ = parts.accounts;
    HTTPConfig http;
    // The same address as in the process-wide configuration above. The router receives its
    // settings as a parameter, so both have to be kept equal.
    http.BaseURL = "https://manager.example";
    auto h = Router(parts, http);
    ASSERT_TRUE(h);
    handler_ = std::move(*h);
  }
  void TearDown() override {
    SetServerAccountOptions({false});
    fs::remove_all(dir_);
  }

  Account Stored(const std::string& name, GroupID group, std::string_view password = "") {
    // Done, so that "admin" is not sent into the first-run intro.
    Account a = fixture::AccountIn(name, group, true);
    // ChangePassword fills the hash and salt into a itself, so the save below writes them again
    // and the returned account can be compared with a later Reload. An empty password leaves the
    // account without one.
    if (!password.empty()) {
      EXPECT_TRUE(accounts_->ChangePassword(ctx_, a, password, nullptr));
    }
    return fixture::Stored(*store_, a, ctx_);
  }
  // A browser logged in as a, without going through the password check.
  Browser As(const Account& a) {
    Browser b;
    // Builds the data cookie for the account directly. No remember-me login session is created, so
    // tests about login sessions go through the login form instead.
    b.cookies[cookiesession::kDataSession] = fixture::SessionFor(a);
    return b;
  }

  // Extra headers are set after the browser has built its request, so they can replace the ones it
  // sent, which the cross-site test relies on. The answer's cookies go back into the browser
  // before the recorder is returned.
  Recorder Do(Browser& b, const std::string& method, const std::string& target, const std::string& body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    httpd::Request r = b.Request(method, target, body);
    for (const auto& [k, v] : headers) r.headers.Set(k, v);
    Recorder w;
    handler_(w, r);
    b.Take(w);
    return w;
  }

  // Reads the account as stored now, since the caller's copy does not follow changes made through
  // the pages. A missing account fails the test and yields an empty one, so the caller's next
  // field access is still valid.
  Account Reload(const Account& a) {
    auto found = store_->FindAccountByID(a.ID.String());
    EXPECT_TRUE(found) << a.Name;
    return found ? *found : Account{};
  }

  std::vector<std::string> AuditActions() { return fixture::AuditActions(*store_); }

  static bool Has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }

  std::string dir_;
  std::shared_ptr<ManagerStore> store_;
  std::shared_ptr<Renderer> renderer_;
  std::shared_ptr<AccountManager> accounts_;
  httpd::Handler handler_;
  Context ctx_ = audit::WithInternalActor(Context::Background(), "Test");
};

TEST_F(AccountPagesTest, OneTimePasswordLoginLeadsToCreatingAPassword) {
  Browser admin = As(Stored("admin", permissions::AdminGroupID));
  Recorder form = Do(admin, "GET", "/accounts/new");
  ASSERT_EQ(form.status, 200) << form.body;
  auto at = form.body.find("id=\"one-time-password\">");
  ASSERT_NE(at, std::string::npos);
  // The marker id="one-time-password"> is 23 characters long (4 + 17 + 2), so at + 23 is the first
  // character of the password, which is 12 characters long.
  std::string otp = form.body.substr(at + 23, 12);
  // The password shown to the administrator is also posted back by the form, and the account is
  // created with the posted value. The two must be equal or the user would be given a password
  // that does not work.
  EXPECT_NE(form.body.find("name=\"DefaultPassword\" value=\"" + otp + "\""), std::string::npos);

  Recorder created = Do(admin, "POST", "/accounts/new",
                        "Username=carla&GroupID=" + permissions::WriteGroupID.String() + "&DefaultPassword=" + otp);
  ASSERT_EQ(created.status, 302) << created.body;
  EXPECT_EQ(created.headers.Get("Location"), "/accounts");
  EXPECT_TRUE(Has(admin.Flashes("info"), "Account successfully created"));
  auto carla = store_->FindAccountByName("carla");
  ASSERT_TRUE(carla);
  EXPECT_EQ(carla->PermissionGroup, permissions::WriteGroupID);
  EXPECT_NE(carla->DefaultPassword, otp) << "the one-time password is stored hashed";

  Browser b;
  Recorder page = Do(b, "GET", "/login");
  ASSERT_EQ(page.status, 200);
  for (const char* name : {"name=\"Username\"", "name=\"Password\"", "name=\"RememberMe\"", "action=\"/login\""}) {
    EXPECT_NE(page.body.find(name), std::string::npos) << name;
  }
  Recorder login = Do(b, "POST", "/login", "Username=carla&Password=" + otp);
  ASSERT_EQ(login.status, 302);
  // The login succeeds but leads to the password page, which is how the route turns the manager's
  // ErrAccountNeedsPassword into something the user can act on.
  EXPECT_EQ(login.headers.Get("Location"), "/account/new-password");
  Recorder create = Do(b, "GET", "/account/new-password");
  ASSERT_EQ(create.status, 200);
  EXPECT_NE(create.body.find("Thanks for logging in. We need you to set up a permanent password for your account."),
            std::string::npos);
  EXPECT_NE(create.body.find("Create Password"), std::string::npos);
  // Someone who came in with a one-time password has no permanent one to confirm, so the current
  // password is not asked for; the erin test covers the other case.
  EXPECT_EQ(create.body.find("name=\"CurrentPassword\""), std::string::npos);

  Recorder mismatch = Do(b, "POST", "/account/new-password", "Password=first-pick&RepeatPassword=other");
  // A refused form is shown again with status 200, while an accepted one redirects. The tests rely
  // on that difference.
  EXPECT_EQ(mismatch.status, 200);
  EXPECT_NE(mismatch.body.find("Your passwords must match"), std::string::npos);
  Recorder set = Do(b, "POST", "/account/new-password", "Password=first-pick&RepeatPassword=first-pick");
  ASSERT_EQ(set.status, 302);
  EXPECT_EQ(set.headers.Get("Location"), "/");
  EXPECT_TRUE(Has(b.Flashes("info"), "Your password was successfully changed!"));
  // The account now has a salt and no one-time password left, so carla's next login goes through
  // the permanent password.
  EXPECT_TRUE(Reload(*carla).HasSetPassword());
  // Only secret fields changed: the save leaves no audit entry with a diff to show.

  // Logged in: the login page sends home without a word.
  auto flashes_before = b.Flashes("info");
  Recorder again = Do(b, "GET", "/login");
  EXPECT_EQ(again.status, 302);
  EXPECT_EQ(again.headers.Get("Location"), "/");
  // Compares the messages before and after, because the one about the changed password may still
  // be waiting in the session.
  EXPECT_EQ(b.Flashes("info"), flashes_before);

  Recorder out = Do(b, "GET", "/logout");
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(Do(b, "GET", "/account/settings").headers.Get("Location"), "/");
  Browser fresh;
  Recorder permanent = Do(fresh, "POST", "/login", "Username=carla&Password=first-pick");
  // With a permanent password the login leads to the home page and no longer to the password page.
  EXPECT_EQ(permanent.headers.Get("Location"), "/");
  EXPECT_TRUE(Has(fresh.Flashes("info"), "Thanks for logging in!"));
}

TEST_F(AccountPagesTest, LoginRefusalsLookTheSame) {
  Stored("dana", permissions::ReadGroupID, "correct-horse");
  // The first body has a known name with a wrong password, the second a name that does not exist.
  // The manager tells the two apart; the page must not, or it would reveal which accounts exist.
  for (const char* body : {"Username=dana&Password=wrong", "Username=nobody&Password=x"}) {
    Browser b;
    Recorder w = Do(b, "POST", "/login", body);
    EXPECT_EQ(w.status, 200) << body;
    EXPECT_NE(w.body.find("Invalid username or password. Check your details and try again."), std::string::npos)
        << body;
    // The text searched for is the password typed in the first case, so the page's own wording
    // must not contain "wrong" either.
    EXPECT_EQ(w.body.find("wrong"), std::string::npos) << "the typed password is never shown";
  }
}

TEST_F(AccountPagesTest, ChangingAPasswordChecksTheCurrentOneFirst) {
  Account erin = Stored("erin", permissions::ReadGroupID, "old-secret");
  Browser b = As(erin);
  Recorder page = Do(b, "GET", "/account/new-password");
  EXPECT_NE(page.body.find("Change Password"), std::string::npos);
  EXPECT_NE(page.body.find("name=\"CurrentPassword\""), std::string::npos);

  // A wrong current password is the only complaint, though the repeat differs too.
  Recorder wrong =
      Do(b, "POST", "/account/new-password", "CurrentPassword=guess&Password=new-secret&RepeatPassword=nope");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_NE(wrong.body.find("Unable to change your password"), std::string::npos);
  EXPECT_EQ(wrong.body.find("Your passwords must match"), std::string::npos);
  // Comparing the stored hash shows that the refusal changed nothing, which the status of 200
  // alone would not prove.
  EXPECT_EQ(Reload(erin).PasswordHash, erin.PasswordHash);

  Recorder ok = Do(b, "POST", "/account/new-password",
                   "CurrentPassword=old-secret&Password=new-secret&RepeatPassword=new-secret");
  EXPECT_EQ(ok.status, 302);
  EXPECT_NE(Reload(erin).PasswordHash, erin.PasswordHash);
}

TEST_F(AccountPagesTest, OwnPagesNeedALogin) {
  SetServerAccountOptions({true});  // Free Access is not a login
  // The session ID in the last path is well formed, so the redirect comes from the missing login
  // and not from a malformed ID, which would give 400.
  for (const char* path : {"/account/new-password", "/account/settings", "/account/dismiss-changelog",
                           "/account/dismiss-intro", "/account/delete-login-session/8e9a2c1e-7a0e-4f4f-9b7e-0b1b0c0d0e0f"}) {
    Browser visitor;
    Recorder w = Do(visitor, "GET", path);
    EXPECT_EQ(w.status, 302) << path;
    EXPECT_EQ(w.headers.Get("Location"), "/") << path;
    EXPECT_TRUE(Has(visitor.Flashes("error"), "You do not have permission to view this page.")) << path;
  }
}

TEST_F(AccountPagesTest, DismissingTheChangelogAndTheIntro) {
  Account old = Stored("fred", permissions::ReadGroupID);
  // Any version older than the running build would do; the point is that dismissing the changelog
  // moves it to BuildVersion.
  old.LastSeenVersion = "v1.0.0";
  ASSERT_TRUE(store_->UpsertAccount(ctx_, old));
  Browser b = As(old);
  Recorder w = Do(b, "GET", "/account/dismiss-changelog");
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(w.body.empty());
  EXPECT_EQ(Reload(old).LastSeenVersion, BuildVersion);
  // The two notices are dismissed independently: the changelog route must leave the intro flag as
  // it was.
  EXPECT_FALSE(Reload(old).HasSeenIntroPopup);
  EXPECT_EQ(Do(b, "GET", "/account/dismiss-intro").status, 200);
  EXPECT_TRUE(Reload(old).HasSeenIntroPopup);
}

TEST_F(AccountPagesTest, LoginSessionsAreListedAndRemovedOnlyByTheirOwner) {
  Stored("gail", permissions::ReadGroupID, "gail-pass");
  Stored("hank", permissions::ReadGroupID, "hank-pass");
  // Three separate cookie jars: two browsers of the same user and one of another. Logging in with
  // RememberMe is what creates the login sessions the settings page lists.
  Browser gail, gail_elsewhere, hank;
  ASSERT_EQ(Do(gail, "POST", "/login", "Username=gail&Password=gail-pass&RememberMe=1").status, 302);
  ASSERT_EQ(Do(gail_elsewhere, "POST", "/login", "Username=gail&Password=gail-pass&RememberMe=1").status, 302);
  ASSERT_EQ(Do(hank, "POST", "/login", "Username=hank&Password=hank-pass&RememberMe=1").status, 302);
  Account g = *store_->FindAccountByName("gail");
  Account h = *store_->FindAccountByName("hank");
  ASSERT_EQ(g.LoginSessionIDs->size(), 2u);
  std::string hanks = *h.LoginSessionIDs->begin();

  Recorder page = Do(gail, "GET", "/account/settings");
  ASSERT_EQ(page.status, 200) << page.body;
  size_t rows = 0;
  // Counts the rows by searching again from one character past the last hit. The ++at in the loop
  // header makes that step, and without it the same row would be found forever.
  for (size_t at = 0; (at = page.body.find("class=\"login-session\"", at)) != std::string::npos; ++at) ++rows;
  EXPECT_EQ(rows, 2u);
  EXPECT_NE(page.body.find("Current Session"), std::string::npos);
  // Hank's selector must not appear on Gail's page, since the selector is what the delete link
  // takes.
  EXPECT_EQ(page.body.find(hanks), std::string::npos);

  // A session that belongs to someone else gets the same 400 as a malformed ID, so the answer does
  // not reveal that the session exists; the check below confirms it was not removed.
  EXPECT_EQ(Do(gail, "GET", "/account/delete-login-session/" + hanks).status, 400);
  EXPECT_EQ(Do(gail, "GET", "/account/delete-login-session/not-a-uuid").status, 400);
  EXPECT_TRUE(store_->FindLoginSessionByID(hanks));

  // Every session has its log-out link, the current one too; the other browser's
  // is the one not marked current.
  std::string other;
  for (const auto& s : *g.LoginSessionIDs) {
    EXPECT_NE(page.body.find("href=\"/account/delete-login-session/" + s + "\">Log out</a>"), std::string::npos) << s;
    size_t row = page.body.find("data-selector=\"" + s + "\"");
    ASSERT_NE(row, std::string::npos) << s;
    // Cuts out the text from this session's selector to the end of its table row, so that a
    // "Current Session" label in another row is not taken for this one's.
    std::string cells = page.body.substr(row, page.body.find("</tr>", row) - row);
    if (cells.find("Current Session") == std::string::npos) other = s;
  }
  ASSERT_FALSE(other.empty()) << "the other browser's session is listed";
  Recorder removed = Do(gail, "GET", "/account/delete-login-session/" + other);
  EXPECT_EQ(removed.status, 302);
  // The route returns to the page the request came from, which for this browser is the accounts
  // list set as its referer.
  EXPECT_EQ(removed.headers.Get("Location"), gail.referer);
  EXPECT_TRUE(Has(gail.Flashes("info"), "Login session was removed successfully."));
  EXPECT_EQ(Reload(g).LoginSessionIDs->size(), 1u);
  // The other browser is logged out at its next request.
  EXPECT_EQ(Do(gail_elsewhere, "GET", "/account/settings").headers.Get("Location"), "/");
  EXPECT_TRUE(Has(gail_elsewhere.Flashes("info"), "You have been logged out."));
  // Removing the other session must leave the browser that asked for it logged in.
  EXPECT_EQ(Do(gail, "GET", "/account/settings").status, 200);
}

TEST_F(AccountPagesTest, ManagingAccountsShowsTheLinksEachRowAllows) {
  Account admin = Stored("admin", permissions::AdminGroupID);
  Account ivy = Stored("ivy", permissions::AdminGroupID);
  Account joe = Stored("joe", permissions::ReadGroupID);
  Browser b = As(ivy);
  Recorder w = Do(b, "GET", "/accounts");
  ASSERT_EQ(w.status, 200) << w.body;
  // Ivy is an administrator too, yet the admin account offers her no edit link, only a delete
  // link.
  EXPECT_EQ(w.body.find("/accounts/edit/" + admin.ID.String()), std::string::npos);
  EXPECT_NE(w.body.find("/accounts/delete/" + admin.ID.String()), std::string::npos);
  EXPECT_NE(w.body.find("/accounts/edit/" + ivy.ID.String()), std::string::npos);
  // On one's own row it is the reverse: edit is offered and delete is not, in line with
  // DeletingAccounts, where deleting oneself is refused.
  EXPECT_EQ(w.body.find("/accounts/delete/" + ivy.ID.String()), std::string::npos);
  EXPECT_NE(w.body.find("/accounts/delete/" + joe.ID.String()), std::string::npos);
  // Locked groups offer no edit or delete link.
  EXPECT_EQ(w.body.find("/accounts/group/" + permissions::AdminGroupID.String() + "/edit"), std::string::npos);
  EXPECT_EQ(w.body.find("/accounts/group/" + permissions::PublicGroupID.String() + "/delete"), std::string::npos);
  // The two locks are separate. Public can be edited but not deleted, Admin cannot be edited, and
  // Read can be deleted.
  EXPECT_NE(w.body.find("/accounts/group/" + permissions::PublicGroupID.String() + "/edit"), std::string::npos);
  EXPECT_NE(w.body.find("/accounts/group/" + permissions::ReadGroupID.String() + "/delete"), std::string::npos);
  EXPECT_NE(w.body.find("Gridwarden will require all users to log in."), std::string::npos);

  Browser reader = As(joe);
  // A logged-in user without the permission is sent to the home page; a visitor who is not logged
  // in goes to the login page, as the public access test shows.
  EXPECT_EQ(Do(reader, "GET", "/accounts").headers.Get("Location"), "/");
}

TEST_F(AccountPagesTest, EditingAccounts) {
  Account admin = Stored("admin", permissions::AdminGroupID);
  Account kim = Stored("kim", permissions::AdminGroupID);
  Account leo = Stored("leo", permissions::ReadGroupID);
  Browser b = As(kim);

  Recorder form = Do(b, "GET", "/accounts/edit/" + leo.ID.String());
  ASSERT_EQ(form.status, 200);
  EXPECT_NE(form.body.find("/accounts/reset-password/" + leo.ID.String()), std::string::npos);
  EXPECT_NE(form.body.find("value=\"" + permissions::ReadGroupID.String() + "\" selected"), std::string::npos);
  // The edit form has no one-time password field: a new password is handed out by the reset link,
  // not by editing.
  EXPECT_EQ(form.body.find("DefaultPassword"), std::string::npos);

  Recorder moved = Do(b, "POST", "/accounts/edit/" + leo.ID.String(),
                      "Username=leon&GroupID=" + permissions::DeleteGroupID.String());
  EXPECT_EQ(moved.status, 302);
  EXPECT_TRUE(Has(b.Flashes("info"), "Account successfully edited"));
  EXPECT_EQ(Reload(leo).Name, "leon");
  EXPECT_EQ(Reload(leo).PermissionGroup, permissions::DeleteGroupID);
  // The audit entry carries the name after the change, "leon", together with the ID, which stays
  // the same.
  EXPECT_TRUE(Has(AuditActions(), "Update account: leon (" + leo.ID.String() + ") -> accounts/" +
                                      leo.ID.String() + ".json"));

  // One's own account has no group choice and keeps its group.
  Recorder own_form = Do(b, "GET", "/accounts/edit/" + kim.ID.String());
  EXPECT_EQ(own_form.body.find("name=\"GroupID\""), std::string::npos);
  // The form is posted without a GroupID, as the page offers none for one's own account. The
  // missing field has to mean "keep the group" and must not be read as an empty or invalid group.
  EXPECT_EQ(Do(b, "POST", "/accounts/edit/" + kim.ID.String(), "Username=kimberly").status, 302);
  EXPECT_EQ(Reload(kim).PermissionGroup, permissions::AdminGroupID);

  // "admin" stored in another group still acts as Admin.
  EXPECT_EQ(Do(b, "POST", "/accounts/edit/" + admin.ID.String(),
               "Username=admin&GroupID=" + permissions::ReadGroupID.String())
                .status,
            302);
  // The stored group really is Read now. The account list still opens because Account::Group goes
  // by the name "admin" and does not look at the stored group.
  EXPECT_EQ(Reload(admin).PermissionGroup, permissions::ReadGroupID);
  Browser as_admin = As(admin);
  EXPECT_EQ(Do(as_admin, "GET", "/accounts").status, 200);

  // A malformed account ID or a missing one-time password gives 400, while a group that cannot be
  // parsed, an empty one included, or an unknown account gives 500. Changing the order of checks
  // in the handler can change these numbers.
  struct Refusal {
    std::string method, target, body;
    int status;
  } refusals[] = {
      {"POST", "/accounts/edit/" + leo.ID.String(), "Username=x&GroupID=nonsense", 500},
      {"POST", "/accounts/new", "Username=x&GroupID=&DefaultPassword=abcdefgh1234", 500},
      {"POST", "/accounts/new", "Username=x&GroupID=" + permissions::ReadGroupID.String(), 400},
      {"GET", "/accounts/edit/not-a-uuid", "", 400},
      {"GET", "/accounts/edit/" + Uuid::NewV4().String(), "", 500},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(Do(b, c.method, c.target, c.body).status, c.status) << c.method << " " << c.target << " " << c.body;
  }
  // The two refused creations used the name "x", so finding it would mean that an account was
  // saved before the checks had finished.
  EXPECT_FALSE(store_->FindAccountByName("x"));
}

TEST_F(AccountPagesTest, DeletingAccounts) {
  Account mia = Stored("mia", permissions::AdminGroupID);
  Account ned = Stored("ned", permissions::ReadGroupID);
  Browser b = As(mia);
  Recorder own = Do(b, "GET", "/accounts/delete/" + mia.ID.String());
  EXPECT_EQ(own.status, 302);
  EXPECT_EQ(own.headers.Get("Location"), b.referer);
  // The refusal arrives as a redirect like a success does, so the message and the account still
  // being in the store are what tell the two apart.
  EXPECT_TRUE(Has(b.Flashes("error"), "You can't delete your own account!"));
  EXPECT_TRUE(store_->FindAccountByID(mia.ID.String()));

  EXPECT_EQ(Do(b, "GET", "/accounts/delete/" + ned.ID.String()).status, 302);
  EXPECT_TRUE(Has(b.Flashes("info"), "Account successfully deleted"));
  EXPECT_FALSE(store_->FindAccountByID(ned.ID.String()));
  EXPECT_EQ(Do(b, "GET", "/accounts/delete/x").status, 400);
}

TEST_F(AccountPagesTest, ResettingAPasswordShowsItOnceAndEndsEveryLogin) {
  Account olga = Stored("olga", permissions::AdminGroupID);
  Stored("pat", permissions::ReadGroupID, "pat-pass");
  Browser pat;
  ASSERT_EQ(Do(pat, "POST", "/login", "Username=pat&Password=pat-pass&RememberMe=1").status, 302);
  Account p = *store_->FindAccountByName("pat");

  Browser b = As(olga);
  Recorder w = Do(b, "GET", "/accounts/reset-password/" + p.ID.String());
  EXPECT_EQ(w.status, 302);
  auto flashes = b.Flashes("info");
  // Exactly one message is expected, because the password is cut out of flashes[0] below.
  ASSERT_EQ(flashes.size(), 1u);
  const std::string prefix = "We have autogenerated a new password for pat, it is: ";
  // rfind with start position 0 is a prefix test: it can match at the beginning of the text or not
  // at all.
  ASSERT_EQ(flashes[0].rfind(prefix, 0), 0u) << flashes[0];
  std::string otp = flashes[0].substr(prefix.size());
  EXPECT_EQ(otp.size(), 12u);
  // The stored password is hashed, so it cannot be compared with the shown one as text; the check
  // function does the comparison.
  EXPECT_TRUE(CheckOneTimePassword(Reload(p), otp));
  EXPECT_TRUE(Reload(p).PasswordHash.empty());
  // Every browser of pat's is logged out at its next request.
  Recorder next = Do(pat, "GET", "/account/settings");
  EXPECT_EQ(next.headers.Get("Location"), "/");
  EXPECT_TRUE(Has(pat.Flashes("info"), "You have been logged out."));

  std::string missing = Uuid::NewV4().String();
  Do(b, "GET", "/accounts/reset-password/" + missing);
  EXPECT_TRUE(Has(b.Flashes("error"), "Unable to reset account password"));
  // A reset for an account that does not exist is audited as failed, with the path the record
  // would have had.
  EXPECT_TRUE(Has(AuditActions(), "Failed Password reset -> accounts/" + missing + ".json"));
  // Passing -1 returns the complete log instead of one page, so the search below covers the
  // entries written by the reset and by the logins before it.
  auto entries = store_->ListAuditEntries(-1);
  ASSERT_TRUE(entries);
  for (const auto& entry : entries->entries) {
    // A changed record is audited with a diff, and the one-time password must not be readable
    // there by someone who may open the log.
    EXPECT_EQ(entry.Diff.find(otp), std::string::npos) << entry.Action;
  }
}

TEST_F(AccountPagesTest, TogglingPublicAccessTwiceComesBack) {
  Account quinn = Stored("quinn", permissions::AdminGroupID);
  Browser b = As(quinn);
  Browser visitor;
  EXPECT_EQ(Do(visitor, "GET", "/accounts/toggle-open").headers.Get("Location"), "/login");
  // Taken after the refused visit and before the first toggle, so the difference of 2 at the end
  // counts one entry for each successful toggle.
  auto before = AuditActions().size();

  EXPECT_EQ(Do(b, "GET", "/accounts/toggle-open").status, 302);
  EXPECT_TRUE(Has(b.Flashes("info"), "Server openness successfully changed"));
  EXPECT_TRUE(GetServerAccountOptions().IsOpen);
  // The setting lives both in memory and in the store. Both are checked after each toggle, since a
  // value changed in memory alone would be lost at the next start.
  ServerAccountOptions stored;
  ASSERT_TRUE(store_->GetMeta("server-account-options", stored));
  EXPECT_TRUE(stored.IsOpen);
  EXPECT_NE(Do(b, "GET", "/accounts").body.find("Gridwarden currently allows read-only public access."),
            std::string::npos);

  EXPECT_EQ(Do(b, "GET", "/accounts/toggle-open").status, 302);
  EXPECT_FALSE(GetServerAccountOptions().IsOpen);
  ASSERT_TRUE(store_->GetMeta("server-account-options", stored));
  EXPECT_FALSE(stored.IsOpen);
  EXPECT_EQ(AuditActions().size(), before + 2);
}

TEST_F(AccountPagesTest, DeletingGroups) {
  Account rex = Stored("rex", permissions::AdminGroupID);
  Account sam = Stored("sam", permissions::ReadGroupID);
  Browser b = As(rex);
  Recorder locked = Do(b, "GET", "/accounts/group/" + permissions::PublicGroupID.String() + "/delete");
  EXPECT_EQ(locked.status, 302);
  // Deleting a locked group is answered with the success message although nothing is deleted, so
  // the zero Deleted time is the real evidence.
  EXPECT_TRUE(Has(b.Flashes("info"), "Group deleted successfully"));
  EXPECT_TRUE(store_->FindGroupByID(permissions::PublicGroupID.String())->Deleted.IsZero());

  EXPECT_EQ(Do(b, "GET", "/accounts/group/" + permissions::ReadGroupID.String() + "/delete").status, 302);
  // An account in a deleted group is moved to No Access and not left pointing at a group that is
  // gone.
  EXPECT_EQ(Reload(sam).PermissionGroup, permissions::NoAccessGroupID);

  Do(b, "GET", "/accounts/group/" + Uuid::NewV4().String() + "/delete");
  EXPECT_TRUE(Has(b.Flashes("error"), "Could not delete group"));
  // A malformed ID is refused with 400 before any lookup, while a well-formed unknown one
  // redirects with an error message.
  EXPECT_EQ(Do(b, "GET", "/accounts/group/nope/delete").status, 400);
}

TEST_F(AccountPagesTest, AccountSettingsSaveOnlyWhenSomethingIsFilledIn) {
  Account zoe = Stored("zoe", permissions::WriteGroupID);
  Browser b = As(zoe);
  Recorder page = Do(b, "GET", "/account/settings?steamGUID=76561197960287930");
  ASSERT_EQ(page.status, 200) << page.body;
  for (const char* name : {"name=\"DriverName\"", "name=\"DriverGUID\"", "name=\"DriverTeam\""}) {
    EXPECT_NE(page.body.find(name), std::string::npos) << name;
  }
  // The group's keys, by category.
  EXPECT_NE(page.body.find("data-permission=\"gridwarden.preset.edit\""), std::string::npos);
  EXPECT_EQ(page.body.find("data-permission=\"gridwarden.accounts.manage\""), std::string::npos);

  // The Updated time serves as the witness: a save moves it, so an equal value after the empty
  // form shows that nothing was written.
  Time updated = Reload(zoe).Updated;
  Recorder empty = Do(b, "POST", "/account/settings", "DriverName=&DriverGUID=&DriverTeam=");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(Reload(zoe).Updated, updated);

  // In a form body "+" stands for a space, so "Zoe+Q" is stored as "Zoe Q". One filled field is
  // enough for a save, and the empty team stays empty.
  Recorder saved = Do(b, "POST", "/account/settings", "DriverName=Zoe+Q&DriverGUID=76561197960287930&DriverTeam=");
  EXPECT_EQ(saved.status, 302);
  EXPECT_EQ(saved.headers.Get("Location"), "/");
  EXPECT_TRUE(Has(b.Flashes("info"), "Your details were successfully changed!"));
  Account now = Reload(zoe);
  EXPECT_EQ(now.DriverName, "Zoe Q");
  EXPECT_EQ(now.GUID, "76561197960287930");
  EXPECT_EQ(now.Team, "");
  EXPECT_TRUE(Has(AuditActions(), "Update account -> accounts/" + zoe.ID.String() + ".json"));
}

TEST_F(AccountPagesTest, LockedGroupsCannotBeEdited) {
  Browser b = As(Stored("abe", permissions::AdminGroupID));
  // These are the two built-in groups locked against editing. Opening the form and posting it are
  // both tried, because hiding the form alone would not stop a request sent by hand.
  for (const GroupID& id : {permissions::AdminGroupID, permissions::NoAccessGroupID}) {
    EXPECT_EQ(Do(b, "GET", "/accounts/group/" + id.String() + "/edit").status, 403) << id.String();
    EXPECT_EQ(Do(b, "POST", "/accounts/group/" + id.String() + "/edit", "Name=Mine").status, 403) << id.String();
  }
  EXPECT_EQ(store_->FindGroupByID(permissions::AdminGroupID.String())->Name, "Admin");
  // An unknown group gives 404 here, whereas the account pages answer an unknown account with 500.
  EXPECT_EQ(Do(b, "GET", "/accounts/group/" + Uuid::NewV4().String() + "/edit").status, 404);
  EXPECT_EQ(Do(b, "GET", "/accounts/group/not-a-uuid/edit").status, 400);
}

TEST_F(AccountPagesTest, CreatingAndEditingGroups) {
  Browser b = As(Stored("bea", permissions::AdminGroupID));
  Recorder blank = Do(b, "GET", "/accounts/groups/new");
  ASSERT_EQ(blank.status, 200) << blank.body;
  EXPECT_NE(blank.body.find("Create Group"), std::string::npos);
  EXPECT_NE(blank.body.find("action=\"/accounts/groups/new\""), std::string::npos);
  EXPECT_NE(blank.body.find("type=\"checkbox\" name=\"gridwarden.preset.edit\""), std::string::npos) << blank.body;
  // The lock is not offered in the form, and the post below sends it anyway to check that it is
  // ignored.
  EXPECT_EQ(blank.body.find("name=\"EditLocked\""), std::string::npos);

  // "on" is what a browser without the page script posts: it grants nothing.
  Recorder created = Do(b, "POST", "/accounts/groups/new",
                        "Name=Stewards&Description=Race+control&gridwarden.preset.list=1&gridwarden.preset.edit=on"
                        "&gridwarden.accounts.manage=0&EditLocked=1");
  ASSERT_EQ(created.status, 302) << created.body;
  EXPECT_EQ(created.headers.Get("Location"), "/accounts");
  EXPECT_TRUE(Has(b.Flashes("info"), "Successfully updated permissions for group: Stewards"));
  std::optional<Group> stewards;
  auto groups = store_->ListGroups();
  ASSERT_TRUE(groups);
  // The new group's ID is generated by the server and the redirect does not reveal it, so the
  // group is looked up by its name.
  for (const auto& g : *groups) {
    if (g.Name == "Stewards") stewards = g;
  }
  ASSERT_TRUE(stewards);
  EXPECT_EQ(stewards->Description, "Race control");
  // Of the three posted keys just the one with value 1 is granted: list=1 counts, edit=on and
  // manage=0 do not.
  EXPECT_EQ(stewards->Permissions.Permissions, std::set<std::string>{"gridwarden.preset.list"});
  EXPECT_FALSE(stewards->EditLocked);
  // The grant must already be in force in the running permissions app, not merely in the stored
  // file; the registrar set in SetUp carries it over.
  EXPECT_TRUE(PermissionsApp().GroupHasPermission(stewards->ID(), PermissionPresetList));

  Account carl = Stored("carl", stewards->ID());
  const std::string edit = "/accounts/group/" + stewards->ID().String() + "/edit";
  Recorder form = Do(b, "GET", edit);
  ASSERT_EQ(form.status, 200);
  // Carl is the one member, and naming him warns the editor whose permissions are about to change.
  EXPECT_NE(form.body.find("Editing this group will change the permissions for the following accounts: carl"),
            std::string::npos);
  EXPECT_NE(form.body.find("name=\"gridwarden.preset.list\" id=\"gridwarden.preset.list\" checked"),
            std::string::npos);

  ASSERT_EQ(Do(b, "POST", edit, "Name=Stewards&Description=&gridwarden.preset.delete=1").status, 302);
  // The posted keys replace the old set and are not added to it. The form omits preset.list, so
  // that key is gone and preset.delete alone remains.
  EXPECT_EQ(store_->FindGroupByID(stewards->ID().String())->Permissions.Permissions,
            std::set<std::string>{"gridwarden.preset.delete"});
  Browser as_carl = As(carl);
  EXPECT_EQ(Do(as_carl, "GET", "/accounts").status, 302);

  // The Public group is offered and granted read keys only.
  const std::string pub = "/accounts/group/" + permissions::PublicGroupID.String() + "/edit";
  Recorder pub_form = Do(b, "GET", pub);
  EXPECT_EQ(pub_form.body.find("name=\"gridwarden.preset.edit\""), std::string::npos);
  EXPECT_NE(pub_form.body.find("name=\"gridwarden.preset.list\""), std::string::npos);
  ASSERT_EQ(Do(b, "POST", pub, "Name=Public&gridwarden.preset.edit=1&gridwarden.calendar.view=1").status, 302);
  // Hiding the checkbox is not relied on: preset.edit is posted for Public by hand and dropped,
  // while the read key calendar.view is kept.
  EXPECT_EQ(store_->FindGroupByID(permissions::PublicGroupID.String())->Permissions.Permissions,
            std::set<std::string>{"gridwarden.calendar.view"});
}

// Every GET route that changes something refuses a request from another site.
TEST_F(AccountPagesTest, StateChangingRoutesRefuseOtherSites) {
  Account tess = Stored("tess", permissions::AdminGroupID);
  // One ID serves both as an account and as a login session in the paths below. That works because
  // the requests are refused before the ID is looked up.
  std::string id = Stored("uma", permissions::ReadGroupID).ID.String();
  for (const std::string& path : {
           std::string("/logout"),
           "/account/delete-login-session/" + id,
           std::string("/account/dismiss-changelog"),
           std::string("/account/dismiss-intro"),
           "/accounts/delete/" + id,
           "/accounts/reset-password/" + id,
           std::string("/accounts/toggle-open"),
           "/accounts/group/" + permissions::ReadGroupID.String() + "/delete",
       }) {
    // The browser has a valid administrator session, so the 403 cannot come from missing
    // permissions; it has to come from the cross-site headers.
    Browser b = As(tess);
    Recorder w = Do(b, "GET", path, "", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://evil.example"}});
    EXPECT_EQ(w.status, 403) << path;
  }
  // Checks the effects as well as the status: a route that acted first and refused afterwards
  // would still answer 403.
  EXPECT_TRUE(store_->FindAccountByID(id));
  EXPECT_FALSE(GetServerAccountOptions().IsOpen);
}

// ---- Audit log ----

class AuditLogPagesTest : public AccountPagesTest {
 protected:
  // The entries lie one second apart, which gives them a definite order. With n = 31, "Entry 30"
  // is the newest and "Entry 0" the oldest.
  void AddEntries(int n) {
    Time base = Time::Now();
    for (int i = 0; i < n; ++i) {
      audit::LogEntry e = audit::NewLogEntryWithAction(ctx_, "Entry " + std::to_string(i), "t");
      e.Time = base.Add(Duration::Seconds(i));
      ASSERT_TRUE(store_->AddAuditEntry(ctx_, e));
    }
  }
  static int Rows(const std::string& body) {
    int n = 0;
    for (size_t at = 0; (at = body.find("class=\"audit-entry\"", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  // Saving groups and accounts writes audit entries of its own. Tests call this after creating
  // their account, so that row counts cover just the entries they add.
  void Clear() {
    auto all = store_->ListAuditEntries(-1);
    ASSERT_TRUE(all);
    for (const auto& e : all->entries) ASSERT_TRUE(store_->DeleteAuditEntry(e));
  }
};

TEST_F(AuditLogPagesTest, PagesOfThirtyNewestFirst) {
  Browser b = As(Stored("vera", permissions::AdminGroupID));
  Clear();
  Recorder empty = Do(b, "GET", "/audit-logs");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(Rows(empty.body), 0);
  EXPECT_EQ(empty.body.find("id=\"pagination\""), std::string::npos);
  EXPECT_NE(empty.body.find("/audit-logs/download.csv"), std::string::npos);

  AddEntries(31);
  // With 31 entries, page 0 holds Entry 30 down to Entry 1 and page 1 holds Entry 0. A negative or
  // non-numeric page falls back to page 0, and a page past the end is an empty page with status
  // 200, not an error.
  struct Case {
    std::string query;
    int rows;
    std::string first;  // an action on the page
  } cases[] = {
      {"", 30, "Entry 30"},     {"?page=0", 30, "Entry 1"}, {"?page=1", 1, "Entry 0"},
      {"?page=-3", 30, "Entry 30"}, {"?page=x", 30, "Entry 30"}, {"?page=7", 0, ""},
  };
  for (const auto& c : cases) {
    Recorder w = Do(b, "GET", "/audit-logs" + c.query);
    ASSERT_EQ(w.status, 200) << c.query;
    EXPECT_EQ(Rows(w.body), c.rows) << c.query;
    if (!c.first.empty()) {
      // The "<" that follows the action in the page ends the match, so "Entry 1<" is not found in
      // "Entry 10" or "Entry 19".
      EXPECT_NE(w.body.find(c.first + "<"), std::string::npos) << c.query;
    }
  }
  Recorder first = Do(b, "GET", "/audit-logs");
  EXPECT_EQ(first.body.find("Entry 0<"), std::string::npos);
  EXPECT_NE(first.body.find("href=\"/audit-logs?page=1\""), std::string::npos);
}

TEST_F(AuditLogPagesTest, RowsShowTheRequestAndTheDiff) {
  Browser b = As(Stored("wade", permissions::AdminGroupID));
  Clear();
  // Wraps the test context in a user and in request details. The user agent contains markup on
  // purpose, because a client can send any text there.
  Context web = audit::WithNetInfo(audit::WithActor(ctx_, "id", "wade", false),
                                   {"POST", "/presets/edit/1", "192.0.2.7", "<b>Agent</b>"});
  audit::LogEntry e = audit::NewLogEntry(audit::WithAction(web, "Save preset"), "presets/1.json",
                                         "diff presets/1.json presets/1.json\n-\"a\"\n+\"b\"\n");
  ASSERT_TRUE(store_->AddAuditEntry(ctx_, e));
  // The second entry comes from an internal actor with no web request behind it, so its row has to
  // render without method or address and marks the name as automated.
  ASSERT_TRUE(store_->AddAuditEntry(
      ctx_, audit::NewLogEntryWithAction(audit::WithInternalActor(ctx_, "Scheduler"), "Start", "servers/0")));
  Recorder w = Do(b, "GET", "/audit-logs");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_NE(w.body.find("<code>POST /presets/edit/1</code>"), std::string::npos);
  EXPECT_NE(w.body.find("Scheduler (Automated)"), std::string::npos);
  EXPECT_NE(w.body.find("192.0.2.7"), std::string::npos);
  EXPECT_NE(w.body.find("&lt;b&gt;Agent&lt;/b&gt;"), std::string::npos);
  // The raw tag must not reach the page; together with the line above this shows that the text is
  // escaped and neither dropped nor inserted as markup.
  EXPECT_EQ(w.body.find("<b>Agent</b>"), std::string::npos);
  EXPECT_NE(w.body.find("Expand"), std::string::npos);
}

TEST_F(AuditLogPagesTest, CSVHoldsEveryEntry) {
  Browser b = As(Stored("xena", permissions::AdminGroupID));
  Clear();
  Recorder empty = Do(b, "GET", "/audit-logs/download.csv");
  ASSERT_EQ(empty.status, 200);
  // An empty log still gives a valid file: the heading line alone, ended by CR and LF.
  EXPECT_EQ(empty.body, "Time,Action,User,Method,URL,Remote Address,User Agent\r\n");
  EXPECT_EQ(empty.headers.Get("Content-Type"), "text/csv");
  EXPECT_EQ(empty.headers.Get("Content-Disposition"), "attachment;filename=\"Audit_Logs.csv\"");

  AddEntries(31);
  Recorder all = Do(b, "GET", "/audit-logs/download.csv");
  // 31 entries and the heading make 32 line ends, so the download holds the whole log and does not
  // stop at the 30 rows of a page.
  EXPECT_EQ(std::count(all.body.begin(), all.body.end(), '\n'), 32);
  EXPECT_NE(all.body.find(",Entry 0,"), std::string::npos);

  // The download needs the same permission as the page; otherwise a reader could fetch as a file
  // what the page refuses to show.
  Browser reader = As(Stored("yan", permissions::ReadGroupID));
  for (const char* path : {"/audit-logs", "/audit-logs/download.csv"}) {
    Recorder w = Do(reader, "GET", path);
    EXPECT_EQ(w.status, 302) << path;
    EXPECT_EQ(w.headers.Get("Location"), "/") << path;
  }
}

}  // namespace
}  // namespace orvalo
