/*
 * Exercises logins, remember-me sessions, password changes, public access and group deletion
 * against a store in a temporary directory. A Browser value carries the cookies: Login and Visit
 * build a request from it, run the manager on it and then take the recorded answer back, so a
 * later call sees what an earlier answer set or deleted. Visit goes through the middleware and
 * reports whether the inner handler ran and as whom, which tells a logged-in browser from a
 * refused one. Configuration, session store, public-access switch and permissions app are
 * process-wide, so SetUp puts them in a known state before the test body runs.
 */
#include "orvalo/accounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "libs/passwords/passwords.h"
#include "orvalo/config.h"
#include "orvalo/fixture_test.h"
#include "orvalo/maintenance_adapters.h"
#include "orvalo/version.h"
#include "pkg/logging/logging.h"

namespace orvalo {
namespace {

namespace fs = std::filesystem;
using httprouter::NewRequest;
using httprouter::Recorder;

// scrypt(N 16384, r 8, p 1, 64 bytes) of "pit-lane-42" with the salt text below,
// made independently of this program.
constexpr const char* kFixtureSalt = "3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f3f";
// The 64 bytes are written as 128 hex digits, the form PasswordHash is compared in. Hash, salt
// text and "pit-lane-42" belong together: changing one of them without recomputing the hash breaks
// PasswordHashMatchesIndependentScrypt.
constexpr const char* kFixtureHash =
    "afe1b7d011819011c5b38215328e3fa17b8417f7b740e9f7679654c5dd1753c57fd8da699ccd131cddbaf67f87a4962e622d1fce333fc0"
    "3eac17d20b0c478dcc";

// Creates the key on the first call and returns the same object afterwards, because the
// permissions app outlives a single test. The namespace is activated before the key is made. The
// middle part of "accounts-test.things.view" is the category "things" that AccountMethods looks
// up.
const permissions::Permission& TestKey() {
  static const permissions::Permission key = [] {
    PermissionsApp().AddActiveNamespaces({"accounts-test"});
    return PermissionsApp().New(permissions::Type::Read, "accounts-test.things.view");
  }();
  return key;
}

using fixture::Browser;

class AccountsTest : public ::testing::Test {
 protected:
  // Store and manager share the same ManagerStore, so a test can change a record through store_
  // and see the manager react to it at the next request.
  void SetUp() override {
    dir_ = fixture::NewTempDir("accounts");
    store_ = NewManagerStore(dir_, StoreGame{}, 0);
    manager_ = NewAccountManager(store_);
    fixture::UseSessionStore("test-key");
    ManagerConfig c;
    c.Accounts.AdminPasswordOverride = "";
    // Replaces the whole process-wide configuration. AdminOverride installs a non-empty override
    // and leaves it there, so without this a later test could accept "let-me-in" for admin.
    SetConfig(c);
    SetServerAccountOptions({false});
    TestKey();
  }
  void TearDown() override {
    // The public-access switch outlives the fixture, so a test that opened it must not leave it
    // open for the next suite in the same process.
    SetServerAccountOptions({false});
    fs::remove_all(dir_);
  }

  // The account is saved without any password, permanent or one-time, so nobody can log in to it
  // until a test gives it one.
  Account Stored(std::string name, GroupID group = permissions::ReadGroupID) {
    return fixture::Stored(*store_, fixture::AccountIn(std::move(name), group), ctx_);
  }
  // The null request means that no browser's login is carried over to the new password.
  // PasswordChangeLogsOutOtherBrowsers passes a request instead and keeps that browser's login
  // session.
  Account WithPassword(std::string name, std::string_view password) {
    Account a = Stored(std::move(name));
    EXPECT_TRUE(manager_->ChangePassword(ctx_, a, password, nullptr));
    return a;
  }

  // Calls the manager directly, without a router. User and password go into the form body as they
  // are, so they must not contain characters that need form encoding, such as "&" or "+".
  Status Login(Browser& b, const std::string& user, const std::string& password, bool remember = false) {
    auto r = b.Request("POST", "/login",
                       "Username=" + user + "&Password=" + password + (remember ? "&RememberMe=1" : ""));
    Recorder w;
    Status st = manager_->Login(r, w);
    // Cookies are taken whatever the status is: a one-time password yields ErrAccountNeedsPassword
    // and still logs the browser in, and the following Visit depends on that cookie.
    b.Take(w);
    return st;
  }

