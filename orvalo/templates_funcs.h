#pragma once
// The functions page templates call: fixed date and time forms, durations,
// ordinals, names of content and drivers, Markdown, highlighted code,
// cache-busting asset links and query links, plus general helpers.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "libs/core/duration.h"
#include "libs/core/time.h"
#include "libs/httpd/http.h"
#include "libs/views/renderer.h"

namespace orvalo {

// Builds cache-busting links: the path joined below the prefix, the suffix
// appended, and every query parameter of the helper set on it.
class AssetHelper {
 public:
  // A base that does not parse as a URL stops the process ("invalid base url: ").
  AssetHelper(std::string base, std::string prefix, std::string suffix, std::map<std::string, std::string> query);
  // The link for path; a path that does not parse as a URL comes back unchanged.
  std::string GetURL(std::string_view path) const;

 private:
  std::string scheme_host_;  // "https://host" of the base, empty for a path-only base
  std::string prefix_, suffix_;
  std::map<std::string, std::string> query_;
};

// Query texts as name → values, encoded with names sorted and form escaping.
using QueryValues = std::map<std::string, std::vector<std::string>>;
QueryValues ParseQuery(std::string_view raw);
std::string EncodeQuery(const QueryValues& q);
// Go's path.Clean for slash paths.
std::string CleanPath(std::string_view p);

std::string FullTimeFormat(const Time& t);     // Tuesday, March 5, 2024 2:07 PM (UTC)
std::string RFC822TimeFormat(const Time& t);   // 05 Mar 24 14:07 UTC
std::string TimeFormat(const Time& t);         // 14:07:09
std::string DateFormat(const Time& t);         // 05/03/2024
std::string LocalFormat(const Time& t);        // a span the page script rewrites in the browser's zone
std::string LocalFormatHourAndZone(const Time& t);
std::string Ordinal(int64_t n);                // "st", "nd", "rd" or "th"
std::string PrettifyStageName(std::string_view name);
std::string PrettifyName(std::string_view name, bool acronyms);
std::string FormatDuration(Duration d, bool trim);
std::string ShortenDriverName(std::string_view first, std::string_view last);
std::string ShortenDriverNamesInList(std::string_view list);
std::string NL2BR(std::string_view text);
std::string GameSlug(std::string_view name);
float Percentage(int64_t total, int64_t part);
// Highlighted code as HTML; the language comes from the file name when empty.
std::string FormatCode(std::string_view language, std::string_view code, std::string_view theme,
                       std::string_view file_name);
// Sets name to the single value in the request's own query (the request keeps
// the change) and gives its path and re-encoded query.
std::string AppendQuery(httpd::Request& r, const std::string& name, const std::string& value);

// The request as templates see it: {{.Request.URL.Path}}, {{.Request.Method}};
// appendQuery changes the request behind it.
views::Value RequestValue(httpd::Request& r);
httpd::Request* RequestOf(const views::Object& o);

// What the table needs from the rest of the program.
struct TemplateFuncDeps {
  AssetHelper assets{"/", "", "", {}};
  // guide(request, game): the help guide value, or nil.
  std::function<views::Value(const views::Value& request, const views::Value& game)> guide;
  // The game's changelog as HTML.
  std::function<std::string()> changelog_html;
};

// The general helpers, then the program's own functions over them.
views::FuncMap TemplateFuncs(TemplateFuncDeps deps);

}  // namespace orvalo
