#pragma once
// Small championships for the tests: events of the doubles' sessions, results
// built place by place.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "orvalo/fixture_test.h"
#include "pkg/championships/championship.h"
#include "pkg/championships/store.h"
#include "pkg/results/result_builder.h"
#include "tests/fakechampionships/fakechampionships.h"

namespace orvalo::championships::fixture {

// A championship ready to decode a stored file into, as the store prepares one.
inline Championship Prepared(fakechampionships::FakeBridge& bridge, bool with_factory = true) {
  fakechampionships::Register();
  Championship c;
  c.EntryList = bridge.NewEntryList();
  c.RegistrationForm.GameRegistrationFormOptions = bridge.RegistrationFormOptions();
  if (with_factory) c.RegistrationForm.RegistrationData.NewForm = [] { return record::Any::Of(fakechampionships::FakeRegistrationForm()); };
  return c;
}

// An event of those sessions, each completed with an empty result when done says so.
inline ChampionshipEvent Event(const std::vector<std::string>& sessions, const std::vector<bool>& done = {}) {
  auto e = NewChampionshipEvent(fakechampionships::EventPreset(sessions));
  EXPECT_TRUE(e) << e.error().Message();
  for (size_t i = 0; i < done.size() && i < sessions.size(); i++) {
    if (!done[i]) continue;
    ChampionshipSession& s = (*e->Sessions)[i];
    s.Results = results::SessionResult();
    s.CompletedTime = Time::Date(2026, 3, 5, 14, 0, 0, 0, Location::UTC());
  }
  return *e;
}

// A championship store on a data directory of its own, over the fake bridge.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakechampionships::Register();
    dir_ = orvalo::fixture::NewTempDir("championships");
    StoreGame game;
    game.NewManagerOptions = [] { return NewManagerOptions("Test Game"); };
    game.DefaultPresetData = [] { return record::Any::Of(fakechampionships::FakeEvent()); };
    manager_ = NewManagerStore(dir_, game, 0);
    bridge_ = std::make_shared<fakechampionships::FakeBridge>();
    store_ = std::make_unique<Store>(manager_, bridge_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  std::shared_ptr<ManagerStore> manager_;
  std::shared_ptr<fakechampionships::FakeBridge> bridge_;
  std::unique_ptr<Store> store_;
};

}  // namespace orvalo::championships::fixture
