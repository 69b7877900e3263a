#pragma once
// File extensions and MIME types, both ways, from the system's mime.types,
// with the four raster image types built in for systems that have none.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/expected.h"

namespace orvalo::summernote {

class MimeTable {
 public:
  // The tables of the readable files among paths ("type ext ext ..." lines, "#"
  // comments); a file missing or unreadable is skipped. Extensions none of them
  // names get the built-in PNG, JPEG, GIF and WebP entries.
  static MimeTable Load(const std::vector<std::string>& paths);

  // The type of an extension with its dot (".png"): the extension as given,
  // else in lower case; empty when unknown.
  std::string TypeByExtension(std::string_view ext) const;
  // The extensions registered for a media type (parameters ignored, case
  // folded), sorted; empty when none. Text that is no media type is an error.
  Expected<std::vector<std::string>> ExtensionsByType(std::string_view type) const;

 private:
  void Add(std::string ext, std::string_view type);

  std::map<std::string, std::string, std::less<>> types_;
  std::map<std::string, std::set<std::string>, std::less<>> extensions_;
};

// The process's table, read from /etc/mime.types on first use.
const MimeTable& SystemMimeTable();

// The extension of a file name: from its last "." to its end, looking only
// after the last "/"; empty when there is none.
std::string_view Extension(std::string_view name);

// "type/subtype" of a media type in lower case, or the parse error.
Expected<std::string> MediaType(std::string_view text);

}  // namespace orvalo::summernote
