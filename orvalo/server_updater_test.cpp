// The server updater with the fake steamcmd and real server processes running
// the fake dedicated server.

#include "orvalo/server_updater.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "libs/audit/audit.h"
#include "libs/record/json.h"
#include "orvalo/fixture_test.h"
#include "pkg/logging/logging.h"
#include "tests/fakegame/running_server.h"

namespace orvalo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using httprouter::NewRequest;
using httprouter::Recorder;
using fixture::Has;
using fixture::WaitUntil;

// Builds two servers, 0 and 1, over one fake game whose call log records copies and hooks in
// order. Each test then picks through Make how the fake steamcmd behaves.
class ServerUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::NewTempDir("updater");
    base_ = dir_ + "/base";
    // The store and the game must exist before AddServer, which builds each server from both.
    store_ = NewManagerStore(dir_ + "/data", StoreGame{}, 0);
    game_ = std::make_shared<fakegame::FakeGameWithPostUpdate>();
    game_->answers.steam_app_id = {4242, 0};
    game_->answers.platform = "windows";
    for (int id : {0, 1}) AddServer(id);
    fixture::UseSessionStore("updater-test-key");
  }

  void TearDown() override {
    // The updater goes first: its destructor cancels and joins the task, which may still be using
    // the servers closed and cleared below.
    updater_.reset();
    for (auto& s : servers_) s.process->Close();
    servers_.clear();
    fs::remove_all(dir_);
  }

  void AddServer(int id) {
    std::string install = fmt::format("{}/server_{}", dir_, id);
    fixture::FakeInstall(install);
    auto game = std::make_shared<fakegame::RunningServerWithPostUpdate>(*game_, install);
    auto viewer = std::make_shared<logview::LogViewer>(std::make_shared<logview::Broadcaster>(logview::kBroadcastQueue));
    UpdatableServer s;
    s.ID = id;
    s.game = game;
    s.process = NewServerProcess(game, NewServerStore(store_, id), install, viewer, id);
    // Copies nothing and records the call, so a test can check when the copy step came without
    // comparing files.
    s.install = [this, id] {
      game_->log->Add(fmt::format("Install server {}", id));
      return Ok();
    };
    servers_.push_back(std::move(s));
  }

  // The runner signs in as user, with the fake steamcmd first on its PATH.
  ServerUpdater& Make(const std::string& mode, const std::string& user = "anonymous", const std::string& password = "",
                      const std::string& print = "") {
    runner_ = std::make_shared<steamcmd::SteamCMD>(user, password);
    // The fake's directory is searched first, so it is found ahead of any installed steamcmd. The
    // mode picks its behaviour, and its command line ends up in the arguments file.
    std::vector<std::string> env = {"PATH=" + testdoubles::FakeSteamCmdDir() + ":/usr/bin:/bin",
                                    "FAKESTEAMCMD_MODE=" + mode, "FAKESTEAMCMD_ARGS_FILE=" + dir_ + "/args.txt"};
    if (!print.empty()) env.push_back("FAKESTEAMCMD_PRINT=" + print);
    runner_->SetEnvironment(env);
    // The list is read when an update starts and returns copies of the entries, whose pointers
    // lead to the same processes the tests look at.
    updater_ = NewServerUpdater({NewBaseHandler(fixture::NewRenderer(store_.get(), game_)), game_, runner_,
                                 [this] { return servers_; }, base_});
    return *updater_;
  }

  Status StartPreset(int server, const std::string& name) {
    Preset p = NewPreset(name);
    // A named user starts the preset, so a stop entry that names "Updater" cannot have taken its
    // actor from here.
    Context ctx = audit::WithActor(Context::Background(), "id", "alice", false);
    return servers_[server].process->Start(ctx, p);
  }

  std::vector<audit::LogEntry> Audits(std::string_view action) {
    std::vector<audit::LogEntry> out;
    auto page = store_->ListAuditEntries(-1);
    for (auto& e : page.value().entries) {
      if (e.Action == action) out.push_back(e);
    }
    return out;
  }

  std::vector<std::string> Calls() const { return game_->log->All(); }
  // Counts exact matches, so "PostUpdate" means the game's hook and leaves out "Server
  // PostUpdate".
  size_t CallCount(const std::string& call) const {
    auto all = Calls();
    return static_cast<size_t>(std::count(all.begin(), all.end(), call));
  }

  std::string dir_, base_;
  std::shared_ptr<ManagerStore> store_;
  std::shared_ptr<fakegame::FakeGameWithPostUpdate> game_;
  std::vector<UpdatableServer> servers_;
  std::shared_ptr<steamcmd::SteamCMD> runner_;
  std::shared_ptr<ServerUpdater> updater_;
};

