/*
 * Sends requests to the championship routes as accounts holding different keys, then checks the
 * status, headers and page text. Most tests first store a record with Saved or WithRound, request
 * a route on it, and read the record back with Reload, so the answer and the effect on the store
 * are both pinned. The viewer, editor and admin accounts, the store and the router come from the
 * fixture; an account without keys is made with AccountWith({}). Flash messages are read from the
 * response with Flashes. TimePenaltyRedirect is also tested by direct calls, as it maps strings to
 * a string.
 */
#include "pkg/championships/handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "pkg/championships/handler_fixture_test.h"

namespace orvalo::championships {
namespace {

// The whole list is compared at once, so adding, dropping or moving a key fails here, not only
// renaming one.
TEST_F(ChampionshipHandlerTest, KeysAreRegisteredInOrderWithTheirTypes) {
  std::vector<std::string> keys;
  for (const auto& k : ChampionshipPermissions()) keys.push_back(k.String());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "championships.championship.view", "championships.championship.edit",
                      "championships.championship.import", "championships.championship.manage-penalties",
                      "championships.championship.export", "championships.championship.delete",
                      "championships.championship.view-inactive", "championships.championship.register",
                      "championships.championship.manage-registrations",
                      "championships.championship.api-standings", "championships.championship.api-list"}));
}

// Each row pairs a request with an account and says whether it is served. The championship and its
// event are stored first because a served row must reach a real record and answer 200; a wrong id
// would fail for another reason than the key.
TEST_F(ChampionshipHandlerTest, GatesServeOrRefuseByTheKeyHeld) {
  Championship c = Saved("Gated", {fixture::Event({"Race"})});
  const std::string id = c.ID.String();
  const std::string ev = Items(c.Events)[0].ID.String();
  Account nobody = AccountWith({});
  struct Row {
    std::string method, target;
    const Account* as;
    bool served;
  };
  const Row rows[] = {
      {"GET", "/championships", &viewer, true},
      {"GET", "/championships", &nobody, false},
      {"GET", "/championship/" + id, &viewer, true},
      {"GET", "/championship/new", &viewer, false},
      {"GET", "/championship/new", &editor, true},
      {"GET", "/championship/" + id + "/event/" + ev + "/edit", &editor, true},
      {"GET", "/championship/" + id + "/import-leaderboard", &viewer, false},
      {"POST", "/championship/" + id + "/penalty", &editor, false},
      {"GET", "/server/0/championship/" + id + "/event/" + ev + "/start", &editor, false},
      {"GET", "/championship/" + id + "/delete", &editor, false},
      {"GET", "/championship/" + id + "/export", &editor, false},
  };
  for (const Row& row : rows) {
    // The one POST row expects a refusal, so its body only has to be non-empty form text; GET rows
    // send none.
    auto w = Serve(*row.as, row.method, row.target, row.method == "POST" ? "x=1" : "");
    if (row.served) {
      EXPECT_EQ(w.status, 200) << row.method << " " << row.target << ": " << w.body;
    } else {
      // The status alone does not prove a refusal, since a handler that did its work can also
      // answer 302, as clearing results does. Only the redirect to "/" shows that the key was
      // missing.
      EXPECT_EQ(w.status, 302) << row.method << " " << row.target;
      EXPECT_EQ(w.headers.Get("Location"), "/") << row.target;
    }
  }
}

// These GET routes change stored data or a server, so a request coming from another site must be
// stopped. The admin account is used so that a missing key, which answers 302, cannot be the cause
// of the refusal.
TEST_F(ChampionshipHandlerTest, StateChangingGetsAreRefusedCrossSite) {
  Championship c = Saved("Cross", {fixture::Event({"Race"}, {true})});
  const std::string id = c.ID.String();
  const std::string ev = Items(c.Events)[0].ID.String();
  // The leaderboard target carries the event's id although no such round exists: the expected 403
  // does not depend on the id being found.
  for (const std::string& target :
       {"/championship/" + id + "/event/" + ev + "/clear-results", "/championship/" + id + "/duplicate",
        "/championship/" + id + "/delete", "/championship/" + id + "/event/" + ev + "/delete",
        "/championship/" + id + "/leaderboard/" + ev + "/delete", "/championship/" + id + "/event/" + ev + "/restart",
        "/championship/" + id + "/event/" + ev + "/cancel", "/server/0/championship/" + id + "/event/" + ev + "/start",
        "/server/0/championship/" + id + "/event/" + ev + "/practice",
        "/server/0/championship/" + id + "/event/" + ev + "/start-inverse-grid"}) {
    // The last argument is the fetch site of the request. Without it the same route is served, as
    // the request after the loop shows.
    auto w = Serve(admin, "GET", target, "", "cross-site");
    EXPECT_EQ(w.status, 403) << target;
  }
  // The event started with results, and clear-results was among the refused targets, so finding
  // them still there shows the refusal came before the work.
  EXPECT_TRUE(Items(Reload(c).Events)[0].HasResults()) << "nothing changed";
  // The counterpart to the loop: the same account and target, but not cross-site, now clears the
  // results. This proves that the 403 came from the origin of the request and not from the route
  // or the record.
  auto w = Serve(admin, "GET", "/championship/" + id + "/event/" + ev + "/clear-results");
  ASSERT_EQ(w.status, 302) << w.body;
  EXPECT_EQ(w.headers.Get("Location"), "/championship/" + id);
  EXPECT_FALSE(Items(Reload(c).Events)[0].HasResults());
}

