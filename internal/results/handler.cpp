/*
 * Answers the web requests for stored session results: searching, viewing, downloading, deleting
 * and exporting them. A request passes the permission check set up with its route, then its
 * parameters are parsed into a result key, page, server or date range, the database is asked, and
 * the rows become a template model, JSON or a ZIP stream. Dates typed into the search text are cut
 * out first and handed to the database apart from the remaining words. Response headers, including
 * the cross-origin one taken from the manager options, have to be set before the body is written.
 */
#include "internal/results/handler.h"

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include "internal/results/permission_keys.h"
#include "libs/cookiesession/cookiesession.h"
#include "libs/core/strings.h"
#include "libs/core/time_text.h"
#include "libs/record/json.h"
#include "libs/zipwriter/zipwriter.h"
#include "orvalo/accounts.h"
#include "orvalo/manager_options_record.h"
#include "orvalo/pages/pages.h"
#include "orvalo/registrar.h"
#include "orvalo/templates_funcs.h"
#include "pkg/formhelpers/formhelpers.h"
#include "pkg/logging/logging.h"

namespace orvalo::results {

using views::Map;
using views::Value;

namespace {

std::string ResultPageURL(const File& f) { return fmt::format("/server/{}/result/{}", f.ServerID, f.URLKey()); }
std::string JSONDownloadURL(const File& f) {
  return fmt::format("/server/{}/result/download/{}.json", f.ServerID, f.URLKey());
}
// An empty return means no original file name is known. The list page then links the JSON download
// instead, and the list API leaves the key out.
std::string OriginalDownloadURL(const File& f) {
  if (f.OriginalFileName.empty()) return "";
  return fmt::format("/server/{}/results/download/{}", f.ServerID, PathEscape(f.OriginalFileName));
}

// The whole text must be a number that fits an int: "12" gives 12, while "12abc", "+5" and
// "99999999999" give the fallback.
int IntArg(std::string_view text, int fallback) {
  if (text.empty()) return fallback;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Parsing into 64 bits lets this line compare with the int limits before the cast, which could
  // otherwise change the value.
  if (ec != std::errc() || p != text.data() + text.size() || v < INT_MIN || v > INT_MAX) return fallback;
  return static_cast<int>(v);
}

// Accepts only days that exist in the calendar and returns them as midnight UTC. 2024-02-29 reads,
// 2023-02-29 and 1900-02-29 do not.
std::optional<Time> ReadDay(int y, int m, int d) {
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month range is tested first, because kDays is indexed with m - 1. The table allows 29 days
  // for February, and the last test takes the 29th away outside leap years.
  if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1] || (m == 2 && d == 29 && !leap)) return std::nullopt;
  return Time::Date(y, m, d, 0, 0, 0, 0, Location::UTC());
}

// "2025-01-31" as that day at hour:minute UTC; the zero time when it does not read.
Time FormDate(std::string_view text, int hour, int minute) {
  int y = 0, m = 0, d = 0;
  // Fixes the layout before the digits are read at positions 0, 5 and 8; "2025-1-31" has nine
  // characters and fails here.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return Time();
  auto num = [&](size_t at, size_t len, int& out) {
    auto [p, ec] = std::from_chars(text.data() + at, text.data() + at + len, out);
    // The number must fill its whole slice, so "2025-1x-31" is refused rather than read as month
    // 1.
    return ec == std::errc() && p == text.data() + at + len;
  };
  if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d)) return Time();
  auto day = ReadDay(y, m, d);
  return day ? day->Add(Duration::Hours(hour) + Duration::Minutes(minute)) : Time();
}

// The result key of the route; ErrInvalidResultID for a malformed one.
Expected<DateAndType> ResultKey(const httpd::Request& r) { return GetDateSessionTypeFromResultID(r.Param("resultID")); }

std::string TypeName(SessionType t) { return std::string(Name(t)); }

}  // namespace

// Encodes the record to compact JSON, then parses that text again so it can be written out
// indented.
Expected<std::string> IndentedJSON(const SessionResult& s) {
  auto compact = record::Encode(s);
  if (!compact) return Unexpected(compact.error());
  // The ordered type keeps the fields in the order they were encoded; the plain json type would
  // sort them by name.
  return apiutil::EncodeJSON(nlohmann::ordered_json::parse(*compact));
}

