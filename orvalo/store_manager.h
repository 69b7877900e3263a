#pragma once
// ManagerStore: every record of the system (other than results) as one JSON file
// under the data directory, with an audit entry for each write and deletion.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/audit/audit.h"
#include "libs/core/context.h"
#include "libs/core/duration.h"
#include "libs/core/expected.h"
#include "libs/record/record.h"
#include "orvalo/store_records.h"

namespace orvalo {

// The records the store keeps; each family's header describes its own.
struct Preset;
struct Account;
struct LoginSession;
struct AutoFillEntrant;
struct ManagerOptions;
namespace permissions {
struct Group;
}
using permissions::Group;

extern const Error ErrPresetNotFound;   // "orvalo: preset not found"
extern const Error ErrPresetDeleted;    // "orvalo: preset was deleted"
extern const Error ErrAccountNotFound;  // "orvalo: account not found"
extern const Error ErrGroupNotFound;    // "orvalo: group not found"
extern const Error ErrValueNotSet;      // "orvalo: value not set"

inline constexpr int kAuditEntriesPerPage = 30;
inline constexpr Duration kAuditLogRetention = Duration::Hours(24 * 60);

// What the store needs of the game: typed payloads to decode stored data into.
struct StoreGame {
  // A fresh default event payload of the game's own type (the default preset's Data).
  std::function<record::Any()> DefaultPresetData;
  // The manager options used when manager.json does not exist.
  std::function<ManagerOptions()> NewManagerOptions;
};

// The process-wide short-driver-names switch, copied from the manager options.
bool UseShortenedDriverNames();

struct AuditPage {
  std::vector<audit::LogEntry> entries;
  int pages = 0;
};

// The generic file operations (EncodeFile, DecodeFile, DeleteFile, ListFiles,
// ListDirs, DeleteDir, AddAuditEntry) come from RecordStore; each record family
// is a collection (orvalo/store_collection.h).
class ManagerStore : public RecordStore {
 public:
  ManagerStore(std::string path, StoreGame game, size_t cache_bytes);
  ~ManagerStore();

  // Called with every group saved or listed (the permission library registers it).
  void SetGroupRegistrar(std::function<void(const Group&)> f) { group_registrar_ = std::move(f); }

  // ---- Presets ----
  Status UpsertPreset(const Context& ctx, Preset& p);
  Expected<Preset> FindPresetByID(std::string_view id) const;
  Expected<std::vector<Preset>> ListPresets() const;
  Status DeletePreset(const Context& ctx, std::string_view id);
  Expected<Preset> LoadDefaultPreset() const;
  // A preset with the game's default payload, ready to decode a stored one over.
  Preset PreTypedPreset() const;

  // ---- Accounts ----
  Status UpsertAccount(const Context& ctx, Account& a);
  Expected<Account> FindAccountByFileName(std::string_view name) const;
  Expected<std::vector<Account>> ListAccounts() const;
  Expected<Account> FindAccountByID(std::string_view id) const;
  Expected<Account> FindAccountByName(std::string_view name) const;
  Status DeleteAccount(const Context& ctx, std::string_view id);

  // ---- Groups ----
  Status UpsertGroup(const Context& ctx, Group& g);
  Expected<Group> FindGroupByID(std::string_view id) const;
  Expected<std::vector<Group>> ListGroups() const;
  Status DeleteGroup(const Context& ctx, std::string_view id);

  // ---- Login sessions ----
  Status UpsertLoginSession(const Context& ctx, const LoginSession& s);
  Expected<LoginSession> FindLoginSessionByID(std::string_view selector) const;
  Expected<std::vector<LoginSession>> ListLoginSessions() const;
  Status DeleteLoginSession(const Context& ctx, std::string_view selector);

  // ---- Auto-fill entrants ----
  Status UpsertAutoFillEntrant(const Context& ctx, AutoFillEntrant& e, bool overwrite);
  Expected<AutoFillEntrant> FindAutoFillEntrantByID(std::string_view id) const;
  Expected<std::vector<AutoFillEntrant>> ListAutoFillEntrants() const;
  Status DeleteAutoFillEntrant(const Context& ctx, std::string_view id);

  // ---- Meta values ----
  Status SetMeta(const Context& ctx, std::string_view key, record::Ref value);
  template <typename T>
  Status SetMeta(const Context& ctx, std::string_view key, const T& value) {
    return SetMeta(ctx, key, record::Ref::Of(value));
  }
  Status GetMeta(std::string_view key, record::Ref value) const;
  template <typename T>
  Status GetMeta(std::string_view key, T& value) const {
    return GetMeta(key, record::Ref::Of(value));
  }

  // ---- Manager options ----
  Status UpsertManagerOptions(const Context& ctx, const ManagerOptions& o);
  Expected<ManagerOptions> LoadManagerOptions() const;

  // ---- Servers ----
  // Numbers of the folders servers/server_<n> that hold at least one file.
  Expected<std::vector<int>> ListServers() const;

  // ---- Audit log ----
  // Newest first, 30 a page; page -1 gives every entry as one page.
  Expected<AuditPage> ListAuditEntries(int page) const;
  Status DeleteAuditEntry(const audit::LogEntry& e);

 private:
  struct Families;
  void RegisterGroup(const Group& g) const;

  StoreGame game_;
  std::unique_ptr<Families> families_;
  std::function<void(const Group&)> group_registrar_;
};

std::shared_ptr<ManagerStore> NewManagerStore(std::string path, StoreGame game, size_t cache_bytes);

}  // namespace orvalo
