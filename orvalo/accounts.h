#pragma once
// Accounts at work: login with permanent or one-time passwords, remember-me
// login sessions, the public-access account, and the middleware that decides for
// every request which account acts and under which audit actor.
//
// A handler gets the acting account with AccountFromRequest(r); it is never
// null. Whether someone is logged in: IsLoggedIn(*AccountFromRequest(r)).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/core/context.h"
#include "libs/core/expected.h"
#include "libs/core/time.h"
#include "libs/httpd/http.h"
#include "libs/permissions/access.h"
#include "orvalo/accounts_record.h"
#include "orvalo/permissions_app.h"
#include "orvalo/store_manager.h"

namespace orvalo {

extern const Error ErrInvalidUsernameOrPassword;  // "orvalo: invalid username or password"
extern const Error ErrAccountNeedsPassword;       // "orvalo: account needs to set a password"
extern const Error ErrInvalidRememberedLogin;     // "orvalo: invalid remembered login"

inline constexpr const char* kFreeAccessAccountName = "Free Access";
inline constexpr const char* kPublicAccessActorName = "Public Access";
// Data session keys of a login: the account's ID text, the browser session's own
// ID (UUID text; logout records it as ended) and the account's session stamp
// when it began. A login without all three starts a fresh session.
inline constexpr const char* kSessionAccountID = "account_id";
inline constexpr const char* kSessionID = "session_id";
inline constexpr const char* kSessionStamp = "session_stamp";
// Remember-me session keys: the selector (UUID text) and the raw 32 validator bytes.
inline constexpr const char* kSessionSelector = "selector";
inline constexpr const char* kSessionValidator = "validator";

// A random ID and session stamp, created now, the running version seen, cookie
// preference not set; in No Access until a group is set.
Account NewAccount();
// Sets the one-time password (stored hashed) and removes the permanent password.
Status SetOneTimePassword(Account& a, std::string_view clear);
// Whether typed is the account's one-time password (hashed, or clear text from
// older data); false when none is in force. A stored value that cannot be
// checked is logged and counts as no match; only passwords::ErrBusy is returned.
Expected<bool> MatchesOneTimePassword(const Account& a, std::string_view typed);
bool CheckOneTimePassword(const Account& a, std::string_view typed);

// The built-in public account: never stored, shared by every public request.
const std::shared_ptr<const Account>& FreeAccessAccount();
// A non-empty name that is not the Free Access account.
bool IsLoggedIn(const Account& a);

// The meta key of the public-access setting.
inline constexpr const char* kServerAccountOptionsKey = "server-account-options";

// The process-wide public-access switch.
ServerAccountOptions GetServerAccountOptions();
void SetServerAccountOptions(ServerAccountOptions o);
// Start-up: reads "server-account-options" into the switch; when it is not set,
// saves the current value as the internal actor "Internal".
Status LoadServerAccountOptions(const Context& ctx, ManagerStore& store);

// The account the middleware attached; else Free Access with public access open,
// else a blank account in No Access.
std::shared_ptr<const Account> AccountFromRequest(const httpd::Request& r);
// The request's context carrying the account (and nothing else).
Context WithAccount(const Context& ctx, std::shared_ptr<const Account> a);

// The account getter of the permission access handler.
permissions::GetAccountFunc AccountGetter();

struct LoginSessionToken {
  LoginSession session;
  record::Bytes validator;  // 32 random bytes; only the client keeps them
};
// A login session expiring at expires, for the request's address and browser.
Expected<LoginSessionToken> NewLoginSession(Time expires, const httpd::Request& r, const Uuid& account_id);
// The login session selector of the request's remember-me cookie, when the
// cookie holds both tokens.
std::optional<std::string> RememberedSelector(httpd::Request& r);

struct ResetPasswordResult {
  Account account;
  std::string one_time_password;  // the clear text, to show once to the administrator
};

// The user name a login post names, read as the login check reads it.
std::string LoginUsername(const httpd::Request& r);

class AccountManager {
 public:
  explicit AccountManager(std::shared_ptr<ManagerStore> store);

  // The login form's check: nil, ErrAccountNeedsPassword (one-time password or
  // the administrator override), ErrInvalidUsernameOrPassword, ErrAccountNotFound,
  // or a failure of parsing, hashing or saving.
  Status Login(httpd::Request& r, httpd::ResponseWriter& w);
  Status RememberLogin(httpd::Request& r, httpd::ResponseWriter& w, const Account& a);
  Expected<Account> ValidateRememberedLogin(httpd::Request& r, httpd::ResponseWriter& w);
  // Moves the account's session stamp, which ends its other browser sessions.
  // r may be null; with it, the login session of its remember-me cookie is kept
  // and its data session goes on under the new stamp (saved with the answer's
  // next session save, a flash for example).
  Status ChangePassword(const Context& ctx, Account& a, std::string_view password, httpd::Request* r);
  // A new one-time password; every session of the account ends.
  Expected<ResetPasswordResult> ResetPassword(const Context& ctx, std::string_view account_id);
  Status SetCurrentVersion(const Context& ctx, Account& a);
  // Removes every login session of the account but keep (when not empty).
  Status ClearLoginSessions(const Context& ctx, Account& a, std::string_view keep);
  // Soft-deletes an unlocked group and moves its accounts to No Access.
  Status DeleteGroup(const Context& ctx, std::string_view group_id);

  // Records the browser session as ended, removes the login, the remembered
  // login session and its cookie, flashes "You have been logged out." and
  // redirects to "/".
  void Logout(httpd::ResponseWriter& w, httpd::Request& r);

  // The request middleware: attaches the acting account and audit actor.
  httpd::Handler AttachAccountToRequest(httpd::Handler next);
  httpd::Middleware Middleware();

  ManagerStore& Store() { return *store_; }

 private:
  void Serve(const Account& a, httpd::Handler& next, httpd::ResponseWriter& w, httpd::Request& r);
  // Puts the login into the data session (a new session ID and the account's
  // stamp, made and saved first when the account has none).
  Status StartSession(const Context& ctx, httpd::Request& r, Account& a);
  // Whether logout ended the browser session (also for an ID that is no UUID,
  // or when the record cannot be read).
  bool SessionEnded(const std::string& id) const;
  // Records the data session's ID as ended and takes the login out of it.
  void EndSession(httpd::Request& r);

  std::shared_ptr<ManagerStore> store_;
};

std::shared_ptr<AccountManager> NewAccountManager(std::shared_ptr<ManagerStore> store);

// Start-up: one warning while "admin" still has the built-in initial password as
// its one-time password and accounts.initial_admin_password is the default.
// The password is never logged. True when it warned.
bool WarnIfInitialAdminPasswordInForce(const ManagerStore& store);

}  // namespace orvalo