// Stops at the first session that cannot be loaded, encoded or added. Entries already added have
// gone to the writer by then, so the caller must treat the archive as incomplete and not close it.
Status AddResultsToZip(Database& db, const Context& ctx, const std::vector<File>& rows, zipwriter::ZipWriter& zip,
                       const std::function<void()>& after_each) {
  for (const File& f : rows) {
    auto result = db.FindSessionResultByDateAndSessionType(nullptr, ctx, f.ServerID, f.Date, f.Type);
    if (!result) return Unexpected(result.error());
    auto text = IndentedJSON(*result);
    if (!text) return Unexpected(text.error());
    ORVALO_TRY(zip.Add(f.URLKey() + ".json", result->Date, *text));
    if (after_each) after_each();
  }
  return Ok();
}

int PageArg(const httpd::Request& r, int page_size) {
  int64_t p = formhelpers::FormValueAsInt(pages::QueryValue(r, "page"));
  // With 25 rows a page the highest page is 2147483647 / 25 - 1 = 85899344. Its offset is
  // 2147483600, and adding one more page of rows still fits an int.
  return static_cast<int>(std::clamp<int64_t>(p, 0, INT_MAX / page_size - 1));
}

// The text between the terms is copied to rest while the loop walks from term to term. For monza
// +Date:>"2025-01-31" the start becomes 31 January 2025 and the query is "monza" with its trailing
// space.
SearchDates GetStartAndEndFromQuery(std::string_view query) {
  // The outer group captures the complete term, and its position is what allows the term to be cut
  // out of the text.
  static const RE2 kTerm(R"re((([+-])Date:([<>])"(\d{4})-(\d{2})-(\d{2})"))re");
  SearchDates out;
  // The pieces and the last pointer all point into this copy, so it must not be changed until the
  // function is done.
  std::string text(query);
  re2::StringPiece in(text);
  std::string sign, cmp;
  int y = 0, m = 0, d = 0;
  int seen = 0;
  std::string rest;
  const char* last = text.data();
  re2::StringPiece whole;
  while (RE2::FindAndConsume(&in, kTerm, &whole, &sign, &cmp, &y, &m, &d)) {
    // Copies what lies between the previous term and this one; both pointers refer to the same
    // buffer, so their difference is the length.
    rest.append(last, whole.data() - last);
    last = whole.data() + whole.size();
    // Further terms are still removed from the query but set no date. A term with an impossible
    // date has been counted by now and uses up one of the two places.
    if (seen++ >= 2) continue;
    // The pattern checks digits only, so 2025-13-40 gets this far and is refused here, leaving its
    // side of the range unset.
    auto day = ReadDay(y, m, d);
    if (!day) {
      logging::Warnf("Could not parse date in results search query: {}", std::string(whole));
      continue;
    }
    // Excluding what is before a day equals asking for what is after it, so -Date:< sets the start
    // just like +Date:>. The other two pairs set the end. If two terms name the same side, the
    // later one wins.
    bool start = (sign == "+" && cmp == ">") || (sign == "-" && cmp == "<");
    (start ? out.start : out.end) = *day;
  }
  // Adds the tail after the last term, or the whole text when there was no term.
  rest.append(last, text.data() + text.size() - last);
  out.query = rest;
  return out;
}

// Must run before the body is written. When the options cannot be loaded or name no origin, the
// header is left out and the response goes on without it.
void Handler::AllowOrigin(httpd::ResponseWriter& w) const {
  auto opts = deps_.leaderboard_store->Store().LoadManagerOptions();
  if (!opts) return;
  const std::string& origin = opts->APIAccessControlAllowOrigin;
  // Browsers send the origin "null" for sandboxed frames and similar documents, so that value is
  // not passed on as an allowed origin.
  if (!origin.empty() && origin != "null") w.Header().Set("Access-Control-Allow-Origin", origin);
}

// The status is fetched once, before the loop, so all names come from the same reading.
views::Value Handler::ServerChoices() const {
  views::List out;
  auto statuses = deps_.fleet->GetServerStatus();
  for (const auto& s : deps_.fleet->GetServers()) {
    out.push_back(views::Dict({{"ID", s->GetID()}, {"Name", statuses.GetServerName(s->GetID())}}));
  }
  return out;
}

