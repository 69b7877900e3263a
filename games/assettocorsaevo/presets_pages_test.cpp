// The preset pages through the real route table, over the game's own event and
// quick-race forms, a store in a temporary folder and the real templates.

#include <gtest/gtest.h>

#include "games/assettocorsaevo/content/content.h"
#include "games/assettocorsaevo/data/defaults/defaults.h"
#include "games/assettocorsaevo/game.h"
#include "libs/core/html.h"
#include "orvalo/app/pages_fixture_test.h"
#include "orvalo/base_handler.h"
#include "orvalo/presets_handler.h"
#include "tests/fakeserver/doubles.h"
#include "tests/posted_form.h"

namespace orvalo::assettocorsaevo {
namespace {

using fixture::Has;
using httprouter::Recorder;

// Lets the manager be built without real scheduling: adding reports success and nothing is kept,
// so no preset becomes scheduled through it.
class NoScheduler : public PresetScheduler {
 public:
  Status AddToSchedule(const Context&, const Preset&) override { return Ok(); }
  void RemoveFromSchedule(const Context&, const std::string&, int) override {}
};

// The stand-in index, recording what it is asked.
class RecordingIndex : public search::Index {
 public:
  // Results still come from the wrapped index, so the pages list real matches while the query text
  // is noted on the way through.
  RecordingIndex(std::string dir) : inner_(search::NewSearchIndex(std::move(dir), "presets")) {}
  const std::string& Name() const override { return inner_->Name(); }
  Status Init(search::IndexableDataSource& s) override { return inner_->Init(s); }
  Status Rebuild() override { return inner_->Rebuild(); }
  Status IndexItem(const search::IndexableItem& item) override { return inner_->IndexItem(item); }
  Status DeIndexItem(const std::string& id) override { return inner_->DeIndexItem(id); }
  Expected<search::SearchResult> Search(const Context& ctx, std::string_view q, int64_t from, int64_t size,
                                        std::string_view sort, std::string_view def) override {
    // Copied into a string because the view need not outlive the call, and noted before the search
    // so that a failing query is recorded too.
    queries.emplace_back(q);
    return inner_->Search(ctx, q, from, size, sort, def);
  }
  Status WatchFolder(const std::string& f) override { return inner_->WatchFolder(f); }
  Status UnwatchFolder(const std::string& f) override { return inner_->UnwatchFolder(f); }
  Expected<uint64_t> CountItems() override { return inner_->CountItems(); }
  Status Close() override { return inner_->Close(); }
  // Grows with each search until a test clears it.
  std::vector<std::string> queries;

 private:
  std::shared_ptr<search::Index> inner_;
};

// Each test sends requests as a signed-in browser and then checks three things: the response, the
// flash messages and what the store holds. Refusals are checked against the store as well, since
// an error page alone does not show that nothing was written.
class PresetPagesTest : public fixture::PagesTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(content::LoadCars(testdoubles::ContentFixtureDir()));
    ASSERT_TRUE(content::LoadTracks(testdoubles::ContentFixtureDir()));
    game_ = NewGame();
    // The index and the manager are kept in members, so tests can inspect the same objects that
    // the routes use. A failed ASSERT in here leaves only the lambda, not SetUp.
    SetUpPages("preset-pages", game_, [&](RouterParts& parts) {
      index_ = std::make_shared<RecordingIndex>(dir_ + "/index");
      presets_ = std::make_shared<PresetManager>(store_, game_, std::make_shared<NoScheduler>(), index_);
      auto init = presets_->Init();
      ASSERT_TRUE(init) << init.error().Message();
      parts.presets = std::make_shared<PresetHandler>(
          PresetHandler::Deps{NewBaseHandler(renderer_), game_, presets_, nullptr, store_});
    });
  }

  // Goes through the manager, unlike a direct store write, so the preset takes the same path as
  // one saved from a page.
  Preset Put(std::string name, bool starred = false) {
    Preset p = NewPreset(std::move(name));
    p.Data = record::Any::Of(defaults::Event());
    p.Starred = starred;
    EXPECT_TRUE(presets_->UpsertPreset(ctx_, p));
    return p;
  }
  size_t Count() { return store_->ListPresets().value().size(); }
  // An upload of one file under "PresetFile".
  Recorder Upload(fixture::Browser& b, const std::string& content) {
    // Builds the multipart body by hand. Each part opens with two hyphens and the boundary, the
    // last line adds two more hyphens, and the blank line ends the part's headers. The request
    // does not go through Do, so the response is handed to the browser here.
    httpd::Request r = b.Request("POST", "/presets/import");
    r.headers.Set("Content-Type", "multipart/form-data; boundary=XyZ");
    r.body = "--XyZ\r\nContent-Disposition: form-data; name=\"PresetFile\"; filename=\"p.json\"\r\n"
             "Content-Type: application/json\r\n\r\n" +
             content + "\r\n--XyZ--\r\n";
    Recorder w;
    handler_(w, r);
    b.Take(w);
    return w;
  }

