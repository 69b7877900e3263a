// The leaderboard, driver and statistics pages through the program's router,
// over a real results database and saved sets in the data directory.
#include <fstream>

#include "games/assettocorsaevo/results/handler_fixture_test.h"
#include "libs/core/strings.h"

namespace orvalo::results {
namespace {

using namespace handlertest;

bool Has(std::string_view body, std::string_view text) { return body.find(text) != std::string::npos; }

// Adds to the base fixture a third account, between admin_ and viewer_ in what it may do, and a
// direct line to the saved sets. Tests write sets through saved_ and read them back after a
// request, so what was stored is checked apart from what a page claims.
class LeaderboardPagesTest : public ResultsHandlerTest {
 protected:
  void SetUp() override {
    // The lines below use store_ and the permissions app, so the base set-up goes first.
    ResultsHandlerTest::SetUp();
    // May look and export, but neither save nor delete.
    permissions::Group looker = PermissionsApp().NewGroup();
    for (const auto& k : {PermissionLeaderboardsView, PermissionLeaderboardsExport}) looker.AddPermission(k);
    PermissionsApp().RegisterGroup(looker);
    looker_ = Cookie(fixture::Stored(*store_, fixture::AccountIn("looker", looker.ID(), true)));
    saved_ = std::make_unique<LeaderboardStore>(store_);
  }
  // f is a copy that the upsert writes into: tests pass sets without an ID and read the ID from
  // the returned copy, not from their own argument.
  LeaderboardFilters Save(LeaderboardFilters f) {
    EXPECT_TRUE(saved_->UpsertLeaderboardFilters(ctx_, f));
    return f;
  }
  // Reads from the store on each call, so a list taken before a request has to be fetched again to
  // see what the request changed.
  std::vector<LeaderboardFilters> SavedSets() { return saved_->ListLeaderboardFilters().value(); }
  // Returns the redirect target; callers that expect 200 ignore it. The form and the body go into
  // the failure message because one test posts several forms.
  std::string Post(const std::string& target, const std::string& cookie, const std::string& form, int want) {
    auto w = Serve("POST", target, cookie, {}, form);
    EXPECT_EQ(w.status, want) << form << ": " << w.body;
    return w.headers.Get("Location");
  }