  // Serves a request through the middleware; the handler notes who acts.
  struct Seen {
    Recorder w;
    // Stays false when the middleware answers by itself, for instance with the redirect after a
    // forced logout. The name is then empty too, so tests that must tell a logout from an
    // anonymous visit check this flag as well.
    bool served = false;
    std::string name;
    GroupID group;
    // Empty when the request has no one to act for, as for an anonymous visitor while public
    // access is closed.
    std::optional<audit::Actor> actor;
  };
  // The name, group and actor are copied out inside the handler, since the request they come from
  // is local to this call. Taking the answer at the end matters: cookies the middleware sets or
  // deletes take effect at the next Visit.
  Seen Visit(Browser& b) {
    Seen s;
    auto h = manager_->AttachAccountToRequest([&](httpd::ResponseWriter&, httpd::Request& r) {
      s.served = true;
      auto a = AccountFromRequest(r);
      s.name = a->Name;
      s.group = a->Group();
      s.actor = audit::ActorFrom(r.ctx);
    });
    auto r = b.Request("GET", "/");
    h(s.w, r);
    b.Take(s.w);
    return s;
  }

  std::vector<std::string> AuditActions() { return fixture::AuditActions(*store_); }

  std::string dir_;
  std::shared_ptr<ManagerStore> store_;
  std::shared_ptr<AccountManager> manager_;
  // Changes made by the tests themselves are attributed to an internal actor named "Test", not to
  // a logged-in user.
  Context ctx_ = audit::WithInternalActor(Context::Background(), "Test");
};

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST_F(AccountsTest, LoginWithPermanentPasswords) {
  Account bob = WithPassword("bob", "right-one");
  Account empty = Stored("nopass");
  Browser b;
  EXPECT_TRUE(Login(b, "bob", "right-one"));
  EXPECT_TRUE(b.cookies.count("_orvalo_data"));
  EXPECT_EQ(Visit(b).name, "bob");
  EXPECT_TRUE(Contains(AuditActions(), "Successful login -> accounts/" + bob.ID.String() + ".json"));

  // Unknown names and wrong passwords give different errors at this level; the login page is what
  // makes them look alike. The "nopass" row checks that an empty password does not match an
  // account whose stored hash is empty.
  struct Case {
    std::string user, password;
    Error want;
  } cases[] = {
      {"bob", "wrong", ErrInvalidUsernameOrPassword},
      {"bob", "", ErrInvalidUsernameOrPassword},
      {"Bob", "right-one", ErrAccountNotFound},  // names are case-sensitive
      {"nobody", "x", ErrAccountNotFound},
      {"nopass", "", ErrInvalidUsernameOrPassword},
  };
  for (const auto& c : cases) {
    // A new browser per case, because b is already logged in as bob and would make the anonymous
    // check below fail.
    Browser other;
    Status st = Login(other, c.user, c.password);
    ASSERT_FALSE(st) << c.user << "/" << c.password;
    EXPECT_TRUE(st.error().Is(c.want)) << c.user << ": " << st.error().Message();
    EXPECT_EQ(Visit(other).name, "") << c.user;
  }
  // A failed attempt is audited when the account exists, as for bob, and leaves no entry when the
  // name is unknown.
  auto actions = AuditActions();
  EXPECT_TRUE(Contains(actions, "Failed login (username: bob) -> bob"));
  EXPECT_FALSE(Contains(actions, "Failed login (username: nobody) -> nobody"));
}

TEST_F(AccountsTest, PasswordHashMatchesIndependentScrypt) {
  Account a = Stored("fixture");
  // Hash and salt are written straight into the record, bypassing ChangePassword, so the login
  // below compares against a value this program did not compute.
  a.PasswordSalt = kFixtureSalt;
  a.PasswordHash = kFixtureHash;
  ASSERT_TRUE(store_->UpsertAccount(ctx_, a));
  Browser b;
  EXPECT_TRUE(Login(b, "fixture", "pit-lane-42"));
  EXPECT_FALSE(Login(b, "fixture", "pit-lane-43"));

  // What ChangePassword stores is the same function of password and salt text.
  ASSERT_TRUE(manager_->ChangePassword(ctx_, a, "pit-lane-42", nullptr));
  auto stored = store_->FindAccountByID(a.ID.String());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->PasswordSalt.size(), 64u);
  // The hash is recomputed with the salt read back from the store, because ChangePassword decides
  // the salt and the test cannot know it beforehand.
  EXPECT_EQ(stored->PasswordHash, *passwords::HashPassword("pit-lane-42", stored->PasswordSalt));
  EXPECT_TRUE(stored->HasSetPassword());
  EXPECT_FALSE(stored->NeedsPasswordReset());
}

TEST_F(AccountsTest, OneTimePasswordsAreStoredHashedAndLeadToSetPassword) {
  Account a = Stored("newbie");
  // This changes the struct alone; it is given no store, so the save after it is what makes the
  // password usable for a login.
  ASSERT_TRUE(SetOneTimePassword(a, "Ab3c4D5e6F7g"));
  ASSERT_TRUE(store_->UpsertAccount(ctx_, a));
  EXPECT_TRUE(passwords::IsHashedOneTimePassword(a.DefaultPassword));
  EXPECT_EQ(a.DefaultPassword.find("Ab3c4D5e6F7g"), std::string::npos);
  EXPECT_TRUE(a.PasswordHash.empty());
  // False although a password exists: HasSetPassword wants DefaultPassword empty and a salt
  // present, and here it is the other way round.
  EXPECT_FALSE(a.HasSetPassword());
  EXPECT_TRUE(a.NeedsPasswordReset());

  Account legacy = Stored("legacy");
  legacy.DefaultPassword = "clearOld1234";  // an older data directory
  ASSERT_TRUE(store_->UpsertAccount(ctx_, legacy));

  // Both stored forms must lead to the same result, the hashed one and the clear one, so a data
  // directory that still holds clear one-time passwords keeps working.
  for (auto [user, password] : {std::pair{"newbie", "Ab3c4D5e6F7g"}, std::pair{"legacy", "clearOld1234"}}) {
    Browser b;
    Status st = Login(b, user, password);
    // The login is reported as an error even though the password was right. Callers must look for
    // ErrAccountNeedsPassword, which means the browser is logged in and has to choose a permanent
    // password.
    ASSERT_FALSE(st) << user;
    EXPECT_TRUE(st.error().Is(ErrAccountNeedsPassword)) << user;
    EXPECT_EQ(Visit(b).name, user) << "logged in to set a password";
    Browser wrong;
    EXPECT_TRUE(Login(wrong, user, "nope").error().Is(ErrInvalidUsernameOrPassword)) << user;
  }
  for (const auto& action : AuditActions()) {
    EXPECT_EQ(action.find("Successful login"), std::string::npos) << "no audit on the one-time path";
  }
}

TEST_F(AccountsTest, AdminOverride) {
  ManagerConfig c;
  c.Accounts.AdminPasswordOverride = "let-me-in";
  SetConfig(c);
  Account admin = WithPassword("admin", "permanent");
  WithPassword("bob", "bobs");
  Browser b;
  EXPECT_TRUE(Login(b, "admin", "let-me-in").error().Is(ErrAccountNeedsPassword));
  EXPECT_TRUE(Login(b, "admin", "permanent"));  // the permanent password keeps working
  // The override is tied to the admin account and does not open bob's. The browser still carries
  // admin's cookies here, so the status is what counts.
  EXPECT_TRUE(Login(b, "bob", "let-me-in").error().Is(ErrInvalidUsernameOrPassword));
  // The configured override is enough for this: admin has a permanent password by now and is still
  // told to set one.
  EXPECT_TRUE(admin.NeedsPasswordReset());
}

TEST_F(AccountsTest, RememberMeRoundTripAndTampering) {
  Account bob = WithPassword("bob", "pw");
  Browser a;
  ASSERT_TRUE(Login(a, "bob", "pw", /*remember=*/true));
  auto sessions = store_->ListLoginSessions();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  const LoginSession& s = sessions->front();
  // The record ties the cookie to its account by UserID, while the account lists the session's
  // selector in LoginSessionIDs. Both sides have to agree, and the cleanup and reset tests check
  // that they are removed together.
  EXPECT_EQ(s.UserID, bob.ID);
  EXPECT_EQ(s.Browser, "TestBrowser/1.0");
  EXPECT_EQ(s.HashedValidator.size(), 32u);
  EXPECT_TRUE(store_->FindAccountByID(bob.ID.String())->LoginSessionIDs->count(s.Selector.String()));

  // A browser that kept only the remember-me cookie is logged in again.
  Browser later;
  // With the data cookie left out, the remember-me cookie is the sole thing that can identify bob
  // in this visit.
  later.cookies["_orvalo_rm"] = a.cookies.at("_orvalo_rm");
  auto seen = Visit(later);
  EXPECT_EQ(seen.name, "bob");
  ASSERT_TRUE(seen.actor);
  EXPECT_EQ(seen.actor->ID, bob.ID.String());
  EXPECT_TRUE(later.cookies.count("_orvalo_data"));
  EXPECT_EQ(Visit(later).name, "bob");  // now through account_id

  // A correctly signed cookie whose validator differs in one byte is refused and deleted.
  auto* cookies = cookiesession::DefaultStore();
  auto values = cookies->Decode("_orvalo_rm", a.cookies.at("_orvalo_rm"));
  ASSERT_TRUE(values);
  auto validator = std::get<cookiesession::Bytes>(values->at("validator"));
  // Flips the lowest bit of one byte. The cookie is then encoded again with the store's own key,
  // so its signature is correct and the refusal has to come from comparing the validator with the
  // stored hash.
  validator[7] ^= 1;
  (*values)["validator"] = validator;
  Browser forged;
  forged.cookies["_orvalo_rm"] = *cookies->Encode("_orvalo_rm", *values);
  seen = Visit(forged);
  // A refused remember-me cookie does not stop the request: it is served as an anonymous one,
  // unlike a session that has been ended, which is redirected.
  EXPECT_TRUE(seen.served);
  EXPECT_EQ(seen.name, "");
  EXPECT_EQ(forged.cookies.count("_orvalo_rm"), 0u);

  // A validator stored as text is not a remember-me cookie at all.
  (*values)["validator"] = std::string(validator.begin(), validator.end());
  Recorder w;
  auto r = forged.Request("GET", "/");
  // The header is set by hand and ValidateRememberedLogin is called directly, because the
  // middleware would show an anonymous visitor and hide which error was returned.
  r.headers.Set("Cookie", "_orvalo_rm=" + *cookies->Encode("_orvalo_rm", *values));
  EXPECT_TRUE(manager_->ValidateRememberedLogin(r, w).error().Is(ErrInvalidRememberedLogin));

  // An expired login session is refused.
  LoginSession expired = s;
  expired.Expires = Time::Now().Add(Duration::Seconds(-1));
  // The copy keeps its Selector, so this save replaces the stored session. The cookie stays as it
  // was issued, which leaves the stored expiry as the reason for the refusal.
  ASSERT_TRUE(store_->UpsertLoginSession(ctx_, expired));
  Browser stale;
  stale.cookies["_orvalo_rm"] = a.cookies.at("_orvalo_rm");
  EXPECT_EQ(Visit(stale).name, "");
  EXPECT_EQ(stale.cookies.count("_orvalo_rm"), 0u);
}

TEST_F(AccountsTest, PasswordChangeLogsOutOtherBrowsers) {
  WithPassword("bob", "pw");
  Browser a, b;
  ASSERT_TRUE(Login(a, "bob", "pw", true));
  ASSERT_TRUE(Login(b, "bob", "pw", true));
  ASSERT_EQ(store_->ListLoginSessions()->size(), 2u);

  // Copied before the password change and stripped of its remember-me cookie, so it holds just a
  // data cookie from the old stamp and cannot log itself in again.
  Browser copied = a;
  copied.cookies.erase("_orvalo_rm");
  // Built from a's cookies, which lets ChangePassword recognise the browser making the change: of
  // the two login sessions, a's survives and b's is removed, so the count goes from 2 to 1.
  auto r = a.Request("POST", "/account/new-password");
  Account bob = *store_->FindAccountByName("bob");
  ASSERT_TRUE(manager_->ChangePassword(ctx_, bob, "new", &r));
  EXPECT_EQ(store_->ListLoginSessions()->size(), 1u);
  Recorder answer;  // the page's flash saves the session under the new stamp
  cookiesession::AddFlash(answer, r, "changed");
  a.Take(answer);
  // A copy of the changing browser's data cookie from before the change.
  EXPECT_EQ(Visit(copied).name, "");

  auto seen = Visit(b);
  // The first request after the change is answered with a redirect and a message, not served. The
  // later visit is served anonymously, so the browser does not end up in a redirect loop.
  EXPECT_FALSE(seen.served);
  EXPECT_EQ(seen.w.status, 302);
  EXPECT_EQ(seen.w.headers.Get("Location"), "/");
  EXPECT_EQ(b.cookies.count("_orvalo_rm"), 0u);
  auto next = b.Request("GET", "/");
  Recorder w;
  EXPECT_EQ(cookiesession::TakeFlashes(w, next, "info"), std::vector<std::string>{"You have been logged out."});
  EXPECT_EQ(Visit(b).name, "");
  EXPECT_EQ(Visit(a).name, "bob");
}

TEST_F(AccountsTest, LogoutEndsTheSessionOfEveryCopyOfItsCookie) {
  WithPassword("bob", "pw");
  Browser b;
  ASSERT_TRUE(Login(b, "bob", "pw"));
  // Stands for a cookie captured before the logout. Deleting the cookie in b cannot reach this
  // copy, so the server itself has to remember that the session has ended.
  Browser copied = b;
  ASSERT_EQ(Visit(copied).name, "bob");
  auto r = b.Request("GET", "/logout");
  Recorder w;
  manager_->Logout(w, r);
  b.Take(w);
  EXPECT_EQ(Visit(b).name, "");
  EXPECT_EQ(Visit(copied).name, "");
  EXPECT_EQ(Visit(copied).name, "") << "the refused copy stays refused";

  // Logging in again starts a session of its own.
  ASSERT_TRUE(Login(b, "bob", "pw"));
  EXPECT_EQ(Visit(b).name, "bob");
}

TEST_F(AccountsTest, DataCookieOfTheOlderFormatStartsAFreshSession) {
  Account bob = WithPassword("bob", "pw");
  auto* cookies = cookiesession::DefaultStore();
  Browser older;
  // Holds an account ID but no session ID. Without one a logout could not be recorded against the
  // session, so the account ID alone is not accepted as a login.
  older.cookies[cookiesession::kDataSession] =
      *cookies->Encode(cookiesession::kDataSession, {{kSessionAccountID, bob.ID.String()}, {"theme", "dark"}});
  auto seen = Visit(older);
  EXPECT_TRUE(seen.served);
  EXPECT_EQ(seen.name, "");
  auto values = cookies->Decode(cookiesession::kDataSession, older.cookies.at(cookiesession::kDataSession));
  ASSERT_TRUE(values);
  EXPECT_EQ(values->count(kSessionAccountID), 0u);
  EXPECT_EQ(std::get<std::string>(values->at("theme")), "dark") << "the rest of the session is kept";

  // With its remember-me cookie the browser is logged in under a new session.
  Browser remembered;
  ASSERT_TRUE(Login(remembered, "bob", "pw", true));
  // Replaces the data cookie that Login has just set, while the remember-me cookie stays in the
  // jar and brings bob back under a session ID.
  remembered.cookies[cookiesession::kDataSession] =
      *cookies->Encode(cookiesession::kDataSession, {{kSessionAccountID, bob.ID.String()}});
  EXPECT_EQ(Visit(remembered).name, "bob");
  values = cookies->Decode(cookiesession::kDataSession, remembered.cookies.at(cookiesession::kDataSession));
  ASSERT_TRUE(values);
  EXPECT_EQ(values->count(kSessionID), 1u);
  EXPECT_EQ(Visit(remembered).name, "bob");
}

TEST_F(AccountsTest, DeletedAccountInSessionLogsOut) {
  Account bob = WithPassword("bob", "pw");
  Browser b;
  ASSERT_TRUE(Login(b, "bob", "pw"));
  // The browser's cookie is untouched and still names bob; the missing account is what ends the
  // login. The first visit is redirected, the second is anonymous.
  ASSERT_TRUE(store_->DeleteAccount(ctx_, bob.ID.String()));
  auto seen = Visit(b);
  EXPECT_FALSE(seen.served);
  EXPECT_EQ(seen.w.status, 302);
  EXPECT_EQ(Visit(b).name, "");
}

TEST_F(AccountsTest, PublicAccess) {
  Browser anon;
  auto closed = Visit(anon);
  EXPECT_TRUE(closed.served);
  EXPECT_EQ(closed.name, "");
  // An anonymous visitor still gets an account object, one in the No Access group, so handlers can
  // dereference the result without a check for null.
  EXPECT_EQ(closed.group, permissions::NoAccessGroupID);
  EXPECT_FALSE(closed.actor);

  SetServerAccountOptions({true});
  auto open = Visit(anon);
  EXPECT_EQ(open.name, "Free Access");
  EXPECT_EQ(open.group, permissions::PublicGroupID);
  ASSERT_TRUE(open.actor);
  // The account is called "Free Access" while its audit actor is called "Public Access", and the
  // actor has an empty ID because no stored account stands behind it.
  EXPECT_EQ(open.actor->Name, "Public Access");
  EXPECT_EQ(open.actor->ID, "");
  EXPECT_FALSE(IsLoggedIn(*FreeAccessAccount()));
  EXPECT_TRUE(FreeAccessAccount()->HasSeenVersion("v99.0.0"));

  // Without the middleware the answer follows the switch too.
  auto r = NewRequest("GET", "/");
  EXPECT_EQ(AccountFromRequest(r)->Name, "Free Access");
  SetServerAccountOptions({false});
  // The same request gives another answer once the switch is closed, so the result is worked out
  // at each call and not kept in the request.
  EXPECT_EQ(AccountFromRequest(r)->Group(), permissions::NoAccessGroupID);
}

TEST_F(AccountsTest, ServerAccountOptionsCreatedWhenMissing) {
  SetServerAccountOptions({true});
  ASSERT_TRUE(LoadServerAccountOptions(ctx_, *store_));
  // Starts as false, so the true checked below can have come just from the record that loading
  // wrote. With no record stored, the value in memory is saved; with one stored, it replaces the
  // value in memory.
  ServerAccountOptions stored{false};
  ASSERT_TRUE(store_->GetMeta("server-account-options", stored));
  EXPECT_TRUE(stored.IsOpen);
  ASSERT_TRUE(store_->SetMeta(ctx_, "server-account-options", ServerAccountOptions{false}));
  ASSERT_TRUE(LoadServerAccountOptions(ctx_, *store_));
  EXPECT_FALSE(GetServerAccountOptions().IsOpen);
}

TEST_F(AccountsTest, ResetPasswordHandsOverTheClearPasswordOnce) {
  WithPassword("bob", "pw");
  Browser b;
  ASSERT_TRUE(Login(b, "bob", "pw", true));
  auto reset = manager_->ResetPassword(ctx_, store_->FindAccountByName("bob")->ID.String());
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->one_time_password.size(), 12u);
  auto stored = *store_->FindAccountByName("bob");
  EXPECT_TRUE(passwords::IsHashedOneTimePassword(stored.DefaultPassword));
  EXPECT_TRUE(stored.PasswordHash.empty());
  EXPECT_TRUE(stored.PasswordSalt.empty());
  // The set is present but empty, which differs from the unset optional of an account that has not
  // had a login session yet.
  EXPECT_TRUE(stored.LoginSessionIDs->empty());
  EXPECT_TRUE(store_->ListLoginSessions()->empty());
  EXPECT_FALSE(Visit(b).served);  // the remembered browser is logged out

