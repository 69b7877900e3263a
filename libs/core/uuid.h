#pragma once
// Version-4 UUIDs keyed records by; outside text is parsed strictly (canonical form only)
// before it reaches a path or a lookup.

#include <boost/uuid/uuid.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvalo {

class Uuid {
 public:
  Uuid() : u_{} {}  // the nil UUID
  static Uuid NewV4();
  // Canonical lower- or upper-case "8-4-4-4-12" text only; nullopt otherwise.
  static std::optional<Uuid> Parse(std::string_view text);
  static Uuid FromBytes(const std::array<uint8_t, 16>& b);

  bool IsNil() const { return u_.is_nil(); }
  std::string String() const;  // lower-case canonical text
  std::array<uint8_t, 16> Bytes() const;

  auto operator<=>(const Uuid& o) const { return Bytes() <=> o.Bytes(); }
  bool operator==(const Uuid& o) const { return u_ == o.u_; }

 private:
  boost::uuids::uuid u_;
};

}  // namespace orvalo
