/*
 * Looks up embedded files by binary search, so the table must already be sorted by path; a miss
 * gives nullptr.
 */
#include "libs/embed/embed.h"

#include <algorithm>

namespace orvalo::embed {

const File* FS::Open(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  if (it == files_.end() || it->path != path) {
    return nullptr;
  }
  return &*it;
}

}  // namespace orvalo::embed