// Shows the search form and one page of matches. The template gets the text as typed, date terms
// included, while the database gets the text without them.
void Handler::ListResults(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string q = pages::QueryValue(r, "q");
  int page = PageArg(r, kResultsPageSize);
  // A missing or unreadable server filter becomes -1, which is also what the template receives.
  int server = IntArg(pages::QueryValue(r, "server"), -1);
  SearchDates dates = GetStartAndEndFromQuery(q);
  auto found = deps_.db->SearchForSessionResults(r.ctx, kResultsPageSize, page * kResultsPageSize, dates.query,
                                                 server, dates.start, dates.end);
  // Stays empty when the search fails, so the user sees a page with no results instead of an
  // error.
  SearchResult<File> results;
  if (!found) {
    logging::WithError(found.error()).Debugf("Could not find results for search query: {}", q);
  } else {
    results = std::move(*found);
  }
  auto statuses = deps_.fleet->GetServerStatus();
  views::List rows;
  for (const File& f : results.Results) {
    std::string original = OriginalDownloadURL(f);
    rows.push_back(views::Dict({
        {"Date", f.FormattedDate()},
        {"ServerName", statuses.GetServerName(f.ServerID)},
        {"TrackName", deps_.content_name->TrackName(f.TrackID, "")},
        {"SessionType", TypeName(f.Type)},
        {"Entrants", ShortenDriverNamesInList(f.DriverNames)},
        {"PageURL", ResultPageURL(f)},
        {"DownloadURL", original.empty() ? JSONDownloadURL(f) : original},
        {"DeleteURL", fmt::format("/server/{}/result/delete/{}", f.ServerID, f.URLKey())},
    }));
  }
  // Rows skipped before this page. On page 2 with 7 rows, First is 50 and Last is 57; with no rows
  // both are equal.
  int first = page * kResultsPageSize;
  BaseTemplateVars vars;
  vars.Set("ResultsTab", "list")
      .Set("Results", std::move(rows))
      .Set("Total", results.Total)
      .Set("First", first)
      .Set("Last", first + static_cast<int>(results.Results.size()))
      .Set("SearchDuration", results.Duration.String())
      .Set("CurrentPage", page)
      .Set("NumPages", results.NumPages)
      .Set("SearchQuery", q)
      .Set("FilterByServerID", server)
      .Set("ServerChoices", ServerChoices())
      .Set("MultiServer", deps_.fleet->NumServers() > 1);
  deps_.base->MustLoadTemplate(w, r, "results/list.html", &vars);
}

// The JSON counterpart of ListResults, with the same date terms and page size. Here a failed
// search is answered with status 500, so a client can tell it from an empty list.
void Handler::ResultsListAPI(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string q = pages::QueryValue(r, "q");
  int page = std::max(0, IntArg(pages::QueryValue(r, "page"), 0));
  // The same upper bound as in PageArg, which keeps the offset passed to the search within an int.
  page = std::min(page, INT_MAX / kResultsPageSize - 1);
  std::string sort = pages::QueryValue(r, "sort");
  if (sort != "relevance") sort = "date";
  int server = IntArg(pages::QueryValue(r, "server"), -1);
  SearchDates dates = GetStartAndEndFromQuery(q);
  auto found = deps_.db->SearchForSessionResults(r.ctx, kResultsPageSize, page * kResultsPageSize, dates.query,
                                                 server, dates.start, dates.end);
  if (!found) return pages::Fail(w, r, 500, found.error(), "Could not get result list");

  nlohmann::ordered_json out;
  out["num_pages"] = found->NumPages;
  out["current_page"] = page;
  out["sort_type"] = sort;
  // Stays null when nothing matches; the first push_back turns it into an array. Clients therefore
  // get null, not an empty array, for no results.
  out["results"] = nullptr;
  for (const File& f : found->Results) {
    nlohmann::ordered_json e;
    // Track, session type and original file link are left out when empty, so clients must expect
    // these keys to be missing.
    if (!f.TrackID.empty()) e["track"] = f.TrackID;
    if (std::string manager_type = TypeName(f.Type); !manager_type.empty()) e["manager_session_type"] = manager_type;
    e["date"] = f.Date.RFC3339Nano();
    if (std::string original = OriginalDownloadURL(f); !original.empty()) e["results_json_url"] = original;
    e["gridwarden_results_json_url"] = JSONDownloadURL(f);
    e["results_page_url"] = ResultPageURL(f);
    e["server_id"] = f.ServerID;
    out["results"].push_back(std::move(e));
  }
  AllowOrigin(w);
  apiutil::JSONEncode(w, out);
}