// The second list given to fixture::Event says which sessions have results, so the first series is
// still open and the second is done. The page is then read as a viewer and as an admin to see what
// the extra keys add.
TEST_F(ChampionshipHandlerTest, ListSplitsActiveAndCompletedAndHidesInactive) {
  Saved("Running Series", {fixture::Event({"Race"}, {false})});
  Saved("Finished Series", {fixture::Event({"Race"}, {true})});
  // A championship without events has nothing left to run, yet it must be listed as active, so "no
  // unfinished event" is not enough to call one completed.
  Saved("Empty Series");
  Championship hidden = NewChampionship();
  hidden.Name = "Secret Series";
  hidden.Inactive = true;
  ASSERT_TRUE(store_->UpsertChampionship(Context::Background(), hidden));

  auto w = Serve(viewer, "GET", "/championships");
  ASSERT_EQ(w.status, 200) << w.body;
  // The completed section's id serves as the dividing line: the offset of a name before or after
  // it tells which list the series is in. The check for npos comes first because the comparisons
  // below mean nothing without the marker.
  const size_t completed = w.body.find(R"(id="completed-championships")");
  ASSERT_NE(completed, std::string::npos);
  // A name that is not on the page gives npos, the largest size_t, so this comparison and the next
  // also fail when the series is not listed at all.
  EXPECT_LT(w.body.find("Running Series"), completed);
  EXPECT_LT(w.body.find("Empty Series"), completed);
  EXPECT_GT(w.body.find("Finished Series"), completed);
  EXPECT_FALSE(Has(w.body, "Secret Series"));
  EXPECT_FALSE(Has(w.body, "/championship/new")) << "no edit key";

  // The same store seen with every gate open: the hidden series appears with its badge, and the
  // import control is offered.
  auto all = Serve(admin, "GET", "/championships");
  EXPECT_TRUE(Has(all.body, "Secret Series"));
  EXPECT_TRUE(Has(all.body, "Inactive</span>"));
  EXPECT_TRUE(Has(all.body, "Import Championship"));
}

// Separates two kinds of refusal: an id that is unknown, malformed or deleted answers 404, while
// an inactive championship exists and answers 403 to an account without the key for it.
TEST_F(ChampionshipHandlerTest, ViewAnswersMissingDeletedAndInactive) {
  ChampionshipEvent done = fixture::Event({"Practice", "Race"}, {true, true});
  done.CompletedTime = Time::Date(2026, 3, 5, 15, 0, 0, 0, Location::UTC());
  Championship c = Saved("Shown", {done});
  Championship gone = Saved("Gone");
  // The local copy keeps its ID after the deletion, which is what lets the test ask for the
  // deleted record below.
  ASSERT_TRUE(store_->DeleteChampionship(Context::Background(), gone));
  Championship quiet = Saved("Quiet");
  quiet.Inactive = true;
  ASSERT_TRUE(store_->UpsertChampionship(Context::Background(), quiet));

  EXPECT_EQ(Serve(viewer, "GET", "/championship/" + Uuid::NewV4().String()).status, 404);
  EXPECT_EQ(Serve(viewer, "GET", "/championship/not-a-uuid").status, 404);
  EXPECT_EQ(Serve(viewer, "GET", "/championship/" + gone.ID.String()).status, 404);
  auto forbidden = Serve(viewer, "GET", "/championship/" + quiet.ID.String());
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(forbidden.body, "Forbidden");
  // The admin gets the page for the same id, so the 403 above depends on the account and not on
  // the record.
  EXPECT_EQ(Serve(admin, "GET", "/championship/" + quiet.ID.String()).status, 200);

  // A session index that is no number opens the last session's tab.
  const std::string ev = Items(c.Events)[0].ID.String();
  // The event has Practice at index 0 and Race at index 1, so "abc" has to open the tab ending in
  // -1.
  auto w = Serve(viewer, "GET", "/championship/" + c.ID.String() + "?event-id=" + ev + "&session-index=abc");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_TRUE(Has(w.body, "collapse show event-results")) << "the asked-for event is open";
  EXPECT_TRUE(Has(w.body, "tab-pane active show\" id=\"session-" + ev + "-1\""));
  // An explicit 0 must open the first tab. Without this case, code that treats 0 like an
  // unreadable index would still pass the check above.
  auto first = Serve(viewer, "GET", "/championship/" + c.ID.String() + "?event-id=" + ev + "&session-index=0");
  EXPECT_TRUE(Has(first.body, "tab-pane active show\" id=\"session-" + ev + "-0\""));
}

