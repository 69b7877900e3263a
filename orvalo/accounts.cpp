/*
 * Ties a browser to an account with two cookie sessions and decides for each request which account
 * acts. The data session holds account ID, session ID and stamp, and a login counts while no ended
 * record exists for that session ID and the stamp equals the account's. The remember-me session
 * holds a selector and a secret validator that can start a new data session once the first is
 * gone. Login and StartSession fill these sessions, AttachAccountToRequest checks them and puts
 * the account into the request context, and AccountFromRequest reads it there. Session changes
 * reach the browser only through a Save made before the answer's header is written.
 */
#include "orvalo/accounts.h"

#include <openssl/sha.h>

#include <atomic>

#include "libs/audit/audit.h"
#include "libs/cookiesession/cookiesession.h"
#include "libs/formulate/encoder.h"
#include "libs/passwords/passwords.h"
#include "libs/semver/semver.h"
#include "orvalo/config.h"
#include "orvalo/pages/pages.h"
#include "orvalo/version.h"
#include "pkg/logging/logging.h"
#include "orvalo/accounts_record.h"

namespace orvalo {

const Error ErrInvalidUsernameOrPassword = Error::New("orvalo: invalid username or password");
// Not a refusal: Login returns this after the session has been started and saved, so the caller
// has a logged-in account that still has to choose a password.
const Error ErrAccountNeedsPassword = Error::New("orvalo: account needs to set a password");
const Error ErrInvalidRememberedLogin = Error::New("orvalo: invalid remembered login");

namespace {

// Private to this file, so WithAccount is the way to attach an account and AccountFromRequest the
// way to read it.
const ContextKey<std::shared_ptr<const Account>> kAccountKey{"account"};

// Atomic because requests read it while an administrator may be switching it. It starts closed
// until LoadServerAccountOptions or SetServerAccountOptions says otherwise.
std::atomic<bool> server_is_open{false};

// Empty means that no override is in force, which is also the answer while no configuration is
// loaded.
std::string AdminPasswordOverride() {
  const ManagerConfig* c = Config();
  return c ? c->Accounts.AdminPasswordOverride : std::string();
}

bool OverrideConfigured() { return !AdminPasswordOverride().empty(); }

std::string AccountTarget(const Account& a) { return "accounts/" + a.ID.String() + ".json"; }

Context WithAccountActor(const Context& ctx, const Account& a) {
  return audit::WithActor(ctx, a.ID.String(), a.Name, false);
}

record::Bytes Sha256(const record::Bytes& in) {
  record::Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(in.data(), in.size(), out.data());
  return out;
}

// The view borrows the bytes, so they must outlive it. The length is passed along, so zero bytes
// inside a hash do not cut it short.
std::string_view AsText(const record::Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

cookiesession::Session& DataSession(httpd::Request& r) {
  return cookiesession::GetHTTPSession(r, cookiesession::kDataSession);
}

cookiesession::Session& RememberMeSession(httpd::Request& r) {
  return cookiesession::GetHTTPSession(r, cookiesession::kRememberMeSession);
}

// Copies rather than pointers into the session, so the tokens stay usable after ExpireRememberMe
// has cleared the session's values.
struct RememberedTokens {
  std::string selector;
  record::Bytes validator;
};
// The selector and validator of the remember-me cookie, when both are there with their types.
std::optional<RememberedTokens> RememberedLoginTokens(httpd::Request& r) {
  auto& s = RememberMeSession(r);
  const auto* selector = s.Get<std::string>(kSessionSelector);
  const auto* validator = s.Get<cookiesession::Bytes>(kSessionValidator);
  if (!selector || !validator) return std::nullopt;
  return RememberedTokens{*selector, *validator};
}

// The negative max age tells the browser to drop the cookie. The values are cleared too, so
// nothing of the login is left in the session being saved.
Status ExpireRememberMe(httpd::Request& r, httpd::ResponseWriter& w) {
  auto& s = RememberMeSession(r);
  s.values.clear();
  s.options.max_age = -1;
  return cookiesession::DefaultStore()->Save(r, w, s);
}

int64_t RememberMeMaxAge() {
  auto* store = cookiesession::DefaultStore();
  return store ? store->options().max_age_seconds : cookiesession::kDefaultMaxAge;
}

// How long a signed data cookie stays readable; without an age limit a record of
// an ended session must outlive any cookie, so ten years.
Duration DataCookieLifetime() {
  int64_t age = RememberMeMaxAge();
  // With a limit of 3600 the record of an ended session is kept for one hour after logout; with 0
  // or less it is kept for 315,360,000 seconds.
  return Duration::Seconds(age > 0 ? age : int64_t{10} * 365 * 24 * 3600);
}

constexpr std::string_view kEndedSessionsFolder = "ended_sessions";

// Takes a parsed Uuid and not the cookie's text, so text that is no UUID cannot become part of a
// file path, and differently written forms of one ID give the same key.
std::string EndedSessionKey(const Uuid& id) { return fmt::format("{}/{}.json", kEndedSessionsFolder, id.String()); }

// Removes just the three login keys; other values in the data session stay. The change is in
// memory until the session is saved.
void ForgetLogin(cookiesession::Session& data) {
  data.Erase(kSessionAccountID);
  data.Erase(kSessionID);
  data.Erase(kSessionStamp);
}

// The posted form (a urlencoded body) followed by the query; the first value of a name wins.
formulate::FormValues PostedForm(const httpd::Request& r) {
  // The body is read first, so a "Username" in the body wins over one in the query.
  formulate::FormValues form = pages::PostedForm(r);
  (void)formulate::ParseQueryInto(r.raw_query, form);
  return form;
}

}  // namespace

// ---- Account ----

GroupID Account::Group() const { return IsDefaultAdminAccount() ? permissions::AdminGroupID : PermissionGroup; }

// One granted key is enough, not all of them; an empty list gives false. Group() is asked instead
// of PermissionGroup, so the default administrator is judged as a member of the admin group
// whatever group is stored.
bool Account::HasPermission(std::initializer_list<permissions::Permission> keys) const {
  const auto& app = PermissionsApp();
  for (const auto& k : keys) {
    if (app.GroupHasPermission(Group(), k)) return true;
  }
  return false;
}

// Same any-of rule as HasPermission, for a list built at run time.
bool Account::HasPermissions(const std::vector<permissions::Permission>& keys) const {
  const auto& app = PermissionsApp();
  for (const auto& k : keys) {
    if (app.GroupHasPermission(Group(), k)) return true;
  }
  return false;
}

std::map<permissions::Category, std::vector<permissions::MetaData>> Account::ListPermissions() const {
  const auto& app = PermissionsApp();
  std::map<permissions::Category, std::vector<permissions::MetaData>> out;
  for (auto& [category, list] : app.ListPermissions()) {
    for (auto& m : list) {
      // The category entry is created on its first granted permission, so categories in which the
      // group has nothing are absent from the result.
      if (app.GroupHasPermission(Group(), m.Permission)) out[category].push_back(std::move(m));
    }
  }
  return out;
}

std::string Account::GroupName() const { return PermissionsApp().GroupName(Group()); }

// True when version is not newer than the last one seen: with "2.4.0" seen, "2.4.0" gives true and
// "2.4.1" gives false. A version that cannot be parsed on either side counts as seen, so bad or
// empty data does not bring up the popup.
bool Account::HasSeenVersion(std::string_view version) const {
  if (Name == kFreeAccessAccountName) return true;
  auto v = semver::Parse(version);
  auto seen = semver::Parse(LastSeenVersion);
  if (!v || !seen) return true;
  return semver::Compare(*v, *seen) <= 0;
}

bool Account::HasSeenCurrentVersion() const { return HasSeenVersion(BuildVersion); }

// The popup waits while something more pressing is due: the default administrator's intro wizard,
// or a password that has to be set. The last two tests together are the condition of
// NeedsPasswordReset.
bool Account::ShouldSeeUpgradePopup() const {
  if (HasSeenCurrentVersion()) return false;
  if (IsDefaultAdminAccount() && !HasCompletedIntroWizard) return false;
  if (!DefaultPassword.empty()) return false;
  if (IsDefaultAdminAccount() && OverrideConfigured()) return false;
  return true;
}

// For the default administrator this stays true as long as an override is configured, even after a
// permanent password has been set.
bool Account::NeedsPasswordReset() const {
  return !DefaultPassword.empty() || (IsDefaultAdminAccount() && OverrideConfigured());
}

Account NewAccount() {
  Account a;
  a.ID = Uuid::NewV4();
  a.Created = Time::Now();
  a.LastSeenVersion = BuildVersion;
  // -1 marks the preference as not set; Login replaces it with the browser's choice at the first
  // login with the permanent password that finds one.
  a.CookiePreference = -1;
  a.SessionStamp = Uuid::NewV4().String();
  return a;
}

// Hashes before touching the account, so a failure leaves the old passwords in place. The account
// is changed in memory only and the caller has to save it.
Status SetOneTimePassword(Account& a, std::string_view clear) {
  auto hashed = passwords::HashOneTimePassword(clear);
  if (!hashed) return Unexpected(hashed.error());
  a.DefaultPassword = std::move(*hashed);
  a.PasswordHash.clear();
  a.PasswordSalt.clear();
  return Ok();
}

Expected<bool> MatchesOneTimePassword(const Account& a, std::string_view typed) {
  if (a.DefaultPassword.empty()) return false;
  auto ok = passwords::VerifyOneTimePassword(a.DefaultPassword, typed);
  if (!ok) {
    // Busy is passed on because it says nothing about the password. Counted as no match, it would
    // make Login go on to the permanent password and reject a correct one-time password.
    if (ok.error().Is(passwords::ErrBusy)) return ok;
    logging::WithError(ok.error()).Errorf("Could not check the one-time password of account: {}", a.ID.String());
    return false;
  }
  return *ok;
}

// For callers that need a plain answer: a busy hasher counts as no match here.
bool CheckOneTimePassword(const Account& a, std::string_view typed) {
  return MatchesOneTimePassword(a, typed).value_or(false);
}

// Built once at first use and const, since concurrent requests share the same object. IsLoggedIn
// recognises it by its name.
const std::shared_ptr<const Account>& FreeAccessAccount() {
  static const std::shared_ptr<const Account> account = [] {
    auto a = std::make_shared<Account>();
    a->Name = kFreeAccessAccountName;
    a->PermissionGroup = permissions::PublicGroupID;
    a->HasSeenIntroPopup = true;
    return std::shared_ptr<const Account>(std::move(a));
  }();
  return account;
}

bool IsLoggedIn(const Account& a) { return !a.Name.empty() && a.Name != kFreeAccessAccountName; }

ServerAccountOptions GetServerAccountOptions() { return ServerAccountOptions{server_is_open.load()}; }

void SetServerAccountOptions(ServerAccountOptions o) { server_is_open.store(o.IsOpen); }

Status LoadServerAccountOptions(const Context& ctx, ManagerStore& store) {
  // Starts from the switch's present value, so a missing setting is saved as what is in force now.
  // A read error other than ErrValueNotSet is returned and leaves the switch alone.
  ServerAccountOptions o = GetServerAccountOptions();
  Status st = store.GetMeta(kServerAccountOptionsKey, o);
  if (st) {
    SetServerAccountOptions(o);
    return Ok();
  }
  if (!st.error().Is(ErrValueNotSet)) return st;
  return store.SetMeta(audit::WithInternalActor(ctx, "Internal"), kServerAccountOptionsKey, o);
}

std::shared_ptr<const Account> AccountFromRequest(const httpd::Request& r) {
  // The attached account comes first, so opening public access does not turn a logged-in user into
  // the public one. The shared blank account has an empty name, which IsLoggedIn reads as logged
  // out.
  if (const auto* a = r.ctx.Value(kAccountKey); a && *a) return *a;
  if (GetServerAccountOptions().IsOpen) return FreeAccessAccount();
  static const std::shared_ptr<const Account> blank = std::make_shared<Account>();
  return blank;
}

Context WithAccount(const Context& ctx, std::shared_ptr<const Account> a) { return ctx.With(kAccountKey, std::move(a)); }

permissions::GetAccountFunc AccountGetter() {
  return [](httpd::Request& r) -> std::shared_ptr<const permissions::Account> { return AccountFromRequest(r); };
}

// Makes the token without storing anything; RememberLogin saves the session and sets the cookie.
// The session keeps a hash of the validator, so reading the stored record does not give the value
// the cookie needs. A plain SHA-256 is enough because the input is 32 random bytes and not a
// guessable password.
Expected<LoginSessionToken> NewLoginSession(Time expires, const httpd::Request& r, const Uuid& account_id) {
  auto validator = passwords::RandBytes(32);
  if (!validator) return Unexpected(validator.error());
  LoginSessionToken t;
  t.validator = std::move(*validator);
  t.session.Selector = Uuid::NewV4();
  t.session.HashedValidator = Sha256(t.validator);
  t.session.UserID = account_id;
  t.session.Created = Time::Now();
  t.session.Expires = expires;
  t.session.IPAddress = r.remote_addr;
  t.session.Browser = r.headers.Get("User-Agent");
  return t;
}

// Reads the cookie without checking it against the store; ValidateRememberedLogin does that.
std::optional<std::string> RememberedSelector(httpd::Request& r) {
  auto tokens = RememberedLoginTokens(r);
  if (!tokens) return std::nullopt;
  return std::move(tokens->selector);
}

std::string LoginUsername(const httpd::Request& r) { return pages::FormValue(PostedForm(r), "Username"); }

// ---- AccountManager ----

AccountManager::AccountManager(std::shared_ptr<ManagerStore> store) : store_(std::move(store)) {}

std::shared_ptr<AccountManager> NewAccountManager(std::shared_ptr<ManagerStore> store) {
  return std::make_shared<AccountManager>(std::move(store));
}

Status AccountManager::Login(httpd::Request& r, httpd::ResponseWriter& w) {
  formulate::FormValues form = PostedForm(r);
  std::string username = pages::FormValue(form, "Username");
  std::string password = pages::FormValue(form, "Password");
  bool remember = pages::FormValue(form, "RememberMe") == "1";

  auto found = store_->FindAccountByName(username);
  if (!found) return Unexpected(found.error());
  Account& a = *found;

  std::string override_password = AdminPasswordOverride();
  // The one-time password is tried before the permanent one, and a match takes the path that asks
  // for a new password.
  auto one_time = MatchesOneTimePassword(a, password);
  if (!one_time) return Unexpected(one_time.error());
  auto& data = DataSession(r);
  // The override works for the default administrator alone. Without the test for empty, an unset
  // override would equal an empty typed password.
  if (*one_time || (a.IsDefaultAdminAccount() && !override_password.empty() &&
                    passwords::ConstantTimeEqual(password, override_password))) {
    // The session starts although an error is returned below, because the user must be logged in
    // to set the new password. The actor is the account itself, as the password has just proved
    // it.
    ORVALO_TRY(StartSession(WithAccountActor(r.ctx, a), r, a));
    ORVALO_TRY(cookiesession::DefaultStore()->Save(r, w, data));
    if (remember) ORVALO_TRY(RememberLogin(r, w, a));
    return Unexpected(ErrAccountNeedsPassword);
  }

  auto match = passwords::CheckPassword(password, a.PasswordSalt, a.PasswordHash);
  if (!match) return Unexpected(match.error());
  if (!*match) {
    // Logged under the request's own actor, since nobody has proved to be this account. A failed
    // audit write is logged and does not change the answer.
    Status st = store_->AddAuditEntry(
        r.ctx, audit::NewLogEntryWithAction(r.ctx, fmt::format("Failed login (username: {})", username), username));
    if (!st) logging::WithError(st.error()).Errorf("Failed to add audit entry: failed login");
    return Unexpected(ErrInvalidUsernameOrPassword);
  }

  Context ctx = WithAccountActor(r.ctx, a);
  // Takes the account by reference, so a stamp made here is part of the account saved further down
  // with the cookie preference.
  ORVALO_TRY(StartSession(ctx, r, a));
  Status st = store_->AddAuditEntry(ctx, audit::NewLogEntryWithAction(ctx, "Successful login", AccountTarget(a)));
  if (!st) logging::WithError(st.error()).Errorf("Failed to add audit entry: successful login");
  if (a.CookiePreference == -1) {
    if (auto pref = cookiesession::SessionCookiePreference(r)) {
      a.CookiePreference = static_cast<int>(*pref);
      Status saved = store_->UpsertAccount(ctx, a);
      if (!saved) logging::WithError(saved.error()).Errorf("Could not update account cookie preference");
    }
  }
  // StartSession only filled the session in memory; this save sends it to the browser. It comes
  // before the remember-me step, whose failure is returned although the data session has already
  // been saved.
  ORVALO_TRY(cookiesession::DefaultStore()->Save(r, w, data));
  if (remember) ORVALO_TRY(RememberLogin(r, w, a));
  return Ok();
}

// The cookie gets the raw validator and the store its hash. The session is stored before the
// cookie is saved, so a failed write does not leave the browser with a token that has no record.
Status AccountManager::RememberLogin(httpd::Request& r, httpd::ResponseWriter& w, const Account& a) {
  Time expires = Time::Now().Add(Duration::Seconds(RememberMeMaxAge()));
  auto token = NewLoginSession(expires, r, a.ID);
  if (!token) return Unexpected(token.error());
  auto& rm = RememberMeSession(r);
  rm.Set(kSessionSelector, token->session.Selector.String());
  rm.Set(kSessionValidator, cookiesession::Bytes(token->validator));
  Context ctx = audit::WithAction(WithAccountActor(r.ctx, a), "Save Login Session");
  ORVALO_TRY(store_->UpsertLoginSession(ctx, token->session));
  return cookiesession::DefaultStore()->Save(r, w, rm);
}

Expected<Account> AccountManager::ValidateRememberedLogin(httpd::Request& r, httpd::ResponseWriter& w) {
  auto tokens = RememberedLoginTokens(r);
  // A request without the tokens returns here and leaves the cookies alone; the cookie is expired
  // below only when tokens were present and failed.
  if (!tokens) return Unexpected(ErrInvalidRememberedLogin);
  auto check = [&]() -> Expected<Account> {
    auto session = store_->FindLoginSessionByID(tokens->selector);
    if (!session) return Unexpected(session.error());
    // The selector finds the record and the validator proves the right to it. The comparison takes
    // constant time, so its duration does not tell how many bytes agree. The temporary hash lives
    // until the full expression ends, which keeps the view valid.
    if (!passwords::ConstantTimeEqual(AsText(Sha256(tokens->validator)), AsText(session->HashedValidator))) {
      return Unexpected(ErrInvalidRememberedLogin);
    }
    // A session is already over at the exact moment of Expires.
    if (!Time::Now().Before(session->Expires)) return Unexpected(ErrInvalidRememberedLogin);
    return store_->FindAccountByID(session->UserID.String());
  };
  auto a = check();
  if (!a) {
    Status st = ExpireRememberMe(r, w);
    if (!st) logging::WithError(st.error()).Debugf("Could not delete the remember-me cookie");
  }
  return a;
}

// Salt and hash are made before the account is touched, so a failure there leaves it unchanged.
// Clearing DefaultPassword ends the one-time password, which would otherwise still log in and keep
// NeedsPasswordReset true.
Status AccountManager::ChangePassword(const Context& ctx, Account& a, std::string_view password, httpd::Request* r) {
  auto salt = passwords::GenerateSalt();
  if (!salt) return Unexpected(salt.error());
  auto hash = passwords::HashPassword(password, *salt);
  if (!hash) return Unexpected(hash.error());
  a.DefaultPassword.clear();
  a.PasswordSalt = std::move(*salt);
  a.PasswordHash = std::move(*hash);
  a.SessionStamp = Uuid::NewV4().String();
  std::string keep;
  if (r) {
    if (auto tokens = RememberedLoginTokens(*r)) keep = tokens->selector;
  }
  // Runs before the account is saved, because it also shortens LoginSessionIDs in memory and the
  // save below writes that list together with the new password and stamp.
  ORVALO_TRY(ClearLoginSessions(ctx, a, keep));
  ORVALO_TRY(store_->UpsertAccount(ctx, a));
  if (r) {
    auto& data = DataSession(*r);
    // The new stamp goes into the session only when the session belongs to the changed account.
    // Someone changing another account's password keeps a stamp that matches their own.
    if (const auto* id = data.Get<std::string>(kSessionAccountID); id && *id == a.ID.String()) {
      data.Set(kSessionStamp, a.SessionStamp);
    }
  }
  return Ok();
}

Expected<ResetPasswordResult> AccountManager::ResetPassword(const Context& ctx, std::string_view account_id) {
  auto a = store_->FindAccountByID(account_id);
  if (!a) return Unexpected(a.error());
  auto clear = passwords::GenerateOneTimePassword();
  if (!clear) return Unexpected(clear.error());
  // The account receives the hash; the clear text leaves through the result alone and cannot be
  // read back later.
  ORVALO_TRY(SetOneTimePassword(*a, *clear));
  // Browsers still holding the old stamp are logged out by the middleware at their next request.
  // The empty keep below also removes all remembered logins, so they cannot come back through
  // those.
  a->SessionStamp = Uuid::NewV4().String();
  ORVALO_TRY(ClearLoginSessions(ctx, *a, ""));
  ORVALO_TRY(store_->UpsertAccount(ctx, *a));
  return ResetPasswordResult{std::move(*a), std::move(*clear)};
}

Status AccountManager::SetCurrentVersion(const Context& ctx, Account& a) {
  a.LastSeenVersion = BuildVersion;
  return store_->UpsertAccount(ctx, a);
}

// Changes the account in memory only, so the caller saves it afterwards. An error stops the loop,
// with the selectors handled so far already removed.
Status AccountManager::ClearLoginSessions(const Context& ctx, Account& a, std::string_view keep) {
  if (!a.LoginSessionIDs) return Ok();
  // Works on a copy because the loop erases from the set it would otherwise be iterating over.
  std::vector<std::string> selectors(a.LoginSessionIDs->begin(), a.LoginSessionIDs->end());
  for (const std::string& selector : selectors) {
    if (!keep.empty() && selector == keep) continue;
    Status st = store_->DeleteLoginSession(ctx, selector);
    // A session whose file is already gone counts as removed, so its stale selector is still
    // dropped from the account.
    if (!st && !st.error().Is(ErrFileNotFound)) return st;
    a.LoginSessionIDs->erase(selector);
  }
  return Ok();
}

Status AccountManager::DeleteGroup(const Context& ctx, std::string_view group_id) {
  auto g = store_->FindGroupByID(group_id);
  if (!g) return Unexpected(g.error());
  // A locked group is left as it is and the call still reports success.
  if (g->DeleteLocked) return Ok();
  ORVALO_TRY(store_->DeleteGroup(ctx, group_id));
  auto accounts = store_->ListAccounts();
  if (!accounts) return Unexpected(accounts.error());
  for (Account& a : *accounts) {
    // Compares ID texts, so group_id must be written the way String() writes it.
    if (a.PermissionGroup.String() != group_id) continue;
    a.PermissionGroup = permissions::NoAccessGroupID;
    ORVALO_TRY(store_->UpsertAccount(ctx, a));
  }
  return Ok();
}

Status AccountManager::StartSession(const Context& ctx, httpd::Request& r, Account& a) {
  // An account without a stamp gets one and is saved before the session copies it; otherwise the
  // middleware would find no match at the next request and log the user out.
  if (a.SessionStamp.empty()) {
    a.SessionStamp = Uuid::NewV4().String();
    ORVALO_TRY(store_->UpsertAccount(ctx, a));
  }
  auto& data = DataSession(r);
  data.Set(kSessionAccountID, a.ID.String());
  // A new ID for each login, so ending one browser session does not end another session of the
  // same account.
  data.Set(kSessionID, Uuid::NewV4().String());
  data.Set(kSessionStamp, a.SessionStamp);
  return Ok();
}

bool AccountManager::SessionEnded(const std::string& id) const {
  auto u = Uuid::Parse(id);
  // In doubt the session counts as ended: bad ID text or an unreadable record costs the user a new
  // login instead of reviving a session that was logged out. Only a record that is plainly not
  // there means the session goes on.
  if (!u) return true;
  EndedSession ended;
  Status st = store_->DecodeFile(EndedSessionKey(*u), ended);
  if (st) return true;
  if (st.error().Is(ErrFileNotFound)) return false;
  logging::WithError(st.error()).Errorf("Could not read whether a browser session has ended: {}", id);
  return true;
}

// A signed cookie stays readable after logout if a copy of it was kept, so the session ID is
// recorded as ended on the server. The caller saves the data session afterwards.
void AccountManager::EndSession(httpd::Request& r) {
  auto& data = DataSession(r);
  // Keeps the bookkeeping of ended sessions out of the audit log.
  Context quiet = audit::WithAuditExclusion(r.ctx);
  const auto* id = data.Get<std::string>(kSessionID);
  if (auto u = id ? Uuid::Parse(*id) : std::nullopt) {
    EndedSession ended{*u, Time::Now().Add(DataCookieLifetime())};
    Status st = store_->EncodeFile(quiet, EndedSessionKey(*u), ended);
    if (!st) logging::WithError(st.error()).Errorf("Could not record the end of browser session: {}", *id);
  }
  // Comes after the last use of id, which points into the session values erased here.
  ForgetLogin(data);
  // The records of sessions whose cookies can no longer be read go.
  auto names = store_->ListFiles(kEndedSessionsFolder);
  if (!names) return;
  const Time now = Time::Now();
  for (const std::string& name : *names) {
    std::string key = fmt::format("{}/{}.json", kEndedSessionsFolder, name);
    EndedSession e;
    // With a lifetime of one day, a record made at Monday noon is removed by the first logout
    // after Tuesday noon. Records that cannot be read are left, and a failed delete is tried again
    // at a later logout.
    if (store_->DecodeFile(key, e) && e.Expires.Before(now)) (void)store_->DeleteFile(quiet, key);
  }
}

void AccountManager::Logout(httpd::ResponseWriter& w, httpd::Request& r) {
  auto* cookies = cookiesession::DefaultStore();
  auto& data = DataSession(r);
  EndSession(r);
  Status st = cookies->Save(r, w, data);
  if (!st) logging::WithError(st.error()).Errorf("Could not save the data session");
  // The tokens must be read before ExpireRememberMe clears them. Failures along the way are logged
  // and do not stop the logout, so the user still gets the redirect.
  if (auto tokens = RememberedLoginTokens(r)) {
    Status deleted = store_->DeleteLoginSession(audit::WithAction(r.ctx, "Logout (Delete Session Token)"),
                                                tokens->selector);
    if (!deleted) logging::WithError(deleted.error()).Debugf("Could not remove login session: {}", tokens->selector);
  }
  st = ExpireRememberMe(r, w);
  if (!st) logging::WithError(st.error()).Errorf("Could not delete the remember-me cookie");
  // The flash and the Location header come before WriteHeader, after which headers can no longer
  // be added.
  cookiesession::AddFlash(w, r, "You have been logged out.");
  w.Header().Set("Location", "/");
  w.WriteHeader(302);
}

void AccountManager::Serve(const Account& a, httpd::Handler& next, httpd::ResponseWriter& w, httpd::Request& r) {
  // The handlers share a const copy, so a change they save to the store shows in
  // AccountFromRequest from the next request on.
  auto shared = std::make_shared<const Account>(a);
  r.ctx = WithAccount(WithAccountActor(r.ctx, a), std::move(shared));
  next(w, r);
}

httpd::Handler AccountManager::AttachAccountToRequest(httpd::Handler next) {
  // Captures this, so the manager must outlive the handler it returns.
  return [this, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) mutable {
    auto& data = DataSession(r);
    if (const auto* id = data.Get<std::string>(kSessionAccountID)) {
      const auto* session_id = data.Get<std::string>(kSessionID);
      const auto* stamp = data.Get<std::string>(kSessionStamp);
      // All three values must be present and the session not ended; otherwise the code falls
      // through to a fresh session below.
      if (session_id && stamp && !SessionEnded(*session_id)) {
        auto a = store_->FindAccountByID(*id);
        if (!a) {
          logging::WithError(a.error()).Errorf("Could not find account for id: {}", *id);
          Logout(w, r);
          return;
        }
        // When browser A changes the password, the stamp moves from S1 to S2 and A's session is
        // given S2. Browser B still sends S1 and is logged out here.
        if (a->SessionStamp != *stamp) {
          Logout(w, r);  // a password change or reset ended the session
          return;
        }
        // A browser without a remember-me cookie skips this check. With one, its selector must
        // still be listed on the account, so removing a login session from the account also ends
        // the running browser session.
        if (auto tokens = RememberedLoginTokens(r)) {
          if (!a->LoginSessionIDs || a->LoginSessionIDs->count(tokens->selector) == 0) {
            Logout(w, r);  // the login session was removed elsewhere
            return;
          }
        }
        Serve(*a, next, w, r);
        return;
      }
      // A login of an older cookie, or of a session ended by logout: the browser
      // starts a fresh session (a remembered login may still log it in).
      ForgetLogin(data);
      // Saved now so that the browser loses the stale login even when no remembered login follows.
      Status st = cookiesession::DefaultStore()->Save(r, w, data);
      if (!st) logging::WithError(st.error()).Errorf("Could not save the data session");
    }
    // If the session cannot be started or saved, the request is still served as this account, and
    // the remember-me cookie can try again at the next one.
    if (auto a = ValidateRememberedLogin(r, w)) {
      if (Status st = StartSession(WithAccountActor(r.ctx, *a), r, *a); !st) {
        logging::WithError(st.error()).Errorf("Could not start a session for account id: {}", a->ID.String());
      } else if (st = cookiesession::DefaultStore()->Save(r, w, data); !st) {
        logging::WithError(st.error()).Errorf("Could not save the data session");
      }
      Serve(*a, next, w, r);
      return;
    }
    if (GetServerAccountOptions().IsOpen) {
      // Reached when nobody is logged in. The audit actor has an empty ID, since the public
      // account is not a stored one.
      r.ctx = WithAccount(audit::WithActor(r.ctx, "", kPublicAccessActorName, false), FreeAccessAccount());
    }
    // With public access closed no account is attached, and AccountFromRequest then gives the
    // blank one.
    next(w, r);
  };
}

httpd::Middleware AccountManager::Middleware() {
  return [this](httpd::Handler next) { return AttachAccountToRequest(std::move(next)); };
}

bool WarnIfInitialAdminPasswordInForce(const ManagerStore& store) {
  const ManagerConfig* c = Config();
  std::string initial = c ? c->Accounts.InitialAdminPassword : std::string(kDefaultInitialAdminPassword);
  // A different configured password ends the check here, before the store is read.
  if (initial != kDefaultInitialAdminPassword) return false;
  auto admin = store.FindAccountByName("admin");
  // Once a permanent password is set the one-time password is empty and cannot match, so the
  // warning stops by itself.
  if (!admin || !CheckOneTimePassword(*admin, initial)) return false;
  logging::Warnf(
      "The account \"admin\" still has the built-in initial password: log in and set a new one, or set "
      "accounts.initial_admin_password before the first start");
  return true;
}

ORVALO_RECORD_DEFINE(Account);
ORVALO_RECORD_DEFINE(LoginSession);
ORVALO_RECORD_DEFINE(EndedSession);
ORVALO_RECORD_DEFINE(ServerAccountOptions);

}  // namespace orvalo
