// The page renderer over the real layout: page variables, escaping of hostile
// values in each context of the layout, and whole-or-nothing answers.

#include "orvalo/templates.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "embedded/orvalo_views_embedded.h"
#include "orvalo/fixture_test.h"
#include "orvalo/server_status.h"
#include "tests/fakegame/fakegame.h"

namespace orvalo {
namespace {

using fixture::Has;

// Real statuses, so the pages are rendered against the fields a status has.
class TwoServers final : public PageServerList {
 public:
  // Has to agree with the number of entries ServerStatuses fills in.
  size_t NumServers() const override { return 2; }
  // The statuses as the fleet gives them: server 0 runs an event, server 1 does not.
  views::Value ServerStatuses() const override {
    orvalo::ServerStatuses statuses;
    ServerStatus& first = statuses[0];
    // Markup in the name, so the tests can see whether pages escape it.
    first.ServerName = "<b>First</b>";
    first.EventInProgress = true;
    first.CurrentSession = "Race";
    first.NumConnectedDrivers = 3;
    statuses[1].ServerName = "Second";
    return ServerStatusesValue(statuses);
  }
};

// The home page's variables, as its handler defines them.
struct HomeVars : BaseTemplateVars {
  bool QuickEventDisabled = false;
  views::Map Fields() const override {
    // Extends the base map instead of building a new one, so the layout still finds its own
    // variables. insert_or_assign lets the page's value win where the key already exists.
    auto m = BaseTemplateVars::Fields();
    m.insert_or_assign(views::MapKey("QuickEventDisabled"), QuickEventDisabled);
    return m;
  }
};

// Gives each test an empty store and a fake game. Renderers get a plain pointer to the store, so
// they must not outlive the fixture; the tests keep them as locals.
class RendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart, and clearing the directory first removes what an
    // earlier run may have left under the same id.
    dir_ = std::filesystem::temp_directory_path() / ("orvalo-templates-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    game_ = std::make_shared<fakegame::FakeGame>();
    game_->answers.name = "Assetto Corsa EVO";
    store_ = std::make_unique<ManagerStore>(dir_.string(), StoreGame{{}, [] { return NewManagerOptions("Assetto Corsa EVO"); }}, 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void SaveOptions(const std::function<void(ManagerOptions&)>& f) {
    // Starts from the defaults each time, so a second call drops what the first one changed.
    auto o = NewManagerOptions("Assetto Corsa EVO");
    f(o);
    ASSERT_TRUE(store_->UpsertManagerOptions(Context(), o));
  }

  std::unique_ptr<ViewRenderer> Make(PageSources sources = {}) {
    auto r = ViewRenderer::New(views::EmbeddedFiles(embed::ViewsFS()), false, store_.get(), game_, std::move(sources));
    // The ASSERT macros need a function returning void, so a failure is only recorded here and
    // null returned. Callers have to check the result before using it.
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? std::move(*r) : nullptr;
  }

  std::string Home(ViewRenderer& r, BaseTemplateVars* vars = nullptr, int* status = nullptr) {
    // Declared outside the condition because vars may point to it until the render is done. The
    // default supplies QuickEventDisabled, which the base variables do not add.
    HomeVars home;
    if (!vars) vars = &home;
    httprouter::Recorder w;
    httpd::Request req;
    req.method = "GET";
    req.path = "/";
    req.target = "/";
    r.MustLoadTemplate(w, req, "home.html", vars);
    if (status) *status = w.status;
    return w.body;
  }

  std::filesystem::path dir_;
  std::shared_ptr<fakegame::FakeGame> game_;
  std::unique_ptr<ManagerStore> store_;
};

TEST_F(RendererTest, PageWithoutVariablesShowsLayout) {
  auto r = Make();
  ASSERT_TRUE(r);
  TwoServers servers;
  // The renderer is handed a pointer, so servers has to stay alive for as long as pages are
  // rendered.
  r->SetMultiGridwarden(&servers);
  int status = 0;
  std::string html = Home(*r, nullptr, &status);
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(Has(html, "<title>Home / Assetto Corsa EVO Gridwarden</title>")) << html;
  // Theme auto: both sheets, chosen by the browser.
  EXPECT_TRUE(Has(html, "/static/css/omnigrid.css?cb=")) << html;
  EXPECT_TRUE(Has(html, "/static/css/omnigrid-dark.css?cb=")) << html;
  EXPECT_TRUE(Has(html, "data-game=\"Assetto Corsa EVO\""));
  EXPECT_TRUE(Has(html, "href=\"/static/favicon.ico\""));
  // Of the two servers only the first has EventInProgress set, hence one event.
  EXPECT_TRUE(Has(html, "1 Event in Progress")) << html;
  EXPECT_TRUE(Has(html, "&lt;b&gt;First&lt;/b&gt;"));
  // A card for the running server only.
  EXPECT_TRUE(Has(html, "<h5 class=\"card-title\">&lt;b&gt;First&lt;/b&gt; <span")) << html;
  EXPECT_FALSE(Has(html, "<h5 class=\"card-title\">Second"));
  EXPECT_TRUE(Has(html, "Race &middot; 3 players"));
  // Make was given no user source, so the visitor is not logged in and sees the login link.
  EXPECT_TRUE(Has(html, "<a class=\"nav-link\" href=\"/login\">"));
  EXPECT_TRUE(Has(html, "/static/js/gridwarden.js?cb="));
  EXPECT_FALSE(Has(html, "changelog-modal"));
}

TEST_F(RendererTest, DarkThemeAndMenuByPermissions) {
  SaveOptions([](ManagerOptions& o) { o.Theme = "dark"; });
  PageSources sources;
  sources.user = [](httpd::Request&) {
    PageUser u;
    u.Name = "ann";
    // Grants exactly one key, so every permission-bound menu entry that appears does so because of
    // it.
    u.HasPermission = [](std::string_view k) { return k == "gridwarden.server-logs.view"; };
    return u;
  };
  auto r = Make(std::move(sources));
  ASSERT_TRUE(r);
  // A feature's entry, added as its routes are registered, joins the Manager dropdown.
  r->Menu().Add([] {
    using Items = std::vector<std::shared_ptr<MenuItem>>;
    const std::vector<std::string> perm{"gridwarden.server-logs.view"};
    // Reuses the name of an existing dropdown, so the items are merged into it: "/feature" and
    // "/logs" both show under the one Manager menu.
    return Items{std::make_shared<DropdownMenu>(
        "Manager", perm, 0, Items{std::make_shared<NavigationItem>("/feature", "Feature", "fa-star", perm, 150)})};
  });
  std::string html = Home(*r);
  EXPECT_TRUE(Has(html, "href=\"/feature\"><i class=\"fas fa-star fa-fw\"></i> Feature")) << html;
  EXPECT_TRUE(Has(html, "/static/css/omnigrid-dark.css?cb="));
  // A fixed theme loads its own sheet alone; with the automatic theme both are linked.
  EXPECT_FALSE(Has(html, "/static/css/omnigrid.css?cb="));
  // Manager shows, with Manager Logs only; Presets does not.
  EXPECT_TRUE(Has(html, "id=\"nav-Manager\"")) << html;
  EXPECT_TRUE(Has(html, "href=\"/logs\"><i class=\"fas fa-terminal fa-fw\"></i> Manager Logs"));
  // This entry and the Presets menu need keys the user lacks.
  EXPECT_FALSE(Has(html, "href=\"/accounts\""));
  EXPECT_FALSE(Has(html, "nav-Presets"));
  EXPECT_TRUE(Has(html, "<a href=\"/help\">Help</a>"));
}

TEST_F(RendererTest, GuideButtonForThePage) {
  PageSources sources;
  // HasPermission is left unset, so this also covers rendering for a user without a permission
  // function.
  sources.user = [](httpd::Request&) {
    PageUser u;
    u.Name = "ann";
    return u;
  };
  auto r = Make(std::move(sources));
  ASSERT_TRUE(r);
  std::string html = Home(*r);
  EXPECT_TRUE(Has(html, "Gridwarden Guides</button>")) << html;
  // The game's name appears in the link as a slug: "Assetto Corsa EVO" becomes
  // "assetto-corsa-evo".
  EXPECT_TRUE(Has(html, "href=\"https://orvalo.example.org/wiki/assetto-corsa-evo-gridwarden\" target=\"_blank\"")) << html;

  // Switched off in the manager options: no button.
  SaveOptions([](ManagerOptions& o) { o.ShowWikiGuideLinks = false; });
  // The same renderer picks up the change, so options are read for each render and not just when
  // it is made.
  EXPECT_FALSE(Has(Home(*r), "guide-button"));
}

TEST_F(RendererTest, HostileValuesStayInTheirContexts) {
  // Each value aims at a different context: the name at the title, the icon at a URL attribute,
  // the CSS at the style element. The variables set further down add plain text and a link
  // fragment.
  SaveOptions([](ManagerOptions& o) {
    o.Name = "\"><script>alert(1)</script>";
    o.FaviconURL = "javascript:alert(1)";
    o.CustomCSS = "body{color:red}</style><script>alert(2)</script></STYLE >";
  });
  auto r = Make();
  ASSERT_TRUE(r);
  HomeVars vars;
  vars.Messages = {"<img src=x onerror=alert(3)>"};
  vars.ScrollspySidebar = true;
  vars.ScrollspyLinks = {{"a\" onmouseover=\"x", "</a><script>", false}, {"hidden", "Hidden", true}};
  std::string html = Home(*r, &vars);
  // Inside the style element the text is CSS that cannot end it; nowhere else does script appear.
  const std::string style = "<style>body{color:red}<\\/style><script>alert(2)<\\/script><\\/STYLE ></style>";
  // Must be an ASSERT: if the block were absent, find would give npos and the erase below would
  // throw.
  ASSERT_TRUE(Has(html, style)) << html;
  std::string outside = html;
  // The block legitimately contains the script text, so it is cut out before the rest of the page
  // is searched for it.
  outside.erase(outside.find(style), style.size());
  EXPECT_FALSE(Has(outside, "<script>alert")) << outside;
  EXPECT_FALSE(Has(outside, "</style>")) << outside;
  EXPECT_FALSE(Has(html, "<img src=x")) << html;
  EXPECT_TRUE(Has(html, "<title>Home / &#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</title>")) << html;
  // An address with the javascript scheme is not escaped but replaced as a whole by this marker.
  EXPECT_TRUE(Has(html, "<link rel=\"icon\" href=\"#ZgotmplZ\">")) << html;
  EXPECT_TRUE(Has(html, "&lt;img src=x onerror=alert(3)&gt;"));
  // ScrollspySidebar widens the container.
  EXPECT_TRUE(Has(html, "class=\"container-fluid mt-4\"")) << html;
  // The quotes, the space and the equals sign are percent-encoded, so the value can neither close
  // the attribute nor start another.
  EXPECT_TRUE(Has(html, "href=\"#a%22%20onmouseover%3D%22x\"")) << html;
  // An entry whose third value is true gets no link.
  EXPECT_FALSE(Has(html, "href=\"#hidden\""));
  // The stored text is unchanged.
  auto stored = store_->LoadManagerOptions();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->CustomCSS, "body{color:red}</style><script>alert(2)</script></STYLE >");
}

// The quick-event form shown again after a failed post, with a start entry per server.
TEST_F(RendererTest, QuickEventPageOffersEveryServer) {
  struct QuickVars : BaseTemplateVars {
    views::Map Fields() const override {
      auto m = BaseTemplateVars::Fields();
      // Marked as trusted HTML so the form's markup goes out as it is; a plain text value would be
      // escaped.
      m.insert_or_assign(views::MapKey("Form"), views::Value::Trusted(views::Trust::kHTML, "<input name=\"Laps\">"));
      return m;
    }
  };
  auto r = Make();
  ASSERT_TRUE(r);
  TwoServers servers;
  r->SetMultiGridwarden(&servers);
  QuickVars vars;
  httprouter::Recorder w;
  httpd::Request req;
  req.method = "POST";
  // The post went to server 0, yet the page has to offer a start button for server 1 as well.
  req.path = req.target = "/server/0/quick";
  r->MustLoadTemplate(w, req, "presets/quick.html", &vars);
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_TRUE(Has(w.body, "data-form-action=\"/server/1/quick\">Second</button>")) << w.body;
  EXPECT_TRUE(Has(w.body, "data-form-action=\"/server/0/quick\">&lt;b&gt;First&lt;/b&gt;</button>")) << w.body;
}

TEST_F(RendererTest, MissingPageAnswers500) {
  auto r = Make();
  ASSERT_TRUE(r);
  httprouter::Recorder w;
  httpd::Request req;
  r->MustLoadTemplate(w, req, "no-such-page.html", nullptr);
  EXPECT_EQ(w.status, 500);
  // The client gets a fixed text; which page was missing is not mentioned.
  EXPECT_EQ(w.body, "unable to load template");
}

TEST_F(RendererTest, FailurePartWaySendsNoPartialPage) {
  // The page's "content" replaces the layout's block. By the time .NoSuchField fails, the html tag
  // and the first paragraph have been produced, so writing straight to the response would already
  // have sent them with status 200.
  auto files = views::MemoryFiles({
      {"layout/base.html", "{{define \"base\"}}<html>{{.ServerName}}{{block \"content\" .}}{{end}}</html>{{end}}"},
      {"pages/broken.html", "{{define \"content\"}}<p>start</p>{{.NoSuchField}}<p>end</p>{{end}}"},
  });
  auto r = ViewRenderer::New(files, false, store_.get(), game_);
  ASSERT_TRUE(r);
  httprouter::Recorder w;
  httpd::Request req;
  (*r)->MustLoadTemplate(w, req, "broken.html", nullptr);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "unable to load template");
  // The type belongs to the error text, not to the page that was abandoned.
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(PageVariables, SetBesideTheLayoutAndKeptForTheRender) {
  BaseTemplateVars vars;
  vars.ServerName = "From the layout";
  // ServerName is set both as a field and by name; the value set by name has to win.
  vars.Set("Count", 3).Set("ServerName", "From the page").SetHTML("Form", "<input name=\"a\">");
  {
    // The inner scope ends the caller's vector before Fields is called, so the list read below can
    // only come from what vars holds.
    std::vector<Account> accounts(1);
    accounts[0].Name = "ann";
    vars.SetRecord("Accounts", std::move(accounts));
  }
  views::Map m = vars.Fields();
  EXPECT_EQ(m.at(views::MapKey("Count")).kind(), views::Kind::kInt);
  EXPECT_EQ(m.at(views::MapKey("ServerName")).AsString(), "From the page");
  // SetHTML has to carry the trust mark along; the text alone would be escaped when rendered.
  EXPECT_TRUE(m.at(views::MapKey("Form")).IsTrusted(views::Trust::kHTML));
  EXPECT_EQ(m.at(views::MapKey("Form")).AsString(), "<input name=\"a\">");
  // The page owns its copy: the list outlives the caller's.
  const views::Value& listed = m.at(views::MapKey("Accounts"));
  // These two are ASSERTs because the element access after them relies on a list with one entry.
  ASSERT_EQ(listed.kind(), views::Kind::kList);
  ASSERT_EQ(listed.AsList().size(), 1u);
  auto name = listed.AsList()[0].AsObject().Field("Name");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->AsString(), "ann");
  // Layout fields are still there.
  EXPECT_TRUE(m.count(views::MapKey("Messages")));
}

TEST(SafeStyleText, EveryClosingSequenceIsNeutralised) {
  // The match is on the two characters "</" and not on a tag name, so mixed case and a cut-off
  // "x</" are covered, while a lone "<" stays.
  const std::pair<const char*, const char*> cases[] = {
      {"a{b:c}", "a{b:c}"},
      {"</style>", "<\\/style>"},
      {"</StYlE", "<\\/StYlE"},
      {"x</", "x<\\/"},
      {"<", "<"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(SafeStyleText(in), want) << in;
}

}  // namespace
}  // namespace orvalo
