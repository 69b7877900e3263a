/*
 * Turns a nanosecond count into text and back. String fills a stack buffer from its end towards
 * its start, smallest unit first, so no digits need reversing; the two Put helpers take the
 * current start of the text and return the new one. ParseDuration reads number and unit pairs from
 * the left and adds them up. Both directions work on an unsigned magnitude and deal with the sign
 * separately.
 */
#include "libs/core/duration.h"

#include <array>
#include <cstring>
#include <limits>

namespace orvalo {

const Error ErrInvalidDuration = Error::New("time: invalid duration");

namespace {

// "00" to "99": the text is written two digits at a time.
constexpr auto kPairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; i++) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

// Writes v's digits so that they end before end; returns where they start.
char* PutUint(char* end, uint64_t v) {
  while (v >= 100) {
    end -= 2;
    std::memcpy(end, &kPairs[(v % 100) * 2], 2);
    v /= 100;
  }
  if (v >= 10) {
    end -= 2;
    std::memcpy(end, &kPairs[v * 2], 2);
  } else {
    *--end = static_cast<char>('0' + v);
  }
  return end;
}

// Writes the fraction f of prec digits (f below 10^prec) as "." and its digits
// without trailing zeros, ending before end; nothing when f is 0.
char* PutFrac(char* end, uint64_t f, int prec) {
  if (f == 0) return end;
  // Each trailing zero dropped also shortens prec, so the value stays the same: 500000000 of 9
  // digits becomes 5 of 1 digit, written ".5".
  while (f % 10 == 0) {
    f /= 10;
    prec--;
  }
  // The width comes from prec and not from f, which keeps leading zeros: f = 5 with prec 3 gives
  // ".005".
  char* start = end - prec;
  while (end - start >= 2) {
    end -= 2;
    std::memcpy(end, &kPairs[(f % 100) * 2], 2);
    f /= 100;
  }
  if (end > start) *--end = static_cast<char>('0' + f);
  *--start = '.';
  return start;
}

}  // namespace

std::string Duration::String() const {
  // The longest text, "-2562047h47m16.854775808s", has 25 characters, so 32 are enough.
  char buf[32];
  char* const end = buf + sizeof buf;
  char* p = end;
  const bool neg = ns_ < 0;
  // Subtracting from an unsigned zero gives the magnitude of INT64_MIN too, which has no positive
  // int64_t.
  const uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(ns_) : static_cast<uint64_t>(ns_);
  *--p = 's';
  if (u < 1000000000ULL) {
    // Below a second: one unit with a fraction.
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      *--p = 'n';
      p = PutUint(p, u);
    } else if (u < 1000000ULL) {
      // "µs" in UTF-8, written backwards.
      *--p = '\xb5';
      *--p = '\xc2';
      p = PutUint(PutFrac(p, u % 1000, 3), u / 1000);
    } else {
      *--p = 'm';
      p = PutUint(PutFrac(p, u % 1000000, 6), u / 1000000);
    }
  } else {
    p = PutFrac(p, u % 1000000000ULL, 9);
    const uint64_t secs = u / 1000000000ULL;
    p = PutUint(p, secs % 60);
    // Minutes are written whenever there are hours, even as 0, hence "1h0m0s".
    if (const uint64_t mins = secs / 60; mins > 0) {
      *--p = 'm';
      p = PutUint(p, mins % 60);
      if (const uint64_t hours = mins / 60; hours > 0) {
        *--p = 'h';
        p = PutUint(p, hours);
      }
    }
  }
  if (neg) *--p = '-';
  return std::string(p, end);
}

Expected<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Unexpected(ErrInvalidDuration.Wrap(fmt::format("\"{}\"", orig))); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is gone by now, so "+0" and "-0" pass as well.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      // Tested before the multiplication, because afterwards v may have wrapped to a small number
      // that looks valid.
      if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    if (overflow || v > kMax) return invalid();
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; j++) {
        // A dropped digit leaves scale alone too, so f / scale is still the fraction, cut short.
        if (f > (std::numeric_limits<uint64_t>::max() - 9) / 10) continue;  // drop excess digits
        f = f * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) k++;
    if (k == 0) return invalid();
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") unit = 1000;
    else if (u == "ms") unit = 1000000;
    else if (u == "s") unit = 1000000000ULL;
    else if (u == "m") unit = 60000000000ULL;
    else if (u == "h") unit = 3600000000000ULL;
    else return invalid();
    // Dividing avoids an overflowing product: for "h" the limit is 2562047, so "3000000h" is
    // refused here.
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10, so 5 * 360000000000 ns is added to the whole hour.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    // Both summands are at most kMax, so the unsigned sum cannot wrap before this test. It also
    // keeps the negation below within range.
    if (total > kMax) return invalid();
  }
  int64_t r = static_cast<int64_t>(total);
  return Duration(neg ? -r : r);
}

}  // namespace orvalo