  Browser fresh;
  EXPECT_TRUE(Login(fresh, "bob", reset->one_time_password).error().Is(ErrAccountNeedsPassword));
  EXPECT_TRUE(Login(fresh, "bob", "pw").error().Is(ErrInvalidUsernameOrPassword));
  EXPECT_TRUE(manager_->ResetPassword(ctx_, Uuid::NewV4().String()).error().Is(ErrAccountNotFound));

  // A browser logged in without remember-me is logged out by the next reset too.
  ASSERT_EQ(Visit(fresh).name, "bob");
  // This browser has no login session that could be deleted, so the account's moved session stamp
  // is what ends its login.
  ASSERT_TRUE(manager_->ResetPassword(ctx_, stored.ID.String()));
  EXPECT_EQ(Visit(fresh).name, "");
}

TEST_F(AccountsTest, SecretFilesAreOwnerOnly) {
  Account bob = WithPassword("bob", "pw");
  Browser b;
  ASSERT_TRUE(Login(b, "bob", "pw", true));
  std::string selector = store_->ListLoginSessions()->front().Selector.String();
  for (const std::string& rel : {"accounts/" + bob.ID.String() + ".json", "login_sessions/" + selector + ".json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/" + rel).c_str(), &st), 0) << rel;
    // The mask drops the file type bits, leaving the permission bits. 0600 means that the owner
    // may read and write and nobody else has access.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << rel;
  }
}

