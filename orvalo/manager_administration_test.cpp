// The manager's own pages over the real templates, store, runner and sessions.

#include "orvalo/manager_administration.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "orvalo/config.h"
#include "orvalo/cookies_handler.h"
#include "orvalo/fixture_test.h"
#include "orvalo/version.h"
#include "tests/fakegame/fakegame.h"

namespace orvalo {
namespace {

using httprouter::NewRequest;
using httprouter::Recorder;
using fixture::Flashes;
using fixture::Has;

// Records how often it ran and whether its context was already cancelled at that moment. Run takes
// mu before anything else, so a test that holds mu can keep a started run waiting until it lets
// go.
class CountingTask : public janitor::MaintenanceTask {
 public:
  std::string CronSpec() const override { return ""; }
  // The angle brackets show where escaping happens: the options page must print them as entities,
  // while the flash keeps them as they are.
  std::string Name() const override { return "Count <runs>"; }
  Status Run(const Context& ctx) override {
    std::lock_guard lock(mu);
    ++runs;
    cancelled_at_run = ctx.Done();
    cv.notify_all();
    return Ok();
  }
  // Returns at once when the run is already over, because the predicate is checked before waiting.
  // False means that no run came within 30 seconds.
  bool WaitForRun() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return runs > 0; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  bool cancelled_at_run = false;
};

// Gives each test its own directory, store, fake game and janitor with one registered task.
// Handler() then builds the pages over them for a chosen user, and Call() runs one page method on
// a recorder.
class AdminPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::NewTempDir("adminpages");
    // Config, session store and account options are set through free functions and not held by the
    // fixture, so SetUp puts them into a known state before each test.
    SetConfig(ManagerConfig{});
    fixture::UseSessionStore("admin-pages-test-key");
    SetServerAccountOptions({false});
    game_ = std::make_shared<fakegame::FakeGame>();
    // The same name goes to the store below, and the tests expect it in page titles and in the
    // default manager name.
    game_->answers.name = "Assetto Corsa EVO";
    store_ = fixture::StoreFor(dir_, "Assetto Corsa EVO");
    janitor_ = janitor::NewJanitor(Location::UTC());
    task_ = std::make_shared<CountingTask>();
    janitor_->MustRegisterTask(task_);
  }
  void TearDown() override {
    // Stopped before the directory is removed, so that the janitor is not left working over a
    // store whose files are gone.
    janitor_->Stop();
    // A test may have opened public access; this closes it again for whatever runs next in the
    // process.
    SetServerAccountOptions({false});
    std::filesystem::remove_all(dir_);
  }

  // permissions: the keys the page's user holds; a user is logged in when any is given.
  std::shared_ptr<ManagerAdministrationHandler> Handler(std::vector<std::string> permissions = {}) {
    PageSources sources;
    if (!permissions.empty()) {
      // Captures the keys by value, here and in HasPermission: both functions are called after
      // this method has returned and its argument is gone.
      sources.user = [permissions](httpd::Request&) {
        PageUser u;
        u.Name = "ann";
        u.HasPermission = [permissions](std::string_view k) {
          return std::find(permissions.begin(), permissions.end(), k) != permissions.end();
        };
        return u;
      };
    }
    // Kept in the fixture because the cookie page test needs the same base handler.
    base_ = NewBaseHandler(fixture::NewRenderer(store_.get(), game_, std::move(sources)));
    // The fleet is null: none of the handler's methods uses it.
    return std::make_shared<ManagerAdministrationHandler>(
        ManagerAdministrationHandler::Deps{base_, game_, nullptr, store_, janitor_});
  }

  using Method = void (ManagerAdministrationHandler::*)(httpd::ResponseWriter&, httpd::Request&);
  // Calls the method directly, without the router. Path parameters therefore have to be passed in
  // by the caller, and the permission checks set up with the routes do not run.
  Recorder Call(ManagerAdministrationHandler& h, Method m, const std::string& target,
                std::map<std::string, std::string> params = {}) {
    httpd::Request r = NewRequest("GET", target);
    r.params = std::move(params);
    Recorder w;
    (h.*m)(w, r);
    return w;
  }