  std::string looker_;
  std::unique_ptr<LeaderboardStore> saved_;
};

TEST_F(LeaderboardPagesTest, EachPageIsServedOnlyBehindItsKey) {
  ResultBuilder a;
  a.Track("spa", "").Car("g1", "Ana Lima").Laps(2, 1);
  Store(a);
  // The ID comes from the database, not from the builder. With a single driver stored, the first
  // line of an unfiltered leaderboard is theirs.
  int64_t driver = db_->Leaderboard(ctx_, LeaderboardFilters(), 1, 0)->Results.at(0).DriverID;
  std::string id = Save({}).ID.String();
  struct Case {
    std::string path;
    int admin, looker, viewer;
  };
  // A refusal is a redirect with 302. The admin column shows that each path really leads to a
  // page, so that a 302 for the others comes from their permissions; looker holds the view and
  // export keys and therefore gets only the first three.
  const Case cases[] = {
      {"/leaderboards", 200, 200, 302},
      {"/leaderboard/" + id, 200, 200, 302},
      {"/leaderboard/download.csv", 200, 200, 302},
      {"/driver/" + std::to_string(driver), 200, 302, 302},
      {"/results/statistics", 200, 302, 302},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Serve("GET", c.path, admin_).status, c.admin) << c.path;
    EXPECT_EQ(Serve("GET", c.path, looker_).status, c.looker) << c.path;
    EXPECT_EQ(Serve("GET", c.path, viewer_).status, c.viewer) << c.path;
  }
  EXPECT_EQ(Serve("GET", "/leaderboard/" + id + "/delete", looker_).status, 302);
  // The status alone does not prove that the file was left alone, so the store is asked as well.
  EXPECT_EQ(SavedSets().size(), 1u);
}

TEST_F(LeaderboardPagesTest, FiltersShapeTheTable) {
  ResultBuilder a, b;
  a.Date(At(3, 10, 0)).Track("spa", "gp").Car("g1", "Ana Lima").Laps(3, 2);
  // 55 laps are five more than a page of 50 lines holds, which gives the second page checked
  // below; three sectors per lap give its Sector 3 column.
  b.Date(At(4, 10, 0)).Track("monza", "").Car("g2", "Bo Berg").Laps(55, 3);
  Store(a);
  Store(b);
  struct Case {
    std::string query, heading;
    bool track_column, lap_count;
    std::string first_line;  // text the first line holds
  };
  // The track value is the track and its layout with a comma between them. An empty layout may be
  // written with the comma or without it: "monza," and "monza" give the same heading. Filtering by
  // track drops the Track column, and showing all lap times drops the Lap Count column.
  const Case cases[] = {
      {"", "Leaderboards", true, true, "Circuit spa gp"},
      {"?track=spa,gp", "Circuit spa gp Leaderboard", false, true, "Ana Lima"},
      {"?track=monza,&show-all-lap-times=1", "Circuit monza Leaderboard", false, false, "Bo Berg"},
      // Only the value 1 ticks the option.
      {"?track=monza&show-all-lap-times=on", "Circuit monza Leaderboard", false, true, "Bo Berg"},
  };
  for (const Case& c : cases) {
    auto w = Serve("GET", "/leaderboards" + c.query, admin_);
    ASSERT_EQ(w.status, 200) << c.query << ": " << w.body;
    EXPECT_TRUE(Has(w.body, ">" + c.heading + "</h1>")) << c.query;
    EXPECT_EQ(Has(w.body, "<th>Track</th>"), c.track_column) << c.query;
    EXPECT_EQ(Has(w.body, "<th>Lap Count</th>"), c.lap_count) << c.query;
    // The search for first_line starts at the first table line, so the same text earlier in the
    // page cannot satisfy it.
    size_t line = w.body.find("class=\"leaderboard-line\"");
    ASSERT_NE(line, std::string::npos) << c.query;
    EXPECT_NE(w.body.find(c.first_line, line), std::string::npos) << c.query;
  }

  // Page 2 numbers its lines from 1 again and measures from the overall best.
  auto second = Serve("GET", "/leaderboards?track=monza&show-all-lap-times=1&page=1", admin_);
  size_t line = second.body.find("class=\"leaderboard-line\"");
  ASSERT_NE(line, std::string::npos);
  // Ten characters are exactly the length of "<td>1</td>", so a line number of 10 or 51 would not
  // match.
  EXPECT_EQ(second.body.substr(second.body.find("<td>", line), 10), "<td>1</td>");
  EXPECT_TRUE(Has(second.body, "<td>+")) << "a delta to the best lap of page 1";
  // The page parameter counts from 0: page=1 skips the first 50 lines and shows the remaining
  // five.
  EXPECT_TRUE(Has(second.body, "Showing lap times 51 to 55 of 55"));
  EXPECT_TRUE(Has(second.body, "<th>Sector 3</th>"));

  // The export link carries the filters.
  auto page = Serve("GET", "/leaderboards?track=spa,gp&class=", admin_);
  // The link is escaped twice over: the comma becomes %2C for the URL and the ampersand becomes
  // &amp; for the HTML. The keys come out in sorted order, class before track although the request
  // had them the other way round, and the empty class is kept.
  EXPECT_TRUE(Has(page.body, "href=\"/leaderboard/download.csv?class=&amp;track=spa%2Cgp\"")) << page.body;
}

TEST_F(LeaderboardPagesTest, SavingNeedsItsKeyAndKeepsTheSetsID) {
  // Without the key a save only shows the page.
  Post("/leaderboards", looker_, "track=spa,&leaderboard-name=Spa+laps&action=save", 200);
  // A 200 is also what a plain view returns, so only the empty store shows that the save was
  // refused.
  EXPECT_TRUE(SavedSets().empty());

  std::string to = Post("/leaderboards", admin_, "track=spa,&leaderboard-name=Spa+laps&action=save", 302);
  auto sets = SavedSets();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].Name, "Spa laps");
  EXPECT_EQ(sets[0].TrackID, "spa");
  // The redirect leads to the page of the new set, under the ID that was given to it on saving.
  EXPECT_EQ(to, "/leaderboard/" + sets[0].ID.String());

  // An edit posts the set's ID: the same file, the same flash.
  std::string id = sets[0].ID.String();
  // Serve is called directly because the flash has to be read from the whole response, while Post
  // returns only the Location.
  auto edit = Serve("POST", "/leaderboards", admin_, {},
                    "leaderboard-filter-id=" + id + "&leaderboard-name=Renamed&show-all-lap-times=1&action=save");
  EXPECT_EQ(edit.status, 302);
  EXPECT_EQ(edit.headers.Get("Location"), "/leaderboard/" + id);
  EXPECT_EQ(fixture::Flashes(edit, "info"), std::vector<std::string>{"Leaderboard created successfully."});
  sets = SavedSets();
  // Still one set: the posted ID made the save replace the first one instead of adding a second.
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].Name, "Renamed");
  EXPECT_TRUE(sets[0].ShowAllLapTimes);

  // Applying filters while editing previews them and saves nothing.
  auto preview = Serve("GET", "/leaderboards?leaderboard-filter-id=" + id + "&leaderboard-name=Other", admin_);
  EXPECT_TRUE(Has(preview.body, "You are previewing the changes to this leaderboard"));
  EXPECT_EQ(SavedSets()[0].Name, "Renamed");
  // The banner belongs to a link that carries changed filters; the page of the set itself must not
  // show it.
  EXPECT_FALSE(Has(Serve("GET", "/leaderboard/" + id, admin_).body, "You are previewing"));
}