TEST_F(AccountsTest, LoginSessionsCleanUp) {
  WithPassword("bob", "pw");
  Browser a, b;
  ASSERT_TRUE(Login(a, "bob", "pw", true));
  ASSERT_TRUE(Login(b, "bob", "pw", true));
  auto sessions = *store_->ListLoginSessions();
  ASSERT_EQ(sessions.size(), 2u);
  LoginSession old = sessions[0];
  old.Expires = Time::Now().Add(Duration::Hours(-1));
  // Saved under its old Selector, so one of the two sessions is now an hour past its expiry while
  // the other is untouched.
  ASSERT_TRUE(store_->UpsertLoginSession(ctx_, old));

  auto task = maintenance::NewLoginSessionsCleanupTask(std::make_shared<LoginSessionStoreAdapter>(store_));
  ASSERT_TRUE(task->Run(ctx_));
  auto left = *store_->ListLoginSessions();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Selector, sessions[1].Selector);
  auto ids = *store_->FindAccountByName("bob")->LoginSessionIDs;
  // Deleting the session record is not enough: its ID must also leave the account's set, or the
  // account would list a session that is gone.
  EXPECT_EQ(ids, (std::set<std::string>{sessions[1].Selector.String()}));
}

TEST_F(AccountsTest, AuditLogCleanUpThroughTheAdapter) {
  audit::LogEntry old = audit::NewLogEntryWithAction(ctx_, "Old", "x");
  // 24 * 61 = 1464 hours puts this entry 61 days into the past, old enough for the task to delete;
  // the fresh entry has to stay.
  old.Time = Time::Now().Add(Duration::Hours(-24 * 61));
  audit::LogEntry fresh = audit::NewLogEntryWithAction(ctx_, "Fresh", "y");
  ASSERT_TRUE(store_->AddAuditEntry(ctx_, old));
  ASSERT_TRUE(store_->AddAuditEntry(ctx_, fresh));
  auto task = maintenance::NewAuditLogCleanupTask(std::make_shared<AuditLogStoreAdapter>(store_));
  ASSERT_TRUE(task->Run(ctx_));
  EXPECT_EQ(AuditActions(), std::vector<std::string>{"Fresh -> y"});
}

