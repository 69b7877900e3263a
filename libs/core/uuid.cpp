#include "libs/core/uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <array>
#include <cstdint>
#include <mutex>

namespace orvalo {

Uuid Uuid::NewV4() {
  static std::mutex mu;
  static boost::uuids::random_generator gen;  // seeded from the OS
  std::lock_guard lock(mu);
  Uuid u;
  u.u_ = gen();
  return u;
}

namespace {
// Hex digit values by byte, -1 for every other byte: stored records hold
// thousands of IDs, each read through here.
constexpr std::array<int8_t, 256> kUuidHexDigits = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; c++) t[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; c++) t[c] = static_cast<int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; c++) t[c] = static_cast<int8_t>(c - 'A' + 10);
  return t;
}();
}  // namespace

std::optional<Uuid> Uuid::Parse(std::string_view s) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  // Where each byte's two digits start, past the dashes.
  static constexpr uint8_t kAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  std::array<uint8_t, 16> b{};
  int bad = 0;
  for (size_t k = 0; k < 16; k++) {
    int hi = kUuidHexDigits[static_cast<unsigned char>(s[kAt[k]])];
    int lo = kUuidHexDigits[static_cast<unsigned char>(s[kAt[k] + 1])];
    bad |= hi | lo;
    b[k] = static_cast<uint8_t>((hi & 15) << 4 | (lo & 15));
  }
  if (bad < 0) return std::nullopt;
  return FromBytes(b);
}

Uuid Uuid::FromBytes(const std::array<uint8_t, 16>& b) {
  Uuid u;
  std::copy(b.begin(), b.end(), u.u_.begin());
  return u;
}

std::string Uuid::String() const { return boost::uuids::to_string(u_); }

std::array<uint8_t, 16> Uuid::Bytes() const {
  std::array<uint8_t, 16> b{};
  std::copy(u_.begin(), u_.end(), b.begin());
  return b;
}

}  // namespace orvalo
