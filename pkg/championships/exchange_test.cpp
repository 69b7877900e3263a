/*
 * Drives the championship export and import mostly through the HTTP routes, then reloads the
 * records to see what was really stored. The fixture registers a game of its own and points the
 * install path into the test's data directory, so image files land there too. Most tests build one
 * well-filled championship, export it, change the text or delete the stored files, and upload it
 * again. Tests of refused uploads compare the stored files before and after. The configured game
 * is shared state, set before each test and blanked after it.
 */
#include "pkg/championships/exchange.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "libs/record/json.h"
#include "orvalo/base_install.h"
#include "orvalo/config.h"
#include "orvalo/game.h"
#include "orvalo/manager_options_record.h"
#include "pkg/championships/handler_fixture_test.h"
#include "pkg/summernote/summernote.h"
#include "pkg/summernote/test_images.h"

namespace orvalo::championships {
namespace {

namespace fs = std::filesystem;
using fakechampionships::FakeEvent;
using fakechampionships::FakeRegistrationForm;

// A game whose event payload is the championship double's, with a layout of
// its own so a payload read over its default can be told apart.
class ExchangeGame : public fakegame::FakeGame {
 public:
  // Named() is static because it runs while the base class is being built, before this object
  // exists.
  ExchangeGame() : FakeGame(Named()) {}
  ConfigFile DefaultPreset() const override {
    auto data = std::make_shared<FakeEvent>();
    // Differs from the "gp" that the fixture's events carry, so a test can tell a default from a
    // value read out of the file.
    data->Layout = "national";
    return {"", "", data, nullptr};
  }

