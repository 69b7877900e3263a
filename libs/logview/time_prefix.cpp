/*
 * Puts the current time before a log line, leaving its own line feed at the end.
 */
#include "libs/logview/time_prefix.h"

#include <fmt/format.h>

#include "libs/core/time.h"

namespace orvalo::logview {

std::string TimePrefixLogModifier::ModifyLine(const std::string& line) {
  // An earlier modifier may have emptied the line to drop it; a prefix would bring it back.
  if (line.empty()) return line;
  auto c = Time::Now().Fields();
  return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}] {}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     line);
}

}  // namespace orvalo::logview
