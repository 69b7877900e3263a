#pragma once
// The disk store under ManagerStore: whole files addressed by relative keys, atomic
// replace through a staging folder with fsync, prefix listing, removal of emptied
// folders and a byte-bounded cache of file contents. One read/write lock: reads
// share it, writes and erases are exclusive, and the cache is filled and
// invalidated under it, so no stale content survives a write.

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/core/expected.h"

namespace orvalo {

extern const Error ErrFileNotFound;  // "orvalo: file not found"
extern const Error ErrInvalidKey;    // "orvalo: invalid store key"

// A key is a relative path with "/" between folders. It is refused when it is
// empty or absolute, or has an empty, "." or ".." segment, a backslash or a NUL.
bool ValidKey(std::string_view key);

class DiskStore {
 public:
  // The staging folder is <base>/.temp; nothing is touched until the first write.
  DiskStore(std::string base, size_t cache_bytes);

  const std::string& Base() const { return base_; }
  // The file's whole content. A missing file, a folder in its place or a refused
  // key give ErrFileNotFound.
  Expected<std::shared_ptr<const std::string>> Read(std::string_view key) const;
  // Replaces the key's file atomically and durably.
  Status Write(std::string_view key, std::string_view data);
  // Removes the file and every parent folder that became empty.
  Status Erase(std::string_view key);
  // Every file key that begins with the prefix text, in lexical order of names
  // at each level. The staging folder is never listed.
  Expected<std::vector<std::string>> List(std::string_view prefix) const;

  size_t CachedBytes() const;
  // Whether Read keeps content of this size, giving the same pointer until the
  // file changes.
  bool CachesContentOf(size_t bytes) const { return cache_limit_ > 0 && bytes <= cache_limit_; }

  // Removes the staging folder's leftover "*.tmp" files (writes cut short by a
  // crash); gives how many went. Only for start-up, before anything writes.
  Expected<size_t> RemoveStaleTemporaryFiles();

 private:
  void CachePut(const std::string& key, std::shared_ptr<const std::string> v) const;
  void CacheDrop(const std::string& key);

  std::string base_;
  std::string temp_;
  size_t cache_limit_;
  mutable std::shared_mutex mu_;
  // Guards the cache among readers sharing mu_; writers hold mu_ exclusively.
  mutable std::mutex cache_mu_;
  mutable std::unordered_map<std::string, std::shared_ptr<const std::string>> cache_;
  mutable size_t cache_size_ = 0;
};

}  // namespace orvalo
