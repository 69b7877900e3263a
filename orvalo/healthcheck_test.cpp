/*
 * Runs the health check against a real fleet in a temporary folder, with a fake game. SetUp sets
 * the global configuration before it builds the store and the fleet, and LoadServers must succeed
 * before a test body runs; TearDown closes the fleet before it removes the folders. The tests read
 * the answer as a client would, as text and as parsed JSON, and also probe folders directly.
 */
#include "orvalo/healthcheck.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "libs/httprouter/testing.h"
#include "orvalo/config.h"
#include "orvalo/fixture_test.h"
#include "orvalo/multiserver.h"
#include "orvalo/version.h"
#include "tests/fakegame/fakegame.h"

namespace orvalo {
namespace {

namespace fs = std::filesystem;

class HealthcheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::NewTempDir("health");
    ManagerConfig c;
    // With 0 in the configuration the answer is still expected to give 512.
    c.Game.MaxClientsOverride = 0;
    SetConfig(c);
    game_ = std::make_shared<fakegame::FakeGame>();
    store_ = NewManagerStore(dir_ + "/data", StoreGame{}, 0);
    fs::create_directories(dir_ + "/base");
    fleet_ = std::make_shared<MultiGridwarden>(
        MultiGridwarden::Deps{NewBaseHandler(nullptr), game_, store_, dir_ + "/base"});
    ASSERT_TRUE(fleet_->LoadServers());
  }
  void TearDown() override {
    fleet_->Close();
    fs::remove_all(dir_);
  }

  std::string dir_;
  std::shared_ptr<fakegame::FakeGame> game_;
  std::shared_ptr<ManagerStore> store_;
  std::shared_ptr<MultiGridwarden> fleet_;
};

TEST_F(HealthcheckTest, KeysInOrderAndServersByID) {
  Context ctx;
  ASSERT_TRUE(fleet_->CreateServer(ctx, nullptr));  // 1
  ASSERT_TRUE(fleet_->CreateServer(ctx, nullptr));  // 2
  // Server 0 is there without being created here. Deleting 1 leaves a gap, so IDs and positions
  // differ: the second key must be "2", not "1".
  ASSERT_TRUE(fleet_->DeleteServer(ctx, 1));
  // Server 2's install folder is gone: it cannot be written, server 0's can.
  auto two = fleet_->FindServerByID(2);
  ASSERT_TRUE(two);
  fs::remove_all((*two)->GetInstallPath());

  HealthcheckHandler h({game_, fleet_, dir_ + "/base"});
  httprouter::Recorder w;
  // A POST must be answered too, as the handler does not look at the method.
  httpd::Request r = httprouter::NewRequest("POST", "/healthcheck.json");
  h.ServeHTTP(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  ASSERT_FALSE(w.body.empty());
  EXPECT_EQ(w.body.back(), '\n');
  // rfind from position 0 can match only at the start, which makes this a prefix test. It also
  // fixes the two-space indent.
  EXPECT_EQ(w.body.rfind("{\n  \"OK\": true,\n  \"Version\": ", 0), 0u) << w.body;

  auto j = nlohmann::ordered_json::parse(w.body);
  // ordered_json keeps the keys as they were written; the plain json type would sort them and hide
  // a wrong order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"OK", "Version", "IsHosted", "OS", "NumCPU", "NumThreads", "Uptime",
                                            "RuntimeVersion", "Game", "EventInProgress", "EventIsCritical",
                                            "MaxClientsOverride", "ServerDirectoryIsWritable", "Servers"}));
  EXPECT_EQ(j["Version"], BuildVersion);
  EXPECT_EQ(j["IsHosted"], false);
  EXPECT_EQ(j["OS"].get<std::string>().rfind("linux/", 0), 0u);
  EXPECT_GE(j["NumCPU"].get<int>(), 1);
  EXPECT_GE(j["NumThreads"].get<int>(), 1);
  EXPECT_TRUE(ParseDuration(j["Uptime"].get<std::string>()).has_value()) << j["Uptime"];
  EXPECT_EQ(j["Game"], "Fake Game");
  EXPECT_EQ(j["EventInProgress"], false);
  EXPECT_EQ(j["MaxClientsOverride"], 512);
  EXPECT_EQ(j["ServerDirectoryIsWritable"], true);

  std::vector<std::string> ids;
  for (const auto& [k, v] : j["Servers"].items()) ids.push_back(k);
  EXPECT_EQ(ids, (std::vector<std::string>{"0", "2"}));
  EXPECT_EQ(j["Servers"]["0"]["ServerDirectoryIsWritable"], true);
  EXPECT_EQ(j["Servers"]["2"]["ServerDirectoryIsWritable"], false);
  EXPECT_EQ(j["Servers"]["0"]["ServerName"], "Fake Server");
  // The probe must not leave its file behind in the folder.
  EXPECT_FALSE(fs::exists(dir_ + "/base/.test-write"));
}

TEST_F(HealthcheckTest, UnwritableFolders) {
  EXPECT_TRUE(IsDirWriteable(dir_));
  EXPECT_FALSE(fs::exists(dir_ + "/.test-write"));
  EXPECT_FALSE(IsDirWriteable(dir_ + "/missing"));
  // A plain file cannot hold the probe file, so opening a path below it fails.
  std::ofstream(dir_ + "/file") << "x";
  EXPECT_FALSE(IsDirWriteable(dir_ + "/file"));

  HealthcheckHandler h({game_, fleet_, dir_ + "/missing"});
  EXPECT_FALSE(h.BuildHealthCheckResponse().ServerDirectoryIsWritable);
}

}  // namespace
}  // namespace orvalo
