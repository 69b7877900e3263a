#pragma once
// Semantic versions (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]) with an optional
// leading "v", ordered by precedence: build metadata is ignored and a
// pre-release sorts before its release.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalo::semver {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers
  std::string build;
};

// nullopt for text that is not a valid semantic version.
std::optional<Version> Parse(std::string_view text);

// Negative, zero or positive as a has lower, equal or higher precedence than b.
int Compare(const Version& a, const Version& b);

}  // namespace orvalo::semver
