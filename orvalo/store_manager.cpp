#include "orvalo/store_manager.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <set>
#include <thread>

#include "pkg/logging/logging.h"
#include "pkg/paniccapture/paniccapture.h"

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

// Maps a not-found error to the fixed error of a record family.
template <typename T>
Expected<T> NotFoundAs(Status st, T value, const Error& fixed) {
  if (!st) {
    if (st.error().Is(ErrFileNotFound)) return Unexpected(fixed);
    return Unexpected(st.error());
  }
  return value;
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

bool UseShortenedDriverNames() { return g_short_driver_names.load(std::memory_order_relaxed); }

ManagerStore::ManagerStore(std::string path, StoreGame game, size_t cache_bytes)
    : disk_(std::move(path), cache_bytes), game_(std::move(game)) {}

std::shared_ptr<ManagerStore> NewManagerStore(std::string path, StoreGame game, size_t cache_bytes) {
  return std::make_shared<ManagerStore>(std::move(path), std::move(game), cache_bytes);
}

// ---- Generic operations ----

Status ManagerStore::EncodeFile(const Context& ctx, std::string_view key, record::Ref value) {
  auto data = record::Encode(value);
  if (!data) return Unexpected(data.error());
  if (!ValidKey(key)) return Unexpected(ErrInvalidKey.Wrapf("{:?}", key));
  if (!audit::IsAuditExcluded(ctx)) {
    auto old = disk_.Read(key);
    if (old || old.error().Is(ErrFileNotFound)) {
      std::string_view before = old ? std::string_view(**old) : std::string_view();
      audit::LogEntry e = audit::NewLogEntry(ctx, std::string(key), audit::DiffJSON(before, *data, key));
      e.IgnoreIfEmptyDiff = true;
      if (auto st = AddAuditEntry(ctx, e); !st) logging::WithError(st.error()).Errorf("Could not add audit entry");
    }
  }
  return disk_.Write(key, *data);
}

Status ManagerStore::DecodeFile(std::string_view key, record::Ref value) const {
  auto data = disk_.Read(key);
  if (!data) return Unexpected(data.error());
  return record::Decode(**data, value);
}

Status ManagerStore::DeleteFile(const Context& ctx, std::string_view key) {
  if (!ValidKey(key)) return Unexpected(ErrFileNotFound.Wrapf("{:?}", key));
  if (!audit::IsAuditExcluded(ctx)) {
    auto old = disk_.Read(key);
    if (old) {
      audit::LogEntry e = audit::NewLogEntry(ctx, std::string(key), audit::DiffJSON(**old, "", key));
      e.IgnoreIfEmptyDiff = true;
      e.Action = "Delete file";
      if (auto st = AddAuditEntry(ctx, e); !st) logging::WithError(st.error()).Errorf("Could not add audit entry");
    }
  }
  return disk_.Erase(key);
}

Expected<std::vector<std::string>> ManagerStore::ListFiles(std::string_view folder) const {
  std::string prefix = folder.empty() ? std::string() : std::string(folder) + "/";
  auto keys = disk_.List(prefix);
  if (!keys) return Unexpected(keys.error());
  std::vector<std::string> out;
  constexpr std::string_view kExt = ".json";
  for (const std::string& k : *keys) {
    std::string_view name = k;
    if (size_t s = name.rfind('/'); s != std::string_view::npos) name = name.substr(s + 1);
    if (name.size() < kExt.size() || name.substr(name.size() - kExt.size()) != kExt) continue;
    out.emplace_back(name.substr(0, name.size() - kExt.size()));
  }
  return out;
}

Expected<std::vector<std::string>> ManagerStore::ListDirs(std::string_view prefix) const {
  size_t n = 0;
  if (!prefix.empty()) n = size_t(std::count(prefix.begin(), prefix.end(), '/')) + 1;
  auto keys = disk_.List(prefix);
  if (!keys) return Unexpected(keys.error());
  std::set<std::string> dirs;
  for (const std::string& k : *keys) {
    size_t start = 0;
    size_t part = 0;
    while (true) {
      size_t end = k.find('/', start);
      if (end == std::string::npos) break;  // the last part is the file itself
      if (part == n) {
        dirs.insert(k.substr(start, end - start));
        break;
      }
      part++;
      start = end + 1;
    }
  }
  return std::vector<std::string>(dirs.begin(), dirs.end());
}

Status ManagerStore::DeleteDir(const Context& ctx, std::string_view folder) {
  auto keys = disk_.List(folder);
  if (!keys) return Unexpected(keys.error());
  std::string inside = std::string(folder) + "/";
  for (const std::string& k : *keys) {
    if (k.compare(0, inside.size(), inside) != 0) continue;
    ORVALO_TRY(disk_.Erase(k));
  }
  audit::LogEntry e = audit::NewLogEntry(audit::WithAction(ctx, "Delete directory"), std::string(folder), "");
  if (auto st = AddAuditEntry(ctx, e); !st) {
    logging::WithError(st.error()).Errorf("Could not add audit entry for directory deletion");
  }
  return Ok();
}

template <typename T, typename Find>
Expected<std::vector<T>> ManagerStore::ListFolder(std::string_view folder, Find find) const {
  auto names = ListFiles(folder);
  if (!names) return Unexpected(names.error());
  std::vector<T> out;
  out.reserve(names->size());
  for (const std::string& n : *names) {
    if (auto v = find(n)) out.push_back(std::move(*v));
  }
  return out;
}

namespace {
// Runs fn(0) .. fn(n - 1), on a few tasks when n is large enough to pay for them.
// fn must be safe to run concurrently for different indexes; an index whose task
// failed is left undone.
void ForEachIndex(size_t n, const std::function<void(size_t)>& fn) {
  constexpr size_t kPerTask = 128;  // below this, starting a task costs more than it saves
  constexpr size_t kMaxTasks = 4;
  size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  size_t tasks = std::min({kMaxTasks, cores, n / kPerTask});
  if (tasks <= 1) {
    for (size_t i = 0; i < n; i++) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) fn(i);
  };
  std::vector<paniccapture::Task> started;
  started.reserve(tasks - 1);
  for (size_t t = 1; t < tasks; t++) started.push_back(paniccapture::Go("store list", work));
  paniccapture::RunWithRecover("store list", work);
  for (auto& t : started) t.Join();
}
}  // namespace