TEST_F(LeaderboardPagesTest, SavedPagesAndTheirList) {
  LeaderboardFilters f;
  f.Name = "Monza GT3";
  f.TrackID = "monza";
  std::string id = Save(f).ID.String();

  auto list = Serve("GET", "/leaderboards", admin_);
  EXPECT_TRUE(Has(list.body, "Saved Leaderboards"));
  EXPECT_TRUE(Has(list.body, "href=\"/leaderboard/" + id + "\">Monza GT3</a>"));
  EXPECT_TRUE(Has(list.body, "/leaderboard/download.csv?filter=" + id));

  auto own = Serve("GET", "/leaderboard/" + id, admin_);
  EXPECT_TRUE(Has(own.body, "<title>Monza GT3 / Leaderboard"));
  EXPECT_TRUE(Has(own.body, ">Monza GT3</h1>"));
  // The list of saved sets belongs to the general page only, not to the page of one set.
  EXPECT_FALSE(Has(own.body, "Saved Leaderboards"));
  EXPECT_TRUE(Has(own.body, "Edit Leaderboard"));
  EXPECT_TRUE(Has(own.body, "href=\"/leaderboard/download.csv?filter=" + id + "\""));
  // Without the save key a saved set shows no filter form.
  EXPECT_FALSE(Has(Serve("GET", "/leaderboard/" + id, looker_).body, "id=\"leaderboard-filters\""));

  // Three kinds of bad ID: one that is no UUID, a well-formed one that no set has, and an encoded
  // path that would climb out of the folder. The page and the export must answer 404 to each.
  for (const std::string& bad : {std::string("not-a-uuid"), Uuid::NewV4().String(), std::string("..%2F..%2Fconfig")}) {
    EXPECT_EQ(Serve("GET", "/leaderboard/" + bad, admin_).status, 404) << bad;
    EXPECT_EQ(Serve("GET", "/leaderboard/download.csv?filter=" + bad, admin_).status, 404) << bad;
  }

  // A file that does not decode is left out; every page still works.
  std::ofstream(dir_ + "/leaderboards/" + Uuid::NewV4().String() + ".json") << "{\"Name\": ";
  // The broken file has a proper UUID for its name, so only its content can cause it to be left
  // out. The stream above is a temporary that closes at the end of its statement, so the text is
  // on disk before these requests.
  EXPECT_EQ(Serve("GET", "/leaderboards", admin_).status, 200);
  EXPECT_EQ(Serve("GET", "/leaderboard/" + id, admin_).status, 200);
}