  std::string dir_;
  std::shared_ptr<fakegame::FakeGame> game_;
  std::shared_ptr<ManagerStore> store_;
  std::shared_ptr<janitor::Janitor> janitor_;
  std::shared_ptr<CountingTask> task_;
  std::shared_ptr<BaseHandler> base_;
};

// One handler answers both requests, which shows that the account options are read on each request
// and not when the handler is built.
TEST_F(AdminPagesTest, HomeSendsVisitorsToLoginWhilePublicAccessIsClosed) {
  auto h = Handler();
  Recorder closed = Call(*h, &ManagerAdministrationHandler::Home, "/");
  EXPECT_EQ(closed.status, 307);
  EXPECT_EQ(closed.headers.Get("Location"), "/login");
  EXPECT_EQ(Flashes(closed, "info"), std::vector<std::string>{"You must log in to access Gridwarden features."});
  EXPECT_TRUE(closed.body.empty());

  SetServerAccountOptions({true});
  Recorder open = Call(*h, &ManagerAdministrationHandler::Home, "/");
  EXPECT_EQ(open.status, 200);
  EXPECT_TRUE(Has(open.body, "<title>Home / Assetto Corsa EVO Gridwarden</title>")) << open.body;
}

TEST_F(AdminPagesTest, HomeHidesQuickPresetWhenTheGameHasNoQuickOptions) {
  SetServerAccountOptions({true});
  auto h = Handler({"gridwarden.quick-event.create"});
  // The fake game offers quick options: the tile shows.
  EXPECT_TRUE(Has(Call(*h, &ManagerAdministrationHandler::Home, "/").body, "Quick Preset"));

  // Its empty ConfigFile has null Data, the case in which Home sets QuickEventDisabled.
  class NoQuick : public fakegame::FakeGame {
   public:
    ConfigFile QuickOptions() const override { return {}; }
  };
  game_ = std::make_shared<NoQuick>();
  // Built anew, since the first handler and its renderer were given the earlier game.
  h = Handler({"gridwarden.quick-event.create"});
  EXPECT_FALSE(Has(Call(*h, &ManagerAdministrationHandler::Home, "/").body, "Quick Preset"));
}

// First checks that only the exact ID text finds the task, then that a started run is cut off from
// its request's cancellation.
TEST_F(AdminPagesTest, StartMaintenanceTaskByExactID) {
  auto h = Handler();
  const std::string id = janitor_->Tasks().at(0)->ID().String();
  std::string upper = id;
  // The cast to unsigned char matters because std::toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An ID made up of digits alone would equal its upper-case form, and the 404 expected for it
  // below would be wrong.
  ASSERT_NE(upper, id);

  // Three ways to miss: the right ID in the wrong case, a well-formed ID that no task has, and
  // text that is no ID.
  for (const std::string& bad : {upper, Uuid::NewV4().String(), std::string("../x")}) {
    Recorder w = Call(*h, &ManagerAdministrationHandler::StartMaintenanceTask, "/maintenance-task/" + bad + "/start",
                      {{"taskID", bad}});
    EXPECT_EQ(w.status, 404) << bad;
    EXPECT_EQ(w.body, "404 page not found");
  }

  // The request's context is cancelled when the answer is sent; the run must not see that.
  httpd::Request r = NewRequest("GET", "/maintenance-task/" + id + "/start");
  r.params = {{"taskID", id}};
  // Stands in for the server ending the request: cancel() below cancels the context that the
  // handler was given.
  auto [ctx, cancel] = r.ctx.WithCancel();
  r.ctx = ctx;
  Recorder w;
  {
    // Run needs this lock, so it cannot look at its context before cancel() has been called. If
    // the handler passed the request's own context on, cancelled_at_run would come out true. The
    // start must not wait for the run, or this block would deadlock.
    std::lock_guard lock(task_->mu);  // the run waits until the request is over
    h->StartMaintenanceTask(w, r);
    cancel();
  }
  EXPECT_EQ(w.status, 302);
  EXPECT_EQ(w.headers.Get("Location"), "/manager-options#maintenance");
  EXPECT_EQ(Flashes(w, "info"), std::vector<std::string>{"Successfully started task: Count <runs>"});
  // Has to come before cancelled_at_run is read: WaitForRun takes the mutex that Run wrote under,
  // so the value read next is the finished one.
  ASSERT_TRUE(task_->WaitForRun());
  EXPECT_FALSE(task_->cancelled_at_run);
}

