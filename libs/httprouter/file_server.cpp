/*
 * Serves trees of files through a router, one kind from data embedded in the program and one from
 * a directory on disk. Both settle the prefix first and then register a wildcard route, whose
 * handler checks the path before looking the file up and answers not found when either step fails.
 * The embedded kind can send a stored gzip copy or a 304 for a matching tag; the disk kind reads
 * the whole file into memory for each request.
 */
#include "libs/httprouter/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>

#include "libs/core/strings.h"
#include "libs/httprouter/middleware.h"

namespace orvalo::httprouter {

namespace {

// A binary search, so the files must be sorted by path in byte order; otherwise present files
// would be missed. The result points into the file list and is null when no path matches exactly.
const embed::File* Find(const embed::FS& fs, std::string_view path) {
  auto files = fs.Files();
  auto it = std::lower_bound(files.begin(), files.end(), path, [](const embed::File& f, std::string_view p) { return f.path < p; });
  return it != files.end() && it->path == path ? &*it : nullptr;
}

bool AcceptsGzip(const Request& r) {
  for (const auto& v : r.headers.Values("Accept-Encoding")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view part = rest.substr(0, comma);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      std::string_view name = part.substr(0, part.find(';'));
      while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
      std::string params(part.size() > name.size() ? part.substr(name.size()) : "");
      params.erase(std::remove(params.begin(), params.end(), ' '), params.end());
      // Spaces are already gone, so "gzip; q=0.000" leaves ";q=0.000", with only zeros and dots
      // from index 4 on: refused. ";q=0.5" has a 5 there and is accepted.
      bool zero = params.rfind(";q=0", 0) == 0 && params.find_first_not_of("0.", 4) == std::string::npos;
      if ((name == "gzip" || name == "*") && !zero) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// A path inside the tree: no empty, "." or ".." segments, no backslash or NUL.
bool Clean(std::string_view p) {
  // A NUL would cut the name short where ReadRegular passes it on as a C string.
  if (p.find('\\') != std::string_view::npos || p.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= p.size()) {
    auto slash = p.find('/', start);
    auto seg = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "." || seg == "..") return false;
    // Only the last segment may be empty: "a//b" and "/a" fail, while "" and "a/" pass and are
    // left to the callers.
    if (seg.empty() && slash != std::string_view::npos) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

std::string_view MimeType(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".css", "text/css"},           {".js", "text/javascript"},
      {".mjs", "text/javascript"},    {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},          {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},        {".gif", "image/gif"},
      {".webp", "image/webp"},        {".ico", "image/vnd.microsoft.icon"},
      {".json", "application/json"},  {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"}, {".xml", "text/xml; charset=utf-8"},
      {".woff", "font/woff"},         {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},           {".otf", "font/otf"},
      {".eot", "application/vnd.ms-fontobject"}, {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},  {".zip", "application/zip"},
  };
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
  // Only the last extension counts, in any case: "app.js.map" is looked up as ".map" and
  // "LOGO.PNG" as ".png".
  std::string ext = ToLower(path.substr(dot));
  for (const auto& [e, t] : kTypes)
    if (e == ext) return t;
  return "application/octet-stream";
}

namespace {

// The prefix with its closing "/"; a prefix without one redirects there.
std::string MountPrefix(Router& r, std::string_view prefix_in) {
  std::string prefix(prefix_in);
  // These characters would turn the prefix into a route pattern. The prefix must not be empty, as
  // back() below needs a character.
  if (prefix.find_first_of("{}*") != std::string::npos)
    throw std::invalid_argument("FileServer does not permit URL parameters.");
  // "/assets" registers a redirect to "/assets/" and returns the latter; "/" and "/assets/" are
  // returned as they are.
  if (prefix != "/" && prefix.back() != '/') {
    std::string target = prefix + "/";
    r.Get(prefix, [target](ResponseWriter& w, Request&) {
      w.Header().Set("Location", target);
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(301);
      w.Write("<a href=\"" + target + "\">Moved Permanently</a>.\n\n");
    });
    prefix += "/";
  }
  return prefix;
}

// The content of a regular file under dir, or nothing.
std::optional<std::string> ReadRegular(const std::string& dir, const std::string& rel) {
  const std::string path = dir + "/" + rel;
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; it does not
  // apply to the folders before it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> data;
  // Asking the open descriptor rather than the path ties the check to the very file that is read.
  // A folder can be opened too, but fails here.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    data.emplace();
    // The size only saves reallocations; the loop reads to the end of the file even if its length
    // has changed.
    data->reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // An error halfway drops what was read, so a partial file is never returned as a whole one.
      if (n < 0) data.reset();
      if (n <= 0) break;
      data->append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return data;
}

}  // namespace

void FileServer(Router& r, std::string_view prefix_in, const embed::FS& fs, bool etag) {
  const std::string prefix = MountPrefix(r, prefix_in);
  // The route keeps this pointer, so fs must outlive the router's use of it.
  const embed::FS* files = &fs;
  r.Get(prefix + "*", [files, etag](ResponseWriter& w, Request& req) {
    SkipCompression(req);
    w.Header().Del("Vary");
    std::string path = req.Param("*");
    // "" becomes "index.html" and "docs/" becomes "docs/index.html".
    if (path.empty() || path.back() == '/') path += "index.html";
    const embed::File* f = Clean(path) ? Find(*files, path) : nullptr;
    if (!f) return NotFoundHandler(w, req);
    // With tags a client is told to revalidate stale copies; without them it may reuse its copy
    // for 2592000 seconds, which is 30 days.
    if (etag) {
      w.Header().Set("Cache-Control", "public, must-revalidate");
    } else {
      w.Header().Set("Cache-Control", "public, max-age=2592000");
    }
    bool gzip = !f->gzip.empty() && AcceptsGzip(req);
    // Set even when the plain data is sent, since a shared cache must keep the two forms apart.
    if (!f->gzip.empty()) w.Header().Set("Vary", "Accept-Encoding");
    if (etag && !f->sha256_hex.empty()) {
      // Each form has its own tag, "abc" or "abc-gzip" for a hash abc. The closing quote is part
      // of it, so the search below does not take one for the other, yet finds a tag inside a list
      // or after W/.
      std::string tag = "\"" + std::string(f->sha256_hex) + (gzip ? "-gzip\"" : "\"");
      w.Header().Set("ETag", tag);
      for (const auto& v : req.headers.Values("If-None-Match")) {
        if (v == "*" || v.find(tag) != std::string::npos) {
          w.WriteHeader(304);
          return;
        }
      }
    }
    w.Header().Set("Content-Type", std::string(MimeType(path)));
    if (gzip) w.Header().Set("Content-Encoding", "gzip");
    w.WriteStatic(gzip ? f->gzip : f->data);
  });
}

void DiskFileServer(Router& r, std::string_view prefix_in, std::string dir, DiskFileOptions options) {
  const std::string prefix = MountPrefix(r, prefix_in);
  r.Get(prefix + "*", [dir = std::move(dir), options = std::move(options)](ResponseWriter& w, Request& req) {
    SkipCompression(req);
    w.Header().Del("Vary");
    const std::string path = req.Param("*");
    // An empty path or one ending in "/" names a folder: nothing is listed.
    std::optional<std::string> data;
    // The file is read before any caching header is set, so a missing one is not answered with a
    // 30-day lifetime.
    if (!path.empty() && path.back() != '/' && Clean(path)) data = ReadRegular(dir, path);
    if (!data) return NotFoundHandler(w, req);
    w.Header().Set("Cache-Control", "public, max-age=2592000");
    w.Header().Set("Content-Type", options.content_type ? options.content_type(path) : std::string(MimeType(path)));
    // Applied last, so an option can replace the Cache-Control and Content-Type set above.
    for (const auto& [name, value] : options.headers) w.Header().Set(name, value);
    w.WriteHeader(200);
    // HEAD gets the same status and headers as GET, without the body.
    if (req.method != "HEAD") w.Write(*data);
  });
}

}  // namespace orvalo::httprouter
