#pragma once
// RecordStore: described records as JSON files over the disk store. Every write
// and deletion is diffed into an audit entry first, unless the context excludes
// auditing. Collections (orvalo/store_collection.h) and ManagerStore build on it.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/context.h"
#include "libs/core/expected.h"
#include "libs/record/record.h"
#include "orvalo/store_disk.h"

namespace orvalo {

namespace audit {
struct LogEntry;
}

class RecordStore {
 public:
  RecordStore(std::string path, size_t cache_bytes);

  const std::string& BaseDir() const { return disk_.Base(); }
  DiskStore& Disk() { return disk_; }

  Status EncodeFile(const Context& ctx, std::string_view key, record::Ref value);
  template <typename T>
  Status EncodeFile(const Context& ctx, std::string_view key, const T& value) {
    return EncodeFile(ctx, key, record::Ref::Of(value));
  }
  // Decodes the key's file over the value; a missing file gives ErrFileNotFound.
  Status DecodeFile(std::string_view key, record::Ref value) const;
  // The key's file as the disk store gives it (see DiskStore::Read).
  Expected<std::shared_ptr<const std::string>> ReadFile(std::string_view key) const { return disk_.Read(key); }
  template <typename T>
  Status DecodeFile(std::string_view key, T& value) const {
    return DecodeFile(key, record::Ref::Of(value));
  }
  // The key's record decoded over a zero T (keys absent from the file stay
  // zero), or fallback() when there is no file.
  template <typename T, typename F>
  Expected<T> DecodeFileOr(std::string_view key, F&& fallback) const {
    T value{};
    auto st = DecodeFile(key, record::Ref::Of(value));
    if (st) return value;
    if (st.error().Is(ErrFileNotFound)) return fallback();
    return Unexpected(st.error());
  }
  Status DeleteFile(const Context& ctx, std::string_view key);
  // File names (without folders and ".json") of every ".json" key below the folder.
  Expected<std::vector<std::string>> ListFiles(std::string_view folder) const;
  // Sorted distinct folder names one level below the prefix.
  Expected<std::vector<std::string>> ListDirs(std::string_view prefix) const;
  Status DeleteDir(const Context& ctx, std::string_view folder);

  Status AddAuditEntry(const Context& ctx, const audit::LogEntry& e);

 protected:
  DiskStore disk_;
};

// Runs fn(0) .. fn(n - 1), on a few tasks when n is large enough to pay for them.
// fn must be safe to run concurrently for different indexes; an index whose task
// failed is left undone.
void ForEachIndex(size_t n, const std::function<void(size_t)>& fn);

}  // namespace orvalo