  std::shared_ptr<Game> game_;
  std::shared_ptr<PresetManager> presets_;
  std::shared_ptr<RecordingIndex> index_;
};

TEST_F(PresetPagesTest, ListPagesSortsAndFilters) {
  // Makes Event 00 to Event 29 and stars 00, 10 and 20. Thirty is enough to spill onto a second
  // page.
  for (int i = 0; i < 30; ++i) Put(fmt::format("Event {:02}", i), i % 10 == 0);
  auto admin = As("admin", permissions::AdminGroupID);
  // Pages count from 0: page=1 holds the oldest preset, and a page that is no number shows the
  // first page, with the newest. A number past the end is a 404 instead. An unknown sort falls
  // back to date, or to relevance when there is a search text. The last query decodes to +":-* and
  // must not fail, although it consists of search operators.
  struct Case {
    const char* query;
    int status;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  } cases[] = {
      {"/presets?page=abc", 200, {R"(data-sort="date")", "Event 29", R"(id="search-total">30<)"}, {"Event 00"}},
      {"/presets?page=1", 200, {"Event 00"}, {"Event 29"}},
      {"/presets?page=7", 404, {"Not Found"}, {}},
      {"/presets?sort=foo", 200, {R"(data-sort="date")"}, {}},
      {"/presets?q=event&sort=foo", 200, {R"(data-sort="relevance")"}, {}},
      {"/presets?scheduled=on", 200, {R"(id="search-total">0<)"}, {"Event 0"}},
      {"/presets?q=%2B%22%3A-*", 200, {}, {}},
  };
  for (const Case& c : cases) {
    index_->queries.clear();
    Recorder w = Do(admin, "GET", c.query);
    EXPECT_EQ(w.status, c.status) << c.query << "\n" << w.body.substr(0, 300);
    for (const auto& s : c.has) EXPECT_TRUE(Has(w.body, s)) << c.query << " lacks " << s;
    for (const auto& s : c.lacks) EXPECT_FALSE(Has(w.body, s)) << c.query << " has " << s;
  }
  // What the index is asked for (its field terms are the index's own business).
  for (auto [query, want] : std::vector<std::pair<std::string, std::string>>{
           {"/presets?starred=1", " Starred:T*"},
           {"/presets?q=monza&starred=on", "monza Starred:T*"},
           {"/presets?q=monza+-Starred", "monza Starred:F*"},
           {"/presets?q=%2BStarred", ""},
       }) {
    // Cleared for each request, so comparing the whole vector also proves that the page searches
    // exactly once.
    index_->queries.clear();
    Do(admin, "GET", query);
    // In the address %2B is a plus sign and a bare plus is a space, so monza+-Starred arrives as
    // "monza -Starred" and leaves as "monza Starred:F*".
    EXPECT_EQ(index_->queries, std::vector<std::string>{want}) << query;
  }
}

// Calls the function directly, so plus signs and blanks can be written without address encoding.
// Spaces are part of the expected text: a ticked switch appends a space and its term even when the
// search text is empty, which gives " Scheduled:T*".
TEST_F(PresetPagesTest, SearchTextOfTheSwitches) {
  struct Case {
    const char* query;
    bool starred, scheduled;
    const char* want;
  } cases[] = {
      {"", false, false, ""},
      {"  ", false, false, ""},
      {"+Starred", false, false, ""},
      {"monza", true, false, "monza Starred:T*"},
      {"monza -Starred", false, false, "monza Starred:F*"},
      {"", false, true, " Scheduled:T*"},
      {"+Starred +Scheduled", true, false, "Starred:T*  Starred:T*"},
  };
  for (const Case& c : cases) EXPECT_EQ(PresetListSearchText(c.query, c.starred, c.scheduled), c.want) << c.query;
}

