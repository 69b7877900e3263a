// The server options page with the game's own form, through the real route
// table, form engine and templates, over a server of the adapter.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "games/assettocorsaevo/content/content.h"
#include "games/assettocorsaevo/data/defaults/defaults.h"
#include "games/assettocorsaevo/game.h"
#include "orvalo/app/pages_fixture_test.h"
#include "orvalo/base_handler.h"
#include "orvalo/base_install.h"
#include "orvalo/multiserver.h"
#include "orvalo/permission_keys.h"
#include "orvalo/server_options_form.h"
#include "pkg/formhelpers/validators/validators.h"
#include "tests/fakeserver/doubles.h"
#include "tests/posted_form.h"

namespace orvalo::assettocorsaevo {
namespace {

namespace fs = std::filesystem;
namespace v = formhelpers::validators;
using fixture::Has;
using httprouter::Recorder;

constexpr const char* kPage = "/server/0/options";
constexpr const char* kSaved = "Server options successfully saved!";
constexpr const char* kRefused =
    "There were some errors in the Server Options data you entered. Please correct the errors and try again.";

// Each test runs a fleet over its own copy of the fixture content, with a group that may edit
// server options without being the admin group. Shown and Post play the browser: a test fetches
// the page, changes a few of the fields it was shown and posts them all back, so the form's own
// output is tested along with its input.
class ServerOptionsPageTest : public fixture::PagesTest {
 protected:
  void SetUp() override {
    game_ = NewGame();
    SetUpPages("acevo-options", game_, [&](RouterParts& parts) {
      const std::string base = dir_ + "/base";
      fs::create_directories(base);
      // The content is copied into the test's own directory, which serves as the install folder,
      // so that nothing a test writes there touches the shared fixtures.
      for (const auto& e : fs::directory_iterator(testdoubles::ContentFixtureDir())) {
        fs::copy(e.path(), fs::path(base) / e.path().filename(), fs::copy_options::recursive);
      }
      std::ofstream(fs::path(base) / kExecutable) << "exe";
      SetBaseServerInstallPath(base);
      fleet_ = std::make_shared<MultiGridwarden>(MultiGridwarden::Deps{NewBaseHandler(renderer_), game_, store_, base});
      ASSERT_TRUE(fleet_->LoadServers());
      for (const ServerPtr& server : fleet_->GetServers()) {  // as start-up does
        ASSERT_TRUE(server->GetGame()->Init(*server));
        ASSERT_TRUE(server->GetGame()->OnStart());
      }
      parts.fleet = fleet_;
    });
    ASSERT_TRUE(content::LoadCars(testdoubles::ContentFixtureDir()));
    ASSERT_TRUE(content::LoadTracks(testdoubles::ContentFixtureDir()));

    // Not the admin group, but granted the options page.
    permissions::Group organisers = PermissionsApp().NewGroup();
    // The single permission added here is what opens the page to this group, which shows that
    // access does not hang on being an admin.
    organisers.Name = "Organisers";
    organisers.AddPermission(PermissionServerOptionsEdit);
    ASSERT_TRUE(store_->UpsertGroup(ctx_, organisers));
    organisers_ = organisers.ID();
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early, so the fleet may be null. It is closed before
    // the base class cleans up, since it works on that class's store and directory.
    if (fleet_) fleet_->Close();
    PagesTest::TearDown();
  }

  // What the browser posts for the page it was shown.
  formulate::FormValues Shown(fixture::PageBrowser& b) {
    Recorder w = Do(b, "GET", kPage);
    EXPECT_EQ(w.status, 200) << w.body.substr(0, 500);
    // Parsing starts at the first form tag. On a page without one, find returns npos and substr
    // throws, which fails the test.
    return testing::PostedForm(w.body.substr(w.body.find("<form")));
  }
  Recorder Post(fixture::PageBrowser& b, const formulate::FormValues& posted) {
    return Do(b, "POST", kPage, testing::Urlencoded(posted));
  }
  data::ServerOptions Stored() {
    // Starts from the defaults because loading lays the stored keys over what the object already
    // holds.
    data::ServerOptions o = defaults::ServerOptions();
    EXPECT_TRUE(NewServerStore(store_, 0)->LoadServerOptions(o));
    return o;
  }
  // The file's presence is the sign of a save, so a test that looks for it more than once has to
  // remove it in between.
  bool Saved() const { return fs::exists(fs::path(dir_) / "servers" / "server_0" / "serverOptions.json"); }

