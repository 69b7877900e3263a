/*
 * Turns version text into a Version and orders two of them. Parse works from the right, cutting
 * off the build part and then the pre-release, until three numbers are left. Compare looks at
 * those numbers first and at the pre-release identifiers only on a tie, relying on Parse having
 * refused leading zeros.
 */
#include "libs/semver/semver.h"

#include <charconv>

#include "libs/core/strings.h"

namespace orvalo::semver {
namespace {

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

bool IdentifierChars(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return !s.empty();
}

// Accepts "0" but not "01", and fails on a number too large for uint64_t.
bool Numeric(std::string_view s, uint64_t* out) {
  if (!AllDigits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::optional<Version> Parse(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  Version v;
  // The build part goes first because it may hold dashes: in 1.2.3+a-b the dash must not start a
  // pre-release.
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (std::string_view id : Split(build, '.')) {
      if (!IdentifierChars(id)) return std::nullopt;
    }
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : Split(text.substr(dash + 1), '.')) {
      // The leading zero rule applies to all-digit identifiers here but not to build ones, so
      // 1.2.3-01 fails and 1.2.3+01 passes.
      if (!IdentifierChars(id) || (AllDigits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
      v.prerelease.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  std::vector<std::string_view> core = Split(text, '.');
  if (core.size() != 3 || !Numeric(core[0], &v.major) || !Numeric(core[1], &v.minor) ||
      !Numeric(core[2], &v.patch)) {
    return std::nullopt;
  }
  return v;
}

int Compare(const Version& a, const Version& b) {
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  if (a.prerelease.empty() || b.prerelease.empty()) {
    return a.prerelease.empty() == b.prerelease.empty() ? 0 : (a.prerelease.empty() ? 1 : -1);
  }
  for (size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); i++) {
    const std::string& x = a.prerelease[i];
    const std::string& y = b.prerelease[i];
    bool xn = AllDigits(x), yn = AllDigits(y);
    // Comparing as text leaves the length of an identifier unlimited: 2 sorts before 11 because it
    // is shorter.
    if (xn && yn) {
      // Numeric identifiers have no leading zeros: longer is larger.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers sort first
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the longer list wins: alpha is below alpha.1.
  return cmp(a.prerelease.size(), b.prerelease.size());
}

}  // namespace orvalo::semver