TEST_F(ServerUpdaterTest, UpdateStopsServersInstallsCopiesAndRunsPostUpdate) {
  // The printed line holds the account's password, which must not reach the log; further down the
  // line is looked for in its masked form.
  ServerUpdater& u = Make("success", "alice", "hunter22", "password is hunter22\\n");
  // Only server 0 runs, so Run stops one server and passes over the other, which gives exactly one
  // stop entry below.
  ASSERT_TRUE(StartPreset(0, "Sunday Race"));
  ASSERT_TRUE(servers_[0].process->IsRunning());

  ASSERT_TRUE(u.Start(Context::Background()));
  Status result = u.Wait();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_FALSE(u.IsUpdating());

  // The tool installed into the base installation, with validation.
  EXPECT_TRUE(fs::exists(base_ + "/AssettoCorsaEVOServer.exe"));
  std::ifstream args_file(dir_ + "/args.txt");
  std::string args((std::istreambuf_iterator<char>(args_file)), std::istreambuf_iterator<char>());
  // The file holds one argument on each line, so this one match checks both the values and their
  // order, from the install directory to the final quit.
  EXPECT_TRUE(Has(args, "+force_install_dir\n" + base_ + "\n+login\nalice\nhunter22\n"
                        "+@sSteamCmdForcePlatformType\nwindows\n+app_update\n4242\nvalidate\n+quit\n"))
      << args;

  // The running server was stopped as the updater, keeping its last preset.
  EXPECT_FALSE(servers_[0].process->IsRunning());
  auto stops = Audits("Stop Preset");
  ASSERT_EQ(stops.size(), 1u);
  ASSERT_TRUE(stops[0].Actor) << record::Encode(stops[0]).value();
  EXPECT_EQ(stops[0].Actor->Name, "Updater");
  EXPECT_TRUE(NewServerStore(store_, 0)->LoadLastPreset());

  // Copies, then the game's and every server's post-update hook, after the install.
  std::vector<std::string> want = {"Install server 0", "Install server 1", "PostUpdate", "Server PostUpdate",
                                   "Server PostUpdate"};
  std::vector<std::string> calls = Calls();
  // Other calls may be in the log too, so only copies and hooks are kept. With two servers that
  // leaves five entries: two copies, the game's hook, then one hook for each server.
  std::vector<std::string> got;
  for (auto& c : calls) {
    if (c.find("PostUpdate") != std::string::npos || c.rfind("Install server", 0) == 0) got.push_back(c);
  }
  EXPECT_EQ(got, want);

  // The update log: every line time-prefixed, the account hidden, the closing message kept.
  std::string log = u.Log();
  EXPECT_TRUE(Has(log, "Success! App '4242' fully installed.")) << log;
  EXPECT_TRUE(Has(log, "The update has completed. You may now use the server.")) << log;
  EXPECT_TRUE(Has(log, "Server update completed")) << log;
  EXPECT_FALSE(Has(log, "hunter22")) << log;
  EXPECT_TRUE(Has(log, "password is ********")) << log;
  // After the bracketed time there must be a space and a non-blank character, so an empty line in
  // the log would fail as well.
  std::regex prefixed(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] \S.*)");
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, prefixed)) << "unprefixed line: " << line;
  }

  // Servers start again after the update.
  EXPECT_TRUE(StartPreset(1, "After"));
}

TEST_F(ServerUpdaterTest, StartsAreRefusedWhileUpdatingAndCancelEndsTheUpdate) {
  ServerUpdater& u = Make("hang");
  ASSERT_TRUE(u.Start(Context::Background()));
  // The arguments file appears once the tool has been launched. By then both servers are marked as
  // updating, and the cancel below interrupts the tool, not the steps before it.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir_ + "/args.txt"); }, 10000ms));
  EXPECT_TRUE(u.IsUpdating());
  EXPECT_FALSE(u.ServerUpdateAvailable());

  Status again = u.Start(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrUpdateInProgress));
  // Server 1 was not started before, so the refusal comes from the updating mark and not from a
  // process already running.
  Status start = StartPreset(1, "During");
  ASSERT_FALSE(start);
  EXPECT_TRUE(start.error().Is(ErrServerIsUpdating));

  EXPECT_TRUE(u.Cancel());
  Status result = u.Wait();
  EXPECT_FALSE(result);
  EXPECT_FALSE(u.IsUpdating());
  EXPECT_FALSE(u.Cancel());
  EXPECT_TRUE(Has(u.Log(), "Server update cancelled")) << u.Log();
  // Run does not write this text. It is the runner's closing message, which shows that runner
  // output still reaches the log after a cancel.
  EXPECT_TRUE(Has(u.Log(), "An error occurred with the update process.")) << u.Log();
  EXPECT_EQ(CallCount("PostUpdate"), 0u);
  EXPECT_EQ(CallCount("Install server 0"), 0u);

  for (auto& s : servers_) EXPECT_FALSE(s.process->GetIsUpdating());
  EXPECT_TRUE(StartPreset(1, "After"));
}