  std::shared_ptr<Game> game_;
  std::shared_ptr<MultiGridwarden> fleet_;
  GroupID organisers_;
};

// Builds the names that the form posts, such as "ServerOptions.NetworkSettingsSection.TCPPort".
std::string FieldName(std::string_view section, std::string_view field) {
  return "ServerOptions." + std::string(section) + "." + std::string(field);
}

TEST_F(ServerOptionsPageTest, TheFormShowsTheDefaultsToWhoeverMayEditOptions) {
  for (const GroupID& group : std::vector<GroupID>{permissions::AdminGroupID, organisers_}) {
    auto b = As("user", group);
    Recorder w = Do(b, "GET", kPage);
    ASSERT_EQ(w.status, 200) << w.body.substr(0, 500);
    for (const char* s : {"Server Details", "Network Settings", "Blocklist",
                          "Drivers added to this blocklist will not be able to enter this server.",
                          "Restart Current Event on Server Crash", "The name shown in the Server Lobby.",
                          "TCP Port and UDP Port must be set to the same number.", "Blocked Driver", "fa-plus",
                          R"(pattern="^([0-9]{17})?$")"}) {
      EXPECT_TRUE(Has(w.body, s)) << s;
    }
    for (const char* p : {"DriverPassword", "SpectatorPassword", "AdminPassword"}) {
      EXPECT_TRUE(Has(w.body, "type=\"password\" name=\"" + FieldName("ServerDetailsSection", p) + "\"")) << p;
    }
    // Reads the fields back as a browser would send them. Each is compared as a whole list, so a
    // field that appears twice on the page fails too.
    formulate::FormValues posted = testing::PostedForm(w.body.substr(w.body.find("<form")));
    EXPECT_EQ(posted[FieldName("ServerDetailsSection", "ServerName")], std::vector<std::string>{"Assetto Corsa EVO Server"});
    EXPECT_EQ(posted[FieldName("ServerDetailsSection", "MaxPlayers")], std::vector<std::string>{"16"});
    EXPECT_EQ(posted[FieldName("ServerDetailsSection", "ServerListSessionType")],
              std::vector<std::string>{"MultiplayerServerListSessionType_RANKED"});
    EXPECT_EQ(posted[FieldName("ServerDetailsSection", "RestartCurrentEventOnServerCrash")], std::vector<std::string>{"0"});
    // The show key "adminOnly" holds for every user who may open the page.
    EXPECT_EQ(posted[FieldName("NetworkSettingsSection", "TCPPort")], std::vector<std::string>{"9800"});
    EXPECT_EQ(posted[FieldName("NetworkSettingsSection", "UDPPort")], std::vector<std::string>{"9800"});
    EXPECT_EQ(posted[FieldName("NetworkSettingsSection", "HTTPPort")], std::vector<std::string>{"9801"});
    // The form asks the opposite of what is stored: NoLobby is false by default, so the page shows
    // RegisterToLobby as "1".
    EXPECT_EQ(posted[FieldName("NetworkSettingsSection", "RegisterToLobby")], std::vector<std::string>{"1"});
  }
  // Others are turned away.
  auto writer = As("writer", permissions::WriteGroupID);
  Recorder w = Do(writer, "GET", kPage);
  // A user without the permission gets a redirect, not an error page.
  EXPECT_EQ(w.status, 302);
  EXPECT_FALSE(Saved());
}

// Follows one save all the way: from the posted form to the stored options, then to the start
// command and the config files written for the game server.
TEST_F(ServerOptionsPageTest, ASaveReachesTheNextStart) {
  auto b = As("organiser", organisers_);
  formulate::FormValues posted = Shown(b);
  posted[FieldName("ServerDetailsSection", "ServerName")] = {"Night Owls"};
  posted[FieldName("ServerDetailsSection", "DriverPassword")] = {"drive"};
  // Both ports change together, as the form refuses a TCP port that differs from the UDP port.
  posted[FieldName("NetworkSettingsSection", "TCPPort")] = {"9700"};
  posted[FieldName("NetworkSettingsSection", "UDPPort")] = {"9700"};
  posted[FieldName("NetworkSettingsSection", "RegisterToLobby")] = {"0"};
  // Two blocked drivers, the first without a Steam ID yet.
  posted[FieldName("BlocklistSection", "BlocklistedSteamIDs") + ".repeatable-count"] = {"2"};
  // Rows of the repeatable list share plain field names and are matched by position, so each list
  // needs one value per row, empty ones included: Ann gets "" and "", Bob his ID and "rude".
  posted["Name"] = {"Ann", "Bob"};
  posted["SteamID"] = {"", "76561198000000002"};
  posted["Reason"] = {"", "rude"};
  Recorder w = Post(b, posted);
  ASSERT_EQ(w.status, 200) << w.body.substr(0, 500);
  EXPECT_TRUE(Has(w.body, kSaved)) << w.body;

  data::ServerOptions o = Stored();
  EXPECT_EQ(o.ServerConfig.ServerName, "Night Owls");
  EXPECT_EQ(o.ServerConfig.DriverPassword, "drive");
  // The form has no field for the internal ports; a save sets them to the listener ports, here
  // 9700.
  EXPECT_EQ(o.ServerConfig.ServerTCPInternalPort, 9700);
  EXPECT_EQ(o.ServerConfig.ServerUDPInternalPort, 9700);
  EXPECT_TRUE(o.ServerFlags.NoLobby);
  // Both rows are stored, the one without a Steam ID as well; the entry list checked further down
  // leaves that one out.
  EXPECT_EQ(o.GridwardenServerOptions.BlockListedSteamIDs.size(), 2u);

  auto server = fleet_->FindServerByID(0);
  ASSERT_TRUE(server);
  GameServer& gs = *(*server)->GetGame();
  Preset p = NewPreset("Sprint");
  p.Data = record::Any::Of(defaults::Event());
  auto cmd = gs.GetCommand(ctx_, (*server)->GetInstallPath(), p);
  ASSERT_TRUE(cmd);
  // RegisterToLobby "0" was stored as NoLobby, which reaches the game server as its last argument.
  EXPECT_EQ(cmd->Args.back(), "-no_lobby");
  auto options = LoadServerOptionsOrDefaults(*game_, *NewServerStore(store_, 0));
  ASSERT_TRUE(options);
  // The files are picked by position below: the first holds the server's config and the third the
  // entry list, so a change of their order breaks these checks.
  auto files = gs.FinalConfigFiles(*options, p);
  ASSERT_TRUE(files) << files.error().Message();
  std::string entries;
  ASSERT_TRUE((*files)[2].Encoder(*(*files)[2].Data, entries));
  // Bob's ID stands alone, since an empty ID blocks nobody and is dropped from the list.
  EXPECT_EQ(nlohmann::json::parse(entries)["steamid_blacklist"], nlohmann::json::array({"76561198000000002"}));
  std::string config;
  ASSERT_TRUE((*files)[0].Encoder(*(*files)[0].Data, config));
  EXPECT_EQ(nlohmann::json::parse(config)["server_tcp_listener_port"], 9700);
}

// Each case names just the fields that differ from the page as shown. The ports case, for example,
// sets UDP to 9701 and leaves TCP at its default of 9800, which is enough for a refusal.
TEST_F(ServerOptionsPageTest, RefusedPostsSaveNothingAndSayWhy) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> set;  // (section.field, value)
    std::string message;  // empty: saved
  } cases[] = {
      {"ports differ", {{"NetworkSettingsSection.UDPPort", "9701"}}, std::string(v::kPortsMessage)},
      {"driver and admin password equal",
       {{"ServerDetailsSection.DriverPassword", "same"}, {"ServerDetailsSection.AdminPassword", "same"}},
       std::string(v::kPasswordsMessage)},
      {"spectator and admin password equal",
       {{"ServerDetailsSection.SpectatorPassword", "x"}, {"ServerDetailsSection.AdminPassword", "x"}},
       std::string(v::kPasswordsMessage)},
      {"three different passwords",
       {{"ServerDetailsSection.DriverPassword", "a"},
        {"ServerDetailsSection.SpectatorPassword", "b"},
        {"ServerDetailsSection.AdminPassword", "c"}},
       ""},
      {"empty passwords never clash", {}, ""},
      {"a list session type never offered",
       {{"ServerDetailsSection.ServerListSessionType", "MultiplayerServerListSessionType_\"><b>"}},
       std::string(v::kOptionMessage)},
      {"a port that is no number", {{"NetworkSettingsSection.TCPPort", "97o0"}, {"NetworkSettingsSection.UDPPort", "97o0"}},
       "must be a whole number"},
      {"a port beyond the field", {{"NetworkSettingsSection.HTTPPort", "99999999999"}}, "must be between"},
  };
  auto b = As("admin", permissions::AdminGroupID);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a file saved by an earlier case would make Saved() true for a later refusal,
    // and the page would start from that case's values.
    fs::remove(fs::path(dir_) / "servers" / "server_0" / "serverOptions.json");
    formulate::FormValues posted = Shown(b);
    // The new name goes into each case: after a save it must be in the store, after a refusal it
    // must still be in the form.
    posted[FieldName("ServerDetailsSection", "ServerName")] = {"Renamed"};
    // The table leaves out the common prefix, so "NetworkSettingsSection.UDPPort" becomes
    // "ServerOptions.NetworkSettingsSection.UDPPort".
    for (const auto& [field, value] : c.set) posted["ServerOptions." + field] = {value};
    Recorder w = Post(b, posted);
    // Refused posts answer 200 as well, so the message on the page, not the status, tells the two
    // outcomes apart.
    ASSERT_EQ(w.status, 200) << w.body.substr(0, 500);
    if (c.message.empty()) {
      EXPECT_TRUE(Has(w.body, kSaved));
      EXPECT_EQ(Stored().ServerConfig.ServerName, "Renamed");
      continue;
    }
    EXPECT_TRUE(Has(w.body, kRefused));
    EXPECT_TRUE(Has(w.body, c.message)) << w.body;
    EXPECT_TRUE(Has(w.body, "value=\"Renamed\"")) << "the typed values stay on the page";
    EXPECT_FALSE(Saved());
  }
}