TEST_F(AccountsTest, DeleteGroupMovesAccountsToNoAccess) {
  Group g = PermissionsApp().NewGroup();
  g.Name = "Marshals";
  ASSERT_TRUE(store_->UpsertGroup(ctx_, g));
  Group locked = PermissionsApp().NewGroup();
  // Takes the place of a built-in group: it carries the fixed ID, because this fixture does not
  // create the built-in groups in the store.
  locked.Permissions.ID = permissions::PublicGroupID;
  locked.DeleteLocked = true;
  ASSERT_TRUE(store_->UpsertGroup(ctx_, locked));
  Account in = Stored("in", g.ID());
  Account pub = Stored("pub", permissions::PublicGroupID);
  Account other = Stored("other", permissions::ReadGroupID);

  ASSERT_TRUE(manager_->DeleteGroup(ctx_, g.ID().String()));
  // Deleting a locked group reports success but leaves the group and its accounts alone, so one of
  // the two saved groups remains.
  ASSERT_TRUE(manager_->DeleteGroup(ctx_, permissions::PublicGroupID.String()));
  EXPECT_TRUE(store_->ListGroups()->size() == 1u);
  EXPECT_EQ(store_->FindAccountByName("in")->PermissionGroup, permissions::NoAccessGroupID);
  EXPECT_EQ(store_->FindAccountByName("pub")->PermissionGroup, permissions::PublicGroupID);
  EXPECT_EQ(store_->FindAccountByName("other")->PermissionGroup, permissions::ReadGroupID);
  EXPECT_TRUE(manager_->DeleteGroup(ctx_, NewGroupID().String()).error().Is(ErrGroupNotFound));
}

