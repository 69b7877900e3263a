#pragma once
// Static files from an embedded tree or from a folder on disk.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/embed/embed.h"
#include "libs/httprouter/router.h"

namespace orvalo::httprouter {

// Serves fs under prefix on r (GET and HEAD). A prefix not ending in "/" also
// redirects itself with 301 to prefix + "/". A file with a precompressed copy is
// sent gzip-encoded to clients that accept it, with "Vary: Accept-Encoding";
// other answers carry no Vary. With etag on: "Cache-Control: public,
// must-revalidate" and an entity tag; off: "public, max-age=2592000".
// A prefix with "{", "}" or "*" is a programming error (std::invalid_argument).
void FileServer(Router& r, std::string_view prefix, const embed::FS& fs, bool etag);

struct DiskFileOptions {
  // The Content-Type of a file by its path; empty: MimeType below.
  std::function<std::string(std::string_view path)> content_type;
  // Set on every file answered.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Serves the regular files of the folder dir under prefix (GET and HEAD), with
// "Cache-Control: public, max-age=2592000" and no entity tags. Folders are never
// listed and, like symbolic links at the last step and paths with "." or "..",
// answer 404. Each file is read whole: meant for small files. The prefix is
// redirected as FileServer does.
void DiskFileServer(Router& r, std::string_view prefix, std::string dir, DiskFileOptions options = {});

// The MIME type for a file name's extension ("application/octet-stream" when unknown).
std::string_view MimeType(std::string_view path);

}  // namespace orvalo::httprouter
