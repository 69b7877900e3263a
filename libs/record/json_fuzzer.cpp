// Decodes arbitrary bytes over a described record and writes it back: must never crash,
// and whatever decodes must encode and decode again to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/record/json.h"

namespace orvalo::fuzz {
struct Inner {
  std::string Name;
  std::optional<std::set<std::string>> Keys;
};
ORVALO_RECORD(Inner, ORVALO_FIELD(Name), ORVALO_FIELD(Keys));
struct Target {
  int32_t Int = 0;
  uint64_t Big = 0;
  double F = 0;
  Time When;
  Uuid ID;
  GroupID Group;
  record::Bytes Raw;
  std::vector<Inner> Rows;
  std::map<int, std::string> ByNumber;
  record::Any Payload;
};
ORVALO_RECORD(Target, ORVALO_FIELD(Int), ORVALO_FIELD(Big), ORVALO_FIELD(F), ORVALO_FIELD(When), ORVALO_FIELD(ID),
              ORVALO_FIELD(Group), ORVALO_FIELD(Raw), ORVALO_FIELD(Rows), ORVALO_FIELD(ByNumber),
              ORVALO_FIELD(Payload));
}  // namespace orvalo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvalo;
  fuzz::Target t;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!record::Decode(text, t)) return 0;
  auto once = record::Encode(t);
  if (!once) return 0;  // e.g. a decoded float that overflowed to infinity
  fuzz::Target again;
  if (!record::Decode(*once, again)) abort();
  if (record::Encode(again).value() != *once) abort();
  return 0;
}
