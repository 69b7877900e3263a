// The game server's answers for one start: files, command, ports, downloads.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "games/assettocorsaevo/content/content.h"
#include "games/assettocorsaevo/data/defaults/defaults.h"
#include "games/assettocorsaevo/config/encoder.h"
#include "games/assettocorsaevo/forms/forms.h"
#include "games/assettocorsaevo/game_fixture_test.h"
#include "games/assettocorsaevo/result_download.h"
#include "libs/httprouter/testing.h"
#include "orvalo/manager_options_record.h"
#include "pkg/portutil/portutil.h"

namespace orvalo::assettocorsaevo::testing {
namespace {

using fixture::ReadFile;

// Exercises one server object through the steps of a start: the command line, the port choice, the
// config files written for the game, the result download and the content reload after an update.
// The tests make servers with the fixture's MakeServer, put options in the store and read them
// back with OptionsOf, then compare encoded JSON instead of structs. Presets come from
// EventPreset, and a test swaps or edits the payload to reach the refused and converted cases. The
// car and track tables are reached through free functions, so servers in one process share them,
// which the last test depends on.
struct OtherPayload {
  int X = 0;
};
ORVALO_RECORD(OtherPayload, ORVALO_FIELD(X));

// Each call gives a preset with a new ID and the default event as payload, so a test that edits
// one does not affect the next. The name matters because it ends up in the server name.
Preset EventPreset(std::string name = "Sunday Sprint") {
  Preset p;
  p.ID = Uuid::NewV4();
  p.Name = std::move(name);
  p.Data = record::Any::Of(defaults::Event());
  return p;
}

// Runs the file's own encoder, so the checks see the JSON keys the game reads. A failed encode is
// only recorded by EXPECT_TRUE; the parse still runs on whatever text holds.
nlohmann::json Encoded(const ConfigFile& f) {
  std::string text;
  EXPECT_TRUE(f.Encoder(*f.Data, text));
  return nlohmann::json::parse(text);
}

TEST_F(GameServerTest, CommandRunsTheServerThroughWine) {
  struct Case {
    const char* name;
    std::optional<bool> no_lobby;  // none: no stored options
    std::vector<std::string> extra;
  } cases[] = {
      {"no options file", std::nullopt, {}},
      {"lobby on", false, {}},
      {"lobby off", true, {"-no_lobby"}},
  };
  // Every case gets its own server number, so options stored for one case cannot leak into the
  // next. The first case stores nothing and still expects a command, so a missing options file is
  // no error.
  int id = 0;
  for (const Case& c : cases) {
    GameServerImpl& s = MakeServer(id);
    if (c.no_lobby) {
      data::ServerOptions o = defaults::ServerOptions();
      o.ServerFlags.NoLobby = *c.no_lobby;
      StoreOptions(id, o);
    }
    const std::string folder = server(id)->GetInstallPath();
    auto cmd = s.GetCommand(ctx_, folder, EventPreset());
    ASSERT_TRUE(cmd) << c.name;
    EXPECT_EQ(cmd->Path, "wine");
    // The whole argument vector is compared, so order counts: the two file pairs come first and
    // the lobby switch last. The program run by wine is itself the first argument, since Path
    // holds only wine.
    std::vector<std::string> want{folder + "/AssettoCorsaEVOServer.exe", "-configjson", "server_config.json",
                                  "-seasonjson", "season_definition.json"};
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(cmd->Args, want) << c.name;
    EXPECT_EQ(cmd->Dir, folder);
    EXPECT_TRUE(cmd->Env.empty()) << "the manager's environment is inherited";
    ++id;
  }

  // Options that do not decode refuse the command.
  ASSERT_TRUE(store_->Disk().Write(NewServerStore(store_, 0)->Path("serverOptions.json"),
                                   R"({"ServerFlags": {"NoLobby": "yes"}})"));
  // Server 0 had no options file and gave a command above. The same kind of preset now fails
  // because NoLobby holds a string where a bool is needed.
  EXPECT_FALSE(servers_[0]->GetGame()->GetCommand(ctx_, "/x", EventPreset()));
}

TEST_F(GameServerTest, NewServersTakeTheFirstTwoFreePorts) {
  // The expected numbers below are fixed, so the test is skipped when either port is taken for TCP
  // or UDP on this machine; a busy port would change the choice.
  for (uint16_t p : {9600, 9601}) {
    if (!portutil::FreeForTCP(p) || !portutil::FreeForUDP(p)) GTEST_SKIP() << "port " << p << " is in use here";
  }
  GameServerImpl& s = MakeServer();
  ConfigFile options = game_->DefaultServerConfig();
  // The ports are written into the passed options, which is why the checks read that same object
  // afterwards.
  ASSERT_TRUE(s.SetupPorts(options, {}));
  const auto& c = dynamic_cast<data::ServerOptions&>(*options.Data).ServerConfig;
  EXPECT_EQ(c.ServerHTTPPort, 9600);
  EXPECT_EQ(c.ServerTCPListenerPort, 9601);
  // TCP and UDP have separate port spaces, so both listeners can share 9601 and two numbers serve
  // three listeners.
  EXPECT_EQ(c.ServerUDPListenerPort, 9601);
  EXPECT_EQ(c.ServerTCPInternalPort, 9800);  // the internal ports keep their values
  EXPECT_EQ(c.ServerUDPInternalPort, 9800);
  // Only the three public listeners are listed for opening; the two internal ports on 9800 are
  // left out.
  EXPECT_EQ(s.PortsToOpen(options).second, (Ports{{"UDP Port", 9601}, {"TCP Port", 9601}, {"HTTP (TCP) Port", 9600}}));
}

TEST_F(GameServerTest, FinalConfigFilesForOneStart) {
  GameServerImpl& s = MakeServer();
  data::ServerOptions stored = defaults::ServerOptions();
  stored.ServerConfig.ServerName = "Night Owls";
  stored.ServerConfig.ServerHTTPPort = 9911;
  StoreOptions(0, stored);
  std::string seen_championship;
  // Answers with an empty name, as for a championship that no longer exists, and records the ID so
  // the test can tell that the lookup ran.
  game_->Lookups().championship_name = [&](const Uuid& id) {
    seen_championship = id.String();
    return std::string();  // deleted since
  };
  const std::string folder = server()->GetInstallPath();

  struct Case {
    const char* name;
    std::function<void(Preset&)> change;
    std::string server_name;
  } cases[] = {
      {"plain event", [](Preset&) {}, "Night Owls - Sunday Sprint"},
      {"pre-championship practice keeps its own championship name",
       [](Preset& p) {
         // With this flag the name carried by the preset itself is used, so the suffix becomes
         // Winter Cup instead of the preset's name, and no championship ID is needed.
         p.IsPreChampionshipPractice = true;
         p.ChampionshipName = "Winter Cup";
       },
       "Night Owls - Winter Cup"},
      {"deleted championship", [](Preset& p) { p.ChampionshipID = Uuid::NewV4(); }, "Night Owls - Sunday Sprint"},
  };
  for (const Case& c : cases) {
    // Preset and options are made anew for each case, because the change edits the preset and
    // FinalConfigFiles can replace its payload.
    Preset p = EventPreset();
    c.change(p);
    ConfigFile options = OptionsOf(0);
    auto files = s.FinalConfigFiles(options, p);
    ASSERT_TRUE(files) << c.name << ": " << files.error().Message();
    // This must be an ASSERT, since the lines below index the three files.
    ASSERT_EQ(files->size(), 3u);
    EXPECT_EQ((*files)[0].Name, "Server Config");
    EXPECT_EQ((*files)[0].Location, "server_config.json");
    EXPECT_EQ((*files)[1].Name, "Season Config");
    EXPECT_EQ((*files)[1].Location, "season_definition.json");
    EXPECT_EQ((*files)[2].Name, "Entry List");
    EXPECT_EQ((*files)[2].Location, "entry_list.json");
    nlohmann::json config = Encoded((*files)[0]);
    EXPECT_EQ(config["server_name"], c.server_name) << c.name;
    // The paths inside the config are built from the install folder, while the Location values
    // above are bare file names. The results path keeps its closing slash.
    EXPECT_EQ(config["results_path"], folder + "/results/");
    EXPECT_EQ(config["entry_list_path"], folder + "/entry_list.json");
    EXPECT_EQ(Encoded((*files)[1])["event"]["track"], defaults::Event().EventConfig.Event.Track);
    // Creating the results folder is a side effect of FinalConfigFiles. The mask with perms::all
    // keeps only the nine rwx bits, so special mode bits do not disturb the comparison with 0755.
    EXPECT_TRUE(fs::is_directory(folder + "/results"));
    EXPECT_EQ(fs::status(folder + "/results").permissions() & fs::perms::all, fs::perms(0755));
    // The status address is loopback plus the HTTP port, here the 9911 stored at the top of the
    // test.
    EXPECT_EQ(s.StatusHost(), "127.0.0.1:9911");
  }
  // Without this check the deleted-championship case would also pass if the lookup were never
  // asked.
  EXPECT_FALSE(seen_championship.empty());

  // A name template that fails keeps the stored name.
  PerServerOptions per = DefaultPerServerOptions();
  per.ServerName.UseServerNameTemplate = true;
  // The action is never closed, so the template cannot be parsed.
  per.ServerName.ServerNameTemplate = "{{ .Broken";
  ASSERT_TRUE(server()->GetStore()->UpsertPerServerOptions(ctx_, per));
  Preset p = EventPreset();
  auto files = s.FinalConfigFiles(OptionsOf(0), p);
  ASSERT_TRUE(files);
  // The event suffix is dropped as well: the result is the bare stored name, not Night Owls -
  // Sunday Sprint.
  EXPECT_EQ(Encoded((*files)[0])["server_name"], "Night Owls");
}

TEST_F(GameServerTest, PayloadsThatAreNoEvent) {
  GameServerImpl& s = MakeServer();
  const std::string results = server()->GetInstallPath() + "/results";
  // Starts without a results folder, so the later exists checks show whether a refused call
  // created one.
  fs::remove_all(results);

  Preset other = EventPreset();
  // A registered record of another type: the payload is readable, yet it is neither an event nor
  // quick-race options.
  other.Data = record::Any::Of(OtherPayload{7});
  auto files = s.FinalConfigFiles(OptionsOf(0), other);
  ASSERT_FALSE(files);
  EXPECT_TRUE(files.error().Is(ErrPresetEncodingIncorrect));
  EXPECT_EQ(files.error().Message(), "assettocorsaevo: preset encoding is incorrect");
  EXPECT_FALSE(fs::exists(results)) << "nothing is written for a refused payload";

  // The quick-race options become an event, which replaces the preset's data.
  ASSERT_TRUE(content::LoadTracks(base_));
  // Turning quick options into an event needs the loaded tracks and cars, so both tables are
  // filled before the first conversion.
  ASSERT_TRUE(content::LoadCars(base_));
  Preset quick = EventPreset("Quick Preset");
  forms::QuickOptions lost = defaults::DefaultQuickEvent();
  // Only the layout is wrong here; the rest stays at the defaults, so the error can be pinned to
  // the track lookup.
  lost.Layout = forms::LayoutSelect("no-such-track-layout");
  quick.Data = record::Any::Of(lost);
  files = s.FinalConfigFiles(OptionsOf(0), quick);
  ASSERT_FALSE(files);
  EXPECT_TRUE(files.error().Is(content::ErrTrackNotFound)) << files.error().Message();
  EXPECT_FALSE(fs::exists(results));
  // The conversion has to succeed before the payload is replaced; otherwise a failed start would
  // lose what the user picked.
  EXPECT_NE(quick.Data.Get<forms::QuickOptions>(), nullptr) << "a refused conversion leaves the payload";

  forms::QuickOptions picked = defaults::DefaultQuickEvent();
  // The layout key joins a track with a game type. Index 4 is the fifth race weekend track of the
  // loaded content, which the checks below expect to be Monza, so reordering that data breaks
  // them.
  picked.Layout = forms::LayoutSelect(content::TrackKey(content::RaceWeekendTracks()->at(4), config::kGameTypeRaceWeekend));
  picked.Cars = {"preset_m2_mech_2"};
  quick.Data = record::Any::Of(picked);
  files = s.FinalConfigFiles(OptionsOf(0), quick);
  ASSERT_TRUE(files) << files.error().Message();
  // The caller's preset now holds an event instead of quick options, so FinalConfigFiles changes
  // its argument and does not work on a private copy.
  ASSERT_NE(quick.Data.Get<data::Event>(), nullptr);
  EXPECT_EQ(quick.Data.Get<data::Event>()->EventConfig.Event.Track, "Monza");
  EXPECT_EQ(Encoded((*files)[1])["event"]["track"], "Monza");

  // A preset with no payload at all is refused with the same error as one of the wrong type.
  Preset empty;
  EXPECT_TRUE(s.FinalConfigFiles(OptionsOf(0), empty).error().Is(ErrPresetEncodingIncorrect));
}

TEST_F(GameServerTest, MissingBalanceOfPerformancePresetStartsWithoutIt) {
  GameServerImpl& s = MakeServer();
  Preset p = EventPreset();
  // Get returns a pointer into the preset's payload, so the edit below changes p itself.
  auto* event = p.Data.Get<data::Event>();
  event->GridwardenData.BalanceOfPerformancePresetID = Uuid::NewV4().String();
  ASSERT_FALSE(event->ServerConfig.AllowedCarsListFull.empty());
  // The name is copied now so that the balance preset made later matches the first allowed car.
  const std::string car = event->ServerConfig.AllowedCarsListFull[0].CarName;
  std::vector<std::string> asked;
  game_->Lookups().balance_of_performance = [&](const std::string& id) -> std::optional<data::BalanceOfPerformancePreset> {
    asked.push_back(id);
    return std::nullopt;
  };
  auto files = s.FinalConfigFiles(OptionsOf(0), p);
  ASSERT_TRUE(files);
  // One start asks for the preset once, and an unknown ID leaves the ballast at 0 instead of
  // failing the start.
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(Encoded((*files)[0])["allowed_cars_list_full"][0]["ballast"], 0);

  data::BalanceOfPerformancePreset bop;
  // Ballast 25 and restrictor 0.5 for the first allowed car. The event is the same as before and
  // only the lookup's answer differs, so the 25 below must come from this entry.
  bop.Cars = {config::Car{car, 25, 0.5}};
  game_->Lookups().balance_of_performance = [&](const std::string&) { return std::optional(bop); };
  files = s.FinalConfigFiles(OptionsOf(0), p);
  ASSERT_TRUE(files);
  EXPECT_EQ(Encoded((*files)[0])["allowed_cars_list_full"][0]["ballast"], 25);
}

TEST_F(GameServerTest, ResultDownloadServesOnlyFilesOfTheResultsFolder) {
  MakeServer();
  const std::string folder = server()->GetInstallPath();
  fs::create_directories(folder + "/results");
  std::ofstream(folder + "/results/result_1.json") << R"({"ok": true})";
  // A real file beside the results folder: the 404 for the name that climbs out of the folder then
  // comes from refusing the name, not from a missing file.
  std::ofstream(folder + "/secret.json") << "no";
  ResultDownloadHandler h({folder, server()->GetStore()});

  struct Case {
    std::string name;
    int status;
  } cases[] = {
      {"result_1.json", 200}, {"..", 404},           {".", 404},         {"../secret.json", 404},
      {"a/b", 404},           {"a\\b", 404},         {"x\".json", 404},  {"x\r\nSet-Cookie: a=b", 404},
      {"missing.json", 404},  {"", 404},
  };
  for (const Case& c : cases) {
    httpd::Request r = httprouter::NewRequest("GET", "/server/0/results/download/x");
    // The name is set directly as the route parameter while the URL stays constant, so slashes,
    // quotes and line breaks reach the handler as they are.
    r.params["fileName"] = c.name;
    httprouter::Recorder w;
    h.Download(w, r);
    EXPECT_EQ(w.status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(w.body, R"({"ok": true})");
      EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
      // The file name is placed between quotes in this header, which is why names holding a quote
      // or a line break are among the refused cases.
      EXPECT_EQ(w.headers.Get("Content-Disposition"), "attachment; filename=\"result_1.json\"");
      EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), "");
    } else {
      // Refused names and missing files get the same body, so the reply does not tell them apart.
      EXPECT_EQ(w.body, "Not Found") << c.name;
      EXPECT_EQ(w.headers.Get("Content-Disposition"), "") << c.name;
    }
  }

