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

 private:
  void AllowOrigin(httpd::ResponseWriter& w) const;
  views::Value ServerChoices() const;
  Time Now() const { return deps_.now ? deps_.now() : Time::Now(); }

  Deps deps_;
};

// Every results route, in table order, behind its key; the leaderboard, driver
// and statistics pages answer 501 until they are built. The API's limiter is
// the caller's (5 a client in 20 s in the program).
void Router(httprouter::Router& r, permissions::PermissionAccessHandler& access, const std::shared_ptr<Handler>& h,
            apiutil::FixedWindowLimiter& api_limiter);

// The "Results" dropdown.
std::vector<std::shared_ptr<MenuItem>> Navigation();

}  // namespace orvalo::results