// ---- Presets ----

Preset ManagerStore::PreTypedPreset() const {
  Preset p = NewPreset("");
  if (game_.DefaultPresetData) p.Data = game_.DefaultPresetData();
  return p;
}

Status ManagerStore::UpsertPreset(const Context& ctx, Preset& p) {
  Time now = Time::Now();
  if (p.Created.IsZero()) p.Created = now;
  p.Updated = now;
  return EncodeFile(audit::WithAction(ctx, "Save preset"), Key("presets", p.ID.String()), p);
}

Expected<Preset> ManagerStore::FindPresetByID(std::string_view id) const {
  Preset p = PreTypedPreset();
  Status st = DecodeFile(Key("presets", id), p);
  auto r = NotFoundAs(std::move(st), std::move(p), ErrPresetNotFound);
  if (r && !r->Deleted.IsZero()) return Unexpected(ErrPresetDeleted);
  return r;
}

Expected<std::vector<Preset>> ManagerStore::ListPresets() const {
  auto names = ListFiles("presets");
  if (!names) return Unexpected(names.error());
  std::vector<std::optional<Expected<Preset>>> found(names->size());
  ForEachIndex(names->size(), [&](size_t i) { found[i] = FindPresetByID((*names)[i]); });
  auto list = std::make_optional<std::vector<Preset>>();
  list->reserve(found.size());
  for (size_t i = 0; i < found.size(); i++) {
    if (!found[i]) found[i] = FindPresetByID((*names)[i]);  // its task died: once more, here
    Expected<Preset>& p = *found[i];
    if (p) {
      list->push_back(std::move(*p));
    } else if (!p.error().Is(ErrPresetDeleted)) {
      logging::WithError(p.error()).Errorf("couldn't find preset ({}), skipping", (*names)[i]);
    }
  }
  // Sort positions, then move each preset once: presets are large to move.
  std::vector<size_t> order(list->size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return (*list)[b].Updated < (*list)[a].Updated; });
  std::vector<Preset> sorted;
  sorted.reserve(order.size());
  for (size_t i : order) sorted.push_back(std::move((*list)[i]));
  return sorted;
}

Status ManagerStore::DeletePreset(const Context& ctx, std::string_view id) {
  auto p = FindPresetByID(id);
  if (!p) return Unexpected(p.error());
  p->Deleted = Time::Now();
  return UpsertPreset(ctx, *p);
}

Expected<Preset> ManagerStore::LoadDefaultPreset() const { return FindPresetByID(Uuid().String()); }

// ---- Accounts ----

Status ManagerStore::UpsertAccount(const Context& ctx, Account& a) {
  a.Updated = Time::Now();
  return EncodeFile(audit::WithAction(ctx, "Update account"), Key("accounts", a.ID.String()), a);
}

Expected<Account> ManagerStore::FindAccountByFileName(std::string_view name) const {
  Account a;
  Status st = DecodeFile(Key("accounts", name), a);
  return NotFoundAs(std::move(st), std::move(a), ErrAccountNotFound);
}

Expected<std::vector<Account>> ManagerStore::ListAccounts() const {
  return ListFolder<Account>("accounts", [&](const std::string& name) -> std::optional<Account> {
    auto a = FindAccountByFileName(name);
    if (!a || !a->Deleted.IsZero()) return std::nullopt;
    return std::move(*a);
  });
}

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
  auto a = FindAccountByID(id);
  if (!a) return Unexpected(a.error());
  a->Deleted = Time::Now();
  return UpsertAccount(ctx, *a);
}

