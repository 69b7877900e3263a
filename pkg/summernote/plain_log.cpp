#include "pkg/summernote/plain_log.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace orvalo::summernote {

void PlainLog(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(text);
  if (line.back() != '\n') line += '\n';
  // One write per line, so lines of concurrent requests don't interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace orvalo::summernote
