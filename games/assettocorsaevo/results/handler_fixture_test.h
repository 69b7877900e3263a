/*
 * Builds a manager for each test in a directory of its own, with stores, two accounts, a fleet,
 * the results database and a router, on clocks that the test controls. Store puts a built result
 * straight into the database, and Serve then passes a request to the router in process and returns
 * the recorded response. The parts are built in order of need: the game first, its routes only
 * once the handler and the limiter exist, and the router last.
 */
#pragma once
// The results routes through the program's router on a temporary data
// directory and a real results database: permission gates, the account
// middleware and the cross-site check included.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/results/handler.h"
#include "internal/results/permission_keys.h"
#include "libs/audit/audit.h"
#include "orvalo/account_handler.h"
#include "orvalo/app/router.h"
#include "orvalo/fixture_test.h"
#include "orvalo/permissions_app.h"
#include "pkg/results/result_builder.h"
#include "tests/fakegame/fakegame.h"

namespace orvalo::results::handlertest {

namespace fs = std::filesystem;
using httprouter::NewRequest;
using httprouter::Recorder;

// Gives names that can be foreseen from the ids: track "spa" without a layout is "Circuit spa",
// and "monza" with layout "gp" is "Circuit monza gp".
class Namer : public ContentNamer {
 public:
  std::string CarName(const std::string& m) const override { return "Car " + m; }
  std::string TrackName(const std::string& t, const std::string& l) const override {
    return "Circuit " + t + (l.empty() ? "" : " " + l);
  }
};

// The game mounts the results routes, as the adapter does.
class ResultsGame : public fakegame::FakeGame {
 public:
  // Must be set before ManagerRoutes is called, since calling an empty std::function throws.
  std::function<void(httprouter::Router&, permissions::PermissionAccessHandler&)> routes;
  void ManagerRoutes(httprouter::Router& r, permissions::PermissionAccessHandler& a) override { routes(r, a); }
};

// A UTC time in January 2025: At(5, 10, 0) is 10:00:00 on the 5th.
inline Time At(int day, int h, int m, int s = 0) { return Time::Date(2025, 1, day, h, m, s, 0, Location::UTC()); }

class ResultsHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::NewTempDir("results-handler");
    store_ = fixture::StoreFor(dir_, "Fake Game");
    fixture::UseSessionStore("results-handler-key");
    SetServerAccountOptions({false});
    ManagerConfig c;
    // The same host as the Host header in Serve, so a Referer under this address counts as the
    // manager's own site.
    c.HTTP.BaseURL = "https://manager.example";
    SetConfig(c);
    PermissionsApp().AddActiveNamespaces({kPermissionNamespace});
    fixture::RegisterAdminGroup();
    // The viewer may see results and list them through the API but holds no export or delete key,
    // which the tests use to check refusals.
    permissions::Group viewer = PermissionsApp().NewGroup();
    for (const auto& k : {PermissionResultsView, PermissionResultsAPIList}) viewer.AddPermission(k);
    PermissionsApp().RegisterGroup(viewer);
    viewer_ = Cookie(fixture::Stored(*store_, fixture::AccountIn("viewer", viewer.ID(), true)));
    admin_ = Cookie(fixture::Stored(*store_, fixture::AccountIn("admin", permissions::AdminGroupID, true)));

    game_ = std::make_shared<ResultsGame>();
    PageSources sources;
    sources.user = PageUserFromRequest;
    auto renderer = fixture::NewRenderer(store_.get(), game_, sources);
    ASSERT_NE(renderer, nullptr);
    fleet_ = std::make_shared<MultiGridwarden>(
        MultiGridwarden::Deps{NewBaseHandler(renderer), game_, store_, dir_ + "/base"});
    ASSERT_TRUE(fleet_->LoadServers());
    ASSERT_TRUE(fleet_->CreateServer(ctx_, nullptr));
    // Audit entries from the results database go to the manager store, where the tests can read
    // them back.
    auto db = NewDatabase(dir_ + "/databases/results.db", std::make_shared<Namer>(),
                          [this](const Context& ctx, const audit::LogEntry& e) { return store_->AddAuditEntry(ctx, e); });
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    Handler::Deps deps;
    deps.base = NewBaseHandler(renderer);
    deps.db = db_;
    deps.content_name = std::make_shared<Namer>();
    deps.leaderboard_store = std::make_shared<LeaderboardStore>(store_);
    deps.fleet = fleet_;
    // Fixed so that names made from the current day can be checked, such as an export dated
    // 2025-01-31.
    deps.now = [] { return Time::Date(2025, 1, 31, 20, 15, 0, 0, Location::UTC()); };
    handler_ = std::make_shared<Handler>(std::move(deps));
    // Five calls are let through in each 20 seconds of clock_, which moves only when a test moves
    // it.
    limiter_ = std::make_shared<apiutil::FixedWindowLimiter>(
        apiutil::FixedWindowOptions{5, std::chrono::seconds(20), [this] { return clock_; }});
    game_->routes = [this](httprouter::Router& r, permissions::PermissionAccessHandler& a) {
      Router(r, a, handler_, *limiter_);
    };
    RouterParts parts;
    parts.game = game_;
    parts.accounts = NewAccountManager(store_);
    parts.fleet = fleet_;
    HTTPConfig http;
    http.BaseURL = "https://manager.example";
    auto h = orvalo::Router(parts, http);
    ASSERT_TRUE(h);
    router_ = std::move(*h);
  }
  void TearDown() override {
    // The fleet and the database are closed before the directory that holds their files is
    // removed.
    fleet_->Close();
    (void)db_->Close();
    fs::remove_all(dir_);
  }
  static std::string Cookie(const Account& a) {
    return std::string(cookiesession::kDataSession) + "=" + fixture::SessionFor(a);
  }
  // An empty cookie makes the request a signed-out one. A body that is not empty is sent as a
  // form.
  Recorder Serve(const std::string& method, const std::string& target, const std::string& cookie,
                 std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
    httpd::Request r = NewRequest(method, target);
    r.headers.Set("Host", "manager.example");
    r.headers.Set("Cookie", cookie);
    for (const auto& [k, v] : headers) r.headers.Set(k, v);
    if (!body.empty()) {
      r.body = std::move(body);
      r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    }
    Recorder w;
    router_(w, r);
    return w;
  }
  // The reference points into the builder, so it is valid only as long as the builder lives.
  SessionResult& Store(ResultBuilder& b) {
    EXPECT_TRUE(db_->CreateSessionResult(nullptr, ctx_, b.Result()));
    return b.Result();
  }
  nlohmann::json API(const std::string& query) {
    clock_ += std::chrono::seconds(20);  // a window of its own
    auto w = Serve("GET", "/api/results/list.json" + query, viewer_);
    EXPECT_EQ(w.status, 200) << query << ": " << w.body;
    // Without exceptions, text that is not JSON gives a discarded value, and the test goes on to
    // report its own failures.
    return nlohmann::json::parse(w.body, nullptr, false);
  }

  std::string dir_;
  Context ctx_ = audit::WithInternalActor(Context::Background(), "Test");
  std::shared_ptr<ManagerStore> store_;
  std::string viewer_, admin_;
  std::shared_ptr<ResultsGame> game_;
  std::shared_ptr<MultiGridwarden> fleet_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<apiutil::FixedWindowLimiter> limiter_;
  // Starts at 1000 seconds, so the first limiter window ends at 1020.
  std::chrono::system_clock::time_point clock_{std::chrono::seconds(1000)};
  httpd::Handler router_;
};

}  // namespace orvalo::results::handlertest
