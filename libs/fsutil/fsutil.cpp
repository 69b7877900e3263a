/*
 * Copies bytes between descriptors and builds the file, folder and move operations on that.
 * CopyFolder walks the tree with its own stack and hands whatever is not a folder to CopyFile;
 * CopyFile and MoveFile share CopyBytes but open their targets with different modes. Failures come
 * back as a Status naming the operation and the path, and what was already copied stays in place.
 * WalkRecursiveExt is separate: it filters and sorts the flat file list of an embedded tree
 * without touching the disk.
 */
#include "libs/fsutil/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "libs/core/files.h"

namespace orvalo::fsutil {
namespace fs = std::filesystem;
namespace {

// Callers build this error before they close a descriptor, because close may change errno.
Error Errno(std::string_view op, const std::string& path) {
  return Error::Format("{} {}: {}", op, path, std::strerror(errno));
}

// Runs until read reports the end of the file. Both descriptors stay open for the caller to close.
Status CopyBytes(int in, int out, const std::string& source, const std::string& target) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) return Ok();
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(Errno("read", source));
    }
    // A short write moves off forward: after 4096 of 65536 bytes, the next call asks for the other
    // 61440.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Unexpected(Errno("write", target));
      }
      off += w;
    }
  }
}

}  // namespace

Status CopyFile(const std::string& source, const std::string& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Unexpected(Errno("open", source));
  // fstat looks at the file that is already open, so mode and content belong to the same file even
  // if the path changes meanwhile.
  struct stat st{};
  if (::fstat(in, &st) != 0) {
    Error e = Errno("stat", source);
    ::close(in);
    return Unexpected(e);
  }
  // A folder can be opened for reading, so it is turned away here, before the target is created or
  // truncated.
  if (S_ISDIR(st.st_mode)) {
    ::close(in);
    return Unexpected(Error::Format("read {}: is a directory", source));
  }
  // The mode counts when the file is created. The mask removes the file type bits that st_mode
  // also carries.
  int out = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    Error e = Errno("open", target);
    ::close(in);
    return Unexpected(e);
  }
  Status s = CopyBytes(in, out, source, target);
  ::close(out);
  ::close(in);
  return s;
}

Status CopyFolder(const std::string& source, const std::string& target) {
  ORVALO_TRY(MakeFolders(target, 0755));
  std::error_code ec;

  // Depth first, each folder's entries in lexical order, the folder itself first.
  fs::path src = fs::path(source).lexically_normal();
  // A trailing slash leaves an empty last component: "a/b/" is cut back to "a/b".
  if (!src.has_filename() && src.has_parent_path()) src = src.parent_path();
  std::vector<fs::path> stack = {src};
  while (!stack.empty()) {
    fs::path p = stack.back();
    stack.pop_back();
    // Links are not followed, so a link to a folder is not a directory here. It goes to CopyFile,
    // which opens what it points to, finds a folder and ends the copy.
    fs::file_status st = fs::symlink_status(p, ec);
    if (ec) return Unexpected(Error::Format("lstat {}: {}", p.string(), ec.message()));
    fs::path rel = p.lexically_relative(src);
    // The source folder itself is "." relative to src and maps to target; src/x/y maps to
    // target/x/y.
    fs::path dest = rel == "." ? fs::path(target) : fs::path(target) / rel;
    if (fs::is_directory(st)) {
      ORVALO_TRY(MakeFolders(dest.string(), static_cast<mode_t>(st.permissions()) & 07777));
      std::vector<fs::path> children;
      // An error while listing ends the loop and is checked after it, before any child is put on
      // the stack.
      for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
      if (ec) return Unexpected(Error::Format("read {}: {}", p.string(), ec.message()));
      // The stack hands out its last entry first, so the order is reversed: a, b, c are pushed as
      // c, b, a and a comes out first.
      std::sort(children.begin(), children.end(), std::greater<>());
      for (auto& c : children) stack.push_back(std::move(c));
    } else {
      ORVALO_TRY(CopyFile(p.string(), dest.string()));
    }
  }
  return Ok();
}

// The source is unlinked after the whole copy has succeeded. If the unlink fails, the error is
// returned and both files exist.
Status MoveFile(const std::string& source, const std::string& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Unexpected(Errno("open", source));
  int out = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    Error e = Errno("open", target);
    ::close(in);
    return Unexpected(e);
  }
  Status s = CopyBytes(in, out, source, target);
  ::close(in);
  if (!s) {
    ::close(out);
    return s;
  }
  Status removed = ::unlink(source.c_str()) == 0 ? Ok() : Status(Unexpected(Errno("remove", source)));
  ::close(out);
  return removed;
}

Expected<std::vector<std::string>> WalkRecursiveExt(const embed::FS& fsys, std::string_view root,
                                                    std::string_view ext) {
  // The prefix ends in one slash, so "pages" and "pages//" both become "pages/", and a folder
  // named "pages2" does not match.
  std::string prefix;
  if (!root.empty() && root != ".") {
    prefix = std::string(root);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    prefix += "/";
  }
  std::vector<std::string_view> found;
  // An embedded tree has no folder entries, so a root exists if some path lies under it. The whole
  // tree counts as existing even when it is empty.
  bool root_exists = prefix.empty();
  for (const embed::File& f : fsys.Files()) {
    if (!prefix.empty() && f.path.substr(0, prefix.size()) != prefix) continue;
    // Set before the extension is compared: an existing root without matches gives an empty list,
    // not an error.
    root_exists = true;
    // Without a slash, rfind gives npos, and adding 1 wraps to 0, which takes the whole path as
    // the name.
    std::string_view name = f.path.substr(f.path.rfind('/') + 1);
    // "readme.html.bak" has the extension ".bak"; "noext" has an empty one.
    size_t dot = name.rfind('.');
    std::string_view e = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    if (e == ext) found.push_back(f.path);
  }
  if (!root_exists) return Unexpected(Error::Format("open {}: file does not exist", root));
  // Lexical order per folder level: compare component by component.
  auto parts = [](std::string_view p) {
    std::vector<std::string_view> out;
    for (size_t s = 0;;) {
      size_t e = p.find('/', s);
      out.push_back(p.substr(s, e == std::string_view::npos ? e : e - s));
      if (e == std::string_view::npos) return out;
      s = e + 1;
    }
  };
  // Comparing whole strings would put "a-b.html" before "a/b.html", because '-' sorts before '/'.
  // By component, "a" comes before "a-b.html", so the folder's content is listed first.
  std::sort(found.begin(), found.end(), [&](std::string_view a, std::string_view b) { return parts(a) < parts(b); });
  return std::vector<std::string>(found.begin(), found.end());
}

}  // namespace orvalo::fsutil
