#pragma once
// A span of time in nanoseconds with the text forms used everywhere in stored
// records and configuration: "1h2m3.5s", "1.5ms", "0s".

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/core/expected.h"

namespace orvalo {

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}

  static constexpr Duration Nanoseconds(int64_t n) { return Duration(n); }
  static constexpr Duration Microseconds(int64_t n) { return Duration(n * 1000); }
  static constexpr Duration Milliseconds(int64_t n) { return Duration(n * 1000000); }
  static constexpr Duration Seconds(int64_t n) { return Duration(n * 1000000000); }
  static constexpr Duration Minutes(int64_t n) { return Duration(n * 60000000000); }
  static constexpr Duration Hours(int64_t n) { return Duration(n * 3600000000000); }

  constexpr int64_t Count() const { return ns_; }
  constexpr double SecondsF() const { return static_cast<double>(ns_) / 1e9; }
  constexpr int64_t WholeSeconds() const { return ns_ / 1000000000; }
  constexpr int64_t WholeMilliseconds() const { return ns_ / 1000000; }

  // "1h2m3.5s"; "0s" for zero; units below a second for short spans ("1.5ms", "2µs").
  std::string String() const;

  constexpr auto operator<=>(const Duration&) const = default;
  constexpr Duration operator+(Duration o) const { return Duration(ns_ + o.ns_); }
  constexpr Duration operator-(Duration o) const { return Duration(ns_ - o.ns_); }
  constexpr Duration operator-() const { return Duration(-ns_); }
  constexpr Duration operator*(int64_t k) const { return Duration(ns_ * k); }
  constexpr Duration& operator+=(Duration o) { ns_ += o.ns_; return *this; }

 private:
  int64_t ns_ = 0;
};

extern const Error ErrInvalidDuration;

// Parses "[-+]?([0-9]*(\.[0-9]*)?unit)+" with units ns, us, µs, μs, ms, s, m, h.
// A lone "0" is accepted here; configuration parsing is stricter (see config).
Expected<Duration> ParseDuration(std::string_view text);

}  // namespace orvalo
