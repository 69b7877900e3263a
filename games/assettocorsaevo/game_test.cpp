/*
 * Exercises the game adapter from the outside: its fixed answers, the default options and the
 * ports drawn from them, the copy that installs a server, start-up and close, and the mounting of
 * feature pages. Tests make their games through NewGame, and the two that touch the disk work in a
 * temporary folder named after the process ID, which they remove at the end. The start-up test is
 * one long sequence whose later checks lean on the earlier ones: the base path is set, the game is
 * initialised, its stores are used, it is closed, and only then are the failing starts tried over
 * the same base folder.
 */
#include "games/assettocorsaevo/game.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "games/assettocorsaevo/data/server_options.h"
#include "orvalo/app/resolver.h"
#include "games/assettocorsaevo/content/content.h"
#include "orvalo/base_install.h"
#include "orvalo/permissions_app.h"
#include "orvalo/registrar.h"
#include "pkg/championships/manager.h"
#include "pkg/championships/migrations/migrations.h"
#include "pkg/championships/store.h"
#include "pkg/results/database.h"
#include "tests/fakeserver/doubles.h"

namespace orvalo::assettocorsaevo {
namespace {

namespace fs = std::filesystem;

TEST(Game, FixedAnswers) {
  auto g = NewGame();
  EXPECT_EQ(g->Name(), "Assetto Corsa EVO");
  EXPECT_EQ(g->SteamAppID(), (std::pair<int64_t, int64_t>{4564210, 3058630}));
  EXPECT_EQ(g->SteamForcePlatformType(), "windows");
  EXPECT_FALSE(g->CanInstallWithSteamAnonymousAccount());
  EXPECT_EQ(g->ExecutablePath(), "AssettoCorsaEVOServer.exe");
  EXPECT_EQ(g->MigrationType().String(), "AssettoCorsaEVO");
  EXPECT_EQ(dynamic_cast<PostUpdater*>(g.get()), nullptr);  // only the game server has it
  auto s = g->NewServer();
  EXPECT_NE(dynamic_cast<PostUpdater*>(s.get()), nullptr);
  EXPECT_EQ(s->AllCurrentConfigFilePaths(),
            (std::vector<std::string>{"season_definition.json", "server_config.json", "entry_list.json"}));
  // The registry answers with an instance of its own, so the pointer differs from the game made
  // above. An unknown name gives null, not some default game.
  auto registered = GameByName("Assetto Corsa EVO");
  ASSERT_NE(registered, nullptr);
  EXPECT_NE(registered.get(), g.get());
  EXPECT_EQ(GameByName("Other"), nullptr);
}

TEST(Game, DefaultServerOptionsAreNewEachTimeAndDecodeOver) {
  auto g = NewGame();
  ConfigFile a = g->DefaultServerConfig();
  ConfigFile b = g->DefaultServerConfig();
  // Each call has to build a separate object. The test decodes over the first one and later asks
  // for the defaults again, so shared data would carry port 9900 into that last check.
  ASSERT_NE(a.Data, b.Data);
  // A reference into a.Data, not a copy, so that what is decoded through it below is also what
  // ServerName and PortsToOpen read from the config file.
  auto& o = dynamic_cast<data::ServerOptions&>(*a.Data);
  EXPECT_EQ(o.ServerConfig.ServerName, "Assetto Corsa EVO Server");
  EXPECT_EQ(o.ServerConfig.ServerTCPListenerPort, 9800);
  EXPECT_EQ(o.ServerConfig.ServerUDPInternalPort, 9800);
  EXPECT_EQ(o.ServerConfig.ServerHTTPPort, 9801);
  EXPECT_EQ(o.ServerConfig.MaxPlayers, 16);
  EXPECT_EQ(o.ServerConfig.Type, "MultiplayerServerListSessionType_RANKED");
  EXPECT_EQ(o.ServerConfig.TuningType, "TuningAllowed");

  // Only part of the options is given, and keys that are absent keep what the object held. The UDP
  // listener port moves to 9900 while the TCP port stays 9800 and the HTTP port 9801, which the
  // port list further down relies on.
  ASSERT_TRUE(o.FromJSON({{"ServerConfig", {{"server_name", "Mine"}, {"server_udp_listener_port", 9900}}},
                          {"ServerFlags", {{"NoLobby", true}}},
                          {"GridwardenServerOptions",
                           {{"BlockListedSteamIDs", {{{"Name", "X"}, {"SteamID", "7656"}, {"Reason", "r"}}}}}}}));
  EXPECT_EQ(o.ServerConfig.ServerName, "Mine");
  EXPECT_EQ(o.ServerConfig.MaxPlayers, 16);  // absent: the default stays
  EXPECT_TRUE(o.ServerFlags.NoLobby);
  ASSERT_EQ(o.GridwardenServerOptions.BlockListedSteamIDs.size(), 1u);
  EXPECT_EQ(o.GridwardenServerOptions.BlockListedSteamIDs[0].SteamID, "7656");

  auto s = g->NewServer();
  EXPECT_EQ(s->ServerName(a), "Mine");
  auto [forward, ports] = s->PortsToOpen(a);
  EXPECT_FALSE(forward);
  // The TCP port is the TCP listener's, whatever the UDP one says.
  EXPECT_EQ(ports, (Ports{{"UDP Port", 9900}, {"TCP Port", 9800}, {"HTTP (TCP) Port", 9801}}));
  EXPECT_EQ(s->PortsToOpen(g->DefaultServerConfig()).second,
            (Ports{{"UDP Port", 9800}, {"TCP Port", 9800}, {"HTTP (TCP) Port", 9801}}));

  // Encoding, decoding into a fresh object and encoding again has to give equal JSON, so a written
  // key that the decoder dropped or changed from its default would show up here.
  data::ServerOptions round;
  ASSERT_TRUE(round.FromJSON(o.ToJSON()));
  EXPECT_EQ(round.ToJSON(), o.ToJSON());
  // Text where a number belongs fails the decode; it does not quietly leave the default in place.
  EXPECT_FALSE(round.FromJSON({{"ServerConfig", {{"max_players", "many"}}}}));
}

TEST(Game, InstallSkipsTheManagersAndSteamsFolders) {
  fs::path dir = fs::temp_directory_path() / fmt::format("orvalo-acevo-{}", getpid());
  fs::path base = dir / "base", target = dir / "servers" / "server_0";
  // Four of these folders must be left out of the copy, and content/cars must be taken along.
  // Creating them also creates the base folder that the files below are written into.
  for (const char* d : {"steamapps/x", "_manager/servers", "_CommonRedist", "ServerLauncherTools", "content/cars"}) {
    fs::create_directories(base / d);
  }
  std::ofstream(base / "AssettoCorsaEVOServer.exe") << "exe";
  std::ofstream(base / "ServerLauncher.exe") << "skip";
  std::ofstream(base / "content/cars/a.json") << "{}";
  // The test has made neither the target nor its parent folder, so Install has to create both.
  ASSERT_TRUE(NewGame()->Install(base.string(), target.string()));
  std::vector<std::string> got;
  // Only the top level is gathered here, which is why the nested car file is checked on its own
  // afterwards.
  for (const auto& e : fs::directory_iterator(target)) got.push_back(e.path().filename().string());
  // A directory iterator gives its entries in no set order, so they are sorted before the
  // comparison.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"AssettoCorsaEVOServer.exe", "content"}));
  EXPECT_TRUE(fs::exists(target / "content/cars/a.json"));
  // Again over the existing copy.
  ASSERT_TRUE(NewGame()->Install(base.string(), target.string()));
  // A source folder that does not exist is an error, even though the target already holds a
  // complete copy.
  EXPECT_FALSE(NewGame()->Install((dir / "missing").string(), target.string()));
  fs::remove_all(dir);
}

// Builds a resolver with a file store at the given folder and a log viewer and UTC janitor of its
// own. The game is shared with the caller, so the resolver handed to InitWithResolver refers to
// the same game that is being initialised.
std::unique_ptr<Resolver> ResolverOver(const std::string& data, std::shared_ptr<Game> game) {
  auto viewer = std::make_shared<logview::LogViewer>(std::make_shared<logview::Broadcaster>(1));
  return NewResolver(NewManagerStore(data, StoreGame{}, 0), MutableConfig(), std::move(game),
                     janitor::NewJanitor(Location::UTC()), viewer, nullptr);
}

TEST(Game, InitOpensTheResultsDatabaseLoadsTheContentAndCloseEndsIt) {
  fs::path dir = fs::temp_directory_path() / fmt::format("orvalo-acevo-results-{}", getpid());
  // Process IDs are reused, so a folder left by an earlier run could hold a results database and
  // spoil the check for an empty list.
  fs::remove_all(dir);
  fs::create_directories(dir / "base");
  for (const auto& e : fs::directory_iterator(testdoubles::ContentFixtureDir())) {
    fs::copy(e.path(), dir / "base" / e.path().filename(), fs::copy_options::recursive);
  }
  // Start-up finds the content lists through this path, so it has to be set before
  // InitWithResolver is called.
  SetBaseServerInstallPath((dir / "base").string());
  auto g = NewGame();
  // Before start-up there is no results database, and closing a game that was never opened still
  // succeeds.
  EXPECT_EQ(g->ResultsDatabase(), nullptr);
  EXPECT_TRUE(g->Close());
  auto r = ResolverOver((dir / "data").string(), g);
  ASSERT_TRUE(g->InitWithResolver(*r)) << "init";
  for (const char* ns : {"assetto-corsa-evo", "results", "championships", "autofill-entrants"}) {
    EXPECT_TRUE(PermissionsApp().IsNamespaceActive(ns)) << ns;
  }
  EXPECT_EQ(g->FileStore(), r->ResolveManagerStore());
  EXPECT_NE(g->Fleet(), nullptr);
  EXPECT_NE(g->Presets(), nullptr);
  EXPECT_FALSE(content::Cars()->empty());
  EXPECT_FALSE(content::RaceWeekendTracks()->empty());
  ASSERT_NE(g->ResultsDatabase(), nullptr);
  // The database gets its naming from the game: the two parts "Monza" and "GP" come back joined as
  // "Monza (GP)".
  EXPECT_EQ(g->ResultsDatabase()->ContentName().TrackName("Monza", "GP"), "Monza (GP)");
  EXPECT_TRUE(fs::exists(dir / "data" / "databases" / "results.db"));
  auto none = g->ResultsDatabase()->ListAllResults(Context());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The championships: a start names its championship through the store.
  ASSERT_NE(g->GetChampionshipStore(), nullptr);
  ASSERT_NE(g->ChampionshipManager(), nullptr);
  championships::Championship cup = championships::NewChampionship();
  cup.Name = "Cup";
  ASSERT_TRUE(g->GetChampionshipStore()->UpsertChampionship(Context(), cup));
  // The name saved just above is found by its ID. An ID that belongs to no championship gives an
  // empty string, not an error, so callers have to expect a blank name.
  EXPECT_EQ(g->Lookups().championship_name(cup.ID), "Cup");
  EXPECT_EQ(g->Lookups().championship_name(Uuid::NewV4()), "");
  // OnReady runs the championship migrations.
  ASSERT_TRUE(g->OnReady());
  championships::StoreMeta meta(*g->GetChampionshipStore());
  auto versions = orvalo::migrations::GetMigrationVersions(Context(), meta);
  ASSERT_TRUE(versions) << versions.error().Message();
  // The stored version equals the length of the migration list, so after OnReady none is left to
  // run, and adding a migration needs no change here.
  EXPECT_EQ(versions->ChampionshipVersion, static_cast<int64_t>(championships::ChampionshipMigrations().size()));
  ASSERT_TRUE(g->Close());
  // The database object is still reachable after Close, but a query on it now returns an error.
  EXPECT_FALSE(g->ResultsDatabase()->ListAllResults(Context()));

  // Start-up fails on a database that cannot be opened, and on missing content lists.
  fs::create_directories(dir / "blocked");
  // A plain file stands where the folder of results.db would go, so the folder cannot be made. The
  // error has to mention that path, which tells an administrator where to look.
  std::ofstream(dir / "blocked" / "databases") << "in the way";
  auto blocked = NewGame();
  auto st = blocked->InitWithResolver(*ResolverOver((dir / "blocked").string(), blocked));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("databases"), std::string::npos) << st.error().Message();

