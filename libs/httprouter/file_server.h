#pragma once
// Static files from an embedded tree.

#include <string_view>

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

// The MIME type for a file name's extension ("application/octet-stream" when unknown).
std::string_view MimeType(std::string_view path);

}  // namespace orvalo::httprouter
