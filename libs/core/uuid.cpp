#include "libs/core/uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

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

std::optional<Uuid> Uuid::Parse(std::string_view s) {
  if (s.size() != 36) return std::nullopt;
  std::array<uint8_t, 16> b{};
  size_t bi = 0;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return std::nullopt;
      i++;
      continue;
    }
    int hi = hex(s[i]), lo = hex(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[bi++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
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