// Uploading needs the edit key, but reading the stored image does not, so the last request is made
// by an account with no keys.
TEST_F(ChampionshipHandlerTest, ImagesUploadWithTheEditKeyAndAreReadWithoutAny) {
  // The length is given because the literal contains NUL bytes; built from the pointer alone, the
  // string would end at the first of them and the comparison with the served image would cover
  // only part of the data.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  auto upload = [&](const Account& as) {
    // The request is built by hand because a multipart body needs its own Content-Type. The
    // boundary "b" named there must match the "--b" opening and the "--b--" closing in the body.
    httpd::Request r = httprouter::NewRequest("POST", "/api/summernote/image-upload");
    r.headers.Set("Sec-Fetch-Site", "same-origin");
    r.headers.Set("Content-Type", "multipart/form-data; boundary=b");
    r.body = "--b\r\nContent-Disposition: form-data; name=\"image\"; filename=\"i.png\"\r\nContent-Type: image/png\r\n\r\n" +
             png + "\r\n--b--\r\n";
    // The account travels in the request's context, so it has to be set before the router sees the
    // request.
    r.ctx = WithAccount(Context::Background(), std::make_shared<const Account>(as));
    httprouter::Recorder w;
    router_.ServeHTTP(w, r);
    return w;
  };
  auto refused = upload(viewer);
  EXPECT_EQ(refused.status, 302);
  // This must run before the accepted upload, which creates the directory. Its absence shows that
  // the refused request did not get as far as writing.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/base/_manager/images"));
  auto stored = upload(editor);
  ASSERT_EQ(stored.status, 200) << stored.body;
  // rfind with position 0 can match only at the very start, so this is a prefix test. The body is
  // the image's path and is used unchanged as the next request's target.
  ASSERT_EQ(stored.body.rfind("/manager/images/", 0), 0u) << stored.body;
  auto image = Serve(AccountWith({}), "GET", stored.body);
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.body, png);
  EXPECT_EQ(image.headers.Get("Content-Type"), "image/png");
  // The prefix "/manager/images/" is 16 characters long, so substr(16) leaves the file name, which
  // is looked up under the data directory.
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/base/_manager/images/" + stored.body.substr(16)));
}

