#pragma once
// User accounts, their remember-me login sessions and the public-access setting.

#include <optional>
#include <set>
#include <string>

#include "libs/record/record.h"

namespace orvalo {

struct Account {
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
  std::string DefaultPassword;
  std::string LastSeenVersion;
  bool HasCompletedIntroWizard = false;
  std::optional<std::set<std::string>> LoginSessionIDs;  // none until the first login session
  int CookiePreference = 0;
  bool HasSeenIntroPopup = false;
  std::string DeprecatedGroup;
  std::string Email;
};
ORVALO_RECORD(Account, ORVALO_FIELD(ID), ORVALO_FIELD(Created), ORVALO_FIELD(Updated), ORVALO_FIELD(Deleted),
              ORVALO_FIELD(Name), ORVALO_FIELD(DriverName), ORVALO_FIELD(GUID), ORVALO_FIELD(Team),
              ORVALO_FIELD(PermissionGroup), ORVALO_FIELD(PasswordHash).Secret(),
              ORVALO_FIELD(PasswordSalt).Secret(), ORVALO_FIELD(DefaultPassword).Secret(),
              ORVALO_FIELD(LastSeenVersion), ORVALO_FIELD(HasCompletedIntroWizard), ORVALO_FIELD(LoginSessionIDs),
              ORVALO_FIELD(CookiePreference), ORVALO_FIELD(HasSeenIntroPopup),
              ORVALO_FIELD(DeprecatedGroup).Json("Group"), ORVALO_FIELD(Email));

struct LoginSession {
  Uuid Selector;
  record::Bytes HashedValidator;  // SHA-256 of the validator
  Uuid UserID;
  Time Created;
  Time Expires;
  std::string IPAddress;
  std::string Browser;
};
ORVALO_RECORD(LoginSession, ORVALO_FIELD(Selector), ORVALO_FIELD(HashedValidator).Secret(), ORVALO_FIELD(UserID),
              ORVALO_FIELD(Created), ORVALO_FIELD(Expires), ORVALO_FIELD(IPAddress), ORVALO_FIELD(Browser));

struct ServerAccountOptions {
  bool IsOpen = false;
};
ORVALO_RECORD(ServerAccountOptions, ORVALO_FIELD(IsOpen));

}  // namespace orvalo
