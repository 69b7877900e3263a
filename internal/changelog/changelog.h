#pragma once
// The release history of the product family (an embedded YAML file) and the part
// of it that concerns one game, as Markdown and HTML.

#include <string>
#include <string_view>
#include <vector>

#include "libs/core/expected.h"
#include "libs/semver/semver.h"

namespace orvalo::changelog {

struct Manager {
  std::string Key;
  std::string Game;
  std::string Starts;
};

struct Change {
  std::string Type;  // "add", "fix" or "del"
  std::vector<std::string> Affects;
  std::string Description;

  std::string ToMarkdown() const;
};

struct Release {
  std::string Version;
  std::vector<Change> Changes;

  // The changes of that type that concern the product.
  Expected<std::vector<Change>> GetChanges(std::string_view type, std::string_view product_key, bool self_hosted) const;
  semver::Version GetVersion() const;
};

struct Changelog {
  std::vector<Manager> Managers;
  std::vector<Release> Releases;

  Expected<std::string> ToMarkdown(std::string_view product_key, bool self_hosted) const;
};

// Parses the YAML and records each manager's start version in the shared table
// of product keys.
Expected<Changelog> Decode(std::string_view yaml);

// The embedded file.
std::string_view EmbeddedChangelog();

// The changelog of the game (by its name) as HTML; empty (and logged) on errors
// or when the file names no such game.
std::string GetChangelogHTML(std::string_view game_name, std::string_view yaml = EmbeddedChangelog());

}  // namespace orvalo::changelog
