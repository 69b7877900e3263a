/*
 * Reads, writes, deletes and lists JSON records through disk_, logging each change as a further
 * record. Writes and deletions first read the old content, since the diff needs it before it is
 * replaced, then add the entry and only then touch the file. AddAuditEntry goes back through
 * EncodeFile with auditing excluded, which ends the recursion. ForEachIndex is separate and
 * spreads indexed work over a few tasks.
 */
#include "orvalo/store_records.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "libs/audit/audit.h"
#include "libs/record/json.h"
#include "pkg/logging/logging.h"
#include "pkg/paniccapture/paniccapture.h"

namespace orvalo {

RecordStore::RecordStore(std::string path, size_t cache_bytes) : disk_(std::move(path), cache_bytes) {}

Status RecordStore::EncodeFile(const Context& ctx, std::string_view key, record::Ref value) {
  auto data = record::Encode(value);
  if (!data) return Unexpected(data.error());
  if (!ValidKey(key)) return Unexpected(ErrInvalidKey.Wrapf("{:?}", key));
  if (!audit::IsAuditExcluded(ctx)) {
    auto old = disk_.Read(key);
    // A missing file counts as empty, so a new record shows as all additions. After any other read
    // error the entry is skipped but the write still goes ahead.
    if (old || old.error().Is(ErrFileNotFound)) {
      std::string_view before = old ? std::string_view(**old) : std::string_view();
      audit::LogEntry e = audit::NewLogEntry(ctx, std::string(key), audit::DiffJSON(before, *data, key));
      e.IgnoreIfEmptyDiff = true;
      // A failed audit write is only logged; it does not stop the record from being saved.
      if (auto st = AddAuditEntry(ctx, e); !st) logging::WithError(st.error()).Errorf("Could not add audit entry");
    }
  }
  return disk_.Write(key, *data);
}

Status RecordStore::DecodeFile(std::string_view key, record::Ref value) const {
  auto data = disk_.Read(key);
  if (!data) return Unexpected(data.error());
  return record::Decode(**data, value);
}

Status RecordStore::DeleteFile(const Context& ctx, std::string_view key) {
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

Expected<std::vector<std::string>> RecordStore::ListFiles(std::string_view folder) const {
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

Expected<std::vector<std::string>> RecordStore::ListDirs(std::string_view prefix) const {
  size_t n = 0;
  // Index of the path part just below the prefix: "servers" gives 1, so servers/server_2/a.json
  // yields server_2. An empty prefix gives 0, the top level.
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

Status RecordStore::DeleteDir(const Context& ctx, std::string_view folder) {
  auto keys = disk_.List(folder);
  if (!keys) return Unexpected(keys.error());
  // The listing matches by text, so the slash keeps server_30 out when server_3 is deleted.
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

Status RecordStore::AddAuditEntry(const Context& ctx, const audit::LogEntry& e) {
  if (e.IgnoreIfEmptyDiff && e.Diff.empty()) return Ok();
  if (audit::IsAuditExcluded(ctx)) return Ok();
  return EncodeFile(audit::WithAuditExclusion(ctx), audit::EntryKey(e), e);
}

// Calls fn once for each index below n and returns when all are done. Calls may overlap and come
// in any order, so fn must not depend on either.
void ForEachIndex(size_t n, const std::function<void(size_t)>& fn) {
  constexpr size_t kPerTask = 128;  // below this, starting a task costs more than it saves
  constexpr size_t kMaxTasks = 4;
  size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  // 602 items give 602 / 128 = 4 tasks if there are enough cores; 255 give 1 and run in the plain
  // loop.
  size_t tasks = std::min({kMaxTasks, cores, n / kPerTask});
  if (tasks <= 1) {
    for (size_t i = 0; i < n; i++) fn(i);
    return;
  }
  // Tasks draw indices from this shared counter, so uneven items balance out. Relaxed order
  // suffices because it only hands out numbers.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) fn(i);
  };
  std::vector<paniccapture::Task> started;
  started.reserve(tasks - 1);
  for (size_t t = 1; t < tasks; t++) started.push_back(paniccapture::Go("store list", work));
  paniccapture::RunWithRecover("store list", work);
  // The tasks hold references to next and fn, so they must finish before this function returns.
  for (auto& t : started) t.Join();
}

}  // namespace orvalo
