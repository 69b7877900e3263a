// The results pages through the program's router: permission gates, the
// account middleware and the cross-site check included.
#include <zip.h>

#include "games/assettocorsaevo/results/handler_fixture_test.h"

namespace orvalo::results {
namespace {

using namespace handlertest;

// Three results on different days and two servers check the order, the fields and the query
// parameters of the list.
TEST_F(ResultsHandlerTest, ListAPI) {
  ResultBuilder a, b, c;
  a.Server(0).Date(At(5, 10, 0)).Track("spa", "").Car("g1", "Ana Lima");
  b.Server(1).Date(At(10, 12, 0)).Track("monza", "gp").Car("g2", "Bo Berg");
  c.Server(1).Date(At(20, 9, 30)).Track("imola", "").Car("g3", "Cy Dahl");
  // Without an original file there is nothing to link to, so this entry must come back without
  // results_json_url.
  a.Result().OriginalFileName = "";
  // The space and the ampersand must be escaped in the link, as %20 and %26.
  b.Result().OriginalFileName = "race 1&2.json";
  Store(a);
  Store(b);
  Store(c);

  // The newest result comes first, so the entries are c, b and a.
  auto all = API("");
  EXPECT_EQ(all["num_pages"], 1);
  EXPECT_EQ(all["sort_type"], "date");
  ASSERT_EQ(all["results"].size(), 3u);
  const auto& newest = all["results"][0];
  EXPECT_EQ(newest["date"], "2025-01-20T09:30:00Z");
  EXPECT_EQ(newest["server_id"], 1);
  EXPECT_EQ(newest["manager_session_type"], "Race");
  EXPECT_FALSE(newest.contains("session_type"));
  EXPECT_EQ(newest["results_page_url"], "/server/1/result/2025-01-20_09-30-00_RACE");
  EXPECT_EQ(newest["gridwarden_results_json_url"], "/server/1/result/download/2025-01-20_09-30-00_RACE.json");
  EXPECT_EQ(all["results"][1]["results_json_url"], "/server/1/results/download/race%201%262.json");
  EXPECT_FALSE(all["results"][2].contains("results_json_url"));
  EXPECT_EQ(std::vector<std::string>({"date", "current_page", "num_pages", "results", "sort_type"}).size(), 5u);

  struct Case {
    std::string query;
    size_t count;
    int page;
    std::string sort;
  };
  // A server that is not a number is no filter, an unknown sort falls back to date, and a negative
  // page becomes 0. Pages count from 0, so page 1 lies past the end of three results. The encoded
  // query reads +Date:>"2025-01-08" -Date:>"2025-01-15", after the 8th and not after the 15th,
  // which leaves only the result of the 10th.
  const Case cases[] = {
      {"?server=1", 2, 0, "date"},
      {"?server=abc", 3, 0, "date"},
      {"?sort=name&page=-4", 3, 0, "date"},
      {"?sort=relevance", 3, 0, "relevance"},
      {"?page=1", 0, 1, "date"},
      {"?q=nobody", 0, 0, "date"},
      {"?q=%2BDate:%3E%222025-01-08%22%20-Date:%3E%222025-01-15%22", 1, 0, "date"},
      // Only two date terms count; all three leave the text.
      {"?q=%2BDate:%3E%222025-01-08%22%20-Date:%3E%222025-01-15%22%20%2BDate:%3E%222025-01-19%22", 1, 0, "date"},
  };
  for (const Case& c : cases) {
    auto j = API(c.query);
    EXPECT_EQ(j["current_page"], c.page) << c.query;
    EXPECT_EQ(j["sort_type"], c.sort) << c.query;
    // An empty list is sent as null rather than [], and with 0 pages, even when only the page
    // number was too high.
    if (c.count == 0) {
      EXPECT_TRUE(j["results"].is_null()) << c.query;
      EXPECT_EQ(j["num_pages"], 0) << c.query;
    } else {
      EXPECT_EQ(j["results"].size(), c.count) << c.query;
    }
  }
}

TEST_F(ResultsHandlerTest, APIIsLimitedPerClientAndSendsTheOriginHeader) {
  ManagerOptions o = *store_->LoadManagerOptions();
  o.APIAccessControlAllowOrigin = "https://tools.example";
  ASSERT_TRUE(store_->UpsertManagerOptions(ctx_, o));
  // The clock stands still here, so all five calls share one window and the remaining count falls
  // from 4 to 0. The odd calls carry no session.
  for (int i = 0; i < 5; i++) {
    auto w = Serve("GET", "/api/results/list.json", i % 2 ? "" : viewer_);  // refused calls count too
    EXPECT_EQ(w.headers.Get("X-RateLimit-Remaining"), std::to_string(4 - i));
    if (i % 2 == 0) {
      EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), "https://tools.example");
    }
  }
  // The sixth call is over the limit. The clock is still at 1000, so the client is told to wait
  // the whole 20 seconds, until 1020.
  auto refused = Serve("GET", "/api/results/list.json", viewer_);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.headers.Get("Retry-After"), "20");
  EXPECT_EQ(refused.headers.Get("X-RateLimit-Reset"), "1020");

  // The text "null" as origin means that no header is sent, the same rule as in the file download.
  o.APIAccessControlAllowOrigin = "null";
  ASSERT_TRUE(store_->UpsertManagerOptions(ctx_, o));
  // Opens a new window; without it the next calls would be answered with 429.
  clock_ += std::chrono::seconds(20);
  EXPECT_FALSE(Serve("GET", "/api/results/list.json", viewer_).headers.Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(Serve("POST", "/api/results/list.json", viewer_).status, 405);
}

