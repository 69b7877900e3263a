/*
 * Picks the help guide for a request path and game from a fixed table. GetGuide walks the table in
 * order, skips guides for other games and gives the first entry whose key matches, so an entry's
 * place matters when two keys could match one path. The table is built once, on first use, and not
 * changed afterwards, so callers may keep the pointers they get.
 */
#include "orvalo/help.h"

#include <optional>
#include <memory>
#include <stdexcept>

#include <re2/re2.h>

namespace orvalo {

namespace {

constexpr const char* kEvo = "Assetto Corsa EVO";

struct GuideEntry {
  std::string key;
  Guide guide;
  // When guide.Regex. RE2: request paths are outside input and may be long.
  std::shared_ptr<const re2::RE2> pattern;
};

Guide Page(std::string name, std::vector<std::string> games, std::string wiki_path, std::vector<Guide> subs = {}) {
  Guide g;
  g.Name = std::move(name);
  g.ForGames = std::move(games);
  // Without a wiki path WikiURL stays empty, as for the pages below that only group sub-guides.
  if (!wiki_path.empty()) g.WikiURL = std::string(kWikiBaseURL) + wiki_path;
  g.Navigation = std::move(subs);
  return g;
}

GuideEntry Prefix(std::string key, Guide g) { return GuideEntry{std::move(key), std::move(g), nullptr}; }
GuideEntry Pattern(std::string key, Guide g) {
  g.Regex = true;
  // The keys are fixed: one that does not compile stops the program here.
  auto re = std::make_shared<const re2::RE2>(key);
  if (!re->ok()) throw std::logic_error("guide pattern does not compile: " + key);
  return GuideEntry{std::move(key), std::move(g), std::move(re)};
}

const std::vector<GuideEntry>& Table() {
  // Allocated and never freed, so no destructor runs at exit while a guide may still be in use.
  static const std::vector<GuideEntry>* table = new std::vector<GuideEntry>{
      Pattern("^/server/[0-9]+/options$",
              Page("Server Options", {kEvo}, "",
                   {Page("Discord Notifications", {kEvo}, "/gridwarden/discord-notifications"),
                    Page("Web API Documentation", {kEvo}, "/assetto-corsa-evo-gridwarden/web-api"),
                    Page("Admin Commands", {kEvo}, "/assetto-corsa-evo-gridwarden/admin-commands")})),
      Prefix("/manager-options", Page("Manager Options", {}, "", {Page("Theme", {}, "/gridwarden/theme")})),
      Prefix("/presets", Page("Presets", {kEvo}, "", {Page("Overview", {kEvo}, "/gridwarden/presets")})),
      Prefix("/accounts", Page("Accounts", {}, "/en/gridwarden/accounts")),
      Pattern("^/$", Page("Gridwarden", {kEvo}, "", {Page("Gridwarden", {kEvo}, "/assetto-corsa-evo-gridwarden")})),
  };
  return *table;
}

}  // namespace

bool Guide::HasSubGuides() const {
  for (const auto& g : Navigation) {
    if (!g.Hidden) return true;
  }
  return false;
}

bool Guide::IsForGame(std::string_view game_name) const {
  if (ForGames.empty()) return true;
  for (const auto& g : ForGames) {
    if (g == game_name) return true;
  }
  return false;
}

const Guide* GetGuide(std::string_view path, std::string_view game_name) {
  for (const auto& e : Table()) {
    if (!e.guide.IsForGame(game_name)) continue;
    // PartialMatch finds a match anywhere, so the pattern keys carry their own ^ and $. For a
    // plain key the path's start is compared: the first 8 characters of "/presets/new" equal
    // "/presets". A path shorter than the key cannot match.
    bool match = e.pattern ? re2::RE2::PartialMatch(path, *e.pattern) : path.substr(0, e.key.size()) == e.key;
    if (match) return &e.guide;
  }
  return nullptr;
}

ORVALO_RECORD_DEFINE(Guide);

}  // namespace orvalo
