#include "orvalo/store_disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "libs/core/files.h"

namespace orvalo {

const Error ErrFileNotFound = Error::New("orvalo: file not found");
const Error ErrInvalidKey = Error::New("orvalo: invalid store key");

namespace {

Error SysError(std::string_view what, const std::string& path) {
  return Error::Format("orvalo: {} {}: {}", what, path, std::strerror(errno));
}

void Walk(const std::string& base, const std::string& rel, std::string_view prefix, std::vector<std::string>& out) {
  std::string dir = rel.empty() ? base : base + "/" + rel;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::pair<std::string, unsigned char>> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (rel.empty() && n == ".temp") continue;
    names.emplace_back(std::string(n), e->d_type);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (auto& [name, type] : names) {
    std::string key = rel.empty() ? name : rel + "/" + name;
    bool is_dir = type == DT_DIR;
    if (type == DT_UNKNOWN || type == DT_LNK) {
      struct stat st;
      if (::stat((base + "/" + key).c_str(), &st) != 0) continue;
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      // Descend only where keys can still begin with the prefix.
      std::string sub = key + "/";
      size_t n = std::min(sub.size(), prefix.size());
      if (sub.compare(0, n, prefix, 0, n) == 0) Walk(base, key, prefix, out);
    } else if (key.compare(0, prefix.size(), prefix) == 0) {
      out.push_back(std::move(key));
    }
  }
}

}  // namespace

bool ValidKey(std::string_view key) {
  if (key.empty() || key.front() == '/') return false;
  if (key.find('\\') != std::string_view::npos || key.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    size_t end = key.find('/', start);
    std::string_view seg = key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

DiskStore::DiskStore(std::string base, size_t cache_bytes)
    : base_(base.empty() ? "." : std::move(base)), cache_limit_(cache_bytes) {
  while (base_.size() > 1 && base_.back() == '/') base_.pop_back();
  temp_ = base_ + "/.temp";
}

Expected<std::shared_ptr<const std::string>> DiskStore::Read(std::string_view key) const {
  if (!ValidKey(key)) return Unexpected(ErrFileNotFound.Wrapf("{:?}", key));
  std::string k(key);
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (cache_limit_ > 0) {
    std::lock_guard<std::mutex> cl(cache_mu_);
    if (auto it = cache_.find(k); it != cache_.end()) return it->second;
  }
  std::string path = base_ + "/" + k;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Unexpected(ErrFileNotFound.Wrap(k));
    return Unexpected(SysError("open", path));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Unexpected(ErrFileNotFound.Wrap(k));
  }
  auto data = std::make_shared<std::string>();
  // One byte over the size, so that the read which finds the end needs no
  // growth (a copy of the whole file) first.
  data->resize(size_t(st.st_size) + 1);
  size_t got = 0;
  while (true) {
    if (got == data->size()) data->resize(got + 4096);
    ssize_t n = ::read(fd, data->data() + got, data->size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return Unexpected(SysError("read", path));
    }
    if (n == 0) break;
    got += size_t(n);
  }
  ::close(fd);
  data->resize(got);
  std::shared_ptr<const std::string> out = std::move(data);
  CachePut(k, out);
  return out;
}

Status DiskStore::Write(std::string_view key, std::string_view data) {
  if (!ValidKey(key)) return Unexpected(ErrInvalidKey.Wrapf("{:?}", key));
  std::string k(key);
  std::string path = base_ + "/" + k;
  std::unique_lock<std::shared_mutex> lock(mu_);
  ORVALO_TRY(MakeFolders(path.substr(0, path.rfind('/')), 0700, /*sync=*/true));
  ORVALO_TRY(MakeFolders(temp_, 0700, /*sync=*/true));
  Status st = WriteFileAtomic(path, data, {.mode = 0600, .temp_folder = temp_});
  CacheDrop(k);
  return st;
}

Status DiskStore::Erase(std::string_view key) {
  if (!ValidKey(key)) return Unexpected(ErrFileNotFound.Wrapf("{:?}", key));
  std::string k(key);
  std::unique_lock<std::shared_mutex> lock(mu_);
  CacheDrop(k);
  std::string path = base_ + "/" + k;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return Unexpected(ErrFileNotFound.Wrap(k));
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return Unexpected(ErrFileNotFound.Wrap(k));
    return Unexpected(SysError("remove", path));
  }
  // Remove the folders that became empty, up to the data directory.
  std::string dir = k;
  while (true) {
    size_t s = dir.rfind('/');
    if (s == std::string::npos) break;
    dir.resize(s);
    if (::rmdir((base_ + "/" + dir).c_str()) != 0) break;
  }
  return Ok();
}

Expected<std::vector<std::string>> DiskStore::List(std::string_view prefix) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  std::vector<std::string> out;
  Walk(base_, "", prefix, out);
  return out;
}

Expected<size_t> DiskStore::RemoveStaleTemporaryFiles() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  DIR* d = ::opendir(temp_.c_str());
  if (!d) {
    if (errno == ENOENT) return size_t{0};
    return Unexpected(SysError("open folder", temp_));
  }
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.size() > 4 && n.substr(n.size() - 4) == ".tmp") stale.emplace_back(n);
  }
  ::closedir(d);
  size_t removed = 0;
  for (const std::string& n : stale) {
    std::string path = temp_ + "/" + n;
    if (::unlink(path.c_str()) == 0) {
      removed++;
    } else if (errno != ENOENT) {
      return Unexpected(SysError("remove", path));
    }
  }
  return removed;
}

void DiskStore::CachePut(const std::string& key, std::shared_ptr<const std::string> v) const {
  if (cache_limit_ == 0 || v->size() > cache_limit_) return;
  std::lock_guard<std::mutex> cl(cache_mu_);
  if (cache_.count(key)) return;
  while (cache_size_ + v->size() > cache_limit_ && !cache_.empty()) {
    auto it = cache_.begin();
    cache_size_ -= it->second->size();
    cache_.erase(it);
  }
  cache_size_ += v->size();
  cache_.emplace(key, std::move(v));
}

void DiskStore::CacheDrop(const std::string& key) {
  std::lock_guard<std::mutex> cl(cache_mu_);
  if (auto it = cache_.find(key); it != cache_.end()) {
    cache_size_ -= it->second->size();
    cache_.erase(it);
  }
}

size_t DiskStore::CachedBytes() const {
  std::lock_guard<std::mutex> cl(cache_mu_);
  return cache_size_;
}

}  // namespace orvalo