// Unwanted markup is removed when a page is built, both for viewing and for editing, while the
// stored description keeps the text as it was entered.
TEST_F(ChampionshipHandlerTest, HostileDescriptionsAreHarmless) {
  Championship c = Saved("Hostile");
  // Mixes parts that must survive with parts that must not: a paragraph, a local image carrying an
  // event handler, a script link, and two data images of which only the PNG is kept.
  c.Description =
      "<p>Welcome</p><script>alert(1)</script><img src=\"/manager/images/a.png\" onerror=\"alert(2)\">"
      "<a href=\"javascript:alert(3)\">bad link</a><img src=\"data:image/svg+xml;base64,PHN2Zz48L3N2Zz4=\">"
      "<img src=\"data:image/png;base64,iVBORw0KGgo=\">";
  ASSERT_TRUE(store_->UpsertChampionship(Context::Background(), c));
  auto page = Serve(viewer, "GET", "/championship/" + c.ID.String());
  ASSERT_EQ(page.status, 200) << page.body;
  const size_t at = page.body.find(R"(id="championship-description")");
  ASSERT_NE(at, std::string::npos);
  // Only the text from the description's id to the next closing div is examined, because a search
  // of the whole page for "<script" could also hit the page's own scripts.
  const std::string description = page.body.substr(at, page.body.find("</div>", at) - at);
  EXPECT_TRUE(Has(description, "<p>Welcome</p>"));
  // The image stays while its onerror attribute goes, so filtering works on attributes and does
  // not drop the whole element.
  EXPECT_TRUE(Has(description, R"(<img src="/manager/images/a.png">)"));
  EXPECT_TRUE(Has(description, R"(<img src="data:image/png;base64,iVBORw0KGgo=">)"));
  for (const char* bad : {"<script", "onerror", "javascript:", "image/svg+xml"}) {
    EXPECT_FALSE(Has(description, bad)) << bad;
  }

  auto editor_page = Serve(editor, "GET", "/championship/" + c.ID.String() + "/edit");
  ASSERT_EQ(editor_page.status, 200) << editor_page.body;
  // The whole page is searched this time, so the patterns are longer: a bare "<script" could match
  // the editor's own markup, while "<script>alert" comes only from the description.
  for (const char* bad : {"<script>alert", "onerror=", "javascript:alert", "image/svg+xml"}) {
    EXPECT_FALSE(Has(editor_page.body, bad)) << bad;
  }
  EXPECT_TRUE(Has(editor_page.body, "data:image/png;base64,iVBORw0KGgo="));
  EXPECT_EQ(Reload(c).Description, c.Description) << "the stored text stays as it is";
}

// The posted action decides which page follows creation. The new id is not known beforehand, so
// the record is looked up by name before the redirect can be checked.
TEST_F(ChampionshipHandlerTest, CreateRedirectsByTheChosenAction) {
  // The action is also part of the championship's name, so the second round cannot find the record
  // made by the first.
  for (const auto& [action, suffix] : std::vector<std::pair<std::string, std::string>>{
           {"importLeaderboard", "/import-leaderboard"}, {"addEvent", "/event"}}) {
    auto w = Serve(editor, "POST", "/championship/new",
                   Posted(editor, "/championship/new", {{"ChampionshipDetails.Name", {"New " + action}}, {"action", {action}}}));
    ASSERT_EQ(w.status, 302) << w.body;
    auto listed = store_->ListChampionships();
    ASSERT_TRUE(listed);
    // Points into the list held by this pass of the loop and must not be used beyond it.
    const Championship* made = nullptr;
    for (const auto& c : *listed) {
      if (c.Name == "New " + action) made = &c;
    }
    ASSERT_NE(made, nullptr) << action;
    EXPECT_EQ(w.headers.Get("Location"), "/championship/" + made->ID.String() + suffix);
  }
}

// A form is accepted or rejected as a whole: the new name is valid by itself, but the unacceptable
// number beside it must keep both from being stored.
TEST_F(ChampionshipHandlerTest, InvalidFormGoesBackWithTheRecordUnchanged) {
  Championship c = Saved("Keep Me");
  const std::string edit = "/championship/" + c.ID.String() + "/edit";
  auto w = Serve(editor, "POST", edit, Posted(editor, edit, {{"ChampionshipDetails.Name", {"Changed"}},
                                                       {"ChampionshipEventOptions.IgnoreXWorstEvents", {"99999999999"}}}),
                 "same-origin", "http://example.test" + edit);
  ASSERT_EQ(w.status, 302) << w.body;
  // The redirect goes to the address passed as the referer, which is the form's own page, host
  // included.
  EXPECT_EQ(w.headers.Get("Location"), "http://example.test" + edit);
  EXPECT_EQ(orvalo::fixture::Flashes(w, "error"),
            std::vector<std::string>{"There were some errors in the Championship data you entered. Please correct "
                                     "the errors and try again."});
  Championship after = Reload(c);
  // Checking the name as well as the number catches code that stores the valid fields before it
  // meets the bad one.
  EXPECT_EQ(after.Name, "Keep Me");
  EXPECT_EQ(after.IgnoreXWorstEvents, 0);
}

