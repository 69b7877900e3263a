#include "orvalo/store_manager.h"

#include <algorithm>
#include <atomic>
#include <charconv>

#include "orvalo/accounts_record.h"
#include "orvalo/autofill_record.h"
#include "orvalo/groups_record.h"
#include "orvalo/manager_options_record.h"
#include "orvalo/presets_record.h"
#include "orvalo/store_collection.h"

namespace orvalo {

const Error ErrPresetNotFound = Error::New("orvalo: preset not found");
const Error ErrPresetDeleted = Error::New("orvalo: preset was deleted");
const Error ErrAccountNotFound = Error::New("orvalo: account not found");
const Error ErrGroupNotFound = Error::New("orvalo: group not found");
const Error ErrValueNotSet = Error::New("orvalo: value not set");

namespace {

std::atomic<bool> g_short_driver_names{false};

std::string Key(std::string_view folder, std::string_view name) {
  return fmt::format("{}/{}.json", folder, name);
}

// "server_" and a canonical decimal number: no sign, no leading zeros, nothing after it.
std::optional<int> ServerNumber(std::string_view name) {
  constexpr std::string_view kPrefix = "server_";
  if (name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view digits = name.substr(kPrefix.size());
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  int n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || p != digits.data() + digits.size() || n < 0) return std::nullopt;
  return n;
}

}  // namespace

struct ManagerStore::Families {
  Collection<Preset> presets;
  Collection<Account> accounts;
  Collection<Group> groups;
  Collection<LoginSession> sessions;
  Collection<AutoFillEntrant> entrants;
};

bool UseShortenedDriverNames() { return g_short_driver_names.load(std::memory_order_relaxed); }

ManagerStore::ManagerStore(std::string path, StoreGame game, size_t cache_bytes)
    : RecordStore(std::move(path), cache_bytes), game_(std::move(game)) {
  families_.reset(new Families{
      .presets = {*this,
                  {.folder = "presets",
                   .noun = "preset",
                   .save_action = "Save preset",
                   .not_found = &ErrPresetNotFound,
                   .deleted = &ErrPresetDeleted,
                   .make = [this] { return PreTypedPreset(); },
                   .order = [](const Preset& a, const Preset& b) { return b.Updated < a.Updated; }}},
      // Older installs named account files otherwise; their migration reads them by file name.
      .accounts = {*this,
                   {.folder = "accounts",
                    .noun = "account",
                    .save_action = "Update account",
                    .keys = KeyKind::kFileName,
                    .not_found = &ErrAccountNotFound,
                    .stamp = Stamp::kUpdated}},
      .groups = {*this,
                 {.folder = "groups",
                  .noun = "group",
                  .save_action = "Save group: {}",
                  .not_found = &ErrGroupNotFound,
                  .stamp = Stamp::kUpdated,
                  .key_of = [](const Group& g) { return g.ID().String(); }}},
      .sessions = {*this,
                   {.folder = "login_sessions",
                    .noun = "login session",
                    .stamp = Stamp::kNone,
                    .key_of = [](const LoginSession& s) { return s.Selector.String(); }}},
      .entrants = {*this,
                   {.folder = "autofill_entrants",
                    .noun = "auto-fill entrant",
                    .save_action = "Save AutoFill Entrant",
                    .stamp = Stamp::kNone,  // a new entrant's ID and times are set with its SteamID check
                    .make = [] { return NewAutoFillEntrant(); },
                    .order =
                        [](const AutoFillEntrant& a, const AutoFillEntrant& b) {
                          if (a.IsVIP != b.IsVIP) return a.IsVIP;
                          return a.Name < b.Name;
                        }}},
  });
}

ManagerStore::~ManagerStore() = default;

std::shared_ptr<ManagerStore> NewManagerStore(std::string path, StoreGame game, size_t cache_bytes) {
  return std::make_shared<ManagerStore>(std::move(path), std::move(game), cache_bytes);
}

// ---- Presets ----

Preset ManagerStore::PreTypedPreset() const {
  Preset p = NewPreset("");
  if (game_.DefaultPresetData) p.Data = game_.DefaultPresetData();
  return p;
}

Status ManagerStore::UpsertPreset(const Context& ctx, Preset& p) { return families_->presets.Upsert(ctx, p); }

Expected<Preset> ManagerStore::FindPresetByID(std::string_view id) const { return families_->presets.Find(id); }

Expected<std::vector<Preset>> ManagerStore::ListPresets() const { return families_->presets.List(); }

Status ManagerStore::DeletePreset(const Context& ctx, std::string_view id) {
  return families_->presets.SoftDelete(ctx, id);
}

Expected<Preset> ManagerStore::LoadDefaultPreset() const { return FindPresetByID(Uuid().String()); }

// ---- Accounts ----

Status ManagerStore::UpsertAccount(const Context& ctx, Account& a) { return families_->accounts.Upsert(ctx, a); }

Expected<Account> ManagerStore::FindAccountByFileName(std::string_view name) const {
  return families_->accounts.Find(name);
}

Expected<std::vector<Account>> ManagerStore::ListAccounts() const { return families_->accounts.List(); }

Expected<Account> ManagerStore::FindAccountByID(std::string_view id) const {
  auto all = ListAccounts();
  if (!all) return Unexpected(all.error());
  for (Account& a : *all) {
    if (a.ID.String() == id) return std::move(a);
  }
  return Unexpected(ErrAccountNotFound);
}

Expected<Account> ManagerStore::FindAccountByName(std::string_view name) const {
  auto all = ListAccounts();
  if (!all) return Unexpected(all.error());
  for (Account& a : *all) {
    if (a.Name == name) return std::move(a);
  }
  return Unexpected(ErrAccountNotFound);
}

Status ManagerStore::DeleteAccount(const Context& ctx, std::string_view id) {
  auto a = FindAccountByID(id);  // a deleted account is not found again
  if (!a) return Unexpected(a.error());
  return families_->accounts.SoftDelete(ctx, *a);
}

// ---- Groups ----

void ManagerStore::RegisterGroup(const Group& g) const {
  if (group_registrar_) group_registrar_(g);
}

Status ManagerStore::UpsertGroup(const Context& ctx, Group& g) {
  // Registered only once written: a failed save leaves the grants in force unchanged.
  ORVALO_TRY(families_->groups.Upsert(ctx, g));
  RegisterGroup(g);
  return Ok();
}

Expected<Group> ManagerStore::FindGroupByID(std::string_view id) const { return families_->groups.Find(id); }

Expected<std::vector<Group>> ManagerStore::ListGroups() const {
  auto list = families_->groups.List();
  if (list) std::for_each(list->begin(), list->end(), [&](const Group& g) { RegisterGroup(g); });
  return list;
}

Status ManagerStore::DeleteGroup(const Context& ctx, std::string_view id) {
  auto g = FindGroupByID(id);
  if (!g) return Unexpected(g.error());
  ORVALO_TRY(families_->groups.SoftDelete(ctx, *g));
  RegisterGroup(*g);
  return Ok();
}

// ---- Login sessions ----

Status ManagerStore::UpsertLoginSession(const Context& ctx, const LoginSession& s) {
  ORVALO_TRY(families_->sessions.Save(ctx, s));
  auto a = FindAccountByID(s.UserID.String());
  if (!a) return Unexpected(a.error());
  if (!a->LoginSessionIDs) a->LoginSessionIDs.emplace();
  a->LoginSessionIDs->insert(s.Selector.String());
  return UpsertAccount(ctx, *a);
}

Expected<LoginSession> ManagerStore::FindLoginSessionByID(std::string_view selector) const {
  return families_->sessions.Find(selector);
}

Expected<std::vector<LoginSession>> ManagerStore::ListLoginSessions() const { return families_->sessions.List(); }

Status ManagerStore::DeleteLoginSession(const Context& ctx, std::string_view selector) {
  auto s = FindLoginSessionByID(selector);
  if (!s) return Unexpected(s.error());
  ORVALO_TRY(families_->sessions.Delete(ctx, selector));
  auto a = FindAccountByID(s->UserID.String());
  if (!a) return Unexpected(a.error());
  if (a->LoginSessionIDs) a->LoginSessionIDs->erase(s->Selector.String());
  return UpsertAccount(ctx, *a);
}

// ---- Auto-fill entrants ----

Status ManagerStore::UpsertAutoFillEntrant(const Context& ctx, AutoFillEntrant& e, bool overwrite) {
  if (e.SteamID.empty()) return Ok();
  auto all = ListAutoFillEntrants();
  if (!all) return Unexpected(all.error());
  for (const AutoFillEntrant& stored : *all) {
    if (stored.SteamID != e.SteamID) continue;
    if (!overwrite) return Ok();
    e.ID = stored.ID;
    break;
  }
  Time now = Time::Now();
  if (e.ID.IsNil()) {
    e.ID = Uuid::NewV4();
    e.Created = now;
  }
  e.Updated = now;
  return families_->entrants.Save(ctx, e);
}

Expected<AutoFillEntrant> ManagerStore::FindAutoFillEntrantByID(std::string_view id) const {
  return families_->entrants.Find(id);
}

Expected<std::vector<AutoFillEntrant>> ManagerStore::ListAutoFillEntrants() const {
  return families_->entrants.List();
}

Status ManagerStore::DeleteAutoFillEntrant(const Context& ctx, std::string_view id) {
  return families_->entrants.Delete(ctx, id);
}

// ---- Meta values ----

Status ManagerStore::SetMeta(const Context& ctx, std::string_view key, record::Ref value) {
  return EncodeFile(audit::WithActionf(ctx, "Save meta key: {}", key), Key("meta", key), value);
}

Status ManagerStore::GetMeta(std::string_view key, record::Ref value) const {
  auto st = DecodeFile(Key("meta", key), value);
  if (!st && st.error().Is(ErrFileNotFound)) return Unexpected(ErrValueNotSet);
  return st;
}

// ---- Manager options ----

Status ManagerStore::UpsertManagerOptions(const Context& ctx, const ManagerOptions& o) {
  g_short_driver_names.store(o.UseShortenedDriverNames, std::memory_order_relaxed);
  return EncodeFile(audit::WithAction(ctx, "Save gridwarden options"), "manager.json", o);
}

Expected<ManagerOptions> ManagerStore::LoadManagerOptions() const {
  bool stored = true;
  auto o = DecodeFileOr<ManagerOptions>("manager.json", [&] {
    stored = false;
    return game_.NewManagerOptions ? game_.NewManagerOptions() : ManagerOptions{};
  });
  if (o && stored) g_short_driver_names.store(o->UseShortenedDriverNames, std::memory_order_relaxed);
  return o;
}

// ---- Servers ----

Expected<std::vector<int>> ManagerStore::ListServers() const {
  // Every name ListDirs gives is a folder with at least one file below it.
  auto dirs = ListDirs("servers");
  if (!dirs) return Unexpected(dirs.error());
  std::vector<int> out;
  for (const std::string& d : *dirs) {
    if (auto n = ServerNumber(d)) out.push_back(*n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Audit log ----

Expected<AuditPage> ManagerStore::ListAuditEntries(int page) const {
  auto names = ListFiles("audit");
  if (!names) return Unexpected(names.error());
  std::sort(names->begin(), names->end(), std::greater<>());
  long total = long(names->size());
  long start = 0, end = total;
  AuditPage out;
  if (page == -1) {
    out.pages = 1;
  } else {
    start = std::max(0L, long(page) * kAuditEntriesPerPage);
    end = std::min(start + kAuditEntriesPerPage, total);
    out.pages = int((total + kAuditEntriesPerPage - 1) / kAuditEntriesPerPage);
  }
  for (long i = start; i < end; i++) {
    audit::LogEntry e;
    if (DecodeFile(Key("audit", (*names)[size_t(i)]), e)) out.entries.push_back(std::move(e));
  }
  return out;
}

Status ManagerStore::DeleteAuditEntry(const audit::LogEntry& e) {
  Context ctx = audit::WithAuditExclusion(Context::Background());
  Status st = DeleteFile(ctx, audit::EntryKey(e));
  // Entries of the nil ID may live under the older name without it.
  if (!e.ID.IsNil() || st || !st.error().Is(ErrFileNotFound)) return st;
  return DeleteFile(ctx, audit::LegacyEntryKey(e));
}

}  // namespace orvalo