// The intro asks the server name only; what it does not show keeps its stored value.
TEST_F(ServerOptionsPageTest, TheIntroAsksTheNameAndKeepsTheRest) {
  data::ServerOptions stored = defaults::ServerOptions();
  stored.ServerConfig.ServerTCPListenerPort = stored.ServerConfig.ServerUDPListenerPort = 9700;
  // Differs from the listener ports on purpose, so that the check at the end can see the save
  // bring it into line with them.
  stored.ServerConfig.ServerTCPInternalPort = 9123;
  stored.ServerFlags.NoLobby = true;
  stored.GridwardenServerOptions.BlockListedSteamIDs = {{"Ann", "76561198000000001", ""}};
  ASSERT_TRUE(NewServerStore(store_, 0)->UpsertServerOptions(ctx_, stored));

  // Runs one request against the options passed in. The form value is made from those options each
  // time, so fields that the intro does not show go in with their stored values and come back
  // unchanged. The options are altered just when the form has passed.
  auto serve = [&](httpd::Request r, ConfigFile& options) {
    auto value = ServerOptionsFormValue(options, *game_);
    EXPECT_TRUE(value);
    ServerOptionsForm form{std::move(*value), DefaultPerServerOptions(), {}};
    Recorder w;
    BuiltForm built = BuildForm(r, w, record::Ref::Of(form), true);
    EXPECT_TRUE(built.status);
    if (built.passed) {
      EXPECT_TRUE(ApplyServerOptionsForm(options, form.ServerOptions));
    }
    return built;
  };
  auto options = LoadServerOptionsOrDefaults(*game_, *NewServerStore(store_, 0));
  ASSERT_TRUE(options);
  BuiltForm shown = serve(httprouter::NewRequest("GET", "/intro/server-options"), *options);
  EXPECT_TRUE(Has(shown.html, "name=\"" + FieldName("ServerDetailsSection", "ServerName") + "\""));
  // These are searched for as bare names anywhere in the HTML, so a label or an id containing one
  // would fail the check as well.
  for (const char* hidden : {"MaxPlayers", "DriverPassword", "TCPPort", "RegisterToLobby", "repeatable-count"}) {
    EXPECT_FALSE(Has(shown.html, hidden)) << hidden;
  }

  httpd::Request post = httprouter::NewRequest("POST", "/intro/server-options");
  post.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  // The name is the sole field posted; in this encoding "+" stands for a space, so it arrives as
  // "First Server".
  post.body = "ServerOptions.ServerDetailsSection.ServerName=First+Server";
  BuiltForm saved = serve(std::move(post), *options);
  ASSERT_TRUE(saved.passed);
  // A cast to a reference throws when the data is of another type, so the test fails here instead
  // of reading through a null pointer.
  const auto& o = dynamic_cast<const data::ServerOptions&>(*options->Data);
  EXPECT_EQ(o.ServerConfig.ServerName, "First Server");
  EXPECT_EQ(o.ServerConfig.MaxPlayers, 16);
  EXPECT_EQ(o.ServerConfig.ServerTCPListenerPort, 9700);
  EXPECT_EQ(o.ServerConfig.ServerTCPInternalPort, 9700) << "the internal ports follow the listener ports";
  EXPECT_TRUE(o.ServerFlags.NoLobby);
  EXPECT_EQ(o.GridwardenServerOptions.BlockListedSteamIDs.size(), 1u);
}

}  // namespace
}  // namespace orvalo::assettocorsaevo