// With three events stored, the form must propose "Event 4" and copy its settings from the third.
// Opening the form is only a proposal, so the record still has three events afterwards.
TEST_F(ChampionshipHandlerTest, NewEventProposesTheNextNumberAndTheLastEventsSettings) {
  ChampionshipEvent third = fixture::Event({"Race"});
  // The track is written through a pointer into this event's preset, so it must be set before the
  // event is copied into the championship below. Only the third event is given this track, which
  // makes it show where the settings came from.
  auto* data = third.Preset->Data.Get<fakechampionships::FakeEvent>();
  ASSERT_NE(data, nullptr);
  data->Track = "spa";
  Championship c = Saved("Three", {fixture::Event({"Race"}), fixture::Event({"Race"}), third});
  auto w = Serve(editor, "GET", "/championship/" + c.ID.String() + "/event");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_TRUE(Has(w.body, R"(value="Event 4")"));
  EXPECT_TRUE(Has(w.body, R"(value="spa")")) << "the third event's settings";
  EXPECT_TRUE(Has(w.body, "Championship Event Points Multiplier"));
  EXPECT_TRUE(Has(w.body, "action=\"/championship/" + c.ID.String() + "/event/"));
  EXPECT_EQ(Items(Reload(c).Events).size(), 3u) << "nothing is stored";
  // An unknown event id on the edit route answers 404 and does not fall back to the form for a new
  // event.
  EXPECT_EQ(Serve(editor, "GET", "/championship/" + c.ID.String() + "/event/" + Uuid::NewV4().String() + "/edit").status,
            404);
}

// Viewing a championship also tidies it: a round whose leaderboard filters no longer exist is
// taken out of the stored record, and the page is still served with the rest.
TEST_F(ChampionshipHandlerTest, RoundWhoseFiltersAreGoneIsRemovedOnce) {
  auto [kept, c] = WithRound("Kept Board");
  ChampionshipLeaderboard gone;
  gone.LeaderboardID = Uuid::NewV4();
  // The dead round goes in front of the valid one, so removing it while walking the list must
  // neither skip nor take the round that follows.
  c.Leaderboards->insert(c.Leaderboards->begin(), gone);
  ASSERT_TRUE(store_->UpsertChampionship(Context::Background(), c));
  // This plain view is what triggers the removal, and an account without the edit key is enough
  // for it.
  auto w = Serve(viewer, "GET", "/championship/" + c.ID.String());
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_TRUE(Has(w.body, "Kept Board"));
  Championship after = Reload(c);
  const auto& left = Items(after.Leaderboards);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].LeaderboardID, kept.ID);
}

// The counterpart to the removal test: when the filters cannot be read, it is unknown whether they
// exist, so the view fails and the round stays in the record.
TEST_F(ChampionshipHandlerTest, RoundIsKeptWhenTheLeaderboardStoreFails) {
  auto [f, c] = WithRound("Broken Board");
  // A file that no longer decodes is a failure of the store, not a missing set.
  std::ofstream(dir_ + "/leaderboards/" + f.ID.String() + ".json", std::ios::trunc) << "{not json";
  auto w = Serve(viewer, "GET", "/championship/" + c.ID.String());
  EXPECT_EQ(w.status, 500);
  // The body holds the general message alone, without the decoding error behind it.
  EXPECT_EQ(w.body, "could not Load and enhance Championship leaderboards");
  EXPECT_EQ(Items(Reload(c).Leaderboards).size(), 1u) << "nothing removed";
}

TEST_F(ChampionshipHandlerTest, LeaderboardImportAddsARoundOnce) {
  // Opened on the fixture's manager, so the filters saved here are visible to the handler as well.
  results::LeaderboardStore boards(manager_);
  results::LeaderboardFilters f;
  f.Name = "Hot Laps";
  ASSERT_TRUE(boards.UpsertLeaderboardFilters(Context::Background(), f));
  Championship c = Saved("Import");
  const std::string path = "/championship/" + c.ID.String() + "/import-leaderboard";
  auto page = Serve(editor, "GET", path);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(Has(page.body, "Hot Laps"));
  auto added = Serve(editor, "POST", path, "Leaderboard=" + f.ID.String());
  ASSERT_EQ(added.status, 302) << added.body;
  EXPECT_EQ(added.headers.Get("Location"), "/championship/" + c.ID.String());
  // Repeats the accepted request exactly. The duplicate is reported as a flash message, and the
  // count below confirms that the list did not grow.
  auto twice = Serve(editor, "POST", path, "Leaderboard=" + f.ID.String());
  EXPECT_EQ(orvalo::fixture::Flashes(twice, "error"),
            std::vector<std::string>{"That Leaderboard has already been added to this Championship!"});
  EXPECT_EQ(Items(Reload(c).Leaderboards).size(), 1u);
}

