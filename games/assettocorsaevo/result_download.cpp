/*
 * Sends one file from a server's results folder as a JSON attachment. The handler checks the name
 * before it builds a path from it, and opens the file before it sets the download headers, so a
 * missing file gets an ordinary 404. The route puts the export permission in front of the handler.
 */
#include "games/assettocorsaevo/result_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "orvalo/manager_options_record.h"
#include "orvalo/pages/pages.h"
#include "orvalo/registrar.h"
#include "orvalo/store_server.h"

namespace orvalo::assettocorsaevo {

bool IsServableResultName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The bytes are unsigned so that those from 0x80 up, as in UTF-8 names, do not compare as
  // negative and fail the test against 0x20.
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c == '"' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

void ResultDownloadHandler::Download(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string name = r.Param("fileName");
  if (!IsServableResultName(name)) return pages::Answer(w, 404);
  const std::string path = (std::filesystem::path(deps_.install_path) / "results" / name).string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file or folder is the client's 404; other errors, such as denied access, are a
    // 500.
    if (errno == ENOENT || errno == ENOTDIR) return pages::Answer(w, 404);
    return pages::Fail(w, r, 500, Error::Format("open {}: {}", path, std::strerror(errno)), "could not get result");
  }
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  if (deps_.store) {
    // Options that fail to load only cost the response this header, not the download.
    if (auto opts = deps_.store->Manager().LoadManagerOptions();
        opts && !opts->APIAccessControlAllowOrigin.empty() && opts->APIAccessControlAllowOrigin != "null") {
      w.Header().Set("Access-Control-Allow-Origin", opts->APIAccessControlAllowOrigin);
    }
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before it delivers data, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = Error::Format("read {}: {}", path, std::strerror(errno));
      ::close(fd);
      return pages::Fail(w, r, 500, err, fmt::format("Unable to download {}", name));
    }
    if (n == 0) break;
    w.Write(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
}

void ResultDownloadRoutes(httprouter::Router& router, permissions::PermissionAccessHandler& access,
                          const std::shared_ptr<ResultDownloadHandler>& h) {
  router.Any("/results/download/{fileName}",
             access.MustHave(kPermissionResultsExport, Endpoint(h, &ResultDownloadHandler::Download)));
}

}  // namespace orvalo::assettocorsaevo