TEST_F(AccountsTest, FailedGroupSaveLeavesGrantsUnchanged) {
  permissions::App app;
  app.AddActiveNamespaces({"gridwarden"});
  auto key = app.New(permissions::Type::Read, "gridwarden.preset.list");
  // The registrar holds a reference to the local app, while the store lives on until the fixture
  // is destroyed. No group may be saved through this store once the test body has ended.
  store_->SetGroupRegistrar([&](const Group& g) { app.RegisterGroup(g); });
  Group g = app.NewGroup();
  g.Name = "Marshals";
  g.AddPermission(key);
  ASSERT_TRUE(store_->UpsertGroup(ctx_, g));
  ASSERT_TRUE(app.GroupHasPermission(g.ID(), key));

  // The editor's private copy loses the key, but the file cannot be written.
  Group edited = g;
  edited.RemovePermission(key);
  edited.Name = "Renamed";
  std::string file = dir_ + "/groups/" + g.ID().String() + ".json";
  fs::remove(file);
  // Puts a non-empty directory where the group's file belongs, so the save cannot put a file
  // there. The registrar must run after a successful write; otherwise the running permissions
  // would differ from those on disk.
  fs::create_directories(file + "/blocker");
  EXPECT_FALSE(store_->UpsertGroup(ctx_, edited));
  EXPECT_TRUE(app.GroupHasPermission(g.ID(), key));
  EXPECT_EQ(app.GroupName(g.ID()), "Marshals");
}

