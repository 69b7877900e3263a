// The server options page over the real templates, form engine and store.

#include "orvalo/server_administration_handler.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "libs/formulate/decoder.h"
#include "libs/httpclient/form.h"
#include "libs/pty/affinity/affinity.h"
#include "orvalo/fixture_test.h"
#include "tests/fakegame/formgame.h"

namespace orvalo {
namespace {

namespace fs = std::filesystem;
using httprouter::NewRequest;
using httprouter::Recorder;
using fixture::Has;
using fixture::ReadFile;

// Gives each test its own temporary folder, a fake game and a store for server 0. The handler is
// called directly, so neither the router nor the permission check takes part in these tests.
class ServerOptionsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::NewTempDir("srvoptions");
    game_ = std::make_shared<testgame::FormGame>();
    game_->answers.name = "Assetto Corsa EVO";
    store_ = fixture::StoreFor(dir_, "Assetto Corsa EVO");
    fixture::UseSessionStore("srvoptions-test-key");
    renderer_ = fixture::NewRenderer(store_.get(), game_);
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on with a null
    // renderer or an unset handler.
    ASSERT_TRUE(renderer_);
    server_store_ = NewServerStore(store_, 0);
    game_server_ = game_->NewServer();
    handler_ = std::make_shared<ServerAdministrationHandler>(ServerAdministrationHandler::Deps{
        NewBaseHandler(renderer_), NewNotificationManager(server_store_, game_server_), game_server_, server_store_,
        dir_ + "/install"});
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Passes one new request straight to the handler and returns the recorded answer. The form is
  // used for a POST only; with another method it is ignored.
  Recorder Serve(const std::string& method, const httpclient::Form& form = {}) {
    httpd::Request r = NewRequest(method, "/server/0/options");
    if (method == "POST") {
      r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
      r.body = form.Encode();
    }
    Recorder w;
    handler_->Options(w, r);
    return w;
  }

  // A complete form in which the caller picks the two values that the tests make valid or invalid.
  // DiscordWebhookNotifyOn is added twice because a multi-select posts one pair for each chosen
  // option.
  static httpclient::Form Posted(const std::string& max_players, const std::string& name_template) {
    httpclient::Form f;
    f.Add("ServerOptions.ServerName", "Renamed Server");
    f.Add("ServerOptions.MaxPlayers", max_players);
    f.Add("ServerOptions.AdminPassword", "a2");
    // "0" decodes to false, which the valid post test checks after the save.
    f.Add("PerServerOptions.ServerName.UseServerNameTemplate", "0");
    f.Add("PerServerOptions.ServerName.ServerNameTemplate", name_template);
    f.Add("DiscordNotifications.Enable", "1");
    f.Add("DiscordNotifications.DiscordRoleID", "42");
    f.Add("DiscordNotifications.DiscordWebhookNotifyOn", "preset_start");
    f.Add("DiscordNotifications.DiscordWebhookNotifyOn", "quick_event_start");
    return f;
  }

  // Path of one of server 0's stored files, such as servers/server_0/notifications.json under
  // dir_. Whether the file exists tells the tests whether that save took place.
  fs::path ServerFile(const std::string& name) const { return fs::path(dir_) / "servers" / "server_0" / name; }

