/*
 * Gives the page tests a complete set-up in which a request passes the cross-origin check, the
 * permission keys and the handler before it reaches the store. The fixture extends StoreTest,
 * whose directory, manager, bridge and store must exist before the rest is built on them. A
 * typical test saves a championship, sends a request as one of the ready accounts and reloads the
 * championship to see what was stored.
 */
#pragma once
// The championship pages through the real router on a data directory and a
// results database of their own.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "libs/httprouter/middleware.h"
#include "orvalo/account_handler.h"
#include "orvalo/accounts.h"
#include "orvalo/base_install.h"
#include "orvalo/multiserver.h"
#include "orvalo/permission_keys.h"
#include "orvalo/registrar.h"
#include "pkg/championships/fixture_test.h"
#include "pkg/championships/handler.h"
#include "pkg/championships/permission_keys.h"
#include "tests/fakegame/fakegame.h"
#include "tests/posted_form.h"

namespace orvalo::championships {

using orvalo::fixture::Has;

// Makes names that can be foretold from the ID, so a page can be searched for them: the model
// "alpha" becomes "Car alpha".
class Namer : public results::ContentNamer {
 public:
  std::string CarName(const std::string& model) const override { return "Car " + model; }
  // The second argument is ignored, so a track has the same name whatever is passed there.
  std::string TrackName(const std::string& track, const std::string&) const override { return "Track " + track; }
};

// An account in a new group holding exactly these keys.
inline Account AccountWith(std::initializer_list<permissions::Permission> keys) {
  // The group is registered before the account refers to it by ID. Accounts made here all use the
  // name "tester" and differ by their group, so a test should tell them apart by keys and not by
  // name.
  permissions::Group g = PermissionsApp().NewGroup();
  for (const auto& k : keys) g.AddPermission(k);
  PermissionsApp().RegisterGroup(g);
  return orvalo::fixture::AccountIn("tester", g.ID(), true);
}

// The championship pages through the real router on a data directory and a
// results database of their own.
class ChampionshipHandlerTest : public fixture::StoreTest {
 protected:
  void SetUp() override {
    fixture::StoreTest::SetUp();
    orvalo::fixture::UseSessionStore("championship-pages-test-key");
    PermissionsApp().AddActiveNamespaces({"gridwarden", kPermissionNamespace});
    // The audit callback accepts each entry and drops it, so these tests keep no audit trail.
    auto db = results::NewDatabase(dir_ + "/databases/results.db", std::make_shared<Namer>(),
                                   [](const Context&, const audit::LogEntry&) { return Ok(); });
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    fakegame::Answers a;
    a.name = "Test Game";
    game_ = std::make_shared<fakegame::FakeGame>(a);
    PageSources sources;
    sources.user = PageUserFromRequest;
    auto base = NewBaseHandler(orvalo::fixture::NewRenderer(manager_.get(), game_, std::move(sources)));
    // The empty deleter leaves store_ as the sole owner while the handler and manager get the
    // shared pointer they ask for. Without it the store would be deleted twice. The base class's
    // store_ is destroyed after the members of this class, so it outlives these pointers.
    store_shared_ = std::shared_ptr<Store>(store_.get(), [](Store*) {});
    std::filesystem::create_directories(dir_ + "/base");
    fleet_ = std::make_shared<MultiGridwarden>(MultiGridwarden::Deps{base, game_, manager_, dir_ + "/base"});
    ASSERT_TRUE(fleet_->LoadServers());
    champs_ = NewChampionshipManager({game_, store_shared_, nullptr, fleet_, bridge_});
    // The null argument is the preset manager, which these tests go without.
    handler_ = BuildChampionshipHandler(game_, store_shared_, fleet_, base, nullptr, bridge_, manager_,
                                        std::make_shared<Namer>(), db_, champs_);
    router_.Use(httprouter::CrossOriginProtection({.base_url = ""}));
    // Has to precede Router, which reads the base path once to fix the image folder.
    SetBaseServerInstallPath(dir_ + "/base");
    // The clock is read through this on each call, so a change to api_now_ takes effect at once.
    // Sign-up routes are settled here too: changing the bridge's answer afterwards neither adds
    // nor removes them.
    Router(router_, *access_, handler_, {.now = [this] { return api_now_; }});
  }
  void TearDown() override {
    // The championship manager is closed before the fleet it was built with, and both before
    // StoreTest removes the directory they work in.
    champs_->Close();
    fleet_->Close();
    db_.reset();
    fixture::StoreTest::TearDown();
  }

