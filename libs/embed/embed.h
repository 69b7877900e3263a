#pragma once
// Files embedded in the binary at build time (templates, style sheets, scripts,
// fonts, images), so the installed program needs no files beside it.

#include <cstdint>
#include <span>
#include <string_view>

namespace orvalo::embed {

struct File {
  std::string_view path;  // relative to the embedded root, '/'-separated, e.g. "css/omnigrid.css"
  std::string_view data;  // the file's bytes
  std::string_view gzip;  // the bytes gzip-compressed at build time, or empty when not compressible
  std::string_view sha256_hex;  // content hash, for entity tags
};

// One embedded tree (the views, or the static assets).
class FS {
 public:
  constexpr FS(std::span<const File> files) : files_(files) {}
  // The file at path, or nullptr. Paths are matched exactly (files are sorted by path).
  const File* Open(std::string_view path) const;
  std::span<const File> Files() const { return files_; }

 private:
  std::span<const File> files_;
};

}  // namespace orvalo::embed
