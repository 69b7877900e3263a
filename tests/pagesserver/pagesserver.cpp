// A small server for the browser tests of the pages: the real page renderer
// over the embedded templates and layout, the embedded static files and the
// cookie session with its flash messages.
//
//   pagesserver <data dir> <theme>
//
// Listens on a free loopback port and prints "listening on http://127.0.0.1:<port>".
// Routes: "/" the home page; "/flash" adds two flash messages and redirects to "/".

#include <cstdio>
#include <memory>
#include <string>

#include "embedded/orvalo_static_embedded.h"
#include "embedded/orvalo_views_embedded.h"
#include "libs/cookiesession/cookiesession.h"
#include "libs/httprouter/file_server.h"
#include "libs/httprouter/router.h"
#include "orvalo/manager_options_record.h"
#include "orvalo/store_manager.h"
#include "orvalo/templates.h"
#include "tests/fakegame/fakegame.h"
#include "tests/loopback_server.h"

using namespace orvalo;

namespace {

// The home page's variables, as its handler defines them.
struct HomeVars : BaseTemplateVars {
  bool QuickEventDisabled = false;
  views::Map Fields() const override {
    auto m = BaseTemplateVars::Fields();
    m.insert_or_assign(views::MapKey("QuickEventDisabled"), QuickEventDisabled);
    return m;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pagesserver <data dir> <theme>\n");
    return 2;
  }
  const std::string game_name = "Assetto Corsa EVO";
  auto game = std::make_shared<fakegame::FakeGame>();
  game->answers.name = game_name;

  auto store = std::make_unique<ManagerStore>(
      argv[1], StoreGame{{}, [game_name] { return NewManagerOptions(game_name); }}, 0);
  ManagerOptions opts = NewManagerOptions(game_name);
  opts.Name = "Race Night";
  opts.Theme = argv[2];
  if (auto s = store->UpsertManagerOptions(Context(), opts); !s) {
    std::fprintf(stderr, "saving manager options: %s\n", s.error().Message().c_str());
    return 1;
  }

  cookiesession::StoreOptions session;
  session.session_key = "pagesserver-test-session-key-0123456789abcdef";
  cookiesession::SetDefaultStore(std::make_shared<cookiesession::Store>(session));

  auto renderer = ViewRenderer::New(views::EmbeddedFiles(embed::ViewsFS()), false, store.get(), game);
  if (!renderer) {
    std::fprintf(stderr, "renderer: %s\n", renderer.error().Message().c_str());
    return 1;
  }
  ViewRenderer& pages = **renderer;

  httprouter::Router router;
  httprouter::FileServer(router, "/static", embed::StaticFS(), true);
  router.Get("/", [&pages](httpd::ResponseWriter& w, httpd::Request& r) {
    HomeVars vars;
    pages.MustLoadTemplate(w, r, "home.html", &vars);
  });
  router.Get("/flash", [](httpd::ResponseWriter& w, httpd::Request& r) {
    cookiesession::AddFlash(w, r, "First message");
    cookiesession::AddFlash(w, r, "Second <message>");
    w.Header().Set("Location", "/");
    w.WriteHeader(302);
  });

  return testing::ServeOnLoopback(router.AsHandler());
}