// A race finisher at the position, driving alone, with one valid lap of 90 s.
results::Place Finisher(const std::string& guid, const std::string& name, size_t position) {
  results::Place p;
  p.DriverGUID = guid;
  p.DriverName = name;
  p.Position = static_cast<int64_t>(position);
  // The time grows with the position, 3601 s for first and 3602 s for second, so ordering by time
  // agrees with ordering by position.
  p.TotalRaceTime = Duration::Seconds(3600 + p.Position);
  results::PlaceDriver d;
  d.GUID = guid;
  d.Name = name;
  // Fill is used where a list is written to, Items where one is only read.
  Fill(p.Drivers).push_back(d);
  results::Lap lap;
  lap.Time = Duration::Seconds(90);
  lap.Valid = true;
  // The lap carries the same GUID as the place and its driver, which ties all three together.
  lap.DriverGUID = guid;
  Fill(p.Laps).push_back(lap);
  return p;
}

TEST_F(ChampionshipHandlerTest, OverviewShowsPointsWhereScoredAndTheReasonElsewhere) {
  // The first event has results and scores, the second has none, so each driver's row must show
  // one number and one dash.
  ChampionshipEvent run = fixture::Event({"Race"}, {true});
  run.CompletedTime = Time::Date(2026, 3, 5, 15, 0, 0, 0, Location::UTC());
  auto& places = Fill(run.Sessions->front().Results->Places);
  // The position is computed before the push, so the first name gets 0 + 1 = 1 and the second gets
  // 1 + 1 = 2.
  for (const char* name : {"Winner", "Second"}) places.push_back(Finisher(name, name, places.size() + 1));
  Championship c = Saved("Overview", {run, fixture::Event({"Race"})});
  auto w = Serve(viewer, "GET", "/championship/" + c.ID.String());
  ASSERT_EQ(w.status, 200) << w.body;
  const size_t table = w.body.find("overview-table");
  ASSERT_NE(table, std::string::npos) << w.body;
  // A driver's row as its cells' texts: the name, one cell per event, the total.
  auto row = [&](const std::string& name) {
    std::vector<std::string> cells;
    // The search starts at the table, so the same name earlier on the page is ignored. A name that
    // is not found yields an empty list, which then fails the comparison without ending the test.
    const size_t from = w.body.find("<td>" + name + "</td>", table);
    if (from == std::string::npos) return cells;
    const std::string tr = w.body.substr(from, w.body.find("</tr>", from) - from);
    // Takes the text directly before a closing cell tag, so <td>25</td> gives "25". Being static,
    // the pattern is compiled only once for both calls.
    static const std::regex cell(R"(>([^<]*)</td>)");
    for (auto it = std::sregex_iterator(tr.begin(), tr.end(), cell); it != std::sregex_iterator(); ++it) {
      cells.push_back((*it)[1]);
    }
    return cells;
  };
  // The dash adds nothing to the total: the winner has 25 from the first event and 25 overall.
  EXPECT_EQ(row("Winner"), (std::vector<std::string>{"Winner", "25", "-", "25"}));
  EXPECT_EQ(row("Second"), (std::vector<std::string>{"Second", "18", "-", "18"}));
}