TEST_F(AccountsTest, AccountMethods) {
  Account admin = NewAccount();
  admin.Name = "admin";
  admin.PermissionGroup = permissions::ReadGroupID;
  Account reader = NewAccount();
  reader.Name = "reader";
  reader.PermissionGroup = permissions::ReadGroupID;
  Group read = PermissionsApp().NewGroup();
  read.Permissions.ID = permissions::ReadGroupID;
  read.Name = "Read";
  PermissionsApp().RegisterGroup(read);
  Group adminGroup = PermissionsApp().NewGroup();
  adminGroup.Permissions.ID = permissions::AdminGroupID;
  adminGroup.Name = "Admin";
  PermissionsApp().RegisterGroup(adminGroup);

  EXPECT_EQ(admin.Group(), permissions::AdminGroupID);
  EXPECT_TRUE(admin.HasPermission(TestKey()));
  // An empty list is refused even for Admin, so a caller that forgets to name its keys is denied
  // and not let through.
  EXPECT_FALSE(admin.HasPermissions({}));
  EXPECT_FALSE(reader.HasPermission(TestKey()));
  EXPECT_EQ(admin.GroupName(), "Admin");
  EXPECT_EQ(reader.GroupName(), "Read");
  EXPECT_TRUE(admin.ListPermissions().count("things"));
  EXPECT_FALSE(reader.ListPermissions().count("things"));
  EXPECT_TRUE(admin.ShouldSeeIntroWizard());
  EXPECT_FALSE(reader.ShouldSeeIntroWizard());

  Account blank;
  EXPECT_EQ(blank.Group(), permissions::NoAccessGroupID);
  EXPECT_EQ(blank.GroupName(), "No Access");
  EXPECT_FALSE(IsLoggedIn(blank));
  EXPECT_EQ(NewAccount().CookiePreference, -1);
  EXPECT_EQ(NewAccount().LastSeenVersion, BuildVersion);

  // Only a valid older version counts as not seen: v1.5.0 against v1.6.1 gives false. The leading
  // "v" is optional, and when either side cannot be parsed the answer is true, which keeps the
  // upgrade notice away.
  struct VersionCase {
    std::string seen, version;
    bool want;
  } cases[] = {
      {"", "v1.6.1", true},  // nothing valid to compare
      {"v1.5.0", "v1.6.1", false},
      {"v1.6.1", "v1.6.1", true},
      {"1.7.0", "v1.6.1", true},
      {"v1.5.0", "not-a-version", true},
  };
  for (const auto& c : cases) {
    Account a = NewAccount();
    a.LastSeenVersion = c.seen;
    EXPECT_EQ(a.HasSeenVersion(c.version), c.want) << c.seen << " vs " << c.version;
  }
}