TEST_F(PresetPagesTest, EditSaveCopyAndAFailedValidation) {
  auto admin = As("admin", permissions::AdminGroupID);
  Recorder form = Do(admin, "GET", "/presets/new");
  ASSERT_EQ(form.status, 200) << form.body;
  EXPECT_TRUE(Has(form.body, "class=\"preset-form\""));
  EXPECT_TRUE(Has(form.body, "Save Preset"));
  // Cuts the page at the preset form so that an earlier form is not read in its place. The fields
  // come from the rendered page, so the post carries what a browser would send.
  formulate::FormValues posted = testing::PostedForm(form.body.substr(form.body.find("<form method=\"post\" action=\"/presets/edit/")));
  ASSERT_FALSE(posted["Track.Layout"].empty());
  // The defaults name the track plainly; the page script picks a real layout.
  posted["Track.Layout"] = {content::TrackKey(content::RaceWeekendTracks()->at(4), "GameModeType_RACE_WEEKEND")};
  posted["Name"] = {"Monza Night"};
  // The prefix has 14 characters and a UUID 36, so 50 characters hold the whole address. The next
  // line drops the rest if a quote comes sooner.
  std::string action = form.body.substr(form.body.find("/presets/edit/"), 50);
  action = action.substr(0, action.find('"'));

  Recorder saved = Do(admin, "POST", action, testing::Urlencoded(posted));
  ASSERT_EQ(saved.status, 302) << saved.body;
  EXPECT_EQ(saved.headers.Get("Location"), "/presets");
  EXPECT_EQ(admin.Flashes("info"), std::vector<std::string>{"Preset updated successfully!"});
  auto listed = store_->ListPresets().value();
  ASSERT_EQ(listed.size(), 1u);
  // A copy of the first saved state, against which the refused posts below are compared.
  const Preset stored = listed[0];
  EXPECT_EQ(stored.Name, "Monza Night");
  // The form posts a combined key for track and game mode, while the event stores the plain track
  // name.
  EXPECT_EQ(stored.Data.Get<data::Event>()->EventConfig.Event.Track, "Monza");

  // A copy lives only in the page.
  Recorder copy = Do(admin, "GET", "/presets/edit/" + stored.ID.String() + "?template=true");
  ASSERT_EQ(copy.status, 200);
  EXPECT_TRUE(Has(copy.body, "value=\"Monza Night Copy\""));
  // The copy's form must not post to the original's address, or saving the copy would overwrite
  // the original.
  EXPECT_FALSE(Has(copy.body, "action=\"/presets/edit/" + stored.ID.String() + "\""));
  EXPECT_EQ(Count(), 1u);

  // An unknown ID saves a new preset under a new ID.
  std::string unknown = Uuid::NewV4().String();
  ASSERT_EQ(Do(admin, "POST", "/presets/edit/" + unknown, testing::Urlencoded(posted)).status, 302);
  EXPECT_EQ(Count(), 2u);
  // The posted ID is not adopted, so a made-up address cannot decide the ID of a new preset.
  EXPECT_FALSE(store_->FindPresetByID(unknown));

  // A weather that is none of the options goes back to the form with its message.
  posted["Conditions.WeatherType"] = {"GameModeSelectionWeatherType_SANDSTORM"};
  // A refused form is sent back to the Referer, so it is set to the page the form came from.
  admin.referer = "https://manager.example/presets/edit/" + stored.ID.String();
  Recorder refused = Do(admin, "POST", "/presets/edit/" + stored.ID.String(), testing::Urlencoded(posted));
  ASSERT_EQ(refused.status, 302) << refused.body;
  EXPECT_EQ(refused.headers.Get("Location"), admin.referer);
  EXPECT_EQ(admin.Flashes("error"),
            std::vector<std::string>{
                "There were some errors in the Preset data you entered. Please correct the errors and try again."});
  // The field message survives the redirect and appears on the next view of the form.
  Recorder again = Do(admin, "GET", "/presets/edit/" + stored.ID.String());
  EXPECT_TRUE(Has(again.body, "Please choose one of the options."));
  // The refused weather must not have reached the store.
  EXPECT_EQ(store_->FindPresetByID(stored.ID.String())->Data.Get<data::Event>()->EventConfig.WeatherType,
            stored.Data.Get<data::Event>()->EventConfig.WeatherType);

  // An unknown car: the content error, nothing changed.
  posted["Conditions.WeatherType"] = {"GameModeSelectionWeatherType_CLEAR"};
  // The weather is put right first, so the car is the only thing left to object to. This error
  // comes from the save and not from the form's validation, hence a plain 500 without a redirect.
  posted["Cars.Cars"] = {"preset_nope"};
  Recorder bad_car = Do(admin, "POST", "/presets/edit/" + stored.ID.String(), testing::Urlencoded(posted));
  EXPECT_EQ(bad_car.status, 500);
  EXPECT_EQ(bad_car.body, "couldn't save preset");
}

