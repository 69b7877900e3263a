#pragma once
// ASCII text helpers: case, splitting, trimming and query escaping. Bytes above
// 0x7f are left as they are, whatever the locale.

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