void Handler::ViewResults(httpd::ResponseWriter& w, httpd::Request& r) {
  auto key = ResultKey(r);
  if (!key) return pages::BadRequest(w, r);
  int server = ServerIDFromURLParam(r);
  auto result = deps_.db->FindSessionResultByDateAndSessionType(nullptr, r.ctx, server, key->date, key->type);
  // Only a missing row is a 404; other database errors fall through to the 500 below.
  if (!result && result.error().Is(sqlite::ErrNoRows)) return pages::NotFound(w, r);
  if (!result) {
    return pages::Fail(w, r, 500, result.error(),
                       fmt::format("Could not find session results for: {} {}", DateTimeText(key->date),
                                   TypeName(key->type)));
  }
  auto account = AccountFromRequest(r);
  // The viewer's GUID goes into the model, so the page values are worked out for each request and
  // account.
  Map model = ResultPageModel(*result, *deps_.content_name,
                              deps_.fleet->GetServerStatus().GetServerName(result->ServerID), account->GUID);
  // Added after the model is built, since the permission belongs to the account and not to the
  // result.
  model["CanExport"] = account->HasPermission(PermissionResultsExport);
  BaseTemplateVars vars;
  vars.WideContainer = true;
  vars.Set("Result", std::move(model));
  deps_.base->MustLoadTemplate(w, r, "results/view.html", &vars);
}

void Handler::Manage(httpd::ResponseWriter& w, httpd::Request& r) {
  BaseTemplateVars vars;
  // Today is taken in the server's local time zone and written as YYYY-MM-DD, the same layout
  // FormDate reads back.
  auto today = Now().Local().Fields();
  vars.Set("ResultsTab", "manage")
      .Set("ServerChoices", ServerChoices())
      .Set("Today", fmt::format("{:04}-{:02}-{:02}", today.year, today.month, today.day));
  deps_.base->MustLoadTemplate(w, r, "results/manage.html", &vars);
}

// Sends one session as indented JSON. A failed lookup or a failed encoding is answered with 404,
// whatever the cause.
void Handler::DownloadResults(httpd::ResponseWriter& w, httpd::Request& r) {
  auto key = ResultKey(r);
  if (!key) return pages::BadRequest(w, r);
  auto result =
      deps_.db->FindSessionResultByDateAndSessionType(nullptr, r.ctx, ServerIDFromURLParam(r), key->date, key->type);
  if (!result) return pages::NotFound(w, r);
  auto text = IndentedJSON(*result);
  if (!text) return pages::NotFound(w, r);
  // Set only when the text is ready, so the 404 answers above do not carry this header.
  AllowOrigin(w);
  w.Header().Set("Content-Type", "application/json");
  w.Write(*text);
}

// Deletes by date, session type and server together. A failure is logged with the requested ID,
// and the browser gets a 404.
void Handler::DeleteResults(httpd::ResponseWriter& w, httpd::Request& r) {
  auto key = ResultKey(r);
  if (!key) return pages::BadRequest(w, r);
  auto st = deps_.db->DeleteSessionResultByDateAndSessionType(r.ctx, key->date, key->type, ServerIDFromURLParam(r));
  if (!st) {
    logging::WithError(st.error()).Errorf("Unable to delete result: {}", r.Param("resultID"));
    return pages::NotFound(w, r);
  }
  // The message has to be added before the redirect, which sends the response headers.
  cookiesession::AddFlash(w, r, "Results file deleted successfully");
  cookiesession::RedirectToReferer(w, r, "/results");
}

// Streams the sessions of a date range as a ZIP while they are loaded, so headers and first bytes
// are out before it is known whether the later sessions can be read.
void Handler::DownloadResultsInRange(httpd::ResponseWriter& w, httpd::Request& r) {
  auto form = pages::PostedForm(r);
  Time start = FormDate(pages::FormValue(form, "StartDate"), 0, 0);
  // The end date is moved to 23:59, so 2025-01-31 stands for 23:59 UTC of that day and not for its
  // first minute.
  Time end = FormDate(pages::FormValue(form, "EndDate"), 23, 59);
  int64_t server = formhelpers::FormValueAsInt(pages::FormValue(form, "ServerID"));
  // Limits the value before the cast: -7 becomes -1, and a number too big for an int becomes
  // INT_MAX instead of wrapping.
  int server_id = static_cast<int>(std::clamp<int64_t>(server, -1, INT_MAX));

  auto fail = [&](const Error& err) {
    logging::WithError(err).Errorf("Unable to download results in range: {} -> {}", start.RFC3339(), end.RFC3339());
    // Once bytes are out only a cut connection tells the browser the download failed.
    if (!w.Abort()) pages::Answer(w, 500);
  };
  auto c = Now().Local().Fields();
  // Set before the archive writer can send its first bytes. The time in the file name is local,
  // unlike the UTC range.
  w.Header().Set("Content-Disposition",
                 fmt::format("attachment;filename=\"results_export_{:04}-{:02}-{:02}_{:02}_{:02}.zip\"", c.year,
                             c.month, c.day, c.hour, c.minute));
  w.Header().Set("Content-Type", "application/zip");
  AllowOrigin(w);

  auto rows = deps_.db->FindResultsInDateRange(r.ctx, server_id, start, end);
  if (!rows) return fail(rows.error());
  // Passes each piece of the archive straight to the response and reports Ok every time.
  zipwriter::ZipWriter zip([&](std::string_view bytes) -> Status {
    w.Write(bytes);
    return Ok();
  });
  // Flushing after each session sends it on its way instead of letting the export gather until the
  // end.
  if (auto st = AddResultsToZip(*deps_.db, r.ctx, *rows, zip, [&] { w.Flush(); }); !st) return fail(st.error());
  // Closing writes the ZIP's central directory, without which the archive cannot be opened
  // normally; it comes after the last entry and only when all were added.
  if (auto st = zip.Close(); !st) return fail(st.error());
}