TEST_F(PresetPagesTest, DefaultPresetNeedsItsOwnKey) {
  Preset def = NewPreset("Default");
  // The nil ID is what marks the default preset. NewPreset gave it another ID, so it is replaced
  // before the direct write to the store.
  def.ID = Uuid();
  def.Data = record::Any::Of(defaults::Event());
  ASSERT_TRUE(store_->UpsertPreset(ctx_, def));
  const std::string nil = "/presets/edit/" + Uuid().String();
  auto writer = As("writer", permissions::WriteGroupID);
  // Both methods are tried on the ordinary edit address with the nil ID, because that address
  // reaches the default preset too. Guarding only /presets/edit-default would leave it open to the
  // write group.
  for (const char* method : {"GET", "POST"}) {
    Recorder w = Do(writer, method, nil, method[0] == 'P' ? "Name=x" : "");
    EXPECT_EQ(w.status, 302) << method;
    EXPECT_EQ(w.headers.Get("Location"), "/") << method;
  }
  EXPECT_EQ(Do(writer, "GET", "/presets/edit-default").status, 302);
  auto admin = As("admin", permissions::AdminGroupID);
  Recorder shown = Do(admin, "GET", "/presets/edit-default");
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_TRUE(Has(shown.body, "Edit Default Preset"));
  // The default preset's form posts to the ordinary edit address, which is why that route needs
  // the same check.
  EXPECT_TRUE(Has(shown.body, "action=\"" + nil + "\""));
}

TEST_F(PresetPagesTest, StarAndDeleteAreRefusedFromOtherSites) {
  Preset p = Put("Spa");
  auto admin = As("admin", permissions::AdminGroupID);
  // Both actions are plain GET links that change data, so a page elsewhere could trigger them with
  // the admin's session. The request headers tell where the request came from.
  for (const std::string& path : {"/presets/star/" + p.ID.String(), "/presets/delete/" + p.ID.String()}) {
    Recorder w = Do(admin, "GET", path, "", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://evil.example"}});
    EXPECT_EQ(w.status, 403) << path;
  }
  // One lookup covers both refusals: the preset still exists, and it is not starred.
  auto kept = store_->FindPresetByID(p.ID.String());
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->Starred);

  Recorder star = Do(admin, "GET", "/presets/star/" + p.ID.String());
  EXPECT_EQ(star.status, 302);
  EXPECT_EQ(star.headers.Get("Location"), admin.referer);
  EXPECT_TRUE(store_->FindPresetByID(p.ID.String())->Starred);
  // Without a Referer there is no page to return to, so the redirect falls back to the preset
  // list.
  admin.referer.clear();
  Recorder unknown = Do(admin, "GET", "/presets/star/not-a-uuid");
  EXPECT_EQ(unknown.headers.Get("Location"), "/presets");  // no Referer
  EXPECT_EQ(admin.Flashes("error"), std::vector<std::string>{"Couldn't toggle starred status for preset"});

  Recorder del = Do(admin, "GET", "/presets/delete/" + p.ID.String());
  EXPECT_EQ(del.headers.Get("Location"), "/presets");
  EXPECT_FALSE(store_->FindPresetByID(p.ID.String()));
}