// An event's points tab: each driver's line, and for a penalty manager the
// penalty form aimed at that driver with the event penalty filled in.
TEST_F(ChampionshipHandlerTest, EventPointsListEachDriverWithTheirPenaltyForm) {
  ChampionshipEvent run = fixture::Event({"Race"}, {true});
  run.CompletedTime = Time::Date(2026, 3, 5, 15, 0, 0, 0, Location::UTC());
  auto& places = Fill(run.Sessions->front().Results->Places);
  for (const char* name : {"Winner", "Second"}) {
    // The GUID differs from the name here, unlike in the overview test, so the check can tell
    // whether the form aims at the identifier or at the displayed name.
    results::Place p = Finisher(std::string(name) + "-guid", name, places.size() + 1);
    p.CarModel = "gt3_car";
    p.Team = std::string(name) + " Racing";
    places.push_back(std::move(p));
  }
  // Penalties are keyed by driver GUID. Second place is worth 18 points, so 3 off leaves the 15
  // expected below.
  Fill(run.PointsPenalties)["Second-guid"] = PointsPenaltyWithReason{3, "contact"};
  Championship c = Saved("Points", {run});
  auto w = Serve(admin, "GET", "/championship/" + c.ID.String());
  ASSERT_EQ(w.status, 200) << w.body;
  const size_t tab = w.body.find("id=\"points-" + Items(c.Events).front().ID.String() + "\"");
  ASSERT_NE(tab, std::string::npos) << w.body;
  // Cut down to this event's table, so rows for the same drivers elsewhere on the page cannot be
  // picked up.
  const std::string body = w.body.substr(tab, w.body.find("</table>", tab) - tab);
  // Each line's cells as text, the penalty form's target and value last.
  auto line = [&](const std::string& name) {
    std::vector<std::string> cells;
    // No closing tag is included in the search, because the name cell may continue with the
    // penalty note.
    const size_t from = body.find("<td>" + name);
    if (from == std::string::npos) return cells;
    // Steps back to the row's start, since the position stands in a cell before the name and would
    // otherwise be lost.
    std::string tr = body.substr(body.rfind("<tr>", from), body.find("</tr>", from) - body.rfind("<tr>", from));
    // The first pattern also takes a span following the cell's text. The second needs its own raw
    // string delimiter because it contains a parenthesis followed by a quote, which would end a
    // plain raw string early.
    static const std::regex cell(R"(<td>([^<]*)(<span[^>]*>([^<]*)</span>)?)"), input(R"re(name="(PenaltyTarget|PointsPenalty)" value="([^"]*)")re");
    for (auto it = std::sregex_iterator(tr.begin(), tr.end(), cell); it != std::sregex_iterator(); ++it) {
      // Joins the cell's text with the span's, giving "Second Points Penalty: 3". A group that did
      // not match converts to an empty string, so cells without a span are unchanged.
      cells.push_back(std::string((*it)[1]) + std::string((*it)[3]));
    }
    for (auto it = std::sregex_iterator(tr.begin(), tr.end(), input); it != std::sregex_iterator(); ++it) {
      cells.push_back((*it)[2]);
    }
    return cells;
  };
  // The last three entries are a cell without leading text, the form's target and its penalty
  // value. With no penalty recorded, that value is empty and not 0.
  EXPECT_EQ(line("Winner"), (std::vector<std::string>{"1", "Winner", "Car gt3_car", "Winner Racing", "25", "", "Winner-guid", ""}));
  EXPECT_EQ(line("Second"),
            (std::vector<std::string>{"2", "Second Points Penalty: 3", "Car gt3_car", "Second Racing", "15", "", "Second-guid", "3"}));
}

TEST_F(ChampionshipHandlerTest, PointsReferenceNamesEachPlace) {
  // Saved without events, so the table must come from the championship's own points and not from
  // any results.
  Championship c = Saved("Reference");
  auto w = Serve(viewer, "GET", "/championship/" + c.ID.String());
  ASSERT_EQ(w.status, 200) << w.body;
  // Place and points are matched as neighbouring cells, so a right number beside the wrong place
  // fails.
  for (const char* row : {"<td>1st</td><td>25</td>", "<td>2nd</td><td>18</td>", "<td>3rd</td><td>15</td>",
                          "<td>10th</td><td>1</td>"}) {
    EXPECT_TRUE(Has(w.body, row)) << row;
  }
}

TEST_F(ChampionshipHandlerTest, TimePenaltyRedirectReplacesTheSessionOfTheReferer) {
  // Without an event the referer comes back untouched, even when a session is given. With an event
  // its id is set, and the session index changes only if one is given: the second case keeps its
  // 1. The other parameters stay, but the query is written anew, so event-id comes before name and
  // "a%20b" becomes "a+b".
  struct Case {
    std::string referer, event, session, want;
  } cases[] = {
      {"/championship/c?event-id=old&session-index=1&tab=results", "e2", "3",
       "/championship/c?event-id=e2&session-index=3&tab=results"},
      {"/championship/c?session-index=1", "e2", "", "/championship/c?event-id=e2&session-index=1"},
      {"/championship/c?event-id=old", "", "3", "/championship/c?event-id=old"},
      {"/championship/c", "", "", "/championship/c"},
      {"/championship/c?name=a%20b", "e 2", "", "/championship/c?event-id=e+2&name=a+b"},
      {"", "e2", "0", "?event-id=e2&session-index=0"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(TimePenaltyRedirect(tc.referer, tc.event, tc.session), tc.want) << tc.referer;
  }
}

// Setting a penalty with an empty time means disqualification, not a penalty of zero that changes
// nothing. The answer leads back to the session shown before.
TEST_F(ChampionshipHandlerTest, EmptyTimePenaltyDisqualifiesAndReturnsToTheSession) {
  ChampionshipEvent e = fixture::Event({"Race"}, {true});
  results::Place ann;
  ann.ID = Uuid::NewV4();
  ann.Team = "Ann";
  // A reference into the event, so the place must be added before the event is copied into the
  // saved championship.
  ChampionshipSession& race = e.Sessions->front();
  Fill(race.Results->Places).push_back(ann);
  Championship c = Saved("Penalised", {e});
  const std::string id = c.ID.String();
  // The path names the session by its type, written as a number, and its index, then the place by
  // its ID. The query carries the event and session that the redirect should open.
  const std::string target = fmt::format("/championship/{}/time-penalty/{}/{}/{}/{}?event-id={}&session-index=0", id,
                                         e.ID.String(), static_cast<int>(race.Type), race.Index, ann.ID.String(),
                                         e.ID.String());
  // The referer has only tab=2; the event and session are merged in from the target's query,
  // giving all three parameters in the Location.
  auto w = Serve(admin, "POST", target, "action=set&TimePenalty=", "same-origin", "/championship/" + id + "?tab=2");
  ASSERT_EQ(w.status, 302) << w.body;
  EXPECT_EQ(w.headers.Get("Location"),
            fmt::format("/championship/{}?event-id={}&session-index=0&tab=2", id, e.ID.String()));
  // Kept in a variable because the reference below points into it; taken from a temporary, it
  // would dangle after that statement.
  const Championship after = Reload(c);
  const results::Place& p = Items(Items(Items(after.Events)[0].Sessions)[0].Results->Places)[0];
  EXPECT_TRUE(p.Disqualified);
  EXPECT_EQ(p.TimePenalty.Count(), 0);
}

TEST_F(ChampionshipHandlerTest, ResultsImportWithoutAChoiceIsRefused) {
  Championship c = Saved("Imports", {fixture::Event({"Practice", "Race"})});
  const ChampionshipEvent& e = Items(c.Events)[0];
  const std::string path = fmt::format("/championship/{}/event/{}/import-results", c.ID.String(), e.ID.String());
  auto page = Serve(editor, "GET", path);
  ASSERT_EQ(page.status, 200) << page.body;
  std::vector<std::string> fields;
  for (const ChampionshipSession& s : Items(e.Sessions)) {
    // Brackets are percent-encoded for the posted body, while the page shows the same field name
    // with plain brackets.
    fields.push_back(fmt::format("Session%5B{}-{}%5D", static_cast<int>(s.Type), s.Index));
    EXPECT_TRUE(Has(page.body, fmt::format("Session[{}-{}]", static_cast<int>(s.Type), s.Index)));
  }
  // Two commas is not a "result,server" pair, so it chooses nothing.
  for (const char* second : {"None", "2026-03-05_14.00_RACE%2C0%2C1"}) {
    // Names the choice being tried in any failure message, as both passes run the same checks.
    SCOPED_TRACE(second);
    // The first session is None in both passes, so the outcome depends on the second value alone.
    // "%2C" decodes to a comma.
    auto w = Serve(editor, "POST", path, fields[0] + "=None&" + fields[1] + "=" + second, "same-origin",
                   "/championship/" + c.ID.String());
    ASSERT_EQ(w.status, 302) << w.body;
    EXPECT_EQ(w.headers.Get("Location"), "/championship/" + c.ID.String());
    EXPECT_EQ(orvalo::fixture::Flashes(w, "error"),
              std::vector<std::string>{"No results were selected to import to event: " + e.Preset->Name});
  }
  // Checked after both posts: neither choice attached results to the event.
  EXPECT_FALSE(Items(Reload(c).Events)[0].HasResults());
}

// Each failing action answers 500 with its own message. The starts fail because the event id is a
// fresh one that the championship does not have, the reorder because its body is not JSON.
TEST_F(ChampionshipHandlerTest, FailedStartAnswersWithItsActionOnce) {
  Championship c = Saved("Starts", {fixture::Event({"Race"})});
  const std::string id = c.ID.String();
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"GET", "/server/7/championship/" + id + "/event/" + Uuid::NewV4().String() + "/start",
       "could not start championship event"},
      {"GET", "/server/7/championship/" + id + "/event/" + Uuid::NewV4().String() + "/practice",
       "could not start championship practice"},
      {"POST", "/championship/" + id + "/reorder-events", "could not decode reorder request"},
  };
  for (const Case& tc : cases) {
    auto w = Serve(admin, tc.method, tc.target, tc.method == "POST" ? "{not json" : "");
    EXPECT_EQ(w.status, 500) << tc.target;
    // Compares the whole body, so a message that is repeated or has the underlying cause appended
    // fails too.
    EXPECT_EQ(w.body, tc.body) << tc.target;
  }
}

}  // namespace
}  // namespace orvalo::championships
