#pragma once
// A ZIP archive written front to back to a sink, entries stored without
// compression. Each entry is handed over whole, so its size and checksum go in
// its local header and nothing is seeked back to; ZIP64 records are written
// where the counts or offsets need them (beyond 65,535 entries or 4 GiB).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/expected.h"
#include "libs/core/time.h"

namespace orvalo::zipwriter {

extern const Error ErrClosed;  // "zipwriter: archive closed"

class ZipWriter {
 public:
  using Sink = std::function<Status(std::string_view)>;
  explicit ZipWriter(Sink sink) : sink_(std::move(sink)) {}

  // One stored entry; modified is kept to the two seconds the format holds.
  Status Add(std::string_view name, const Time& modified, std::string_view data);
  // Writes the central directory; later adds fail.
  Status Close();
  uint64_t Written() const { return offset_; }

 private:
  struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
    uint16_t time = 0, date = 0;
  };
  Status Emit(std::string_view bytes);

  Sink sink_;
  std::vector<Entry> entries_;  // what the central directory needs, no data
  uint64_t offset_ = 0;
  bool closed_ = false;
};

}  // namespace orvalo::zipwriter
