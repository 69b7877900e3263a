/*
 * Stores an image from a multipart post under a new name and answers its address, and serves such
 * a folder back. Upload first checks size, declared type, extension and signature, then makes the
 * folder if needed and writes the file, so a refused post leaves nothing on disk. Each failure
 * ends in UploadError, which logs the step and its cause but sends the client the same fixed text
 * whatever went wrong.
 */
#include "pkg/summernote/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "libs/core/files.h"
#include "libs/core/uuid.h"
#include "libs/httpd/multipart.h"
#include "libs/httprouter/file_server.h"
#include "pkg/summernote/mime.h"
#include "pkg/summernote/plain_log.h"
#include "pkg/summernote/summernote.h"

namespace orvalo::summernote {

namespace {

const Error ErrNoImageField = Error::New("summernote: no file in the field \"image\"");

void UploadError(httpd::ResponseWriter& w, std::string_view step, const Error& err) {
  PlainLog(fmt::format("Experienced error while doing: {}. Err: {}", step, err));
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(500);
  w.Write("Internal Server Error");
}

// The table decides, not the spelling: ".PNG" is found through its lower case form, while an
// extension it does not know has an empty type and is refused.
bool StoredImageExtension(std::string_view ext) {
  if (ext.empty()) return false;
  auto media = MediaType(SystemMimeTable().TypeByExtension(ext));
  return media && StoredImageType(*media);
}

}  // namespace

void ImageUploadHandler::Upload(httpd::ResponseWriter& w, httpd::Request& r) {
  httpd::MultipartLimits limits;
  limits.max_part_bytes = kMaxImageBytes;
  auto form = httpd::ParseMultipartForm(r, limits);
  if (!form) return UploadError(w, "Read form file", form.error());
  const httpd::FormFile* file = form->File("image");
  if (!file) return UploadError(w, "Read form file", ErrNoImageField);
  const std::string_view ext = Extension(file->filename);
  // rfind with position 0 tests the beginning only. The declared type need only start with
  // "image/"; the extension is what must map to a stored type.
  if (file->content_type.rfind("image/", 0) != 0 || !StoredImageExtension(ext)) {
    return UploadError(w, "Invalid MIME type", Error());
  }
  auto content = file->ReadAll();
  if (!content) return UploadError(w, "Read form file", content.error());
  if (SniffImageType(*content).empty()) return UploadError(w, "Invalid MIME type", Error());

  struct stat st {};
  if (::stat(upload_directory_.c_str(), &st) != 0) {
    // Only a missing folder is made. A regular file in the middle of the path gives ENOTDIR and is
    // reported as it is.
    if (errno != ENOENT) {
      return UploadError(w, "Check upload directory", Error::Format("stat {}: {}", upload_directory_, std::strerror(errno)));
    }
    if (Status made = MakeFolders(upload_directory_, 0755); !made) {
      return UploadError(w, "Create upload directory", made.error());
    }
  }
  // Of the name sent, only the extension reaches the path, in its own case: "My.Photo.PNG" becomes
  // a UUID with ".PNG".
  const std::string name = Uuid::NewV4().String() + std::string(ext);
  const std::string path = (std::filesystem::path(upload_directory_) / name).string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return UploadError(w, "Create uploaded file", Error::Format("open {}: {}", path, std::strerror(errno)));
  // A failed copy leaves the partly written file where it is.
  Status copied = WriteAll(fd, *content, path);
  if (::close(fd) != 0 && copied) copied = Unexpected(Error::Format("close {}: {}", path, std::strerror(errno)));
  if (!copied) return UploadError(w, "Upload file", copied.error());
  w.WriteHeader(200);
  w.Write(fmt::format("{}/{}", url_prefix_, name));
}

void ServeImages(httprouter::Router& r, std::string_view prefix, std::string dir) {
  httprouter::DiskFileServer(
      r, prefix, std::move(dir),
      {.content_type =
           [](std::string_view path) {
             // The type follows from the name alone; an unknown extension is served as plain
             // binary data.
             std::string type = SystemMimeTable().TypeByExtension(Extension(path));
             return type.empty() ? std::string("application/octet-stream") : type;
           },
       .headers = {{"X-Content-Type-Options", "nosniff"},
                   {"Content-Security-Policy", "default-src 'none'; sandbox"}}});
}

}  // namespace orvalo::summernote