  // One request as the account, after the cross-origin check.
  httprouter::Recorder Serve(const Account& as, std::string method, std::string target, std::string body = "",
                             std::string site = "same-origin", std::string referer = "") {
    return orvalo::fixture::ServeAs(router_, as, std::move(method), std::move(target), std::move(body),
                                    std::move(site), std::move(referer));
  }

  // A saved leaderboard filter set of that name, and a championship with it as its round.
  std::pair<results::LeaderboardFilters, Championship> WithRound(const std::string& board) {
    // A second store over the same manager as the handler's own, so the pages find what is saved
    // here.
    results::LeaderboardStore boards(manager_);
    results::LeaderboardFilters f;
    f.Name = board;
    EXPECT_TRUE(boards.UpsertLeaderboardFilters(Context::Background(), f));
    // Saved stores the championship without a round; the second upsert below writes it again with
    // the round added.
    Championship c = Saved("Rounds");
    ChampionshipLeaderboard l;
    l.LeaderboardID = f.ID;
    Fill(c.Leaderboards).push_back(l);
    EXPECT_TRUE(store_->UpsertChampionship(Context::Background(), c));
    return {f, c};
  }

  // What the browser posts for the form on the page at path, with changes.
  std::string Posted(const Account& as, const std::string& path, const formulate::FormValues& changes) {
    auto page = Serve(as, "GET", path);
    EXPECT_EQ(page.status, 200) << page.body;
    formulate::FormValues form = orvalo::testing::PostedForm(page.body);
    // A change replaces a field the page sent or adds a new one, but cannot take a field away.
    // Changing only "Name" posts all other fields as the page showed them.
    for (const auto& [k, v] : changes) form[k] = v;
    return orvalo::testing::Urlencoded(form);
  }

  Championship Saved(std::string name, std::vector<ChampionshipEvent> events = {}) {
    // Used only for its entry list and form options, which come from the bridge; everything else
    // is taken from NewChampionship.
    Championship c = fixture::Prepared(*bridge_);
    Championship fresh = NewChampionship();
    fresh.EntryList = std::move(c.EntryList);
    fresh.RegistrationForm.GameRegistrationFormOptions = std::move(c.RegistrationForm.GameRegistrationFormOptions);
    fresh.Name = std::move(name);
    for (auto& e : events) fresh.AddEvent(std::move(e));
    EXPECT_TRUE(store_->UpsertChampionship(Context::Background(), fresh));
    return fresh;
  }
  // Tests need this after a request, because the handler works on its own copy and the caller's c
  // stays as it was. If nothing is found, the expectation fails and an empty championship is
  // returned, so the test runs on.
  Championship Reload(const Championship& c) {
    auto found = store_->FindChampionshipByID(c.ID.String());
    EXPECT_TRUE(found) << found.error().Message();
    return found ? *found : Championship();
  }

  std::shared_ptr<results::Database> db_;
  std::shared_ptr<fakegame::FakeGame> game_;
  std::shared_ptr<Store> store_shared_;
  std::shared_ptr<MultiGridwarden> fleet_;
  std::shared_ptr<ChampionshipManager> champs_;
  std::shared_ptr<ChampionshipHandler> handler_;
  httprouter::Router router_;
  // The API limiter's clock: a test moves it past a window to count afresh.
  std::chrono::system_clock::time_point api_now_ = std::chrono::system_clock::now();
  std::shared_ptr<permissions::PermissionAccessHandler> access_ = NewAccessHandler();
  // The accounts are field initialisers, so their groups are registered when the fixture is
  // constructed, before SetUp runs.
  Account viewer = AccountWith({PermissionChampionshipView});
  Account editor = AccountWith({PermissionChampionshipView, PermissionChampionshipEdit});
  // Not every key: the JSON API, sign-up and registration management keys are left out, so a test
  // of those pages needs its own AccountWith.
  Account admin = AccountWith({PermissionChampionshipView, PermissionChampionshipEdit, PermissionChampionshipDelete,
                               PermissionChampionshipViewInactive, PermissionChampionshipManagePenalties,
                               PermissionChampionshipExport, PermissionChampionshipImport,
                               PermissionServerProcessManage});
};

}  // namespace orvalo::championships