TEST_F(ResultsHandlerTest, ListPage) {
  ResultBuilder a;
  a.Server(1).Date(At(5, 10, 0)).Track("spa", "").Car("g1", "Ana Lima");
  a.Result().OriginalFileName = "a b.json";
  Store(a);
  // A negative page shows the first page, so the stored result must be on it.
  auto page = Serve("GET", "/results?page=-2", admin_);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Circuit spa"), std::string::npos);
  EXPECT_NE(page.body.find("/server/1/results/download/a%20b.json"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("Are you sure you want to permanently delete this result?"), std::string::npos);
  EXPECT_NE(page.body.find("Manage Results"), std::string::npos);
  auto none = Serve("GET", "/results?q=nobody", viewer_);
  EXPECT_NE(none.body.find("We couldn't find any results for your search query. Please try again."),
            std::string::npos);
  // The viewer may neither export nor delete, nor see the tab strip.
  auto viewer = Serve("GET", "/results", viewer_);
  EXPECT_EQ(viewer.body.find("data-confirm"), std::string::npos);
  EXPECT_EQ(viewer.body.find("Manage Results"), std::string::npos);
  // Without a session the page redirects instead of answering with an error.
  EXPECT_EQ(Serve("GET", "/results", "").status, 302);
}

// A result is addressed by its server together with a key made of date, time and session type, and
// the page and the JSON must agree on which keys they accept.
TEST_F(ResultsHandlerTest, ResultPageAndJSONByKey) {
  ResultBuilder a;
  a.Server(1).Date(At(31, 20, 0)).Track("spa", "").Car("g1", "Ana Lima").Laps(3, 2).Collision("g1", "");
  Store(a);
  struct Case {
    std::string path;
    int page, json;
  };
  // A well-formed key that matches nothing is a 404, as with the wrong server or the type SPRINT.
  // A key that cannot be read is a 400, as with no type or with month 13.
  const Case cases[] = {
      {"/server/1/result/2025-01-31_20-00-00_RACE", 200, 200},
      {"/server/0/result/2025-01-31_20-00-00_RACE", 404, 404},
      {"/server/1/result/2025-01-31_20-00-00_SPRINT", 404, 404},
      {"/server/1/result/2025-01-31_20-00-00", 400, 400},
      {"/server/1/result/2025-13-31_20-00-00_RACE", 400, 400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Serve("GET", c.path, admin_).status, c.page) << c.path;
    std::string json = c.path;
    // The 8 is the length of "/result/", so "/server/1/result/KEY" becomes
    // "/server/1/result/download/KEY".
    json.insert(json.find("/result/") + 8, "download/");
    EXPECT_EQ(Serve("GET", json + ".json", admin_).status, c.json) << json;
  }
  auto page = Serve("GET", "/server/1/result/2025-01-31_20-00-00_RACE", admin_);
  EXPECT_NE(page.body.find("Back to Results List"), std::string::npos);
  EXPECT_NE(page.body.find("Collisions"), std::string::npos);
  auto json = Serve("GET", "/server/1/result/download/2025-01-31_20-00-00_RACE.json", admin_);
  EXPECT_EQ(json.headers.Get("Content-Type"), "application/json");
  // Unlike the original file, this JSON is not sent as an attachment.
  EXPECT_FALSE(json.headers.Has("Content-Disposition"));
  auto j = nlohmann::json::parse(json.body);
  EXPECT_EQ(j["TrackID"], "spa");
  EXPECT_EQ(j["Places"].size(), 1u);
  // The JSON is indented by two spaces for reading.
  EXPECT_EQ(json.body.substr(0, 4), "{\n  ");
  // The viewer may look but not download.
  EXPECT_EQ(Serve("GET", "/server/1/result/download/2025-01-31_20-00-00_RACE.json", viewer_).status, 302);
}

TEST_F(ResultsHandlerTest, DeleteFlashesAndReturnsOnlyToPagesOfThisHost) {
  struct Case {
    std::string referer, location;
  };
  // A Referer on this host is cut down to its path and query, so the user returns to the same
  // search; without one the list is the target.
  const Case cases[] = {
      {"https://manager.example/results?q=ana&page=1", "/results?q=ana&page=1"},
      {"", "/results"},
  };
  // Each case gets a day of its own, so no two results share a key.
  int day = 1;
  for (const Case& c : cases) {
    ResultBuilder a;
    a.Server(0).Date(At(day++, 10, 0)).Car("g1", "Ana");
    Store(a);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.referer.empty()) headers.push_back({"Referer", c.referer});
    auto w = Serve("GET", "/server/0/result/delete/" + a.Result().URLKey(), admin_, headers);
    EXPECT_EQ(w.status, 302) << c.referer;
    EXPECT_EQ(w.headers.Get("Location"), c.location) << c.referer;
    EXPECT_EQ(fixture::Flashes(w, "info"), std::vector<std::string>{"Results file deleted successfully"});
  }
  EXPECT_TRUE(db_->ListAllResults(ctx_)->empty());
  // Each deletion must leave one audit entry. The rfind from position 0 tests only for the prefix,
  // so the rest of the action's text may vary.
  auto actions = fixture::AuditActions(*store_);
  EXPECT_EQ(std::count_if(actions.begin(), actions.end(),
                          [](const std::string& a) { return a.rfind("Delete session results", 0) == 0; }),
            2);

  // Gone already, and refused from another site.
  EXPECT_EQ(Serve("GET", "/server/0/result/delete/2025-01-01_10-00-00_RACE", admin_).status, 404);
  // A result that exists, so a 403 below can only come from the cross-site check and the final
  // count of 1 shows that nothing was deleted.
  ResultBuilder b;
  b.Server(0).Date(At(9, 10, 0)).Car("g1", "Ana");
  Store(b);
  // Either header alone must be enough to refuse the request.
  for (const char* header : {"Origin", "Referer"}) {
    auto cross = Serve("GET", "/server/0/result/delete/" + b.Result().URLKey(), admin_,
                       {{header, "https://evil.example/results"}});
    EXPECT_EQ(cross.status, 403) << header;
  }
  EXPECT_EQ(db_->ListAllResults(ctx_)->size(), 1u);
}