// Binds the paths to the handler's methods. The paths of the result page, its downloads and its
// deletion must match those built by the URL helpers above, so change both together.
void Router(httprouter::Router& r, permissions::PermissionAccessHandler& access, const std::shared_ptr<Handler>& h,
            apiutil::FixedWindowLimiter& api_limiter) {
  // Wraps a handler so that the permission is checked before it runs.
  auto gate = [&](const permissions::Permission& key, httpd::Handler fn) { return access.MustHave(key, std::move(fn)); };
  r.Group(
      [&](httprouter::Router& g) {
        // These two routes share one permission, checked by the group's middleware instead of a
        // gate on each.
        g.Any("/results", Endpoint(h, &Handler::ListResults));
        g.Any("/server/{serverID}/result/{resultID}", Endpoint(h, &Handler::ViewResults));
      },
      {access.MustHaveGroup(PermissionResultsView)});
  r.Any("/results/manage", gate(PermissionResultsBulkDownload, Endpoint(h, &Handler::Manage)));
  r.Any("/results/statistics", gate(PermissionStatisticsView, Endpoint(h, &Handler::OverallStats)));
  r.Any("/leaderboards", gate(PermissionLeaderboardsView, Endpoint(h, &Handler::Leaderboards)));
  r.Any("/leaderboard/{leaderboardFilterID}", gate(PermissionLeaderboardsView, Endpoint(h, &Handler::ViewLeaderboard)));
  // This route and the result deletion below are the two registered with kChanges, as both remove
  // stored data.
  r.Any("/leaderboard/{leaderboardFilterID}/delete",
        gate(PermissionLeaderboardsDelete, Endpoint(h, &Handler::DeleteLeaderboard)), kChanges);
  r.Any("/leaderboard/download.csv", gate(PermissionLeaderboardsExport, Endpoint(h, &Handler::LeaderboardCSV)));
  r.Any("/driver/{id}", gate(PermissionDriversView, Endpoint(h, &Handler::Driver)));
  r.Any("/server/{serverID}/result/download/{resultID}.json",
        gate(PermissionResultsExport, Endpoint(h, &Handler::DownloadResults)));
  r.Any("/server/{serverID}/result/delete/{resultID}", gate(PermissionResultsDelete, Endpoint(h, &Handler::DeleteResults)),
        kChanges);
  r.Any("/results/download-all", gate(PermissionResultsBulkDownload, Endpoint(h, &Handler::DownloadResultsInRange)));
  // Counted before the key is tested, so refused calls count too.
  r.Group([&](httprouter::Router& g) { g.Get("/api/results/list.json", gate(PermissionResultsAPIList, Endpoint(h, &Handler::ResultsListAPI))); },
          {api_limiter.Middleware()});
}

std::vector<std::shared_ptr<MenuItem>> Navigation() {
  std::vector<std::shared_ptr<MenuItem>> items = {
      std::make_shared<NavigationItem>("/results", "Session Results", "fa-square-poll-horizontal",
                                       std::vector<std::string>{PermissionResultsView.String()}, 0),
      std::make_shared<NavigationItem>("/leaderboards", "Leaderboards", "fa-trophy",
                                       std::vector<std::string>{PermissionLeaderboardsView.String()}, 0),
  };
  // The dropdown names the permissions of both its items; a new item with another permission needs
  // it added here as well.
  return {std::make_shared<DropdownMenu>(
      "Results", std::vector<std::string>{PermissionResultsView.String(), PermissionLeaderboardsView.String()}, 0, items)};
}

}  // namespace orvalo::results
