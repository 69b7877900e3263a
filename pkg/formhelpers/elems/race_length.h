#pragma once
// A race session's length: a number and whether it counts laps or minutes.
// Stored as {"Length": n, "IsLaps": bool}.

#include <cstdint>
#include <limits>
#include <type_traits>

#include "libs/formulate/encoder.h"
#include "pkg/formhelpers/elems/register.h"

namespace orvalo::formhelpers::elems {

namespace detail {
Status BuildRaceLength(std::string_view key, formulate::Node* parent, int64_t length, bool is_laps);
struct DecodedRaceLength {
  int64_t length;
  bool is_laps;
};
Expected<DecodedRaceLength> DecodeRaceLength(formulate::FormValues& form, std::string_view key);
}  // namespace detail

template <typename T = int>
struct RaceLength : formulate::CustomEncoder, formulate::CustomDecoder {
  static_assert(std::is_integral_v<T> && std::is_signed_v<T>, "RaceLength counts in a signed integer");

  T Length{};
  bool IsLaps = false;  // true counts laps, false minutes

  RaceLength() { (void)kRegistered; }
  RaceLength(T length, bool is_laps) : Length(length), IsLaps(is_laps) { (void)kRegistered; }
  bool operator==(const RaceLength& o) const { return Length == o.Length && IsLaps == o.IsLaps; }

  // The "race-length-input" row; the decorator is not called.
  Status BuildFormElement(std::string_view key, formulate::Node* parent, const formulate::StructField&,
                          formulate::Decorator&) override {
    return detail::BuildRaceLength(key, parent, Length, IsLaps);
  }
  // Consumes key (the length) and key+"-type" ("laps" counts laps). The 0 to
  // 32767 bounds live in the markup; a number beyond T's range saturates
  // rather than wrapping.
  Expected<bool> DecodeFormValue(formulate::FormValues& form, std::string_view key,
                                 const std::vector<std::string>&) override {
    auto d = detail::DecodeRaceLength(form, key);
    if (!d) return Unexpected(d.error());
    int64_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    Length = static_cast<T>(d->length < lo ? lo : d->length > hi ? hi : d->length);
    IsLaps = d->is_laps;
    return true;
  }

 private:
  static inline const bool kRegistered = detail::RegisterType<RaceLength>();
};

template <typename T>
record::RecordSpec OrvaloDescribe(const RaceLength<T>*) {
  using Self = RaceLength<T>;
  return record::RecordSpec("RaceLength", {ORVALO_FIELD(Length).Tag(R"(min:"0" max:"32767")"), ORVALO_FIELD(IsLaps)});
}

}  // namespace orvalo::formhelpers::elems