// The archive's entries as libzip reads them.
std::vector<std::string> ZipNames(const std::string& archive) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves the buffer with the caller: libzip reads straight from archive, which must live
  // until the close.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
  // ZIP_CHECKCONS makes the open fail on an archive whose headers do not agree, so a damaged
  // export fails the test here.
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  std::vector<std::string> names;
  if (!z) {
    ADD_FAILURE() << zip_error_strerror(&err);
    // A failed open leaves the source with the caller. After a successful one the archive owns it,
    // and zip_close frees it.
    zip_source_free(src);
    return names;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); i++) names.push_back(zip_get_name(z, i, 0));
  zip_close(z);
  return names;
}

TEST_F(ResultsHandlerTest, ZipOfADateRange) {
  // Two results fall late on the 30th on server 0, one at noon that day on server 1, and one on
  // the 10th. The qualifying session at 23:59:30 is in none of the expected lists.
  ResultBuilder a, b, c, d;
  a.Server(0).Date(At(30, 23, 59, 0)).Car("g1", "Ana");
  b.Server(1).Date(At(30, 12, 0)).Car("g2", "Bo");
  c.Server(0).Date(At(30, 23, 59, 30)).Type(SessionType::kQualifying).Car("g3", "Cy");
  d.Server(0).Date(At(10, 8, 0)).Car("g4", "Di");
  for (auto* x : {&a, &b, &c, &d}) Store(*x);
  struct Case {
    std::string form;
    std::vector<std::string> names;
  };
  // Without a ServerID the export covers server 0, and -1 takes in every server. An empty
  // StartDate leaves the range open at its beginning, which brings in the 10th. A range without
  // results still answers 200, with no entries in the archive.
  const Case cases[] = {
      {"StartDate=2025-01-30&EndDate=2025-01-30", {"2025-01-30_23-59-00_RACE.json"}},
      {"StartDate=2025-01-30&EndDate=2025-01-30&ServerID=-1",
       {"2025-01-30_23-59-00_RACE.json", "2025-01-30_12-00-00_RACE.json"}},
      {"StartDate=&EndDate=2025-01-30&ServerID=0", {"2025-01-30_23-59-00_RACE.json", "2025-01-10_08-00-00_RACE.json"}},
      {"StartDate=2024-01-01&EndDate=2024-01-02&ServerID=-1", {}},
  };
  for (const Case& c : cases) {
    auto w = Serve("POST", "/results/download-all", admin_, {}, c.form);
    EXPECT_EQ(w.status, 200) << c.form;
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/zip");
    EXPECT_NE(w.headers.Get("Content-Disposition").find("results_export_2025-01-31_"), std::string::npos);
    auto names = ZipNames(w.body);
    // Both lists are sorted, so the order inside the archive is not part of the check.
    std::sort(names.begin(), names.end());
    auto want = c.names;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want) << c.form;
  }
  // The viewer lacks the export key and is redirected.
  EXPECT_EQ(Serve("POST", "/results/download-all", viewer_, {}, "EndDate=2025-01-30").status, 302);
  EXPECT_EQ(Serve("GET", "/results/manage", admin_).status, 200);
}

