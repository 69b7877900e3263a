#pragma once
// The feature pages' tests: the real route table over a store in a temporary
// folder, the real templates, the built-in groups stored, and browsers logged in.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "orvalo/app/router.h"
#include "orvalo/config_record.h"
#include "orvalo/fixture_test.h"
#include "orvalo/permissions_app.h"
#include "tests/fakegame/fakegame.h"

namespace orvalo::fixture {

// A browser on the manager's own pages.
struct PageBrowser : Browser {
  PageBrowser() { referer = "https://manager.example/presets"; }
};

class PagesTest : public ::testing::Test {
 protected:
  // build fills the router's parts from the store and the renderer.
  void SetUpPages(const std::string& name, const std::shared_ptr<GameDetails>& game,
                  const std::function<void(RouterParts&)>& build) {
    dir_ = NewTempDir(name);
    StoreGame sg;
    sg.NewManagerOptions = [] { return NewManagerOptions("Assetto Corsa EVO"); };
    sg.DefaultPresetData = [game] { return RecordOf(game->DefaultPreset().Data.get()); };
    store_ = NewManagerStore(dir_, sg, 0);
    store_->SetGroupRegistrar([](const Group& g) { PermissionsApp().RegisterGroup(g); });
    UseSessionStore(name + "-test-key");
    ManagerConfig c;
    c.HTTP.BaseURL = "https://manager.example";
    SetConfig(c);
    for (const auto& b : permissions::BuiltInGroups()) {
      Group g = PermissionsApp().NewGroup();
      g.Permissions.ID = b.id;
      g.Name = b.name;
      for (const auto& k : PermissionsApp().KeysOfTypes(b.types)) g.AddPermission(k);
      ASSERT_TRUE(store_->UpsertGroup(ctx_, g));
    }
    PageSources sources;
    sources.user = PageUserFromRequest;
    renderer_ = NewRenderer(store_.get(), game, std::move(sources));
    ASSERT_TRUE(renderer_);
    RouterParts parts;
    parts.game = game;
    parts.accounts = NewAccountManager(store_);
    build(parts);
    HTTPConfig http;
    http.BaseURL = "https://manager.example";
    auto h = Router(parts, http);
    ASSERT_TRUE(h);
    handler_ = std::move(*h);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A browser logged in as a new account of group.
  PageBrowser As(const std::string& name, GroupID group) {
    Account a = Stored(*store_, AccountIn(name, group, true), ctx_);
    PageBrowser b;
    b.cookies[cookiesession::kDataSession] = SessionFor(a);
    return b;
  }

  httprouter::Recorder Do(Browser& b, const std::string& method, const std::string& target,
                          const std::string& body = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
    httpd::Request r = b.Request(method, target, body);
    for (const auto& [k, v] : headers) r.headers.Set(k, v);
    httprouter::Recorder w;
    handler_(w, r);
    b.Take(w);
    return w;
  }

  std::string dir_;
  std::shared_ptr<ManagerStore> store_;
  std::shared_ptr<Renderer> renderer_;
  httpd::Handler handler_;
  Context ctx_ = audit::WithInternalActor(Context::Background(), "Test");
};

}  // namespace orvalo::fixture
