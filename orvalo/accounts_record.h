#pragma once
// User accounts, their remember-me login sessions and the public-access setting.

#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libs/permissions/permissions.h"
#include "libs/record/record.h"

namespace orvalo {

// The methods are defined in orvalo/accounts.cpp (see orvalo/accounts.h).
struct Account : permissions::Account {
  Uuid ID;
  Time Created;
  Time Updated;
  Time Deleted;  // soft deletion
  std::string Name;
  std::string DriverName;
  std::string GUID;
  std::string Team;
  GroupID PermissionGroup;
  std::string PasswordHash;
  std::string PasswordSalt;
  std::string DefaultPassword;  // the one-time password in force, hashed ("scrypt$..."); empty when none
  std::string LastSeenVersion;
  bool HasCompletedIntroWizard = false;
  std::optional<std::set<std::string>> LoginSessionIDs;  // none until the first login session
  int CookiePreference = 0;
  bool HasSeenIntroPopup = false;
  std::string DeprecatedGroup;
  std::string Email;
  // Moved by every password change and reset; a browser session that began
  // under another stamp has ended. Empty until the first login that needs it.
  std::string SessionStamp;

  // The group the account acts in: Admin for "admin", else PermissionGroup.
  GroupID Group() const override;
  bool IsDefaultAdminAccount() const { return Name == "admin"; }
  // Whether the account's group holds at least one of the keys; false for none.
  bool HasPermission(std::initializer_list<permissions::Permission> keys) const;
  bool HasPermission(const permissions::Permission& key) const { return HasPermission({key}); }
  bool HasPermissions(const std::vector<permissions::Permission>& keys) const;
  // The listed keys the account's group holds, by category, in listing order.
  std::map<permissions::Category, std::vector<permissions::MetaData>> ListPermissions() const;
  std::string GroupName() const;
  bool HasSeenVersion(std::string_view version) const;
  bool HasSeenCurrentVersion() const;
  bool ShouldSeeUpgradePopup() const;
  bool ShouldSeeIntroWizard() const { return IsDefaultAdminAccount() && !HasCompletedIntroWizard; }
  bool NeedsPasswordReset() const;
  bool HasSetPassword() const { return DefaultPassword.empty() && !PasswordSalt.empty(); }
};
ORVALO_RECORD_EXTERN(Account, ORVALO_FIELD(ID), ORVALO_FIELD(Created), ORVALO_FIELD(Updated), ORVALO_FIELD(Deleted),
              ORVALO_FIELD(Name), ORVALO_FIELD(DriverName), ORVALO_FIELD(GUID), ORVALO_FIELD(Team),
              ORVALO_FIELD(PermissionGroup), ORVALO_FIELD(PasswordHash).Secret(),
              ORVALO_FIELD(PasswordSalt).Secret(), ORVALO_FIELD(DefaultPassword).Secret(),
              ORVALO_FIELD(LastSeenVersion), ORVALO_FIELD(HasCompletedIntroWizard), ORVALO_FIELD(LoginSessionIDs),
              ORVALO_FIELD(CookiePreference), ORVALO_FIELD(HasSeenIntroPopup),
              ORVALO_FIELD(DeprecatedGroup).Json("Group"), ORVALO_FIELD(Email), ORVALO_FIELD(SessionStamp).Secret());

struct LoginSession {
  Uuid Selector;
  record::Bytes HashedValidator;  // SHA-256 of the validator
  Uuid UserID;
  Time Created;
  Time Expires;
  std::string IPAddress;
  std::string Browser;
};
ORVALO_RECORD_EXTERN(LoginSession, ORVALO_FIELD(Selector), ORVALO_FIELD(HashedValidator).Secret(), ORVALO_FIELD(UserID),
              ORVALO_FIELD(Created), ORVALO_FIELD(Expires), ORVALO_FIELD(IPAddress), ORVALO_FIELD(Browser));

// A browser session ended by logout, kept until no cookie of it can still be valid.
struct EndedSession {
  Uuid ID;
  Time Expires;
};
ORVALO_RECORD_EXTERN(EndedSession, ORVALO_FIELD(ID), ORVALO_FIELD(Expires));

struct ServerAccountOptions {
  bool IsOpen = false;
};
ORVALO_RECORD_EXTERN(ServerAccountOptions, ORVALO_FIELD(IsOpen));

}  // namespace orvalo
