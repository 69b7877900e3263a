#pragma once
// Help guides: the pages of the documentation wiki that the guide button of a
// page links to, chosen by the request path and the game.

#include <string>
#include <string_view>
#include <vector>

#include "libs/httpd/http.h"
#include "libs/record/record.h"
#include "orvalo/game.h"

namespace orvalo {

// The documentation wiki's base address (a build setting).
inline constexpr const char* kWikiBaseURL = "https://orvalo.example.org/wiki";

struct Guide {
  std::string Name;
  std::string WikiURL;  // may be empty
  bool Regex = false;   // the table key is a regular expression, else a path prefix
  bool Hidden = false;
  std::vector<std::string> ForGames;  // empty: every game
  std::vector<Guide> Navigation;      // sub-guides

  // At least one sub-guide is not hidden (whatever its games).
  bool HasSubGuides() const;
  // ForGames is empty or holds the game's name exactly.
  bool IsForGame(std::string_view game_name) const;
  bool IsForGame(const GameDetails& game) const { return IsForGame(game.Name()); }
};
ORVALO_RECORD_EXTERN(Guide, ORVALO_FIELD(Name), ORVALO_FIELD(WikiURL), ORVALO_FIELD(Regex), ORVALO_FIELD(Hidden),
              ORVALO_FIELD(ForGames), ORVALO_FIELD(Navigation));

// The guide for the path and game, or nullptr. Guides live as long as the process.
const Guide* GetGuide(std::string_view path, std::string_view game_name);
inline const Guide* GetGuide(const httpd::Request& r, const GameDetails& game) {
  return GetGuide(r.path, game.Name());
}

}  // namespace orvalo