TEST_F(LeaderboardPagesTest, AHostileDescriptionIsRenderedInert) {
  // The numbers in the alerts tell apart a script element, two event attributes and a script link.
  // The plain p and b elements are there to check that ordinary markup survives.
  const std::string hostile =
      "<script>alert(1)</script><img src=x onerror=\"alert(2)\"><p onclick=\"alert(3)\">Fast <b>laps</b>"
      "<a href=\"javascript:alert(4)\">here</a></p>";
  LeaderboardFilters f;
  f.Name = "Hostile";
  f.Description = hostile;
  std::string id = Save(f).ID.String();
  EXPECT_EQ(SavedSets()[0].Description, hostile) << "the stored text stays as typed";
  const std::string pages[] = {
      "/leaderboard/" + id,
      // A preview shows the description of the link.
      "/leaderboards?leaderboard-filter-id=" + id + "&leaderboard-description=" + QueryEscape(hostile),
  };
  for (const std::string& path : pages) {
    auto w = Serve("GET", path, admin_);
    ASSERT_EQ(w.status, 200) << path;
    // The links of the page carry the query URL-encoded, which is harmless.
    for (const char* bad : {"<script>alert", "onerror=", "onclick=", "javascript:alert"}) {
      // Each pattern holds a character that URL-encoding replaces, such as <, = or a colon, so it
      // matches raw markup but not the encoded links.
      EXPECT_FALSE(Has(w.body, bad)) << path << " holds " << bad;
    }
    // Without this check, a page that dropped the whole description would pass too.
    EXPECT_TRUE(Has(w.body, "<p>Fast <b>laps</b>")) << path;
  }
}

TEST_F(LeaderboardPagesTest, DeletingRedirectsAndIsRefusedFromAnotherSite) {
  std::string id = Save({}).ID.String();
  // Deleting is a GET, so a mere link could trigger it. Either header naming another site has to
  // be enough for a refusal, which is why they are sent one at a time.
  for (const char* header : {"Origin", "Referer"}) {
    auto cross = Serve("GET", "/leaderboard/" + id + "/delete", admin_, {{header, "https://evil.example/x"}});
    EXPECT_EQ(cross.status, 403) << header;
  }
  EXPECT_EQ(SavedSets().size(), 1u);

  // With neither header the request is accepted. The 307 also sets a successful deletion apart
  // from the 302 of a missing permission.
  auto w = Serve("GET", "/leaderboard/" + id + "/delete", admin_);
  EXPECT_EQ(w.status, 307);
  EXPECT_EQ(w.headers.Get("Location"), "/leaderboards");
  EXPECT_EQ(fixture::Flashes(w, "info"), std::vector<std::string>{"Leaderboard deleted successfully."});
  EXPECT_TRUE(SavedSets().empty());
  auto actions = fixture::AuditActions(*store_);
  EXPECT_EQ(actions.at(0), "Delete file -> leaderboards/" + id + ".json");

  // The file is gone by now, so a second deletion fails. It answers 500, as a malformed ID does,
  // where viewing such a set answers 404.
  EXPECT_EQ(Serve("GET", "/leaderboard/" + id + "/delete", admin_).status, 500);
  EXPECT_EQ(Serve("GET", "/leaderboard/not-a-uuid/delete", admin_).status, 500);
}

