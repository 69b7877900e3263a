/*
 * Checks which guide a path and game lead to, the wiki addresses, and the rules for sub-guides.
 * The main test runs a list of cases through GetGuide and compares the guide's name and its listed
 * sub-guides; the others look at single guides, from the table or built by hand. No set-up is
 * needed, as the guide table is fixed.
 */
#include "orvalo/help.h"

#include <gtest/gtest.h>

namespace orvalo {
namespace {

constexpr const char* kEvo = "Assetto Corsa EVO";

// The names of the sub-guides the button lists for the game.
std::vector<std::string> Listed(const Guide& g, std::string_view game) {
  std::vector<std::string> out;
  for (const auto& s : g.Navigation) {
    // HasSubGuides looks at Hidden only, while this filter asks for the game as well, so the two
    // can disagree.
    if (!s.Hidden && s.IsForGame(game)) out.push_back(s.Name);
  }
  return out;
}

TEST(Help, GuideByPathAndGame) {
  struct Case {
    const char* path;
    const char* game;
    const char* name;  // nullptr: no guide
    std::vector<std::string> subs;
  } cases[] = {
      {"/", kEvo, "Gridwarden", {"Gridwarden"}},
      {"/presets/new", kEvo, "Presets", {"Overview"}},
      {"/championships", kEvo, nullptr, {}},
      {"/server/3/options", kEvo, "Server Options", {"Discord Notifications", "Web API Documentation", "Admin Commands"}},
      {"/server/3/options/extra", kEvo, nullptr, {}},
      {"/server/x/options", kEvo, nullptr, {}},
      {"/manager-options", kEvo, "Manager Options", {"Theme"}},
      {"/accounts/new", kEvo, "Accounts", {}},
      {"/calendar", kEvo, nullptr, {}},
      // Guides for every game still show for another; this game's do not.
      {"/accounts", "Other Game", "Accounts", {}},
      {"/manager-options", "Other Game", "Manager Options", {"Theme"}},
      {"/", "Other Game", nullptr, {}},
  };
  for (const auto& c : cases) {
    const Guide* g = GetGuide(c.path, c.game);
    if (!c.name) {
      EXPECT_EQ(g, nullptr) << c.path << " " << c.game << ": " << (g ? g->Name : "");
      // A null guide has nothing further to check, and the lines below would dereference it.
      continue;
    }
    ASSERT_NE(g, nullptr) << c.path << " " << c.game;
    EXPECT_EQ(g->Name, c.name) << c.path;
    EXPECT_EQ(Listed(*g, c.game), c.subs) << c.path;
    // This holds because no sub-guide in the table is hidden; a guide whose only sub-guide is
    // hidden would break it.
    EXPECT_EQ(g->HasSubGuides(), !g->Navigation.empty()) << c.path;
  }
}

TEST(Help, WikiAddresses) {
  const Guide* accounts = GetGuide("/accounts", kEvo);
  ASSERT_NE(accounts, nullptr);
  EXPECT_EQ(accounts->WikiURL, std::string(kWikiBaseURL) + "/en/gridwarden/accounts");
  EXPECT_FALSE(accounts->HasSubGuides());
  const Guide* home = GetGuide("/", kEvo);
  ASSERT_NE(home, nullptr);
  EXPECT_TRUE(home->Regex);
  EXPECT_EQ(home->Navigation.at(0).WikiURL, std::string(kWikiBaseURL) + "/assetto-corsa-evo-gridwarden");
}

TEST(Help, SubGuidesAndGames) {
  Guide g;
  EXPECT_FALSE(g.HasSubGuides());
  EXPECT_TRUE(g.IsForGame("anything"));
  g.Navigation.push_back(Guide{});
  // A hidden sub-guide counts as none.
  g.Navigation.back().Hidden = true;
  EXPECT_FALSE(g.HasSubGuides());
  // Another game's sub-guide still counts: the game is not considered.
  g.Navigation.push_back(Guide{});
  g.Navigation.back().ForGames = {"Other Game"};
  EXPECT_TRUE(g.HasSubGuides());
  g.ForGames = {kEvo};
  EXPECT_TRUE(g.IsForGame(kEvo));
  // The name is compared exactly, so the same name in lower case does not match.
  EXPECT_FALSE(g.IsForGame("assetto corsa evo"));
}

}  // namespace
}  // namespace orvalo