  // The car list is still in the base folder, so the absence of this one list is enough to stop
  // the start. The fresh data folder keeps the blocked one out of it, and Close has to succeed
  // even after a failed start.
  fs::remove(dir / "base" / "events_race_weekend.json");
  auto no_tracks = NewGame();
  EXPECT_FALSE(no_tracks->InitWithResolver(*ResolverOver((dir / "other").string(), no_tracks)));
  EXPECT_TRUE(no_tracks->Close());
  fs::remove_all(dir);
}

TEST(Game, FeaturesMountTheirRoutesAndMenuInOrder) {
  auto g = NewGame();
  std::vector<std::string> mounted;
  for (const char* name : {"results", "championships"}) {
    // The callback is stored now and runs later, inside ManagerRoutes. The name is therefore
    // captured by value, as the loop variable is gone by then, while the vector outlives both
    // calls and can be captured by reference.
    g->AddFeatureRoutes([&mounted, g = g.get(), name](Registrar& reg) {
      mounted.push_back(name);
      reg.Pages().Get(std::string("/") + name, [](httpd::ResponseWriter& w, httpd::Request&) { w.Write("ok"); });
      reg.AddMenu([name] {
        return std::vector<std::shared_ptr<MenuItem>>{
            std::make_shared<NavigationItem>(std::string("/") + name, name, "fa-flag", std::vector<std::string>{}, 0)};
      });
    });
  }
  httprouter::Router router;
  auto access = NewAccessHandler();
  g->ManagerRoutes(router, *access);
  g->ManagerRoutes(router, *access);  // a second router gets the same entries, not twice as many
  EXPECT_EQ(mounted, (std::vector<std::string>{"results", "championships", "results", "championships"}));
  auto menu = g->ManagerNavigation();
  // The game's own pages first (balance of performance, auto-fill entrants, cars, crash dumps).
  ASSERT_EQ(menu.size(), 6u);
  EXPECT_EQ(menu[1]->GetName(), "Manager");
  EXPECT_EQ(menu[4]->GetHref(), "/results");
  EXPECT_EQ(menu[5]->GetHref(), "/championships");
  auto s = g->NewServer();
  // A server of the game reports a menu of the same size, feature entries included.
  EXPECT_EQ(s->ManagerNavigation().size(), 6u);
}

}  // namespace
}  // namespace orvalo::assettocorsaevo
