/*
 * Parses media types and keeps a two-way table between them and file extensions. Load feeds Add
 * from mime.types files and then from a short built-in list; afterwards the two lookups only read.
 * One map goes from an extension to the type text as given, the other from the bare lower-case
 * media type to its extensions.
 */
#include "pkg/summernote/mime.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "libs/core/strings.h"

namespace orvalo::summernote {

namespace {

// RFC 2045 token characters.
bool TokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

bool Token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), TokenChar); }

}  // namespace

// Parameters are cut off before checking: "Text/HTML; charset=utf-8" gives "text/html". A second
// slash is no token character, so "a/b/c" fails.
Expected<std::string> MediaType(std::string_view text) {
  std::string_view v = TrimSpace(text.substr(0, text.find(';')));
  if (v.empty()) return Unexpected(Error::New("mime: no media type"));
  auto slash = v.find('/');
  if (slash == std::string_view::npos || !Token(v.substr(0, slash))) {
    return Unexpected(Error::New("mime: expected slash after first token"));
  }
  if (!Token(v.substr(slash + 1))) return Unexpected(Error::New("mime: expected token after slash"));
  return ToLower(v);
}

// The folder part goes first, so a dot in a folder name does not count. "x.tar.gz" gives ".gz".
// The result points into the caller's text.
std::string_view Extension(std::string_view name) {
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// A malformed type is skipped silently, so one bad line does not stop Load. Adding an extension
// again replaces its type.
void MimeTable::Add(std::string ext, std::string_view type) {
  auto media = MediaType(type);
  if (!media) return;
  std::string lower = ToLower(ext);
  extensions_[*media].insert(lower);
  types_[std::move(ext)] = std::string(type);
}

MimeTable MimeTable::Load(const std::vector<std::string>& paths) {
  MimeTable t;
  for (const std::string& path : paths) {
    // A file that cannot be opened yields no lines and is thus passed over.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type) || type[0] == '#') continue;
      while (words >> ext && ext[0] != '#') t.Add("." + ext, type);
    }
  }
  static const std::pair<const char*, const char*> kBuiltIn[] = {
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"}, {".webp", "image/webp"}};
  for (const auto& [ext, type] : kBuiltIn) {
    // Runs after the files so that their types win; the list only fills gaps.
    if (!t.types_.count(ext)) t.Add(ext, type);
  }
  return t;
}

std::string MimeTable::TypeByExtension(std::string_view ext) const {
  if (auto it = types_.find(ext); it != types_.end()) return it->second;
  // Lets ".JPG" find ".jpg" when the exact spelling has no entry of its own.
  if (auto it = types_.find(ToLower(ext)); it != types_.end()) return it->second;
  return "";
}

Expected<std::vector<std::string>> MimeTable::ExtensionsByType(std::string_view type) const {
  auto media = MediaType(type);
  if (!media) return Unexpected(media.error());
  auto it = extensions_.find(*media);
  // A well-formed but unknown type gives an empty list; only a malformed one is an error.
  if (it == extensions_.end()) return std::vector<std::string>{};
  return std::vector<std::string>(it->second.begin(), it->second.end());
}

const MimeTable& SystemMimeTable() {
  // Loaded once, at the first call; later edits to the file go unseen until the process restarts.
  static const MimeTable table = MimeTable::Load({"/etc/mime.types"});
  return table;
}

}  // namespace orvalo::summernote
