/*
 * Moves images between files in a folder and data URIs inside HTML, in both directions.
 * InlineImages and DeInlineImages give WalkImages a callback that rewrites the src of matching img
 * elements in place and counts the rewrites, while the two Migrate functions convert a single
 * image. An image that fails is logged and left as it was, so only a failure of WalkImages itself
 * fails the whole conversion. Data bound for disk is checked for size, declared type and signature
 * before the folder is touched.
 */
#include "pkg/summernote/summernote.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "libs/core/files.h"
#include "libs/core/uuid.h"
#include "libs/record/json.h"
#include "pkg/summernote/html.h"
#include "pkg/summernote/mime.h"
#include "pkg/summernote/plain_log.h"

namespace orvalo::summernote {

const Error ErrBadDataURI = Error::New("base64 image did not have correct format");
const Error ErrNoMimeType = Error::New("no valid mime type found");
const Error ErrNotAnImage = Error::New("summernote: not a PNG, JPEG, GIF or WebP image");
const Error ErrImageTooLarge = Error::New("summernote: image is larger than 16 MiB");

namespace {

// substr clamps its count, so an s shorter than the prefix compares unequal instead of throwing,
// and an empty prefix matches any s.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

Error PathError(std::string_view op, const std::string& path, int err) {
  return Error::Format("{} {}: {}", op, path, std::strerror(err));
}

// The whole of a regular file; a folder or device is an error, not empty content.
Expected<std::string> ReadRegularFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(PathError("open", path, errno));
  std::string data;
  struct stat st {};
  // A folder opens without error under O_RDONLY and is caught only here; other non-regular files
  // are reported as EISDIR too.
  int err = ::fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EISDIR);
  // The size is only a hint for the allocation: the loop reads to the end of the file, even if it
  // has grown or shrunk since.
  if (err == 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  while (err == 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is simply repeated; end of file leaves err at 0, and any
    // other failure drops what was read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (err != 0) return Unexpected(PathError("read", path, err));
  return data;
}

// The part of an address after its last "/".
std::string_view LastElement(std::string_view url) {
  // "/manager/images/a.png" gives "a.png". An address ending in "/" gives an empty name, which
  // joined to a folder names the folder itself, and ReadRegularFile refuses that.
  auto slash = url.rfind('/');
  return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

}  // namespace

std::string ImageFolder(std::string_view base_install_path) {
  return (std::filesystem::path(base_install_path) / "_manager" / "images").string();
}

bool StoredImageType(std::string_view type) {
  return type == "image/png" || type == "image/jpeg" || type == "image/gif" || type == "image/webp";
}

std::string_view SniffImageType(std::string_view b) {
  if (StartsWith(b, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (StartsWith(b, "\xff\xd8\xff")) return "image/jpeg";
  if (StartsWith(b, "GIF87a") || StartsWith(b, "GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF length and are skipped. The size test comes first because substr
  // throws when its start lies past the end.
  if (b.size() >= 12 && StartsWith(b, "RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return "";
}

Expected<std::string> MigrateDiskImageToBase64(const std::string& path) {
  auto data = ReadRegularFile(path);
  if (!data) return Unexpected(data.error());
  std::string ext(Extension(path));
  std::string type = ext.empty() ? "" : SystemMimeTable().TypeByExtension(ext);
  return "data:" + type + ";base64," + record::Base64Encode(record::Bytes(data->begin(), data->end()));
}

Expected<std::string> MigrateBase64ImageToDisk(const std::string& dir, std::string_view uri) {
  // Both "data:" and "base64," may be absent, so "image/webp;" followed directly by Base64 is
  // accepted; the semicolon may not.
  if (StartsWith(uri, "data:")) uri.remove_prefix(5);
  auto semicolon = uri.find(';');
  if (semicolon == std::string_view::npos) return Unexpected(ErrBadDataURI);
  std::string_view type = uri.substr(0, semicolon);
  std::string_view data = uri.substr(semicolon + 1);
  if (StartsWith(data, "base64,")) data.remove_prefix(7);
  // Base64 takes four characters for three bytes: beyond twice the limit it cannot fit.
  if (data.size() > 2 * kMaxImageBytes) return Unexpected(ErrImageTooLarge);
  auto bytes = record::Base64Decode(data);
  if (!bytes) return Unexpected(bytes.error());
  // The check above still admits 32 MiB of text, which decodes to about 24 MiB, so the exact size
  // is tested again here.
  if (bytes->size() > kMaxImageBytes) return Unexpected(ErrImageTooLarge);
  auto media = MediaType(type);
  if (!media) return Unexpected(media.error());
  const std::string_view content(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!StoredImageType(*media) || SniffImageType(content).empty()) return Unexpected(ErrNotAnImage);
  ORVALO_TRY(MakeFolders(dir, 0755));
  auto extensions = SystemMimeTable().ExtensionsByType(*media);
  if (!extensions) return Unexpected(extensions.error());
  if (extensions->empty()) return Unexpected(ErrNoMimeType);
  // The extensions are sorted, so the first is stable for a given table: ".jpeg" where JPEG has
  // ".jpeg" and ".jpg", but ".jpe" where that is listed as well.
  std::string name = Uuid::NewV4().String() + extensions->front();
  std::string path = (std::filesystem::path(dir) / name).string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Unexpected(PathError("open", path, errno));
  Status written = WriteAll(fd, content, path);
  // close can report a write error that came late; it counts only when WriteAll succeeded, so the
  // first error is the one answered.
  if (::close(fd) != 0 && written) written = Unexpected(PathError("close", path, errno));
  if (!written) return Unexpected(written.error());
  return name;
}

Expected<ConvertedHTML> InlineImages(std::string_view html, std::string_view url_prefix, const std::string& dir) {
  int count = 0;
  auto out = WalkImages(html, [&](std::vector<Attribute>& attributes) {
    for (Attribute& a : attributes) {
      if (a.name != "src" || !StartsWith(a.value, url_prefix)) continue;
      // Only the last part of the address is used: "/manager/images/sub/a.png" reads "a.png"
      // directly in dir.
      auto uri = MigrateDiskImageToBase64((std::filesystem::path(dir) / LastElement(a.value)).string());
      if (!uri) {
        PlainLog(fmt::format("Unable to inline image: {}, error: {}", a.value, uri.error()));
        continue;
      }
      a.value = std::move(*uri);
      ++count;
    }
  });
  if (!out) return Unexpected(out.error());
  return ConvertedHTML{std::move(*out), count};
}

Expected<ConvertedHTML> DeInlineImages(std::string_view html, std::string_view url_prefix, const std::string& dir) {
  int count = 0;
  auto out = WalkImages(html, [&](std::vector<Attribute>& attributes) {
    for (Attribute& a : attributes) {
      if (a.name != "src" || !StartsWith(a.value, "data:image/")) continue;
      auto name = MigrateBase64ImageToDisk(dir, a.value);
      if (!name) {
        PlainLog(fmt::format("Unable to de-inline image, error: {}", name.error()));
        continue;
      }
      a.value = fmt::format("{}/{}", url_prefix, *name);
      ++count;
    }
  });
  if (!out) return Unexpected(out.error());
  return ConvertedHTML{std::move(*out), count};
}

}  // namespace orvalo::summernote