TEST_F(LeaderboardPagesTest, CSVExport) {
  ResultBuilder a;
  // A spreadsheet takes a cell that starts with = for a formula; the export is expected to put an
  // apostrophe in front of it. The four sectors of this lap set the number of sector columns.
  a.Track("spa", "").Car("g1", "=HYPERLINK(1)").Laps(1, 4);
  a.Car("g2", "Bo").Lap(Duration::Milliseconds(91000), std::vector<Duration>(3, Duration::Seconds(30)));
  // A negative number also starts with a special character, yet it must come out as plain -10,
  // without the apostrophe.
  a.LastCar().Ballast = -10;
  Store(a);
  std::string id = Save({}).ID.String();

  // Filters given in the query and a saved set without filters select the same two lines, so one
  // set of checks serves both.
  for (const std::string& target : {std::string("/leaderboard/download.csv?track=spa"), "/leaderboard/download.csv?filter=" + id}) {
    auto w = Serve("GET", target, looker_);
    ASSERT_EQ(w.status, 200) << target;
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/csv");
    EXPECT_EQ(w.headers.Get("Content-Disposition"), "attachment;filename=\"Leaderboard.csv\"");
    auto lines = Split(w.body, "\n");
    ASSERT_EQ(lines.size(), 4u) << w.body;  // header, two lines, the last line feed
    EXPECT_TRUE(Has(lines[0], "Sector 4 (ms),Ballast (kg)")) << lines[0];
    EXPECT_EQ(lines[1].rfind("1,'=HYPERLINK(1),g1,", 0), 0u) << lines[1];
    EXPECT_EQ(Split(lines[1], ",").size(), 22u) << lines[1];
    // One field fewer than the line above: the absent fourth sector gets no empty field, so the
    // ballast follows the third sector directly.
    EXPECT_EQ(Split(lines[2], ",").size(), 21u) << "three sectors under four columns: " << lines[2];
    EXPECT_TRUE(Has(lines[2], ",30000,30000,30000,-10,1,")) << lines[2];
  }
  auto empty = Serve("GET", "/leaderboard/download.csv?track=nowhere", admin_);
  // With no laps the export is the header line alone, and without laps there are no sector columns
  // either.
  EXPECT_EQ(std::count(empty.body.begin(), empty.body.end(), '\n'), 1) << empty.body;
  EXPECT_FALSE(Has(empty.body, "Sector"));
}

TEST_F(LeaderboardPagesTest, DriverPage) {
  ResultBuilder race, quali;
  race.Date(At(5, 10, 0)).Track("spa", "gp").Car("g1", "Ana Lima").Laps(2, 1).Championship(Uuid::NewV4().String());
  quali.Date(At(4, 10, 0)).Type(SessionType::kQualifying).Track("monza", "").Car("g1", "Ana Lima").Laps(1, 1);
  Store(race);
  Store(quali);
  // Both sessions have the same driver, so whichever line comes first carries the right ID.
  int64_t id = db_->Leaderboard(ctx_, LeaderboardFilters(), 1, 0)->Results.at(0).DriverID;
  auto w = Serve("GET", "/driver/" + std::to_string(id), admin_);
  ASSERT_EQ(w.status, 200) << w.body;
  for (const char* text : {"Ana Lima Stats", "Number of Wins", "(100.0%)", "Lap Time Consistency", "Race at Circuit spa gp",
                           "Qualifying at Circuit monza", "View Full Result", "View Championship",
                           "/server/0/result/2025-01-05_10-00-00_RACE"}) {
    EXPECT_TRUE(Has(w.body, text)) << text;
  }
  // Neither builder adds a collision, and the crash count is then not expected on the page.
  EXPECT_FALSE(Has(w.body, "Number of Crashes"));
  for (const char* bad : {"abc", "12x", "", "999"}) {
    // The empty entry asks for "/driver/", which is answered with 404. The others give 500: not a
    // number, a number with trailing text, and an ID that no driver has.
    EXPECT_EQ(Serve("GET", std::string("/driver/") + bad, admin_).status, bad[0] ? 500 : 404) << bad;
  }
}

TEST_F(LeaderboardPagesTest, StatisticsPage) {
  // This has to run before anything is stored, since it checks the page over an empty database.
  auto empty = Serve("GET", "/results/statistics", admin_);
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_TRUE(Has(empty.body, "Overall Results Statistics"));
  EXPECT_TRUE(Has(empty.body, "0 years, 0 days, 0 hours, 0 minutes"));
  EXPECT_FALSE(Has(empty.body, "Number of Collisions"));

  ResultBuilder a;
  // The one collision is what brings in the heading that the empty page lacked.
  a.Track("spa", "gp").Car("g1", "Ana Lima").Laps(2, 1).Collision("g1", "");
  Store(a);
  auto w = Serve("GET", "/results/statistics", admin_);
  EXPECT_TRUE(Has(w.body, "Number of Collisions"));
  EXPECT_TRUE(Has(w.body, "<td>Circuit spa gp</td>"));
  EXPECT_TRUE(Has(w.body, ">Ana Lima</a>"));
  EXPECT_TRUE(Has(w.body, "Manage Results")) << "the results tab strip";
}

}  // namespace
}  // namespace orvalo::results