TEST_F(AdminPagesTest, RobotsFollowsTheCrawlerSetting) {
  auto h = Handler();
  // Nothing has been saved yet, so this answer comes from the default options, which keep crawlers
  // out.
  Recorder def = Call(*h, &ManagerAdministrationHandler::Robots, "/robots.txt");
  EXPECT_EQ(def.status, 200);
  EXPECT_EQ(def.headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(def.body, "User-agent: *\nDisallow: /");

  // Starts from the defaults and changes one field, so the new answer can only come from the
  // crawler setting.
  auto o = NewManagerOptions("Assetto Corsa EVO");
  o.PreventWebCrawlers = false;
  ASSERT_TRUE(store_->UpsertManagerOptions(Context(), o));
  EXPECT_EQ(Call(*h, &ManagerAdministrationHandler::Robots, "/robots.txt").body, "User-agent: *\nDisallow:");

  // Breaks the stored options so that loading fails. The temporary stream is closed at the end of
  // the statement, so the text is on file before the next request reads it.
  std::ofstream(dir_ + "/manager.json", std::ios::trunc) << "{not json";
  Recorder broken = Call(*h, &ManagerAdministrationHandler::Robots, "/robots.txt");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "Could not load manager options");
}

TEST_F(AdminPagesTest, AboutChangelogAndHelp) {
  auto h = Handler();
  Recorder about = Call(*h, &ManagerAdministrationHandler::About, "/about");
  EXPECT_EQ(about.status, 200);
  EXPECT_TRUE(Has(about.body, std::string("Version ") + BuildVersion)) << about.body;
  // A line from the acknowledgements text, which shows that the text reached the page and not just
  // the version.
  EXPECT_TRUE(Has(about.body, "libzip - Copyright")) << about.body;
  EXPECT_TRUE(Has(about.body, "Gridwarden for Assetto Corsa EVO"));

  Recorder changelog = Call(*h, &ManagerAdministrationHandler::Changelog, "/changelog");
  EXPECT_EQ(changelog.status, 200);
  // The game's release history as HTML, not escaped.
  EXPECT_TRUE(Has(changelog.body, "<h4")) << changelog.body;
  // A version from the release history, so the heading found above is not the only sign of a
  // changelog.
  EXPECT_TRUE(Has(changelog.body, "v1.5.0"));

  Recorder help = Call(*h, &ManagerAdministrationHandler::Help, "/help");
  EXPECT_EQ(help.status, 200);
  EXPECT_TRUE(Has(help.body, "<title>Help / "));
}

// The view key alone gives neither link, and each of the two other keys adds its own link without
// the other's.
TEST_F(AdminPagesTest, ManagerLogsOffersDownloadsByPermission) {
  struct Case {
    std::vector<std::string> keys;
    bool download, bundle;
  } cases[] = {
      {{"gridwarden.server-logs.view"}, false, false},
      {{"gridwarden.server-logs.view", "gridwarden.server-logs.download"}, true, false},
      {{"gridwarden.server-logs.view", "gridwarden.server-logs.download-debug-bundle"}, false, true},
  };
  for (const Case& c : cases) {
    auto h = Handler(c.keys);
    Recorder w = Call(*h, &ManagerAdministrationHandler::ManagerLogs, "/logs");
    EXPECT_EQ(w.status, 200);
    EXPECT_TRUE(Has(w.body, "<pre class=\"logs border p-3\" id=\"manager-logs\">"));
    // The wide container comes from WideContainer, which the handler sets for this page.
    EXPECT_TRUE(Has(w.body, "container-fluid")) << "wide page";
    EXPECT_EQ(Has(w.body, "href=\"/api/log-download/manager\""), c.download) << c.keys.size();
    EXPECT_EQ(Has(w.body, "href=\"/debug/bundle\""), c.bundle) << c.keys.size();
  }
}