  std::string dir_;
  std::shared_ptr<testgame::FormGame> game_;
  std::shared_ptr<ManagerStore> store_;
  std::shared_ptr<ViewRenderer> renderer_;
  std::shared_ptr<ServerStore> server_store_;
  std::shared_ptr<GameServer> game_server_;
  std::shared_ptr<ServerAdministrationHandler> handler_;
};

TEST_F(ServerOptionsPage, GetShowsDefaultsOfAllThreeParts) {
  Recorder w = Serve("GET");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_TRUE(Has(w.body, "<title>Server Options / Evo Server / ")) << w.body;
  EXPECT_TRUE(Has(w.body, "action=\"/server/0/options\""));
  // The game's form record, the default per-server options and the default notifications.
  EXPECT_TRUE(Has(w.body, "name=\"ServerOptions.ServerName\"")) << w.body;
  // Nothing has been stored yet, so this name comes from the game's default configuration.
  EXPECT_TRUE(Has(w.body, "value=\"Evo Server\""));
  EXPECT_TRUE(Has(w.body, "name=\"PerServerOptions.ServerName.ServerNameTemplate\""));
  EXPECT_TRUE(Has(w.body, "{{ .ServerName }} - {{ with .ChampionshipName }}"));
  EXPECT_TRUE(Has(w.body, "name=\"DiscordNotifications.DiscordRoleID\""));
  // Process priority is a Windows setting: never shown here.
  EXPECT_FALSE(Has(w.body, "ServerProcessPriority"));
  // The handler appends this sidebar link itself, so the test checks both ends: the element with
  // the id and the link that points to it.
  EXPECT_TRUE(Has(w.body, "id=\"save-server-options\""));
  EXPECT_TRUE(Has(w.body, "href=\"#save-server-options\">Save Server Options</a>"));
  // A GET saves nothing.
  EXPECT_FALSE(fs::exists(ServerFile("serverOptions.json")));
  EXPECT_FALSE(fs::exists(ServerFile("perServerOptions.json")));
  EXPECT_FALSE(fs::exists(ServerFile("notifications.json")));
}

TEST_F(ServerOptionsPage, ValidPostSavesAllThreeAndRendersTheSamePage) {
  Recorder w = Serve("POST", Posted("24", "{{ .ServerName }}!"));
  ASSERT_EQ(w.status, 200) << w.body;
  // No redirect is sent: the saved page is the answer to the post itself.
  EXPECT_EQ(w.headers.Get("Location"), "");
  EXPECT_TRUE(Has(w.body, "Server options successfully saved!")) << w.body;
  EXPECT_TRUE(Has(w.body, "value=\"Renamed Server\""));

  // Loaded again from the store rather than read from the page, so these checks cover what was
  // really written.
  auto options = handler_->LoadServerOptionsOrDefaults();
  ASSERT_TRUE(options);
  // The game's data has other keys than its form: the posted ServerOptions.ServerName is found
  // under "name" and MaxPlayers under "max".
  EXPECT_EQ(options->Data->ToJSON()["name"], "Renamed Server");
  EXPECT_EQ(options->Data->ToJSON()["max"], 24);
  auto per_server = server_store_->LoadPerServerOptions();
  ASSERT_TRUE(per_server);
  EXPECT_FALSE(per_server->ServerName.UseServerNameTemplate);
  EXPECT_EQ(per_server->ServerName.ServerNameTemplate, "{{ .ServerName }}!");
  auto notifications = server_store_->GetNotificationOptions();
  ASSERT_TRUE(notifications);
  EXPECT_TRUE(notifications->Enable);
  EXPECT_EQ(notifications->DiscordRoleID, 42);
  // Every selected event, as posted.
  EXPECT_EQ(notifications->DiscordWebhookNotifyOn, (DiscordNotifyEvent{"preset_start", "quick_event_start"}));

  // The flash was shown in this answer and is not shown again.
  Recorder again = Serve("GET");
  EXPECT_FALSE(Has(again.body, "Server options successfully saved!"));
  EXPECT_TRUE(Has(again.body, "value=\"Renamed Server\""));
}

// Each case breaks a single field. The handler saves only when the whole form passed, so one bad
// value in one part must keep all three files from being written.
TEST_F(ServerOptionsPage, InvalidPostSavesNothingAndKeepsThePostedValues) {
  struct Case {
    std::string max_players, name_template, message;
  };
  // The first case fails in the game's part of the form, the other two in the per-server part.
  for (const Case& c : std::vector<Case>{
           {"1099511627776", "{{ .ServerName }}!", "must be between"},  // 2^40 players do not fit
           {"24", "", "Server Name Template cannot be empty."},
           {"24", "{{ .ServerName ", "Error: "},  // the template does not parse
       }) {
    SCOPED_TRACE(c.name_template + " " + c.max_players);
    httpclient::Form posted = Posted(c.max_players, c.name_template);
    Recorder w = Serve("POST", posted);
    // A failed validation is still a 200, because the page comes back with the messages in it.
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_TRUE(Has(w.body, "There were some errors in the Server Options data you entered. Please correct the "
                            "errors and try again."))
        << w.body;
    EXPECT_TRUE(Has(w.body, c.message)) << w.body;
    EXPECT_TRUE(Has(w.body, "value=\"Renamed Server\""));
    EXPECT_FALSE(Has(w.body, "Server options successfully saved!"));
    EXPECT_FALSE(fs::exists(ServerFile("serverOptions.json")));
    EXPECT_FALSE(fs::exists(ServerFile("perServerOptions.json")));
    EXPECT_FALSE(fs::exists(ServerFile("notifications.json")));
  }
}

// A form over the limit is a failure of the form engine, not a failed validation. BuildForm hands
// it back in status, and AnswerSaveFailure turns it into a 413 without rendering the page.
TEST_F(ServerOptionsPage, FormBeyondTheSizeLimitIsTooLargeAndSavesNothing) {
  httpclient::Form posted = Posted("24", "x");
  // 20,000,000 characters before encoding; URL encoding writes '[' as the three characters %5B,
  // which makes the body about 60 MB.
  posted.Add("DiscordNotifications.DiscordWebhookNotifyOn", std::string(20'000'000, '['));
  Recorder w = Serve("POST", posted);
  EXPECT_EQ(w.status, 413);
  EXPECT_FALSE(fs::exists(ServerFile("serverOptions.json")));
  EXPECT_FALSE(fs::exists(ServerFile("notifications.json")));
}

// Makes the second of the three saves fail, then looks at both sides of it: the server options
// were written before it, and the per-server options after it were not.
TEST_F(ServerOptionsPage, SavesStopAtTheFirstFailure) {
  // notifications.json cannot be replaced while a non-empty folder has its name.
  fs::create_directories(ServerFile("notifications.json") / "blocker");
  Recorder w = Serve("POST", Posted("24", "x"));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "Could not save notification options\n");
  EXPECT_TRUE(Has(ReadFile(ServerFile("serverOptions.json")), "Renamed Server"));
  EXPECT_FALSE(fs::exists(ServerFile("perServerOptions.json")));
}

