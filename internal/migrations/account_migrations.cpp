// Accounts: the first administrator, the file-name conversion and the cookie
// preference default.

#include <algorithm>
#include <set>

#include "internal/migrations/account_files.h"
#include "internal/migrations/manager_migrations.h"
#include "libs/passwords/passwords.h"
#include "orvalo/accounts_record.h"
#include "orvalo/config.h"
#include "orvalo/version.h"
#include "pkg/logging/logging.h"

namespace orvalo::migrations {
namespace {

// Reads and writes share this key; under another name, options saved earlier would no longer be
// found.
constexpr std::string_view kServerAccountOptionsKey = "server-account-options";

// Only fills the record in memory; the caller sets the name and saves it.
Account NewAccount() {
  Account a;
  a.ID = Uuid::NewV4();
  a.Created = Time::Now();
  a.LastSeenVersion = BuildVersion;
  a.CookiePreference = -1;
  return a;
}

}  // namespace

// Compared letter for letter with an account's email, so a different case does not match. The list
// is built on first use and the reference stays valid afterwards.
const std::vector<std::string>& SupportEmailAddresses() {
  static const std::vector<std::string> addresses = {
      "support@halvornservers.com",
      "help@halvornservers.com",
      "gridwarden@halvornservers.com",
  };
  return addresses;
}

Status AddAdminAccount(const Context& ctx, ManagerStore& store, GameDetails&, const Servers&) {
  auto accounts = store.ListAccounts();
  if (!accounts) return Unexpected(accounts.error());
  // A single existing account ends the step here, before the account options are touched.
  if (!accounts->empty()) return Ok();

  Account admin = NewAccount();
  admin.Name = "admin";
  admin.DeprecatedGroup = "admin";
  // One-time passwords are kept hashed; the administrator knows the clear text
  // from the accounts.initial_admin_password setting.
  const ManagerConfig* cfg = Config();
  // Without a loaded configuration the built-in default is used.
  std::string initial = cfg ? cfg->Accounts.InitialAdminPassword : kDefaultInitialAdminPassword;
  auto hashed = passwords::HashOneTimePassword(initial);
  if (!hashed) return Unexpected(hashed.error());
  admin.DefaultPassword = *hashed;
  logging::Infof("Created default admin account with username: {}", admin.Name);
  ORVALO_TRY(store.UpsertAccount(ctx, admin));

  const Environment& env = CurrentEnvironment();
  ServerAccountOptions open = env.GetServerAccountOptions();
  auto st = store.GetMeta(kServerAccountOptionsKey, open);
  // A value that was never stored is no failure: the environment's current options are then the
  // base, and only IsOpen changes.
  if (!st && !st.error().Is(ErrValueNotSet)) return st;
  open.IsOpen = true;
  ORVALO_TRY(store.SetMeta(ctx, kServerAccountOptionsKey, open));
  // Set after the save, so a failed save leaves the running options as they were.
  env.SetServerAccountOptions(open);
  return Ok();
}

// Makes the email the login name. An account named bob with an email gets bob as DriverName and
// the email as Name; one with a support address becomes "admin" instead, and one without an email
// stays untouched. Each record must pass only once, since a second pass would copy the email into
// DriverName.
Status ConvertAccountsToNewFormat(const Context& ctx, ManagerStore& store, GameDetails&, const Servers&) {
  auto names = store.ListFiles("accounts");
  if (!names) return Unexpected(names.error());
  const auto& support = SupportEmailAddresses();
  for (const std::string& name : *names) {
    auto found = store.FindAccountByFileName(name);
    // A file that cannot be read as an account is passed over and does not stop the migration.
    if (!found || !found->Deleted.IsZero()) continue;
    Account a = std::move(*found);
    if (std::find(support.begin(), support.end(), a.Email) != support.end()) {
      a.Name = "admin";
    } else if (!a.Email.empty()) {
      a.DriverName = a.Name;
      a.Name = a.Email;
    } else {
      continue;
    }
    // Keeps the old file name, which SaveStoredAccount needs to remove that file after writing the
    // new one.
    StoredAccount moved{std::move(a), name};
    ORVALO_TRY(SaveStoredAccount(ctx, store, moved));
  }
  return Ok();
}

// Takes two passes, because a copy named bob can only be judged once all file names have been
// seen. Deleted records count in the first pass too, so an old copy of an account deleted under
// its ID is not brought back.
Expected<std::vector<StoredAccount>> ListStoredAccounts(const ManagerStore& store) {
  auto names = store.ListFiles("accounts");
  if (!names) return Unexpected(names.error());
  std::vector<StoredAccount> all;
  std::set<std::string> own_file;  // IDs that have a file named by them
  for (const std::string& name : *names) {
    auto found = store.FindAccountByFileName(name);
    if (!found) continue;
    // Must come before the push below, which moves the record away.
    if (name == found->ID.String()) own_file.insert(name);
    all.push_back({std::move(*found), name});
  }
  std::vector<StoredAccount> out;
  for (StoredAccount& s : all) {
    if (!s.account.Deleted.IsZero()) continue;
    const std::string id = s.account.ID.String();
    // With both bob and the ID's own file present, bob is dropped; with bob alone it is kept.
    if (s.file != id && own_file.count(id)) continue;
    out.push_back(std::move(s));
  }
  return out;
}

Status SaveStoredAccount(const Context& ctx, ManagerStore& store, StoredAccount& s) {
  // Two old records without an ID would otherwise share one file.
  if (s.account.ID.IsNil()) s.account.ID = Uuid::NewV4();
  // Written before the old file goes, so a failed write loses nothing.
  ORVALO_TRY(store.UpsertAccount(ctx, s.account));
  const std::string id = s.account.ID.String();
  // If this removal fails, both files remain, and ListStoredAccounts then picks the one named by
  // the ID.
  if (s.file != id) ORVALO_TRY(store.DeleteFile(ctx, fmt::format("accounts/{}.json", s.file)));
  s.file = id;
  return Ok();
}

// Overwrites whatever preference was stored. Saving also moves records still filed under a user
// name to their ID. The first failed save ends the step, and accounts saved before it keep the new
// value.
Status SetDefaultCookiePreferences(const Context& ctx, ManagerStore& store, GameDetails&, const Servers&) {
  auto accounts = ListStoredAccounts(store);
  if (!accounts) return Unexpected(accounts.error());
  for (StoredAccount& s : *accounts) {
    s.account.CookiePreference = -1;
    ORVALO_TRY(SaveStoredAccount(ctx, store, s));
  }
  return Ok();
}

}  // namespace orvalo::migrations