TEST_F(PresetPagesTest, ImportRefusalsStoreNothing) {
  auto admin = As("admin", permissions::AdminGroupID);
  Preset good = NewPreset("Imported");
  good.Data = record::Any::Of(defaults::Event());
  std::string good_json = record::Encode(good).value();
  // Differs from the good preset in its ID alone, so the refusal can only be due to the nil ID.
  Preset nil = good;
  nil.ID = Uuid();
  // The file that is too large exceeds the limit by a single byte and gets the upload message, not
  // the JSON one. The last case is well-formed JSON with a valid ID, but its EventConfig is a
  // number where an object belongs.
  struct Case {
    const char* name;
    std::string content;
    const char* flash;
  } cases[] = {
      {"not JSON", "this is not json", "Sorry, we couldn't import that preset! Check your JSON formatting."},
      {"too large", std::string(kMaxPresetFileBytes + 1, ' '), "Preset file upload failed. Check your file upload limits."},
      {"nil ID", record::Encode(nil).value(), "Sorry, we couldn't import that preset! Check your JSON formatting."},
      {"data no event", R"({"ID":")" + Uuid::NewV4().String() + R"(","Name":"x","Data":{"EventConfig":7}})",
       "Sorry, we couldn't import that preset! Check your JSON formatting."},
  };
  for (const Case& c : cases) {
    Recorder w = Upload(admin, c.content);
    EXPECT_EQ(w.status, 200) << c.name;
    EXPECT_TRUE(Has(w.body, "Import Preset")) << c.name;
    // The page escapes the message, so the expected text is escaped in the same way; the
    // apostrophe in "couldn't" would otherwise not match.
    EXPECT_TRUE(Has(w.body, HTMLEscape(c.flash))) << c.name;  // shown on the page at once
    EXPECT_EQ(Count(), 0u) << c.name;
  }
  // The same helper succeeds with a good file, which shows that the refusals above came from the
  // content and not from the way the upload is built.
  Recorder ok = Upload(admin, good_json);
  EXPECT_EQ(ok.status, 302);
  EXPECT_EQ(admin.Flashes("info"), std::vector<std::string>{"Preset successfully imported!"});
  // An imported preset keeps the ID from its file.
  EXPECT_TRUE(store_->FindPresetByID(good.ID.String()));
}

TEST_F(PresetPagesTest, ExportFileNames) {
  // A plain name needs only the quoted form. In the second, the quotes, CR, LF and slash each
  // become an underscore, so the name can neither end the quoted string nor start a new header
  // line. The exact name follows percent-encoded in filename*.
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"Monza Night", R"(attachment; filename="Monza Night.json")"},
      {"Say \"hi\"\r\nX-Evil: 1/2", R"(attachment; filename="Say _hi___X-Evil: 1_2.json"; filename*=UTF-8''Say%20%22hi%22%0D%0AX-Evil%3A%201%2F2.json)"},
  };
  for (const Case& c : cases) EXPECT_EQ(PresetExportDisposition(c.name), c.want) << c.name;

  Preset p = Put("Spa \"24\"");
  auto admin = As("admin", permissions::AdminGroupID);
  Recorder w = Do(admin, "GET", "/presets/" + p.ID.String() + "/export");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Disposition"), PresetExportDisposition("Spa \"24\""));
  // The leading newline and two spaces pin the indented layout of the exported file.
  EXPECT_TRUE(Has(w.body, "\n  \"ID\": \"" + p.ID.String() + "\""));
  EXPECT_EQ(Do(admin, "GET", "/presets/" + Uuid::NewV4().String() + "/export").status, 500);
}

TEST_F(PresetPagesTest, RememberedEntrantsAreAScriptValue) {
  AutoFillEntrant e = NewAutoFillEntrant();
  // A browser ends a script element at the first closing tag, even inside a JavaScript string, so
  // an unescaped name would break out of the value.
  e.Name = "</script><script>alert(1)</script>";
  e.SteamID = "76561198000000001";
  ASSERT_TRUE(store_->UpsertAutoFillEntrant(ctx_, e, true));
  auto admin = As("admin", permissions::AdminGroupID);
  Recorder w = Do(admin, "GET", "/presets/new");
  ASSERT_EQ(w.status, 200);
  EXPECT_TRUE(Has(w.body, "var autoFillEntrants = "));
  // Shows that the entrant really is on the page; without this the check for the missing tag would
  // also pass on an empty list.
  EXPECT_TRUE(Has(w.body, "76561198000000001"));
  EXPECT_FALSE(Has(w.body, "<script>alert(1)"));
}

TEST_F(PresetPagesTest, QuickPresetPage) {
  auto admin = As("admin", permissions::AdminGroupID);
  Recorder w = Do(admin, "GET", "/quick");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_TRUE(Has(w.body, "Quick Preset"));
  EXPECT_TRUE(Has(w.body, "QualifyDuration"));
  // The form posts to the quick route of server 0.
  EXPECT_TRUE(Has(w.body, "action=\"/server/0/quick\""));
}

}  // namespace
}  // namespace orvalo::assettocorsaevo