TEST_F(ServerOptionsPage, CPUAffinityIsAMultiSelectOfThisMachinesCPUs) {
  const int n = affinity::NumCPU();
  PerServerOptions stored = DefaultPerServerOptions();
  // Selects only the last CPU: on a machine with 4 CPUs that is CPU 3, so the loop below expects
  // options 0 to 3 with just the last one selected.
  stored.ProcessManagement.ServerProcessCPUAffinity = std::set<int>{n - 1};
  ASSERT_TRUE(server_store_->UpsertPerServerOptions(Context::Background(), stored));

  Recorder w = Serve("GET");
  ASSERT_EQ(w.status, 200) << w.body;
  const std::string name = "PerServerOptions.ProcessManagement.ServerProcessCPUAffinity";
  EXPECT_TRUE(Has(w.body, "<select name=\"" + name + "\" id=\"" + name + "\" multiple=\"\"")) << w.body;
  for (int i = 0; i < n; ++i) {
    std::string opt = fmt::format("<option value=\"{}\"{}>CPU {}</option>", i, i == n - 1 ? " selected=\"\"" : "", i);
    EXPECT_TRUE(Has(w.body, opt)) << opt;
  }
  // CPU numbers start at 0, so CPU n is one past the end and must not be offered.
  EXPECT_FALSE(Has(w.body, fmt::format(">CPU {}<", n)));
  EXPECT_TRUE(Has(w.body, "Leave all CPUs unselected to disable this behaviour."));
  EXPECT_FALSE(Has(w.body, "<textarea name=\"" + name));
}

