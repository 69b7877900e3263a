#pragma once
// ASCII text helpers: case, splitting, trimming and query escaping. Bytes above
// 0x7f are left as they are, whatever the locale.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/expected.h"

namespace orvalo {

constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || IsAsciiDigit(c); }
constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Equal but for the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

// a == b, compared a word at a time in place of a call: for the short names
// and keys that hot loops compare over and over.
[[gnu::always_inline]] inline bool EqualShort(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  auto word = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (word(a.data() + i) != word(b.data() + i)) return false;
    }
    return word(a.data() + n - 8) == word(b.data() + n - 8);
  }
  if (n >= 4) {
    auto half = [](const char* p) {
      uint32_t w;
      std::memcpy(&w, p, sizeof w);
      return w;
    };
    return half(a.data()) == half(b.data()) && half(a.data() + n - 4) == half(b.data() + n - 4);
  }
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Every piece between separators, empty ones included: "a,,b" gives "a", "", "b"
// and "" gives one empty piece. The pieces point into s.
std::vector<std::string_view> Split(std::string_view s, char sep);
// The same with a separator of several characters; an empty one gives s whole.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

// s without the leading and trailing characters that are in cut.
std::string_view Trim(std::string_view s, std::string_view cut = " \t");
// s without leading and trailing ASCII white space (" \t\n\v\f\r").
std::string_view TrimSpace(std::string_view s);

// The value of a hexadecimal digit, or -1.
int HexValue(char c);

// Escapes text for a query or form value: letters, digits and "-_.~" stay, a
// space is "+", every other byte is %XX.
std::string QueryEscape(std::string_view s);
void AppendQueryEscaped(std::string& out, std::string_view s);
// The same for one path segment: a space is "%20".
std::string PathEscape(std::string_view s);
// Decodes %XX escapes, and "+" as a space when plus_is_space. A "%" without two
// hexadecimal digits is an error: invalid URL escape "%4".
Expected<std::string> QueryUnescape(std::string_view s, bool plus_is_space = true);

}  // namespace orvalo