  // The handler built above is reused after each options change, so it has to read the manager
  // options per request. An origin of null yields no header value.
  for (auto [origin, want] : {std::pair{"https://league.example", "https://league.example"}, {"null", ""}}) {
    auto opts = store_->LoadManagerOptions();
    ASSERT_TRUE(opts);
    opts->APIAccessControlAllowOrigin = origin;
    ASSERT_TRUE(store_->UpsertManagerOptions(ctx_, *opts));
    httpd::Request r = httprouter::NewRequest("GET", "/server/0/results/download/result_1.json");
    r.params["fileName"] = "result_1.json";
    httprouter::Recorder w;
    h.Download(w, r);
    EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), want) << origin;
  }
}

TEST_F(GameServerTest, PostUpdateReloadsTheContentOnServerZeroOnly) {
  GameServerImpl& zero = MakeServer(0);
  MakeServer(1);
  GameServerImpl& two = MakeServer(2);
  ASSERT_TRUE(content::LoadCars(base_));
  ASSERT_TRUE(content::LoadTracks(base_));
  const size_t cars = content::Cars()->size();
  // Makes sure there is something to lose: if the table were empty from the start, the drop to 0
  // below would prove nothing.
  ASSERT_GT(cars, 1u);
  std::ofstream(fs::path(base_) / "cars.json") << R"({"Cars": []})";
  // Server 2 reports success but does not reload, so the old count stays although the file on disk
  // now lists no cars.
  ASSERT_TRUE(two.PostUpdate());
  EXPECT_EQ(content::Cars()->size(), cars);
  ASSERT_TRUE(zero.PostUpdate());
  EXPECT_EQ(content::Cars()->size(), 0u);
  // Server 0 also needs this file for its reload; with it gone, PostUpdate reports a failure.
  fs::remove(fs::path(base_) / "events_practice.json");
  EXPECT_FALSE(zero.PostUpdate());
}

}  // namespace
}  // namespace orvalo::assettocorsaevo::testing