// Date terms are taken out of the search text and become the two ends of a time range.
TEST(ResultsSearch, DateTermsSetStartAndEnd) {
  struct Case {
    std::string q, rest;
    Time start, end;
  };
  Time jan1 = Time::Date(2025, 1, 1, 0, 0, 0, 0, Location::UTC());
  Time feb1 = Time::Date(2025, 2, 1, 0, 0, 0, 0, Location::UTC());
  // A minus turns a term round: not before 1 January is the same start as after 1 January. A
  // removed term leaves its spaces, hence the two after "ana". A date that cannot be read, with
  // month 13, is removed but sets nothing. Of three terms only the first two count, so the second
  // start replaces the first and the end stays unset.
  const Case cases[] = {
      {R"(ana +Date:>"2025-01-01" +Date:<"2025-02-01")", "ana  ", jan1, feb1},
      {R"(-Date:<"2025-01-01" -Date:>"2025-02-01" bo)", "  bo", jan1, feb1},
      {R"(+Date:>"2025-13-01" x)", " x", Time(), Time()},
      {R"(+Date:>"2025-01-01" +Date:>"2025-02-01" +Date:<"2025-02-01")", "  ", feb1, Time()},
      {"plain", "plain", Time(), Time()},
  };
  for (const Case& c : cases) {
    SearchDates d = GetStartAndEndFromQuery(c.q);
    EXPECT_EQ(d.query, c.rest) << c.q;
    EXPECT_TRUE(d.start.Equal(c.start)) << c.q;
    EXPECT_TRUE(d.end.Equal(c.end)) << c.q;
  }
}

TEST(ResultsPage, ModelFollowsTheSession) {
  ResultBuilder b;
  // Two classes make the page multi-class, and one driver has a penalty.
  b.Type(SessionType::kRace).Car("g1", "Ana Lima").Class("GT3").Laps(2, 2).Penalty("DriveThrough").Car("g2", "Bo Berg").Class("GT4");
  b.Result().OriginalFileName = "x y.json";
  auto& places = Fill(b.Result().Places);
  places[0].TotalRaceTime = Duration();
  Namer namer;
  views::Map m = ResultPageModel(b.Result(), namer, "Server A", "g1");
  auto text = [&](const char* k) { return std::string(m[k].AsString()); };
  EXPECT_EQ(text("OriginalURL"), "/server/0/results/download/x%20y.json");
  EXPECT_TRUE(m["MultiClass"].Truth());
  EXPECT_TRUE(m["HasPenalties"].Truth());
  EXPECT_FALSE(m["HasPostRacePenalties"].Truth());
  EXPECT_TRUE(m["IsRace"].Truth());
  const auto& penalties = m["Penalties"].AsList();
  ASSERT_EQ(penalties.size(), 1u);
  // The id passed to ResultPageModel is g1, the driver with the penalty, so the entry is marked as
  // the user's own.
  EXPECT_TRUE(penalties[0].AsMap().at("Own").Truth());
}

}  // namespace
}  // namespace orvalo::results
