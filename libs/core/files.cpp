/*
 * Makes folders, writes buffers and replaces files so that the result survives a crash.
 * WriteFileAtomic ties the helpers together: it fills a temporary file with WriteAll, syncs it,
 * renames it over the target and then syncs the target's folder. System call failures become
 * Errors that carry the operation, the path and the errno text.
 */
#include "libs/core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orvalo {

const Error ErrFolderNotWritable = Error::New("files: folder takes no new files");

namespace {

// Reads errno, so call it before another system call can change it.
Error SysError(std::string_view what, const std::string& path) {
  return Error::Format("{} {}: {}", what, path, std::strerror(errno));
}

std::string Parent(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? "." : (s == 0 ? "/" : p.substr(0, s));
}

}  // namespace

Status MakeFolders(const std::string& path, mode_t mode, bool sync) {
  if (path.empty()) return Ok();  // the current folder
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    // stat succeeded and left no error behind, so errno is set by hand for SysError.
    errno = ENOTDIR;
    return Unexpected(SysError("mkdir", path));
  }
  std::string parent = Parent(path);
  // Parents come first, because mkdir makes just the last part of a path.
  if (parent != path && parent != ".") ORVALO_TRY(MakeFolders(parent, mode, sync));
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno != EEXIST) return Unexpected(SysError("mkdir", path));
    return Ok();  // made at the same time by someone else
  }
  return sync ? SyncFolder(parent) : Ok();
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted write has taken no bytes, so the same data is tried again.
      if (errno == EINTR) continue;
      return Unexpected(SysError("write", path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status SyncFolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Unexpected(SysError("open folder", path));
  int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return Unexpected(SysError("sync folder", path));
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& o) {
  std::string folder = Parent(path);
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
  std::string name = path.substr(path.rfind('/') + 1);
  // ".<name>.XXXXXX" beside the file; "<name>-XXXXXX.tmp" in a staging folder.
  bool beside = o.temp_folder.empty();
  std::string tmp = beside ? folder + "/." + name + ".XXXXXX" : o.temp_folder + "/" + name + "-XXXXXX.tmp";
  // The X's are replaced inside tmp, so tmp names the real file from here on. The 4 is the length
  // of ".tmp", which must stay untouched.
  int fd = ::mkostemps(tmp.data(), beside ? 0 : 4, O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM || errno == EROFS) {
      return Unexpected(ErrFolderNotWritable.Wrapf("create temporary file in {}", Parent(tmp)));
    }
    return Unexpected(SysError("create temporary file in", Parent(tmp)));
  }
  Status st = WriteAll(fd, data, tmp);
  if (st && ::fchmod(fd, o.mode) != 0) st = Unexpected(SysError("chmod", tmp));
  if (st && (o.owner || o.group)) {
    (void)::fchown(fd, o.owner.value_or(uid_t(-1)), o.group.value_or(gid_t(-1)));  // only root may give a file away
  }
  // The data must reach the disk before the rename does; otherwise a crash could leave the new
  // name on incomplete content.
  if (st && ::fsync(fd) != 0) st = Unexpected(SysError("sync", tmp));
  // The descriptor is closed on failure too, but an earlier error is the one reported.
  if (::close(fd) != 0 && st) st = Unexpected(SysError("close", tmp));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = Unexpected(SysError("rename over", path));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // The new content is already in place here, so an error returned from this step does not mean
  // that the old file is still there.
  Status synced = SyncFolder(folder);
  if (!synced && o.sync_folder_required) return synced;
  return Ok();
}

}  // namespace orvalo