TEST_F(AdminPagesTest, CookiePolicyOffersTheOtherChoice) {
  ManagerConfig c;
  c.Monitoring.Disabled = false;
  SetConfig(c);
  // Called for its side effect: it sets base_, which the cookie handler on the next line needs.
  // The returned page handler is dropped.
  Handler();
  CookieHandler cookies({base_, store_});

  httpd::Request r = NewRequest("GET", "/cookies");
  Recorder none;
  cookies.CookiePolicy(none, r);
  EXPECT_EQ(none.status, 200);
  // Without a stored choice the page offers no link to switch to the other one.
  EXPECT_FALSE(Has(none.body, "/cookie-preference?accept="));

  // The browser's choice, as "/cookie-preference" stores it.
  httpd::Request choose = NewRequest("GET", "/cookie-preference?accept=1&xhr=1");
  Recorder chosen;
  // Lets the real preference code write the cookie, so the test does not depend on how the choice
  // is encoded.
  cookiesession::ManagePreference(chosen, choose, {});
  std::string cookie;
  for (const std::string& v : chosen.headers.Values("Set-Cookie")) {
    // Keeps what stands before the first ';', which is the name=value part. Attributes such as
    // Path belong to Set-Cookie and are not sent back in a Cookie header.
    if (v.find(cookiesession::kCookiesSession) == 0) cookie = v.substr(0, v.find(';'));
  }
  ASSERT_FALSE(cookie.empty());
  httpd::Request again = NewRequest("GET", "/cookies");
  again.headers.Set("Cookie", cookie);
  EXPECT_EQ(GetCookiePreference(again), std::make_pair(1, true));
  Recorder accepted;
  cookies.CookiePolicy(accepted, again);
  // With 1 accepted, the link offers 0, the opposite choice.
  EXPECT_TRUE(Has(accepted.body, "href=\"/cookie-preference?accept=0\"")) << accepted.body;
}

}  // namespace
}  // namespace orvalo

namespace orvalo {
namespace {

// Encodes the fields as a form post. Letters, digits, '.', '-' and '_' stay, and any other byte
// becomes '%' and two hex digits: "My <Grid>" turns into "My%20%3CGrid%3E". Field names go through
// the same loop, and their dots are kept.
std::string FormBody(std::vector<std::pair<std::string, std::string>> fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // Puts '&' between pairs. out is never empty after the first pair, because '=' is added even
    // when both texts are empty.
    if (!out.empty()) out += "&";
    for (const std::string* part : {&k, &v}) {
      // Unsigned, so that bytes from 0x80 up are valid for std::isalnum and print as two hex
      // digits instead of a negative number.
      for (unsigned char c : *part) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
          out.push_back(static_cast<char>(c));
        } else {
          out += fmt::format("%{:02X}", c);
        }
      }
      // Compares addresses, not text, so a value equal to its key does not get a second '='.
      if (part == &k) out += "=";
    }
  }
  return out;
}

class OptionsPageTest : public AdminPagesTest {
 protected:
  // Calls Options directly, so the permission check on the route is not part of these tests.
  Recorder Post(ManagerAdministrationHandler& h, std::vector<std::pair<std::string, std::string>> fields) {
    httpd::Request r = NewRequest("POST", "/manager-options");
    r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    r.body = FormBody(std::move(fields));
    Recorder w;
    h.Options(w, r);
    return w;
  }
  // A post that passes the form. Switches are sent as "1" or "0", and the name carries angle
  // brackets to show that it is stored unescaped. Tests change single fields of the returned copy.
  std::vector<std::pair<std::string, std::string>> Valid() {
    return {{"ManagerOptionsDetails.Name", "My <Grid>"},
            {"ManagerOptionsDisplay.Theme", "dark"},
            {"ManagerOptionsDisplay.CustomCSS", ""},
            {"ManagerOptionsDisplay.CalendarDefaultView", "1"},
            {"ManagerOptionsDisplay.ShowWikiGuideLinks", "0"},
            {"ManagerOptionsDisplay.UseShortenedDriverNames", "1"},
            {"ManagerOptionsWeb.FaviconURL", "https://example.com/icon.png"},
            {"ManagerOptionsWeb.PreventWebCrawlers", "0"},
            {"ManagerOptionsWeb.APIAccessControlAllowOrigin", ""}};
  }
};

