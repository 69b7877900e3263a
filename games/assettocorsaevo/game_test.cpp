#include "games/assettocorsaevo/game.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "games/assettocorsaevo/data/server_options.h"
#include "orvalo/app/resolver.h"
#include "pkg/results/database.h"
#include "games/assettocorsaevo/content/content.h"
#include "orvalo/base_install.h"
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
  auto registered = GameByName("Assetto Corsa EVO");
  ASSERT_NE(registered, nullptr);
  EXPECT_NE(registered.get(), g.get());
  EXPECT_EQ(GameByName("Other"), nullptr);
}

TEST(Game, DefaultServerOptionsAreNewEachTimeAndDecodeOver) {
  auto g = NewGame();
  ConfigFile a = g->DefaultServerConfig();
  ConfigFile b = g->DefaultServerConfig();
  ASSERT_NE(a.Data, b.Data);
  auto& o = dynamic_cast<data::ServerOptions&>(*a.Data);
  EXPECT_EQ(o.ServerConfig.ServerName, "Assetto Corsa EVO Server");
  EXPECT_EQ(o.ServerConfig.ServerTCPListenerPort, 9800);
  EXPECT_EQ(o.ServerConfig.ServerUDPInternalPort, 9800);
  EXPECT_EQ(o.ServerConfig.ServerHTTPPort, 9801);
  EXPECT_EQ(o.ServerConfig.MaxPlayers, 16);
  EXPECT_EQ(o.ServerConfig.Type, "MultiplayerServerListSessionType_RANKED");
  EXPECT_EQ(o.ServerConfig.TuningType, "TuningAllowed");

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
  EXPECT_EQ(ports, (Ports{{"UDP Port", 9900}, {"TCP Port", 9900}, {"HTTP (TCP) Port", 9801}}));

  data::ServerOptions round;
  ASSERT_TRUE(round.FromJSON(o.ToJSON()));
  EXPECT_EQ(round.ToJSON(), o.ToJSON());
  EXPECT_FALSE(round.FromJSON({{"ServerConfig", {{"max_players", "many"}}}}));
}

TEST(Game, InstallSkipsTheManagersAndSteamsFolders) {
  fs::path dir = fs::temp_directory_path() / fmt::format("orvalo-acevo-{}", getpid());
  fs::path base = dir / "base", target = dir / "servers" / "server_0";
  for (const char* d : {"steamapps/x", "_manager/servers", "_CommonRedist", "ServerLauncherTools", "content/cars"}) {
    fs::create_directories(base / d);
  }
  std::ofstream(base / "AssettoCorsaEVOServer.exe") << "exe";
  std::ofstream(base / "ServerLauncher.exe") << "skip";
  std::ofstream(base / "content/cars/a.json") << "{}";
  ASSERT_TRUE(NewGame()->Install(base.string(), target.string()));
  std::vector<std::string> got;
  for (const auto& e : fs::directory_iterator(target)) got.push_back(e.path().filename().string());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"AssettoCorsaEVOServer.exe", "content"}));
  EXPECT_TRUE(fs::exists(target / "content/cars/a.json"));
  // Again over the existing copy.
  ASSERT_TRUE(NewGame()->Install(base.string(), target.string()));
  EXPECT_FALSE(NewGame()->Install((dir / "missing").string(), target.string()));
  fs::remove_all(dir);
}

std::unique_ptr<Resolver> ResolverOver(const std::string& data, std::shared_ptr<Game> game) {
  auto viewer = std::make_shared<logview::LogViewer>(std::make_shared<logview::Broadcaster>(1));
  return NewResolver(NewManagerStore(data, StoreGame{}, 0), MutableConfig(), std::move(game),
                     janitor::NewJanitor(Location::UTC()), viewer, nullptr);
}

TEST(Game, InitOpensTheResultsDatabaseAndCloseEndsIt) {
  fs::path dir = fs::temp_directory_path() / fmt::format("orvalo-acevo-results-{}", getpid());
  fs::remove_all(dir);
  auto g = NewGame();
  EXPECT_EQ(g->ResultsDatabase(), nullptr);
  EXPECT_TRUE(g->Close());
  auto r = ResolverOver(dir.string(), g);
  SetBaseServerInstallPath(testdoubles::ContentFixtureDir());  // the content lists are loaded from there
  ASSERT_TRUE(g->InitWithResolver(*r)) << "init";
  EXPECT_FALSE(content::Cars()->empty());
  ASSERT_NE(g->ResultsDatabase(), nullptr);
  EXPECT_EQ(g->ResultsDatabase()->ContentName().TrackName("Monza", "GP"), "Monza (GP)");
  EXPECT_TRUE(fs::exists(dir / "databases" / "results.db"));
  auto none = g->ResultsDatabase()->ListAllResults(Context());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(g->Close());
  EXPECT_FALSE(g->ResultsDatabase()->ListAllResults(Context()));

  // A database that cannot be opened fails the game's start-up.
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "databases") << "in the way";
  auto blocked = NewGame();
  auto st = blocked->InitWithResolver(*ResolverOver(dir.string(), blocked));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("databases"), std::string::npos) << st.error().Message();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvalo::assettocorsaevo
