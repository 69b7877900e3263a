/*
 * Exercises the Resolver over a real store in a temporary folder with a fake game, and the choice
 * of steamcmd login. The fixture's Build makes a fresh store and Resolver over the same folder, so
 * calling it again plays the part of a restart. Tests either look at the resolved objects or run
 * InitWithResolver and then inspect what the store holds.
 */
#include "orvalo/app/resolver.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "orvalo/fixture_test.h"
#include "tests/fakegame/fakegame.h"

namespace orvalo {
namespace {

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::NewTempDir("resolver");
    // Resets the process-wide configuration before Build takes its address through MutableConfig,
    // so options from an earlier test do not carry over.
    SetConfig(ManagerConfig{});
    game_ = std::make_shared<fakegame::FakeGame>();
    resolver_ = Build();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Resolver> Build() {
    auto store = NewManagerStore(dir_, StoreGame{}, 0);
    auto viewer = std::make_shared<logview::LogViewer>(std::make_shared<logview::Broadcaster>(1));
    // The store is copied rather than moved, since store.get() appears in the same argument list
    // and evaluation order is open. The Resolver's share then keeps alive the store whose raw
    // pointer the renderer was given.
    return NewResolver(store, MutableConfig(), game_, janitor::NewJanitor(Location::UTC()), viewer,
                       fixture::NewRenderer(store.get(), game_));
  }

  // Filters by target, so audit entries for other writes do not disturb the counts.
  std::vector<audit::LogEntry> MetaEntries(ManagerStore& store) {
    std::vector<audit::LogEntry> out;
    auto page = store.ListAuditEntries(-1);
    for (auto& e : page.value().entries) {
      if (e.Target == "meta/server-account-options.json") out.push_back(e);
    }
    return out;
  }

  std::string dir_;
  std::shared_ptr<fakegame::FakeGame> game_;
  std::unique_ptr<Resolver> resolver_;
};

TEST_F(ResolverTest, GivesTheServicesStartUpMade) {
  auto store = resolver_->ResolveManagerStore();
  EXPECT_EQ(store->BaseDir(), dir_);
  EXPECT_EQ(resolver_->ResolveManagerStore(), store);
  EXPECT_NE(resolver_->ResolveJanitor(), nullptr);
  EXPECT_NE(resolver_->ResolveViewRenderer(), nullptr);
  EXPECT_EQ(resolver_->ResolveGame(), game_);
  EXPECT_EQ(&resolver_->ResolveConfig(), MutableConfig());
  // Built once and shared: the fleet over the base installation start-up set.
  SetBaseServerInstallPath("/srv/base");
  // The first request for the fleet has to follow the path setting above, because its builder
  // reads the path at that moment.
  auto fleet = resolver_->ResolveMultiGridwarden();
  EXPECT_EQ(resolver_->ResolveMultiGridwarden(), fleet);
  EXPECT_EQ(fleet->BaseInstallPath(), "/srv/base");
  EXPECT_EQ(resolver_->ResolveBaseHandler(), resolver_->ResolveBaseHandler());
  EXPECT_EQ(resolver_->ResolveBaseHandler()->ViewRenderer, resolver_->ResolveViewRenderer());
}

TEST_F(ResolverTest, FreshDataDirectoryGetsPublicAccessClosedOnce) {
  ASSERT_TRUE(InitWithResolver(*resolver_).has_value());
  ManagerStore& store = *resolver_->ResolveManagerStore();
  // Starts as true so that the false expected below can come only from the stored value.
  ServerAccountOptions got{true};
  ASSERT_TRUE(store.GetMeta(kServerAccountOptionsKey, got).has_value());
  EXPECT_FALSE(got.IsOpen);
  auto entries = MetaEntries(store);
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].Actor);
  EXPECT_EQ(entries[0].Actor->Name, "Internal");
  EXPECT_TRUE(entries[0].Actor->Internal);

  // A later start only reads it, whatever it holds.
  ASSERT_TRUE(store.SetMeta(Context::Background(), kServerAccountOptionsKey, ServerAccountOptions{true}).has_value());
  auto again = Build();
  ASSERT_TRUE(InitWithResolver(*again).has_value());
  ASSERT_TRUE(store.GetMeta(kServerAccountOptionsKey, got).has_value());
  EXPECT_TRUE(got.IsOpen);
  // One entry from the first initialisation and one from the SetMeta above; the second
  // initialisation wrote none.
  EXPECT_EQ(MetaEntries(store).size(), 2u);
}

TEST_F(ResolverTest, UnreadableStoredStateFailsTheInitialisation) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    const char* file;
  };
  for (const Case& c : {Case{"public access", "meta/server-account-options.json"},
                        Case{"manager options", "manager.json"}}) {
    fs::remove_all(dir_);
    // For manager.json the parent path is empty, so this just recreates the folder itself.
    fs::create_directories(fs::path(dir_) / fs::path(c.file).parent_path());
    // The temporary stream closes at the end of this statement, so the broken file is complete
    // before Build opens the store.
    std::ofstream(fs::path(dir_) / c.file) << "{not json";
    auto r = Build();
    // In the second case the public-access file is absent, which is no error, so the run gets as
    // far as the manager options and fails there.
    auto st = InitWithResolver(*r);
    EXPECT_FALSE(st.has_value()) << c.name;
  }
}

// A game that accepts anonymous login ignores the configured account. Otherwise the user name
// decides: "bob" without a password is still used, while a password without a name falls back to
// anonymous.
TEST(SteamLogin, AnonymousUnlessTheGameNeedsTheConfiguredAccount) {
  struct Case {
    bool anonymous_game;
    SteamConfig steam;
    SteamLogin want;
  };
  const Case cases[] = {
      {true, {"bob", "secret", false}, {"anonymous", ""}},
      {true, {}, {"anonymous", ""}},
      {false, {"bob", "secret", false}, {"bob", "secret"}},
      {false, {"bob", "", false}, {"bob", ""}},
      {false, {"", "secret", false}, {"anonymous", ""}},
  };
  for (const Case& c : cases) {
    fakegame::Answers a;
    a.anonymous = c.anonymous_game;
    fakegame::FakeGame game(a);
    EXPECT_EQ(ResolveSteamLogin(game, c.steam), c.want) << c.anonymous_game << " " << c.steam.UserName;
  }
}

}  // namespace
}  // namespace orvalo