// A first visit with nothing saved: the form shows the default name and theme, and the task is
// listed as not yet run.
TEST_F(OptionsPageTest, ShowsFormServersAndTasks) {
  auto h = Handler({"gridwarden.server-options.edit"});
  Recorder w = Call(*h, &ManagerAdministrationHandler::Options, "/manager-options");
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(Has(w.body, "<form method=\"POST\" action=\"/manager-options\""));
  EXPECT_TRUE(Has(w.body, "value=\"Assetto Corsa EVO Gridwarden\""));
  EXPECT_TRUE(Has(w.body, "<option value=\"auto\" selected"));
  EXPECT_TRUE(Has(w.body, ">3 Day</option>"));
  const std::string id = janitor_->Tasks().at(0)->ID().String();
  EXPECT_TRUE(Has(w.body, "href=\"/maintenance-task/" + id + "/start\">Run Now")) << w.body;
  EXPECT_TRUE(Has(w.body, "<td>Never</td>"));
  EXPECT_TRUE(Has(w.body, "Count &lt;runs&gt;"));
  EXPECT_TRUE(Has(w.body, "href=\"#maintenance\""));
  EXPECT_TRUE(Has(w.body, "href=\"#save-manager-options\""));
  // The Servers section and link are for those who may add or delete servers.
  EXPECT_FALSE(Has(w.body, "id=\"servers\""));
  // The user here holds only the options key, so both the section and its sidebar link must be
  // missing.
  EXPECT_FALSE(Has(w.body, "href=\"#servers\""));
}

TEST_F(OptionsPageTest, SavesValidOptionsAndShowsTheFlashAtOnce) {
  auto h = Handler({"gridwarden.server-options.edit"});
  Recorder w = Post(*h, Valid());
  EXPECT_EQ(w.status, 200) << "no redirect";
  EXPECT_TRUE(Has(w.body, "Manager options successfully saved!")) << w.body;
  auto saved = store_->LoadManagerOptions();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Name, "My <Grid>");
  EXPECT_EQ(saved->Theme, "dark");
  EXPECT_EQ(int(saved->CalendarDefaultView), 1);
  EXPECT_FALSE(saved->ShowWikiGuideLinks);
  EXPECT_TRUE(saved->UseShortenedDriverNames);
  EXPECT_FALSE(saved->PreventWebCrawlers);
  EXPECT_EQ(saved->FaviconURL, "https://example.com/icon.png");
  bool audited = false;
  auto page = store_->ListAuditEntries(-1);
  ASSERT_TRUE(page);
  // Looks through the whole log for the action, so neither the entry's position nor other entries
  // matter.
  for (const auto& e : page->entries) audited |= e.Action == "Save gridwarden options";
  EXPECT_TRUE(audited);
}

TEST_F(OptionsPageTest, InvalidPostKeepsTheStoredOptions) {
  auto h = Handler({"gridwarden.server-options.edit"});
  // Saves the defaults first, so that there are stored options to compare with afterwards.
  ASSERT_TRUE(store_->UpsertManagerOptions(Context(), NewManagerOptions("Assetto Corsa EVO")));
  auto before = store_->LoadManagerOptions().value();
  auto fields = Valid();
  for (auto& [k, v] : fields) {
    // Only this field is wrong. The posted name and theme are valid and differ from the stored
    // ones, so finding those unchanged below shows that a failed form saves nothing, not even its
    // good fields.
    if (k == "ManagerOptionsWeb.FaviconURL") v = "not a url";
  }
  Recorder w = Post(*h, fields);
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(Has(w.body, "There were some errors in the Manager Options data you entered.")) << w.body;
  EXPECT_TRUE(Has(w.body, "value=\"not a url\"")) << "the posted value is shown again";
  EXPECT_TRUE(Has(w.body, "is-invalid")) << w.body;
  auto after = store_->LoadManagerOptions().value();
  EXPECT_EQ(after.Name, before.Name);
  EXPECT_EQ(after.FaviconURL, before.FaviconURL);
  EXPECT_EQ(after.Theme, before.Theme);
}

TEST_F(OptionsPageTest, BrokenOptionsFileAnswers500) {
  auto h = Handler({"gridwarden.server-options.edit"});
  // Loading fails before the form is built, so the answer is the bare error text and not the
  // options page.
  std::ofstream(dir_ + "/manager.json", std::ios::trunc) << "{not json";
  Recorder w = Call(*h, &ManagerAdministrationHandler::Options, "/manager-options");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "Could not load manager options");
}

}  // namespace
}  // namespace orvalo
