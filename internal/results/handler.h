#pragma once
// The web side of results: the list page with its search, the JSON list API,
// the page of one result, its JSON download and deletion, and the ZIP export of
// a date range. One handler holds what every endpoint needs; nothing is kept
// between requests.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/results/leaderboard_store.h"
#include "libs/core/time.h"
#include "libs/httprouter/router.h"
#include "libs/permissions/access.h"
#include "libs/views/value.h"
#include "libs/zipwriter/zipwriter.h"
#include "orvalo/base_handler.h"
#include "orvalo/multiserver.h"
#include "orvalo/navigation.h"
#include "orvalo/store_manager.h"
#include "pkg/apiutil/apiutil.h"
#include "pkg/results/database.h"

namespace orvalo::results {

inline constexpr int kResultsPageSize = 25;

// The 0-based "page" of the URL query (the form engine's integer reader), kept
// where page × page_size fits an int.
int PageArg(const httpd::Request& r, int page_size);

struct SearchDates {
  Time start, end;    // zero: from the beginning, until tomorrow
  std::string query;  // the text without its date terms
};
// Takes the terms +Date:>"YYYY-MM-DD" and -Date:<"..." (start) and their
// opposites (end) out of a search text; only the first two count.
SearchDates GetStartAndEndFromQuery(std::string_view query);

// A session as the downloads give it: JSON indented by two spaces.
Expected<std::string> IndentedJSON(const SessionResult& s);
// One entry "<result key>.json" a row, holding its whole session; sessions are
// loaded one at a time and after_each (may be empty) runs once each is written.
Status AddResultsToZip(Database& db, const Context& ctx, const std::vector<File>& rows, zipwriter::ZipWriter& zip,
                       const std::function<void()>& after_each);

// The values the block "leaderboard-table" (views/partials/leaderboards/table.html)
// is given: the lines under "Leaderboard", the filters under "LeaderboardFilter"
// and the namer under "ContentNamer". Pages that show a leaderboard pass this
// to the block whole.
views::Value LeaderboardTable(const Leaderboard& lines, const LeaderboardFilters& filters,
                              std::shared_ptr<const ContentNamer> namer);

// The namer as a template object: TrackName track layout, CarName model.
views::Value ContentNamerValue(std::shared_ptr<const ContentNamer> namer);

// A saved description as it may be shown: the allowlist sanitiser's HTML.
views::Value SafeDescription(std::string_view html);

// The page model of one result: every value the page shows, worked out here.
views::Map ResultPageModel(const SessionResult& result, const ContentNamer& namer, const std::string& server_name,
                           const std::string& viewer_guid);

class Handler {
 public:
  struct Deps {
    std::shared_ptr<BaseHandler> base;
    std::shared_ptr<Database> db;
    std::shared_ptr<const ContentNamer> content_name;
    std::shared_ptr<LeaderboardStore> leaderboard_store;  // its store also gives the manager options
    std::shared_ptr<MultiGridwarden> fleet;
    std::function<Time()> now;  // empty: Time::Now
  };
  explicit Handler(Deps deps) : deps_(std::move(deps)) {}

  void ListResults(httpd::ResponseWriter& w, httpd::Request& r);
  void ResultsListAPI(httpd::ResponseWriter& w, httpd::Request& r);
  void ViewResults(httpd::ResponseWriter& w, httpd::Request& r);
  void Manage(httpd::ResponseWriter& w, httpd::Request& r);
  void DownloadResults(httpd::ResponseWriter& w, httpd::Request& r);
  void DeleteResults(httpd::ResponseWriter& w, httpd::Request& r);
  void DownloadResultsInRange(httpd::ResponseWriter& w, httpd::Request& r);
  void Leaderboards(httpd::ResponseWriter& w, httpd::Request& r);
  void ViewLeaderboard(httpd::ResponseWriter& w, httpd::Request& r);
  void DeleteLeaderboard(httpd::ResponseWriter& w, httpd::Request& r);
  void LeaderboardCSV(httpd::ResponseWriter& w, httpd::Request& r);
  void Driver(httpd::ResponseWriter& w, httpd::Request& r);
  void OverallStats(httpd::ResponseWriter& w, httpd::Request& r);

 private:
  // The page flow the two leaderboard pages share: the save of a posted set,
  // then the page with its choices, lines and saved sets.
  void RenderLeaderboard(httpd::ResponseWriter& w, httpd::Request& r, LeaderboardFilters filters,
                         const std::string& csv_url);
  void AllowOrigin(httpd::ResponseWriter& w) const;
  views::Value ServerChoices() const;
  Time Now() const { return deps_.now ? deps_.now() : Time::Now(); }

  Deps deps_;
};

// Every results route, in table order, behind its key. The API's limiter is
// the caller's (5 a client in 20 s in the program).
void Router(httprouter::Router& r, permissions::PermissionAccessHandler& access, const std::shared_ptr<Handler>& h,
            apiutil::FixedWindowLimiter& api_limiter);

// The "Results" dropdown.
std::vector<std::shared_ptr<MenuItem>> Navigation();

}  // namespace orvalo::results