 private:
  static fakegame::Answers Named() {
    fakegame::Answers a;
    a.name = "Exchange Game";
    return a;
  }
};

// Every file under the data directory's championship and preset folders.
std::map<std::string, std::string> Files(const std::string& dir) {
  // Maps file name to content, so comparing two snapshots shows a file added, removed or changed.
  // A folder that does not exist yet counts as empty. Image files are not covered.
  std::map<std::string, std::string> out;
  for (const char* folder : {"championships", "presets"}) {
    if (!fs::exists(fs::path(dir) / folder)) continue;
    for (const auto& f : fs::directory_iterator(fs::path(dir) / folder)) {
      std::ifstream in(f.path());
      out[f.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

class ChampionshipExchangeTest : public ChampionshipHandlerTest {
 protected:
  void SetUp() override {
    // Runs first because the install path below is built from dir_.
    ChampionshipHandlerTest::SetUp();
    ManagerConfig cfg;
    // Must equal the name ExchangeGame answers with, since the import finds the game through the
    // configured name.
    cfg.Game.Name = "Exchange Game";
    SetConfig(cfg);
    RegisterGame(std::make_shared<ExchangeGame>());
    // Image reads and writes go below this path, so the tests never touch a real installation.
    SetBaseServerInstallPath(dir_ + "/base");
  }
  void TearDown() override {
    // Clears the name set here, or the other one that ImportNeedsTheConfiguredGame puts in its
    // place, so later tests do not inherit it.
    SetConfig(ManagerConfig());
    ChampionshipHandlerTest::TearDown();
  }

  // A championship with a finished and an open event, an unlocked round, a
  // password override and one sign-up request with an e-mail.
  Championship Full(const std::string& name) {
    results::LeaderboardStore boards(manager_);
    results::LeaderboardFilters f;
    f.Name = "Hot laps";
    // Saved before the round is built, because the round refers to the leaderboard by its ID.
    EXPECT_TRUE(boards.UpsertLeaderboardFilters(Context::Background(), f));
    // The first event has one completed race; the second has two sessions and no results. Tests
    // rely on this order when they check results on event 0 and sessions on event 1.
    Championship c = Saved(name, {fixture::Event({"Race"}, {true}), fixture::Event({"Practice", "Race"})});
    ChampionshipLeaderboard round;
    round.LeaderboardID = f.ID;
    Fill(c.Leaderboards).push_back(round);
    c.ServerPasswordOverride = formhelpers::elems::OptionalString<formulate::Password>(formulate::Password("hunter22"));
    FakeRegistrationForm form;
    form.Base.ID = Uuid::NewV4();
    form.Base.Email = formulate::Email("ann@example.com");
    form.Name = "Ann";
    Fill(c.RegistrationForm.RegistrationData.Requests).push_back(record::Any::Of(form));
    EXPECT_TRUE(store_->UpsertChampionship(Context::Background(), c));
    // Returns the record as read back from the store, so that tests compare with what was saved
    // and not with the value built here.
    return Reload(c);
  }

  // Its event presets naming it, as the event form saves them.
  Championship Owning(Championship c) {
    for (ChampionshipEvent& e : Fill(c.Events)) {
      // Gives the stored preset file an owner other than the championship being imported, which is
      // what the refusal cases need.
      e.Preset->ChampionshipID = c.ID;
      EXPECT_TRUE(manager_->UpsertPreset(Context::Background(), *e.Preset));
    }
    return c;
  }

  httprouter::Recorder Export(const Championship& c) {
    return Serve(admin, "GET", "/championship/" + c.ID.String() + "/export");
  }

  // The file posted as the import form's one file.
  httprouter::Recorder Upload(const std::string& content) {
    httpd::Request r = httprouter::NewRequest("POST", "/championship/import");
    r.headers.Set("Host", "example.test");
    // Marks the post as coming from the site's own pages, as a browser does for the real form.
    r.headers.Set("Sec-Fetch-Site", "same-origin");
    r.headers.Set("Content-Type", "multipart/form-data; boundary=XyZ");
    // The body is written by hand in multipart form: the boundary must match the header above,
    // lines end in CRLF, and the part's name must be the one the handler asks for.
    r.body = "--XyZ\r\nContent-Disposition: form-data; name=\"ChampionshipJSONFile\"; filename=\"c.json\"\r\n"
             "Content-Type: application/json\r\n\r\n" +
             content + "\r\n--XyZ--\r\n";
    // Puts the admin account straight into the request context, so no login step is needed.
    r.ctx = WithAccount(audit::WithActor(Context::Background(), admin.ID.String(), admin.Name, false),
                        std::make_shared<const Account>(admin));
    httprouter::Recorder w;
    router_.ServeHTTP(w, r);
    return w;
  }

  // Returns a readable marker where the request is missing or of the wrong type, so a failed
  // comparison shows the cause: with no requests it gives "<0 requests>".
  static std::string Email(const Championship& c) {
    const auto& requests = Items(c.RegistrationForm.RegistrationData.Requests);
    if (requests.size() != 1) return "<" + std::to_string(requests.size()) + " requests>";
    const auto* form = requests[0].Get<FakeRegistrationForm>();
    return form ? std::string(form->Base.Email) : "<not the game's form>";
  }
};

// Checks the file first and the stored record afterwards, because the export must strip its own
// copy and not the saved championship.
TEST_F(ChampionshipExchangeTest, ExportLeavesOutSecretsAndLocksRounds) {
  Championship c = Full("Summer Cup 2026");
  auto w = Export(c);
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.headers.Get("Content-Disposition"), "attachment; filename=\"Summer Cup 2026.json\"");
  // No origin is configured here; ExportSendsTheConfiguredOrigin covers the other case.
  EXPECT_FALSE(w.headers.Has("Access-Control-Allow-Origin"));
  // A result of 0 from this search means the text starts with these characters, which also pins
  // the two-space indentation.
  EXPECT_EQ(w.body.rfind("{\n  \"Championship\": {\n", 0), 0u) << w.body.substr(0, 80);
  EXPECT_EQ(w.body.back(), '\n');
  EXPECT_EQ(w.body.find("hunter22"), std::string::npos);
  EXPECT_EQ(w.body.find("ann@example.com"), std::string::npos);

  auto doc = record::Parse(w.body);
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Championship", "Presets"}));
  const auto& champ = (*doc)["Championship"];
  EXPECT_EQ(champ["ID"], c.ID.String());
  // The field is still written, only without a value.
  EXPECT_EQ(champ["ServerPasswordOverride"]["T"], nullptr);
  ASSERT_EQ(champ["Leaderboards"].size(), 1u);
  EXPECT_EQ(champ["Leaderboards"][0]["Locked"], true);
  EXPECT_TRUE(champ["Leaderboards"][0]["Leaderboard"].is_array()) << "the lines as they stood";
  ASSERT_EQ((*doc)["Presets"].size(), 2u);
  // Covers the order as well as the IDs, since the import pairs presets with events by position.
  for (size_t i = 0; i < 2; i++) EXPECT_EQ((*doc)["Presets"][i]["ID"], (*c.Events)[i].ID.String()) << i;

  // The stored record keeps everything the file leaves out.
  Championship stored = Reload(c);
  EXPECT_EQ(stored.ServerPasswordOverride.T, std::optional<formulate::Password>("hunter22"));
  EXPECT_EQ(Email(stored), "ann@example.com");
  // The round is locked in the file but still open in the store.
  EXPECT_FALSE(Items(stored.Leaderboards)[0].Locked);
}

// The second ID is a relative path and not a UUID; it must get the same answer as an ID nobody
// has.
TEST_F(ChampionshipExchangeTest, ExportOfAnUnknownChampionshipIsNotFound) {
  for (const std::string& id : {Uuid::NewV4().String(), std::string("../manager")}) {
    auto w = Serve(admin, "GET", "/championship/" + id + "/export");
    EXPECT_EQ(w.status, 404) << id;
  }
  EXPECT_EQ(Serve(editor, "GET", "/championship/import").status, 302) << "the import has a key of its own";
}

// The field name and the form's target are checked because the import handler depends on both: it
// reads exactly that field.
TEST_F(ChampionshipExchangeTest, ImportPageShowsTheUploadForm) {
  auto w = Serve(admin, "GET", "/championship/import");
  ASSERT_EQ(w.status, 200) << w.body;
  for (const char* part : {"Import a Championship", "Upload Championship JSON", "Choose a Championship Export",
                           "name=\"ChampionshipJSONFile\"", "action=\"/championship/import\""}) {
    EXPECT_TRUE(Has(w.body, part)) << part;
  }
}

// The file holds neither the password nor the e-mail, so finding them after the upload proves they
// were carried over from the stored record.
TEST_F(ChampionshipExchangeTest, ReimportOverAStoredChampionshipKeepsItsSecrets) {
  Championship c = Full("Summer Cup 2026");
  const std::string file = Export(c).body;

  auto w = Upload(file);
  ASSERT_EQ(w.status, 302) << w.body;
  EXPECT_EQ(w.headers.Get("Location"), "/championship/" + c.ID.String());
  Championship again = Reload(c);
  ASSERT_EQ(Items(again.Events).size(), 2u);
  for (size_t i = 0; i < 2; i++) EXPECT_EQ((*again.Events)[i].ID, (*c.Events)[i].ID) << i;
  EXPECT_TRUE((*again.Events)[0].HasResults());
  // The round was open in the store before the upload. The file's locked state replaces it, unlike
  // the private parts.
  EXPECT_TRUE(Items(again.Leaderboards)[0].Locked);
  EXPECT_EQ(again.ServerPasswordOverride.T, std::optional<formulate::Password>("hunter22"));
  EXPECT_EQ(Email(again), "ann@example.com");
  EXPECT_EQ(store_->ListChampionships()->size(), 1u) << "the same record, not a copy";

  // Twice gives the same again.
  ASSERT_EQ(Upload(file).status, 302);
  EXPECT_EQ(store_->ListChampionships()->size(), 1u);
  EXPECT_EQ(manager_->ListPresets()->size(), 2u);
}

TEST_F(ChampionshipExchangeTest, ImportOnAnotherInstallationRestoresTheChampionship) {
  Championship c = Full("Summer Cup 2026");
  auto doc = record::Parse(Export(c).body);
  ASSERT_TRUE(doc);
  // A payload field the file lacks takes the game's default.
  (*doc)["Presets"][1]["Data"].erase("Layout");
  const std::string file = doc->dump();
  // Gone from this installation, as if the file came from another.
  fs::remove_all(fs::path(dir_) / "championships");
  // With both folders gone there is no stored record to take private parts from, and no preset ID
  // is in use.
  fs::remove_all(fs::path(dir_) / "presets");

  auto w = Upload(file);
  ASSERT_EQ(w.status, 302) << w.body;
  Championship got = Reload(c);
  EXPECT_EQ(got.Name, "Summer Cup 2026");
  ASSERT_EQ(Items(got.Events).size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    const ChampionshipEvent& e = (*got.Events)[i];
    EXPECT_EQ(e.ID, (*c.Events)[i].ID) << i;
    ASSERT_TRUE(e.Preset) << i;
    // The import sets the owner itself, whatever the exported preset held.
    EXPECT_EQ(e.Preset->ChampionshipID, c.ID) << i;
    EXPECT_EQ(e.Preset->ChampionshipName, "Summer Cup 2026") << i;
  }
  const auto* data = (*got.Events)[1].Preset->Data.Get<FakeEvent>();
  ASSERT_NE(data, nullptr) << "read as the game's event";
  // The default of ExchangeGame, as the file no longer had this field.
  EXPECT_EQ(data->Layout, "national");
  // The value from the file, which wins over the default.
  EXPECT_EQ((*got.Events)[0].Preset->Data.Get<FakeEvent>()->Layout, "gp");
  EXPECT_EQ(Items((*got.Events)[1].Sessions).size(), 2u);
  // The sign-up request survives as the game's form, without the e-mail the file never held.
  EXPECT_EQ(Email(got), "");
  EXPECT_EQ(Items(got.RegistrationForm.RegistrationData.Requests)[0].Get<FakeRegistrationForm>()->Name, "Ann");
  EXPECT_FALSE(got.ServerPasswordOverride.T);
  EXPECT_TRUE(Items(got.Leaderboards)[0].Locked);
}

// Each case breaks one rule and must leave the championship and preset files exactly as they were.
// The records set up first supply IDs already in use: a preset owned by another championship, one
// owned by none, and a deleted one.
TEST_F(ChampionshipExchangeTest, RefusedImportsStoreNothing) {
  Championship c = Full("Summer Cup 2026");
  Championship other = Owning(Saved("Other", {fixture::Event({"Race"})}));
  Preset plain = fakechampionships::EventPreset({"Race"});
  ASSERT_TRUE(manager_->UpsertPreset(Context::Background(), plain));
  Championship gone = Owning(Saved("Gone", {fixture::Event({"Race"})}));
  const std::string gone_preset = Items(gone.Events)[0].ID.String();
  // The deleted preset must still count as taken, since CheckImportIDs reads the file whether or
  // not it is marked deleted.
  ASSERT_TRUE(manager_->DeletePreset(Context::Background(), gone_preset));

  auto exported = record::Parse(Export(c).body);
  ASSERT_TRUE(exported);
  // Each case starts from the export with new IDs throughout, so a failure
  // that stored anything would leave new records behind.
  auto with = [&](const std::function<void(record::Json&)>& change) {
    // Works on a copy, so the cases do not build on each other's changes. The case's own change
    // comes last and can therefore overwrite one of the new IDs.
    record::Json doc = *exported;
    doc["Championship"]["ID"] = Uuid::NewV4().String();
    for (record::Json& p : doc["Presets"]) p["ID"] = Uuid::NewV4().String();
    change(doc);
    return doc.dump();
  };
  const std::string other_preset = Items(other.Events)[0].ID.String();
  struct Case {
    // An empty error means that only the refusal itself is checked and the message is left open,
    // as for text that does not parse.
    std::string name, file, error;
  };
  const Case cases[] = {
      {"another championship's preset", with([&](record::Json& d) { d["Presets"][0]["ID"] = other_preset; }),
       "championships: export file preset " + other_preset + " is already in use"},
      {"a preset of no championship", with([&](record::Json& d) { d["Presets"][1]["ID"] = plain.ID.String(); }),
       "championships: export file preset " + plain.ID.String() + " is already in use"},
      {"a deleted preset of another championship", with([&](record::Json& d) { d["Presets"][0]["ID"] = gone_preset; }),
       "championships: export file preset " + gone_preset + " is already in use"},
      {"fewer presets than events", with([](record::Json& d) { d["Presets"].erase(1); }),
       "championships: export file has 2 events but 1 presets"},
      {"no presets at all", with([](record::Json& d) { d["Presets"] = nullptr; }),
       "championships: export file has 2 events but 0 presets"},
      {"a nil championship ID",
       with([](record::Json& d) { d["Championship"]["ID"] = "00000000-0000-0000-0000-000000000000"; }),
       "championship: championships: export file holds a nil ID"},
      {"a nil preset ID", with([](record::Json& d) { d["Presets"][1]["ID"] = "00000000-0000-0000-0000-000000000000"; }),
       "preset 1: championships: export file holds a nil ID"},
      {"a preset ID that is no UUID", with([](record::Json& d) { d["Presets"][0]["ID"] = "../manager"; }), ""},
      {"a championship ID that is no UUID", with([](record::Json& d) { d["Championship"]["ID"] = "x/../../y"; }), ""},
      {"no JSON", "{\"Championship\": ", ""},
      {"not an export", "[1, 2]", ""},
  };
  // Taken after all the setup, so any difference comes from an upload.
  const auto before = Files(dir_);
  for (const Case& k : cases) {
    auto w = Upload(k.file);
    EXPECT_EQ(w.status, 500) << k.name;
    // The page gives the same general text for each cause, so the exact reason is checked through
    // a direct call below.
    EXPECT_EQ(w.body, "could not import championship") << k.name;
    EXPECT_EQ(Files(dir_), before) << k.name;
    if (k.error.empty()) continue;
    auto direct = champs_->ImportChampionship(Context::Background(), k.file);
    ASSERT_FALSE(direct) << k.name;
    EXPECT_EQ(direct.error().Message(), k.error) << k.name;
  }
}

// The export is made while the game is still configured; only then is the name changed to one that
// is not registered. The import fails at the first preset, as it has no default payload to read it
// over.
TEST_F(ChampionshipExchangeTest, ImportNeedsTheConfiguredGame) {
  Championship c = Full("Summer Cup 2026");
  const std::string file = Export(c).body;
  ManagerConfig cfg;
  cfg.Game.Name = "No Such Game";
  SetConfig(cfg);
  auto got = champs_->ImportChampionship(Context::Background(), file);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrGameNotFound)) << got.error().Message();
}

TEST_F(ChampionshipExchangeTest, AnUploadOverTheLimitIsRefusedWhileRead) {
  const auto before = Files(dir_);
  // One byte over the 64 MiB the handler allows for a part, 67,108,865 in all. The size is written
  // out here, so it has to change along with kMaxImportBytes.
  auto w = Upload(std::string((size_t{64} << 20) + 1, ' '));
  EXPECT_EQ(w.status, 500);
  // This message comes from the form parsing step, which shows that the content never reached the
  // import.
  EXPECT_EQ(w.body, "could not parse upload form");
  EXPECT_EQ(Files(dir_), before);

  // An ordinary form post instead of a multipart one stops at the same step.
  auto none = Serve(admin, "POST", "/championship/import", "x=1");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body, "could not parse upload form") << "not a multipart form";
}

// The origin is read from the manager options, so they are saved before the export is requested.
TEST_F(ChampionshipExchangeTest, ExportSendsTheConfiguredOrigin) {
  Championship c = Full("Cup");
  ManagerOptions opts = NewManagerOptions("Exchange Game");
  opts.APIAccessControlAllowOrigin = "https://league.example";
  ASSERT_TRUE(manager_->UpsertManagerOptions(Context::Background(), opts));
  EXPECT_EQ(Export(c).headers.Get("Access-Control-Allow-Origin"), "https://league.example");
}

// Follows one existing picture and one missing picture through the export and back.
TEST_F(ChampionshipExchangeTest, DescriptionImagesTravelInsideTheFile) {
  // Must be the folder that the image code derives from the install path, or the picture would not
  // be found.
  const std::string images = dir_ + "/base/_manager/images";
  fs::create_directories(images);
  std::ofstream(images + "/logo.png", std::ios::binary) << summernote::testing::kPNG;
  Championship c = Full("Pictures");
  const std::string description =
      "<p>Welcome</p><img src=\"/manager/images/logo.png\"><img src=\"/manager/images/gone.png\">";
  c.Description = description;
  ASSERT_TRUE(store_->UpsertChampionship(Context::Background(), c));

  auto doc = record::Parse(Export(c).body);
  ASSERT_TRUE(doc);
  const std::string sent = (*doc)["Championship"]["Description"];
  // The description comes back as a whole HTML document, so the checks look for parts of it and do
  // not compare the full text.
  EXPECT_EQ(sent.rfind("<html>", 0), 0u) << sent;
  EXPECT_TRUE(Has(sent, "<img src=\"data:image/png;base64,iVBORw0KGgo")) << sent;
  EXPECT_TRUE(Has(sent, "<img src=\"/manager/images/gone.png\">")) << "a missing file keeps its address";
  // The export inlines images in its own copy only; the stored text keeps its short addresses.
  EXPECT_EQ(Reload(c).Description, description);

  fs::remove_all(fs::path(dir_) / "championships");
  fs::remove_all(fs::path(dir_) / "presets");
  // With the image folder gone as well, the picture can come back only from the data inside the
  // file.
  fs::remove_all(images);
  ASSERT_EQ(Upload(doc->dump()).status, 302);
  const std::string got = Reload(c).Description;
  std::smatch m;
  // The image returns under a newly made name of 36 hexadecimal digits and dashes plus its
  // extension, so the test captures the name to open the file.
  ASSERT_TRUE(std::regex_search(got, m, std::regex(R"re(<img src="/manager/images/([0-9a-f-]{36}\.png)">)re"))) << got;
  std::ifstream in(images + "/" + m[1].str(), std::ios::binary);
  // Compares the bytes, so the picture has to survive the trip through the file unchanged.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), summernote::testing::kPNG);
  EXPECT_TRUE(Has(got, "<img src=\"/manager/images/gone.png\">"));
}

// A failed image write must not fail the import: the description keeps its data URI and the
// championship is still saved.
TEST_F(ChampionshipExchangeTest, AnImageThatCannotBeWrittenStaysInlined) {
  fs::create_directories(dir_ + "/scratch");
  std::ofstream(dir_ + "/scratch/i.png", std::ios::binary) << summernote::testing::kPNG;
  // Gets the data URI from the image code itself, so the test does not depend on a spelling of its
  // own.
  auto uri = summernote::MigrateDiskImageToBase64(dir_ + "/scratch/i.png");
  ASSERT_TRUE(uri) << uri.error().Message();
  Championship c = Full("Pictures");
  c.Description = "<p><img src=\"" + *uri + "\"></p>";
  ASSERT_TRUE(store_->UpsertChampionship(Context::Background(), c));
  const std::string file = Export(c).body;
  // A file where the image folder should be.
  fs::create_directories(dir_ + "/base/_manager");
  // A plain file of this name keeps the folder from being created, so the write fails without any
  // change to access rights.
  std::ofstream(dir_ + "/base/_manager/images") << "not a folder";

  ASSERT_EQ(Upload(file).status, 302);
  EXPECT_TRUE(Has(Reload(c).Description, "<img src=\"" + *uri + "\">"));
}

}  // namespace
}  // namespace orvalo::championships