TEST_F(ServerOptionsPage, PostedCPUsSaveOrGetAMessage) {
  const int n = affinity::NumCPU();
  const std::string name = "PerServerOptions.ProcessManagement.ServerProcessCPUAffinity";
  // posted holds the values sent under the one field name; saved is compared only when message is
  // empty.
  struct Case {
    std::vector<std::string> posted;
    std::set<int> saved;
    std::string message;  // empty: saved
  };
  // The valid numbers are 0 to n - 1, so n and -1 lie just outside on either side. "1,3" is a
  // single posted value, not two CPUs, and the twenty nines exceed a 64-bit integer. Messages are
  // matched as they stand in the HTML, where a double quote is written &#34;.
  for (const Case& c : std::vector<Case>{
           {{}, {}, ""},
           {{"0"}, {0}, ""},
           {{"0", std::to_string(n - 1)}, {0, n - 1}, ""},
           {{"+0"}, {0}, ""},
           {{std::to_string(n)}, {}, fmt::format("CPU {} is not a CPU of this machine", n)},
           {{"0", "-1"}, {}, "CPU -1 is not a CPU of this machine"},
           {{"1,3"}, {}, "&#34;1,3&#34; is not a CPU number."},
           {{"0", "x"}, {}, "&#34;x&#34; is not a CPU number."},
           {{"99999999999999999999"}, {}, "is not a CPU number."},
       }) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.posted, " ")));
    // The cases share one store, so the file left by an earlier successful case has to go, or the
    // check that nothing was written would find it.
    fs::remove(ServerFile("perServerOptions.json"));
    httpclient::Form f = Posted("24", "{{ .ServerName }}");
    for (const auto& v : c.posted) f.Add(name, v);
    Recorder w = Serve("POST", f);
    ASSERT_EQ(w.status, 200) << w.body;
    // Every other edit stays on the page either way.
    EXPECT_TRUE(Has(w.body, "value=\"Renamed Server\""));
    if (c.message.empty()) {
      EXPECT_TRUE(Has(w.body, "Server options successfully saved!")) << w.body;
      auto saved = server_store_->LoadPerServerOptions();
      ASSERT_TRUE(saved);
      EXPECT_EQ(saved->ProcessManagement.ServerProcessCPUAffinity.CPUs(), c.saved);
    } else {
      EXPECT_TRUE(Has(w.body, c.message)) << w.body;
      EXPECT_TRUE(Has(w.body, "There were some errors in the Server Options data you entered."));
      EXPECT_FALSE(fs::exists(ServerFile("perServerOptions.json")));
    }
  }
}

// Sets up one failure after another in the order in which the handler meets them, and checks the
// short text of each answer.
TEST_F(ServerOptionsPage, LoadAndEncodeFailuresAnswer500) {
  // An ofstream does not create folders, so the server's folder has to be there before a broken
  // file can be written into it.
  fs::create_directories(ServerFile(""));
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // the request is served.
  std::ofstream(ServerFile("serverOptions.json")) << "{not json";
  Recorder w = Serve("GET");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "Could not load server options\n");

  // The handler answers the first failure it meets, so this file must go before the next one can
  // show.
  fs::remove(ServerFile("serverOptions.json"));
  // Valid JSON this time, but an array, which does not decode into the per-server options.
  std::ofstream(ServerFile("perServerOptions.json")) << "[1,2]";
  w = Serve("GET");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "Could not load per server options\n");

  fs::remove(ServerFile("perServerOptions.json"));
  // Both broken files are gone, so loading succeeds and the failure comes from turning the game's
  // data into its form record.
  game_->fail_to_form = true;
  w = Serve("GET");
  EXPECT_EQ(w.status, 500);
  // The answer has its own text from kEncodeAnswer, without the "(encodable)" of the logged one.
  EXPECT_EQ(w.body, "Couldn't encode server options data\n");
}

}  // namespace
}  // namespace orvalo
