/*
 * Holds the manager's settings as three groups, each a plain struct with a record description,
 * which ManagerOptions joins through inheritance. The descriptions set JSON keys and form tags for
 * the members, so a member and its description have to change together. The theme and the calendar
 * view are types of their own, because each brings its list of choices to the form and converts
 * itself to and from a bare JSON value. NewManagerOptions sets a few fields over the members' own
 * defaults.
 */
#pragma once
// The manager-wide settings kept as manager.json.

#include <string>
#include <vector>

#include "libs/formulate/field.h"
#include "libs/record/json.h"
#include "libs/record/record.h"

namespace orvalo {

// The page theme: a single choice of text.
struct ThemeType : std::string, formulate::Select {
  using std::string::string;
  // Inherited constructors leave out the default one, and the constructor below suppresses the
  // implicit one. Without this line a ThemeType member with no initialiser, as in
  // ManagerOptionsDisplay, would not compile.
  ThemeType() = default;
  ThemeType(std::string s) : std::string(std::move(s)) {}
  bool SelectMultiple() const override { return false; }
  std::vector<formulate::Option> SelectOptions() const override {
    return {formulate::Option::Of(ThemeType("auto"),
                                  "Auto - Light or Dark mode is chosen based on the browser/operating system's preference"),
            formulate::Option::Of(ThemeType("light"), "Light"), formulate::Option::Of(ThemeType("dark"), "Dark")};
  }
  std::vector<std::string> SelectedValues() const override { return {*this}; }
  bool operator==(const ThemeType& o) const {
    return static_cast<const std::string&>(*this) == static_cast<const std::string&>(o);
  }
  // Exact, so that comparing with a literal is not ambiguous between the base and this type.
  bool operator==(const char* o) const { return static_cast<const std::string&>(*this) == o; }
};
inline Status OrvaloToJson(const ThemeType& v, record::JsonWriter& w) {
  w.String(v);
  return Ok();
}
inline Status OrvaloFromJson(ThemeType& v, const record::Json& j) { return record::DecodeString(j, v); }
ORVALO_FORM_ELEMENT(ThemeType);

// The calendar page's first view: 0 "3 Day", 1 "Week", 2 "List".
struct CalendarDefaultView : formulate::Select, formulate::CustomDecoder {
  int Value = 0;
  CalendarDefaultView(int v = 0) : Value(v) {}
  operator int() const { return Value; }
  bool SelectMultiple() const override { return false; }
  std::vector<formulate::Option> SelectOptions() const override {
    return {formulate::Option::Of(CalendarDefaultView(0), "3 Day"), formulate::Option::Of(CalendarDefaultView(1), "Week"),
            formulate::Option::Of(CalendarDefaultView(2), "List")};
  }
  // Decimal text, the same form DecodeFormValue compares with, so a Value of 2 goes out as "2" and
  // comes back as 2.
  std::vector<std::string> SelectedValues() const override { return {std::to_string(Value)}; }
  // Only the listed values; anything else leaves the field as it was.
  Expected<bool> DecodeFormValue(formulate::FormValues&, std::string_view,
                                 const std::vector<std::string>& values) override {
    if (values.empty()) return false;
    // The first value counts, and its text must match exactly: "1" sets Value to 1, while "01", "
    // 1" and "3" match nothing and reach the false below.
    for (int v : {0, 1, 2}) {
      if (values.front() == std::to_string(v)) {
        Value = v;
        return true;
      }
    }
    return false;
  }
  bool operator==(const CalendarDefaultView& o) const { return Value == o.Value; }
};
inline Status OrvaloToJson(const CalendarDefaultView& v, record::JsonWriter& w) {
  w.Int(v.Value);
  return Ok();
}
inline Status OrvaloFromJson(CalendarDefaultView& v, const record::Json& j) { return record::DecodeInt(j, v.Value); }
ORVALO_FORM_ELEMENT(CalendarDefaultView);

struct ManagerOptionsDetails {
  std::string Name;
};
// The tags are raw strings, so their quotes need no escaping, but a closing bracket followed
// directly by a quote would end the string early.
ORVALO_RECORD_EXTERN(ManagerOptionsDetails,
              ORVALO_FIELD(Name).Tag(R"(intro:"true" help:"The name of the Gridwarden, as displayed in the title of the Gridwarden.")"));

struct ManagerOptionsDisplay {
  ThemeType Theme;
  std::string CustomCSS;
  // The type is written with its namespace because the member has the same name, which hides the
  // type inside this struct. It starts at 0, the "3 Day" view.
  orvalo::CalendarDefaultView CalendarDefaultView;
  bool ShowWikiGuideLinks = false;
  bool UseShortenedDriverNames = false;
};
// Json gives a key that differs from the member's name, here by its first letter. Changing such a
// key would leave the value in an existing manager.json unmatched.
ORVALO_RECORD_EXTERN(ManagerOptionsDisplay,
              ORVALO_FIELD(Theme).Tag(R"(intro:"true" help:"The theme, shown for all users. Note that 'auto' may not work in older browsers.")"),
              ORVALO_FIELD(CustomCSS).Tag(R"(elem:"textarea" validators:"copyright" help:"Customise the style of the manager with your own CSS. Example themes are on the Gridwarden wiki.")"),
              ORVALO_FIELD(CalendarDefaultView).Json("calendarDefaultView").Tag(R"(help:"The default view to be shown on the Calendar page.")"),
              ORVALO_FIELD(ShowWikiGuideLinks).Tag(R"(help:"When ON, links to the relevant guides of the Gridwarden wiki are shown in the bottom right-hand corner of the page.")"),
              ORVALO_FIELD(UseShortenedDriverNames).Tag(R"(help:"When ON, driver surnames will be shortened in results displayed in the Manager. For example 'John Smith' becomes 'John S' Please note this does not apply to exported files.")"));

struct ManagerOptionsWeb {
  std::string FaviconURL;
  // False here but true in NewManagerOptions, so a bare ManagerOptions does not equal the defaults
  // of a new manager.
  bool PreventWebCrawlers = false;
  std::string APIAccessControlAllowOrigin;
};
ORVALO_RECORD_EXTERN(ManagerOptionsWeb,
              ORVALO_FIELD(FaviconURL).Json("faviconURL").Tag(R"(validators:"url" help:"Set this to a link to an image to be used as the favicon for this Gridwarden. We recommend using .png or .ico formats.")"),
              ORVALO_FIELD(PreventWebCrawlers).Tag(R"(show:"adminOnly" help:"When ON, robots will be prohibited from indexing this manager by the robots.txt. Please note this will only deter well behaved bots, and not malware/spam bots etc.")"),
              ORVALO_FIELD(APIAccessControlAllowOrigin).Tag(R"(validators:"allow_origin" help:"Set Access-Control-Allow-Origin header for API endpoints.")"));

// Inheriting the groups lets code write o.Theme without naming the group, but a member name used
// in two groups would then be ambiguous.
struct ManagerOptions : ManagerOptionsDetails, ManagerOptionsDisplay, ManagerOptionsWeb {
  // Older settings, kept so that data migrations can move them.
  bool DarkMode = false;
  bool UseServerNameTemplate = false;
  std::string ServerNameTemplate;
};
ORVALO_RECORD_EXTERN(ManagerOptions,
              ORVALO_BASE(ManagerOptionsDetails).Tag(R"(name:"Manager Details" show:"fieldset")"),
              ORVALO_BASE(ManagerOptionsDisplay).Tag(R"(name:"Display Options" show:"fieldset")"),
              ORVALO_BASE(ManagerOptionsWeb).Tag(R"(name:"Web Options" show:"fieldset")"),
              ORVALO_FIELD(DarkMode).Json("darkMode").Tag(R"(show:"-")"),
              ORVALO_FIELD(UseServerNameTemplate).Json("showEventNameInServerLobby").Tag(R"(show:"-")"),
              ORVALO_FIELD(ServerNameTemplate).Json("serverNameTemplate").Tag(R"(show:"-")"));

// The defaults, given the game's name (or its abbreviation).
inline ManagerOptions NewManagerOptions(const std::string& game_name) {
  // Members not set below keep their own defaults: no custom CSS, calendar view 0 and full driver
  // names.
  ManagerOptions o;
  o.Name = game_name + " Gridwarden";
  o.Theme = "auto";
  o.ShowWikiGuideLinks = true;
  o.PreventWebCrawlers = true;
  return o;
}

}  // namespace orvalo
