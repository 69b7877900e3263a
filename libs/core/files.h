#pragma once
// File-system helpers: making folders, writing whole buffers, durable atomic replacement.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "libs/core/expected.h"

namespace orvalo {

// The temporary file of an atomic write could not be made because the folder
// takes no new files (permission denied, read-only file system).
extern const Error ErrFolderNotWritable;  // "files: folder takes no new files"

// Makes path and its missing parents with mode (under the umask); folders that
// exist keep their mode. With sync, each new folder's parent is synced so that
// the new entry survives a power loss.
Status MakeFolders(const std::string& path, mode_t mode, bool sync = false);

// Writes all of data to fd, retrying short and interrupted writes; path names it in errors.
Status WriteAll(int fd, std::string_view data, const std::string& path);

// Syncs a folder so that a rename or a new entry in it survives a power loss.
Status SyncFolder(const std::string& path);

struct AtomicWriteOptions {
  mode_t mode = 0600;                // the new file's mode (not under the umask)
  std::string temp_folder = {};      // where the temporary file is made; empty: beside the file
  std::optional<uid_t> owner = {};   // given to the new file when set, as far as the process may
  std::optional<gid_t> group = {};
  bool sync_folder_required = true;  // false: a failed sync of the folder after the rename is ignored
};

// Replaces path's content so that a crash leaves the old or the new file whole:
// a temporary file (".<name>.XXXXXX" beside it, or "<name>-XXXXXX.tmp" in the
// temporary folder) written and synced, renamed over path, the folder synced.
// The temporary folder must be on path's file system. Missing folders are not made.
Status WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& options = {});

}  // namespace orvalo
