/*
 * Implements the ASCII text helpers byte by byte, without asking the locale. Splitting and
 * trimming return views into the caller's text, which must outlive them, while case changes and
 * escaping build new strings. Query and path escaping share one routine and differ in how they
 * write a space; QueryUnescape reverses either, depending on its flag.
 */
#include "libs/core/strings.h"

#include <algorithm>

namespace orvalo {
namespace {

char UpperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

bool Unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

}  // namespace

std::string ToLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), AsciiLower);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), UpperChar);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because std::equal reads as many bytes from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

// The view of the local sep is fine here: the pieces point into s, and sep is not needed after the
// call.
std::vector<std::string_view> Split(std::string_view s, char sep) { return Split(s, std::string_view(&sep, 1)); }

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  if (sep.empty()) return {s};
  std::vector<std::string_view> out;
  while (true) {
    size_t at = s.find(sep);
    // With no separator left, at is npos and substr takes the whole rest, so the last piece is
    // added even when it is empty.
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + sep.size());
  }
}

std::string_view Trim(std::string_view s, std::string_view cut) {
  size_t b = s.find_first_not_of(cut);
  // Text made up of cut characters alone gives an empty view at the end of s, still pointing into
  // s.
  if (b == std::string_view::npos) return s.substr(s.size());
  return s.substr(b, s.find_last_not_of(cut) - b + 1);
}

std::string_view TrimSpace(std::string_view s) { return Trim(s, " \t\n\v\f\r"); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {
void AppendEscaped(std::string& out, std::string_view s, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    if (Unreserved(c)) {
      out += c;
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      // Where char is signed, a byte above 0x7f would be negative, and the shift would give a
      // negative index into kHex.
      auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
}

}  // namespace

void AppendQueryEscaped(std::string& out, std::string_view s) { AppendEscaped(out, s, true); }

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendQueryEscaped(out, s);
  return out;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, false);
  return out;
}

Expected<std::string> QueryUnescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s. A cut-off escape yields -1, the same as a bad digit, so one
      // test catches both.
      int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        // At most three bytes are quoted, fewer when the text ends early, as in "%4".
        return Unexpected(Error::Format("invalid URL escape \"{}\"", s.substr(i, std::min<size_t>(3, s.size() - i))));
      }
      // "%4A" gives 4 * 16 + 10 = 74, the letter J.
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own step passes the "%".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace orvalo
