/*
 * Sends the contents of one log buffer, chosen by the logType route parameter, as a file
 * attachment named after the log type and the current time, or answers 404 when that type has no
 * buffer.
 */
#include <fmt/format.h>

#include "libs/core/time.h"
#include "libs/logview/logview.h"
#include "pkg/logging/logging.h"

namespace orvalo::logview {

void LogViewer::DownloadHandler(httpd::ResponseWriter& w, httpd::Request& r) const {
  std::string name = r.Param("logType");
  // Stays 0 when no type name matches.
  int type = 0;
  for (int t = 0; t < kNumLogTypes; ++t) {
    if (LogTypeString(t) == name) {
      type = t;
      break;
    }
  }
  auto buf = Buffer(static_cast<LogType>(type));
  if (!buf) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(404);
    w.Write("404 page not found\n");
    return;
  }
  auto c = Time::Now().Fields();
  // Hyphens replace the colons in the time, as Windows does not allow colons in file names.
  std::string stamp =
      fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  std::string type_name = LogTypeString(type);
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", fmt::format("attachment; filename= \"{}_{}.log\"", type_name, stamp));
  w.Write(buf->String());
}

}  // namespace orvalo::logview
