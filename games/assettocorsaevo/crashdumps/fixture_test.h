#pragma once
// A fleet of fake-game servers on a temporary data directory, with crash-dump
// folders to fill.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "games/assettocorsaevo/crashdumps/crashdumps.h"
#include "orvalo/fixture_test.h"
#include "tests/fakegame/fakegame.h"

namespace orvalo::assettocorsaevo::crashdumps::testing {

class DumpFleet {
 public:
  // Servers with these IDs, each named "Server <id>" in its stored options.
  explicit DumpFleet(std::vector<int> ids) : dir_(fixture::NewTempDir("crashdumps")) {
    std::filesystem::create_directories(dir_ + "/base");
    store_ = NewManagerStore(dir_ + "/data", StoreGame{}, 0);
    for (int id : ids) {
      record::Json j = record::Json::parse(fmt::format(R"({{"name":"Server {}"}})", id));
      EXPECT_TRUE(NewServerStore(store_, id)->UpsertServerOptions(Context::Background(), j));
    }
    fleet_ = std::make_shared<MultiGridwarden>(
        MultiGridwarden::Deps{NewBaseHandler(nullptr), std::make_shared<fakegame::FakeGame>(), store_, dir_ + "/base"});
    EXPECT_TRUE(fleet_->LoadServers());
  }
  ~DumpFleet() {
    fleet_->Close();
    std::filesystem::remove_all(dir_);
  }

  const std::shared_ptr<MultiGridwarden>& Fleet() const { return fleet_; }
  const std::shared_ptr<ManagerStore>& Store() const { return store_; }
  std::string Folder(int id) const { return CrashDumpFolder(ServerInstallPath(dir_ + "/base", id)); }
  std::string Path(int id, const std::string& name) const { return Folder(id) + "/" + name; }
  // Writes a file into the server's dump folder, creating the folder.
  void Dump(int id, const std::string& name, const std::string& bytes = "MDMP") const {
    std::filesystem::create_directories(Folder(id));
    std::ofstream(Path(id, name), std::ios::binary) << bytes;
  }
  bool Exists(int id, const std::string& name) const {
    return std::filesystem::exists(std::filesystem::symlink_status(Path(id, name)));
  }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  std::shared_ptr<ManagerStore> store_;
  std::shared_ptr<MultiGridwarden> fleet_;
};

}  // namespace orvalo::assettocorsaevo::crashdumps::testing
