#pragma once
// The manager-wide settings kept as manager.json.

#include <string>

#include "libs/record/record.h"

namespace orvalo {

struct ManagerOptionsDetails {
  std::string Name;
};
ORVALO_RECORD(ManagerOptionsDetails,
              ORVALO_FIELD(Name).Tag(R"(intro:"true" help:"The name of the Gridwarden, as displayed in the title of the Gridwarden.")"));

struct ManagerOptionsDisplay {
  std::string Theme;  // "auto", "light" or "dark"
  std::string CustomCSS;
  int CalendarDefaultView = 0;  // 0 "3 Day", 1 "Week", 2 "List"
  bool ShowWikiGuideLinks = false;
  bool UseShortenedDriverNames = false;
};
ORVALO_RECORD(ManagerOptionsDisplay,
              ORVALO_FIELD(Theme).Tag(R"(intro:"true" help:"The theme, shown for all users. Note that 'auto' may not work in older browsers.")"),
              ORVALO_FIELD(CustomCSS).Tag(R"(elem:"textarea" validators:"copyright")"),
              ORVALO_FIELD(CalendarDefaultView).Json("calendarDefaultView").Tag(R"(help:"The default view to be shown on the Calendar page.")"),
              ORVALO_FIELD(ShowWikiGuideLinks),
              ORVALO_FIELD(UseShortenedDriverNames).Tag(R"(help:"When ON, driver surnames will be shortened in results displayed in the Manager. For example 'John Smith' becomes 'John S' Please note this does not apply to exported files.")"));

struct ManagerOptionsWeb {
  std::string FaviconURL;
  bool PreventWebCrawlers = false;
  std::string APIAccessControlAllowOrigin;
};
ORVALO_RECORD(ManagerOptionsWeb,
              ORVALO_FIELD(FaviconURL).Json("faviconURL").Tag(R"(validators:"url" help:"Set this to a link to an image to be used as the favicon for this Gridwarden. We recommend using .png or .ico formats.")"),
              ORVALO_FIELD(PreventWebCrawlers).Tag(R"(show:"adminOnly" help:"When ON, robots will be prohibited from indexing this manager by the robots.txt. Please note this will only deter well behaved bots, and not malware/spam bots etc.")"),
              ORVALO_FIELD(APIAccessControlAllowOrigin).Tag(R"(validators:"allow_origin" help:"Set Access-Control-Allow-Origin header for API endpoints.")"));

struct ManagerOptions : ManagerOptionsDetails, ManagerOptionsDisplay, ManagerOptionsWeb {
  // Older settings, kept so that data migrations can move them.
  bool DarkMode = false;
  bool UseServerNameTemplate = false;
  std::string ServerNameTemplate;
};
ORVALO_RECORD(ManagerOptions,
              ORVALO_BASE(ManagerOptionsDetails).Tag(R"(name:"Manager Details")"),
              ORVALO_BASE(ManagerOptionsDisplay).Tag(R"(name:"Display Options")"),
              ORVALO_BASE(ManagerOptionsWeb).Tag(R"(name:"Web Options")"),
              ORVALO_FIELD(DarkMode).Json("darkMode").Tag(R"(show:"-")"),
              ORVALO_FIELD(UseServerNameTemplate).Json("showEventNameInServerLobby").Tag(R"(show:"-")"),
              ORVALO_FIELD(ServerNameTemplate).Json("serverNameTemplate").Tag(R"(show:"-")"));

// The defaults, given the game's name (or its abbreviation).
inline ManagerOptions NewManagerOptions(const std::string& game_name) {
  ManagerOptions o;
  o.Name = game_name + " Gridwarden";
  o.Theme = "auto";
  o.ShowWikiGuideLinks = true;
  o.PreventWebCrawlers = true;
  return o;
}

}  // namespace orvalo
