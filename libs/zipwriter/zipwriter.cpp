/*
 * Builds a ZIP archive in one forward pass. Add sends a local header and the data through Emit,
 * which advances the running offset, then keeps the facts that the central directory repeats.
 * Close turns those entries into directory records and finishes with the end records, whose
 * positions also come from the offset, so bytes must reach the sink through Emit.
 */
#include "libs/zipwriter/zipwriter.h"

#include <zlib.h>

namespace orvalo::zipwriter {

const Error ErrClosed = Error::New("zipwriter: archive closed");

namespace {

// In a 32-bit field this value means that the real one is in a ZIP64 record, so a size equal to it
// needs ZIP64 too.
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kMax16 = 0xFFFF;
constexpr uint16_t kVersionZip64 = 45;
constexpr uint16_t kVersionPlain = 20;
constexpr uint16_t kUTF8Names = 1 << 11;

// Low byte first: through Put32, 0x04034b50 goes out as 50 4b 03 04.
void Put16(std::string& b, uint64_t v) {
  b += static_cast<char>(v & 0xFF);
  b += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& b, uint64_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, (v >> 16) & 0xFFFF);
}
void Put64(std::string& b, uint64_t v) {
  Put32(b, v & kMax32);
  Put32(b, v >> 32);
}

// MS-DOS time and date; the format starts in 1980.
std::pair<uint16_t, uint16_t> DosTime(const Time& t) {
  auto c = t.Fields();
  // Month and day start at 1, so earlier times become 1 January 1980, 33 in the date field.
  if (c.year < 1980) return {0, (1 << 5) | 1};
  // Seven bits hold the year: 2107 - 1980 = 127.
  if (c.year > 2107) c.year = 2107;
  uint16_t time = static_cast<uint16_t>((c.hour << 11) | (c.minute << 5) | (c.second / 2));
  uint16_t date = static_cast<uint16_t>(((c.year - 1980) << 9) | (c.month << 5) | c.day);
  return {time, date};
}

}  // namespace

Status ZipWriter::Emit(std::string_view bytes) {
  ORVALO_TRY(sink_(bytes));
  offset_ += bytes.size();
  return Ok();
}

Status ZipWriter::Add(std::string_view name, const Time& modified, std::string_view data) {
  if (closed_) return Unexpected(ErrClosed);
  Entry e;
  e.name = std::string(name);
  e.crc = static_cast<uint32_t>(crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()), data.size()));
  e.size = data.size();
  // Taken before the header goes out, since the directory points at the header's start.
  e.offset = offset_;
  std::tie(e.time, e.date) = DosTime(modified);
  bool big = e.size >= kMax32;

  std::string h;
  Put32(h, 0x04034b50);
  Put16(h, big ? kVersionZip64 : kVersionPlain);
  Put16(h, kUTF8Names);
  Put16(h, 0);  // stored
  Put16(h, e.time);
  Put16(h, e.date);
  Put32(h, e.crc);
  Put32(h, big ? kMax32 : e.size);
  Put32(h, big ? kMax32 : e.size);
  Put16(h, e.name.size());
  Put16(h, big ? 20 : 0);
  h += e.name;
  if (big) {
    Put16(h, 0x0001);
    Put16(h, 16);
    Put64(h, e.size);
    Put64(h, e.size);
  }
  ORVALO_TRY(Emit(h));
  ORVALO_TRY(Emit(data));
  // Recorded after both writes succeed, so the directory lists no failed entry.
  entries_.push_back(std::move(e));
  return Ok();
}

Status ZipWriter::Close() {
  if (closed_) return Ok();
  closed_ = true;
  uint64_t cd_start = offset_;
  for (const Entry& e : entries_) {
    bool big_size = e.size >= kMax32, big_offset = e.offset >= kMax32;
    std::string extra;
    if (big_size || big_offset) {
      std::string fields;
      if (big_size) {
        Put64(fields, e.size);
        Put64(fields, e.size);
      }
      // A small entry that starts past 4 GiB carries just the offset: 8 bytes of fields, 12 with
      // the head.
      if (big_offset) Put64(fields, e.offset);
      Put16(extra, 0x0001);
      Put16(extra, fields.size());
      extra += fields;
    }
    std::string h;
    Put32(h, 0x02014b50);
    Put16(h, (3 << 8) | kVersionZip64);  // made on Unix
    Put16(h, extra.empty() ? kVersionPlain : kVersionZip64);
    Put16(h, kUTF8Names);
    Put16(h, 0);
    Put16(h, e.time);
    Put16(h, e.date);
    Put32(h, e.crc);
    Put32(h, big_size ? kMax32 : e.size);
    Put32(h, big_size ? kMax32 : e.size);
    Put16(h, e.name.size());
    Put16(h, extra.size());
    Put16(h, 0);  // comment
    Put16(h, 0);  // disk
    Put16(h, 0);  // internal attributes
    Put32(h, 0100644u << 16);
    Put32(h, big_offset ? kMax32 : e.offset);
    h += e.name;
    h += extra;
    ORVALO_TRY(Emit(h));
  }
  uint64_t cd_size = offset_ - cd_start;
  uint64_t n = entries_.size();
  bool zip64 = n >= kMax16 || cd_start >= kMax32 || cd_size >= kMax32;
  std::string t;
  if (zip64) {
    // The ZIP64 record starts this block, so its position is the offset before the block is sent.
    uint64_t record = offset_;
    Put32(t, 0x06064b50);
    // The bytes after this field: 2 + 2 + 4 + 4 + 4 * 8.
    Put64(t, 44);
    Put16(t, kVersionZip64);
    Put16(t, kVersionZip64);
    Put32(t, 0);
    Put32(t, 0);
    Put64(t, n);
    Put64(t, n);
    Put64(t, cd_size);
    Put64(t, cd_start);
    Put32(t, 0x07064b50);  // the locator
    Put32(t, 0);
    Put64(t, record);
    Put32(t, 1);
  }
  Put32(t, 0x06054b50);
  Put16(t, 0);
  Put16(t, 0);
  Put16(t, zip64 ? kMax16 : n);
  Put16(t, zip64 ? kMax16 : n);
  Put32(t, zip64 ? kMax32 : cd_size);
  Put32(t, zip64 ? kMax32 : cd_start);
  Put16(t, 0);
  entries_.clear();
  entries_.shrink_to_fit();
  return Emit(t);
}

}  // namespace orvalo::zipwriter
