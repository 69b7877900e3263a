#pragma once
// Accounts as the migrations that rewrite every account see them: each with the
// file it was read from, since records of older versions may sit under their
// user name instead of their ID.

#include <string>
#include <vector>

#include "internal/migrations/migrations.h"
#include "orvalo/accounts_record.h"

namespace orvalo::migrations {

struct StoredAccount {
  Account account;
  std::string file;  // the file name without the folder and ".json"
};

// Every non-deleted account, in file-name order. A copy under another name
// whose ID also has its own file is left out: every save goes to the ID's
// file, so that one is newer.
Expected<std::vector<StoredAccount>> ListStoredAccounts(const ManagerStore& store);

// Saves the account under its ID (a new one for a record without) and then
// removes the file it was read from when that had another name.
Status SaveStoredAccount(const Context& ctx, ManagerStore& store, StoredAccount& s);

}  // namespace orvalo::migrations