// ---- Groups ----

void ManagerStore::RegisterGroup(const Group& g) const {
  if (group_registrar_) group_registrar_(g);
}

Status ManagerStore::UpsertGroup(const Context& ctx, Group& g) {
  g.Updated = Time::Now();
  std::string id = g.ID().String();
  // Registered only once written: a failed save leaves the grants in force unchanged.
  ORVALO_TRY(EncodeFile(audit::WithActionf(ctx, "Save group: {}", id), Key("groups", id), g));
  RegisterGroup(g);
  return Ok();
}

Expected<Group> ManagerStore::FindGroupByID(std::string_view id) const {
  Group g;
  Status st = DecodeFile(Key("groups", id), g);
  return NotFoundAs(std::move(st), std::move(g), ErrGroupNotFound);
}

Expected<std::vector<Group>> ManagerStore::ListGroups() const {
  return ListFolder<Group>("groups", [&](const std::string& name) -> std::optional<Group> {
    auto g = FindGroupByID(name);
    if (!g || !g->Deleted.IsZero()) return std::nullopt;
    RegisterGroup(*g);
    return std::move(*g);
  });
}

Status ManagerStore::DeleteGroup(const Context& ctx, std::string_view id) {
  auto g = FindGroupByID(id);
  if (!g) return Unexpected(g.error());
  g->Deleted = Time::Now();
  return UpsertGroup(ctx, *g);
}

// ---- Login sessions ----

Status ManagerStore::UpsertLoginSession(const Context& ctx, const LoginSession& s) {
  std::string selector = s.Selector.String();
  ORVALO_TRY(EncodeFile(audit::WithAuditExclusion(ctx), Key("login_sessions", selector), s));
  auto a = FindAccountByID(s.UserID.String());
  if (!a) return Unexpected(a.error());
  if (!a->LoginSessionIDs) a->LoginSessionIDs.emplace();
  a->LoginSessionIDs->insert(selector);
  return UpsertAccount(ctx, *a);
}

Expected<LoginSession> ManagerStore::FindLoginSessionByID(std::string_view selector) const {
  LoginSession s;
  ORVALO_TRY(DecodeFile(Key("login_sessions", selector), s));
  return s;
}

Expected<std::vector<LoginSession>> ManagerStore::ListLoginSessions() const {
  return ListFolder<LoginSession>("login_sessions", [&](const std::string& name) -> std::optional<LoginSession> {
    auto s = FindLoginSessionByID(name);
    if (!s) return std::nullopt;
    return std::move(*s);
  });
}

Status ManagerStore::DeleteLoginSession(const Context& ctx, std::string_view selector) {
  auto s = FindLoginSessionByID(selector);
  if (!s) return Unexpected(s.error());
  ORVALO_TRY(DeleteFile(ctx, Key("login_sessions", selector)));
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
  return EncodeFile(audit::WithAction(ctx, "Save AutoFill Entrant"), Key("autofill_entrants", e.ID.String()), e);
}

Expected<AutoFillEntrant> ManagerStore::FindAutoFillEntrantByID(std::string_view id) const {
  AutoFillEntrant e = NewAutoFillEntrant();
  ORVALO_TRY(DecodeFile(Key("autofill_entrants", id), e));
  return e;
}

Expected<std::vector<AutoFillEntrant>> ManagerStore::ListAutoFillEntrants() const {
  auto list = ListFolder<AutoFillEntrant>("autofill_entrants", [&](const std::string& name) -> std::optional<AutoFillEntrant> {
    auto e = FindAutoFillEntrantByID(name);
    if (!e) return std::nullopt;
    return std::move(*e);
  });
  if (list) {
    std::stable_sort(list->begin(), list->end(), [](const AutoFillEntrant& a, const AutoFillEntrant& b) {
      if (a.IsVIP != b.IsVIP) return a.IsVIP;
      return a.Name < b.Name;
    });
  }
  return list;
}

Status ManagerStore::DeleteAutoFillEntrant(const Context& ctx, std::string_view id) {
  return DeleteFile(ctx, Key("autofill_entrants", id));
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
  ManagerOptions o;  // a zero record: keys absent from the file stay zero
  auto st = DecodeFile("manager.json", o);
  if (!st) {
    if (st.error().Is(ErrFileNotFound)) return game_.NewManagerOptions ? game_.NewManagerOptions() : ManagerOptions{};
    return Unexpected(st.error());
  }
  g_short_driver_names.store(o.UseShortenedDriverNames, std::memory_order_relaxed);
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

Status ManagerStore::AddAuditEntry(const Context& ctx, const audit::LogEntry& e) {
  if (e.IgnoreIfEmptyDiff && e.Diff.empty()) return Ok();
  if (audit::IsAuditExcluded(ctx)) return Ok();
  return EncodeFile(audit::WithAuditExclusion(ctx), audit::EntryKey(e), e);
}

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