TEST_F(AccountsTest, InitialAdminPasswordWarning) {
  std::vector<std::string> lines;
  // The sink keeps a reference to the local vector, so it has to be replaced before the test
  // returns, as the last statement does.
  logging::SetSinks({[&](logging::Level l, std::string_view line) {
    if (l == logging::Level::kWarn) lines.emplace_back(line);
  }});
  Account admin = Stored("admin");
  ASSERT_TRUE(SetOneTimePassword(admin, kDefaultInitialAdminPassword));
  ASSERT_TRUE(store_->UpsertAccount(ctx_, admin));

  EXPECT_TRUE(WarnIfInitialAdminPasswordInForce(*store_));
  ASSERT_EQ(lines.size(), 1u);
  // The warning is written to the log, so it must not contain the password it warns about.
  EXPECT_EQ(lines[0].find(kDefaultInitialAdminPassword), std::string::npos);

  ManagerConfig c;
  c.Accounts.InitialAdminPassword = "something-else";
  SetConfig(c);
  EXPECT_FALSE(WarnIfInitialAdminPasswordInForce(*store_));
  // Back to the default configuration, under which the warning fired before; the false result
  // below is then due to the changed password alone.
  SetConfig(ManagerConfig{});
  ASSERT_TRUE(manager_->ChangePassword(ctx_, admin, "chosen", nullptr));
  EXPECT_FALSE(WarnIfInitialAdminPasswordInForce(*store_));
  EXPECT_EQ(lines.size(), 1u);
  logging::SetSinks({});
}

}  // namespace
}  // namespace orvalo