TEST_F(ServerUpdaterTest, FailedToolRunLeavesServersAloneAfterwards) {
  ServerUpdater& u = Make("fail");
  ASSERT_TRUE(u.Start(Context::Background()));
  Status result = u.Wait();
  EXPECT_FALSE(result);
  EXPECT_TRUE(Has(u.Log(), "Server update failed")) << u.Log();
  EXPECT_EQ(CallCount("PostUpdate"), 0u);
  EXPECT_EQ(CallCount("Install server 1"), 0u);
  for (auto& s : servers_) EXPECT_FALSE(s.process->GetIsUpdating());

  // A later update runs again.
  ASSERT_TRUE(u.Start(Context::Background()));
  // The tool fails again in this mode; what matters is that Start accepted a second run after a
  // failed one.
  EXPECT_FALSE(u.Wait());
}

TEST_F(ServerUpdaterTest, PagesFlashRedirectAndShowTheLog) {
  // The blocks below build on each other and must keep their order: nothing runs, an update starts
  // and hangs, a second start is refused, then the update is cancelled.
  ServerUpdater& u = Make("hang");
  // Plays the browser: carries the cookies set by one response into a next request and takes the
  // messages from there.
  auto flashes = [](Recorder& w, const std::string& kind) {
    httpd::Request next = NewRequest("GET", "/updates");
    // Keeps the name and value before the first semicolon: "a=b; Path=/" gives "a=b".
    for (const std::string& c : w.headers.Values("Set-Cookie")) next.headers.Add("Cookie", c.substr(0, c.find(';')));
    Recorder w2;
    return cookiesession::TakeFlashes(w2, next, kind);
  };

  {
    httpd::Request r = NewRequest("GET", "/updates/cancel-update");
    Recorder w;
    u.CancelServerUpdate(w, r);
    EXPECT_EQ(w.status, 302);
    EXPECT_EQ(w.headers.Get("Location"), "/updates");
    EXPECT_EQ(flashes(w, "error"), std::vector<std::string>{"No server update is running."});
  }
  {
    httpd::Request r = NewRequest("GET", "/updates/start-update");
    Recorder w;
    u.UpdateServer(w, r);
    EXPECT_EQ(w.status, 302);
    EXPECT_EQ(w.headers.Get("Location"), "/updates");
    EXPECT_EQ(flashes(w, "info").size(), 1u);
    EXPECT_TRUE(u.IsUpdating());
  }
  {
    httpd::Request r = NewRequest("GET", "/updates/start-update");
    Recorder w;
    u.UpdateServer(w, r);
    EXPECT_EQ(flashes(w, "error"), std::vector<std::string>{"A server update is already running."});
  }
  // UpdateServer returns without waiting for the task to write its first line, so the page check
  // below has to wait for it.
  ASSERT_TRUE(WaitUntil([&] { return Has(u.Log(), "Starting server update of Steam app 4242"); }, 10000ms));
  {
    httpd::Request r = NewRequest("GET", "/updates");
    Recorder w;
    u.Index(w, r);
    EXPECT_EQ(w.status, 200);
    EXPECT_TRUE(Has(w.body, "Cancel Update")) << w.body;
    EXPECT_TRUE(Has(w.body, "Starting server update of Steam app 4242")) << w.body;
  }
  {
    httpd::Request r = NewRequest("GET", "/api/update-logs");
    Recorder w;
    u.Output(w, r);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.body, u.Log());
  }
  {
    httpd::Request r = NewRequest("GET", "/updates/cancel-update");
    Recorder w;
    u.CancelServerUpdate(w, r);
    EXPECT_EQ(flashes(w, "info"), std::vector<std::string>{"The server update was cancelled."});
  }
  // Joins the cancelled run within the test; its result is an error because the tool was
  // interrupted.
  EXPECT_FALSE(u.Wait());
}

}  // namespace
}  // namespace orvalo
