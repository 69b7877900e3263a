#pragma once
// A game server of the adapter over a real store, fleet record and process in a
// temporary folder; the base installation holds the content fixtures.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "games/assettocorsaevo/game.h"
#include "orvalo/base_install.h"
#include "orvalo/fixture_test.h"
#include "orvalo/multiserver.h"
#include "orvalo/store_manager.h"
#include "tests/fakeserver/doubles.h"

namespace orvalo::assettocorsaevo::testing {

namespace fs = std::filesystem;

class GameServerTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = fixture::NewTempDir("acevo-server");
    base_ = dir_ + "/base";
    fs::create_directories(base_);
    for (const auto& e : fs::directory_iterator(testdoubles::ContentFixtureDir())) {
      fs::copy(e.path(), fs::path(base_) / e.path().filename(), fs::copy_options::recursive);
    }
    std::ofstream(fs::path(base_) / kExecutable) << "exe";
    SetBaseServerInstallPath(base_);
    store_ = fixture::StoreFor(dir_ + "/data", kGameName);
    game_ = NewGame();
  }
  void TearDown() override {
    servers_.clear();
    fs::remove_all(dir_);
  }

  // Server id, installed and initialised as the fleet does it.
  GameServerImpl& MakeServer(int id = 0, ServerProcessTuning tuning = {}) {
    auto s = NewServer(id, game_, nullptr, store_, base_, std::move(tuning));
    if (!s) throw std::runtime_error(s.error().Message());
    servers_.push_back(*s);
    if (auto st = (*s)->Install(); !st) throw std::runtime_error(st.error().Message());
    auto* g = dynamic_cast<GameServerImpl*>((*s)->GetGame().get());
    if (!g || !g->Init(**s) || !g->OnStart()) throw std::runtime_error("init");
    return *g;
  }
  ServerPtr server(size_t i = 0) const { return servers_.at(i); }

  void StoreOptions(int id, const data::ServerOptions& o) {
    ASSERT_TRUE(NewServerStore(store_, id)->UpsertServerOptions(ctx_, o));
  }
  // The game's defaults with the stored options over them, as a start builds them.
  ConfigFile OptionsOf(int id) {
    ConfigFile f = game_->DefaultServerConfig();
    auto& o = dynamic_cast<data::ServerOptions&>(*f.Data);
    EXPECT_TRUE(NewServerStore(store_, id)->LoadServerOptions(o));
    return f;
  }

  std::string dir_, base_;
  std::shared_ptr<ManagerStore> store_;
  std::shared_ptr<Game> game_;
  Servers servers_;
  Context ctx_ = audit::WithInternalActor(Context::Background(), "Test");
};

}  // namespace orvalo::assettocorsaevo::testing
