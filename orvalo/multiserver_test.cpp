/*
 * Tests the server fleet from end to end over a temporary data directory and base installation,
 * with a fake game in place of the real adapter. The usual path is Make to build the fleet,
 * LoadServers to fill it, then creations and deletions whose effects are read back through
 * look-ups, the per-server stores and the install folders. One manager store is shared by the
 * fixture's helpers and the fleet, so records written before a load decide which servers appear.
 * Two game subclasses replace only the install step: one to hold it, one to copy real files. The
 * last test checks the free functions that find a server ID in a path or request.
 */
#include "orvalo/multiserver.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "games/assettocorsaevo/game.h"
#include "libs/audit/audit.h"
#include "orvalo/fixture_test.h"
#include "tests/fakegame/fakegame.h"

namespace orvalo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using httprouter::NewRequest;
using httprouter::Recorder;
using fixture::Flashes;

// Install waits while the gate is shut, so a test can hold a creation mid-copy.
class GatedGame : public fakegame::FakeGame {
 public:
  using FakeGame::FakeGame;
  // The count goes up and is announced before the wait, so WaitInstalling sees calls that are
  // still held at the gate. Waiting releases mu, which lets further calls arrive and Open take the
  // lock. Once the gate opens, the base Install runs with mu held, so held copies finish one after
  // another.
  Status Install(const std::string& source, const std::string& target) override {
    std::unique_lock lock(mu);
    ++installing;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    return FakeGame::Install(source, target);
  }
  void Shut() {
    std::lock_guard lock(mu);
    open = false;
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // True once at least n installs have begun since the game was made, finished ones included. The
  // 10 second limit turns a creation that never reaches Install into a failed assertion instead of
  // a hang.
  bool WaitInstalling(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return installing >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  // Starts open, because loading the fleet installs server 0 and would otherwise block.
  bool open = true;
  // Counts installs begun, and never goes down when one finishes.
  int installing = 0;
};

// The real adapter's copy of the base installation behind the fake game.
class CopyingGame : public fakegame::FakeGame {
 public:
  // Only the copy is real. The other calls still go to the fake, so files can be checked without a
  // game process.
  Status Install(const std::string& source, const std::string& target) override {
    return assettocorsaevo::NewGame()->Install(source, target);
  }
};

// Shared setup for the fleet tests. SetUp prepares folders and store but no fleet, so that a test
// can store servers or choose a game first; it then calls Make and LoadServers itself.
class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::NewTempDir("fleet");
    base_ = dir_ + "/base";
    fs::create_directories(base_);
    store_ = NewManagerStore(dir_ + "/data", StoreGame{}, 0);
    fixture::UseSessionStore("fleet-test-key");
  }
  // The fleet is closed and dropped before its directory is removed, so it is not working in
  // folders that vanish. The null check covers a test that ends before Make.
  void TearDown() override {
    if (fleet_) fleet_->Close();
    fleet_.reset();
    fs::remove_all(dir_);
  }
  // Builds a fleet over the fixture's existing store and base folder, so a second call sees the
  // records written so far. It does not close the fleet it replaces; a test that calls it twice
  // closes the first one itself.
  void Make(std::shared_ptr<GameDetails> game = std::make_shared<fakegame::FakeGame>()) {
    game_ = std::move(game);
    fleet_ = std::make_shared<MultiGridwarden>(MultiGridwarden::Deps{NewBaseHandler(nullptr), game_, store_, base_});
  }
  // Records a server as present in the data directory.
  void Stored(int id, nlohmann::json options = nlohmann::json::object()) {
    // The store takes its own JSON type, so the value crosses over as text. The assertion below
    // ends only this helper when it fails, not the calling test.
    record::Json j = record::Json::parse(options.dump());
    ASSERT_TRUE(NewServerStore(store_, id)->UpsertServerOptions(ctx_, j));
  }
  // Keeps the order in which the fleet lists its servers, so comparing with a vector checks order
  // as well as membership.
  std::vector<int> IDs() {
    std::vector<int> out;
    for (const ServerPtr& s : fleet_->GetServers()) out.push_back(s->GetID());
    return out;
  }
  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value;
  // after a failed load the caller still gets a JSON value.
  nlohmann::json StoredOptions(const ServerPtr& s) {
    record::Json j;
    EXPECT_TRUE(s->GetStore()->LoadServerOptions(j));
    return nlohmann::json::parse(j.dump());
  }

  std::string dir_, base_;
  std::shared_ptr<ManagerStore> store_;
  std::shared_ptr<GameDetails> game_;
  std::shared_ptr<MultiGridwarden> fleet_;
  Context ctx_ = audit::WithInternalActor(Context::Background(), "Test");
};

// With nothing stored the fleet offers server 0; with servers stored it offers exactly those. New
// IDs are the highest plus one.
TEST_F(FleetTest, LoadGivesServerZeroOrTheStoredServersAndCreatesAfterTheHighest) {
  Make();
  ASSERT_TRUE(fleet_->LoadServers());
  EXPECT_EQ(IDs(), std::vector<int>{0});
  fleet_->Close();

  // The gap between 0 and 3 tells the two possible numbering rules apart: the lowest free ID would
  // be 1, while the highest plus one is 4.
  Stored(0);
  Stored(3);
  Make();
  ASSERT_TRUE(fleet_->LoadServers());
  EXPECT_EQ(IDs(), (std::vector<int>{0, 3}));
  // Every load copies the base installation into each server's own folder.
  auto* game = static_cast<fakegame::FakeGame*>(game_.get());
  auto calls = game->log->All();
  EXPECT_EQ(std::count(calls.begin(), calls.end(),
                       "Install " + base_ + " " + base_ + "/_manager/servers/server_3"),
            1);
  struct stat st {};
  ASSERT_EQ(::stat((base_ + "/_manager/servers/server_3").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: all may read and enter the
  // folder, only the owner may write.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto made = fleet_->CreateServer(ctx_, nullptr);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ((*made)->GetID(), 4);
  EXPECT_EQ(IDs(), (std::vector<int>{0, 3, 4}));
  // The look-up must return the very object that CreateServer returned, not an equal one.
  EXPECT_EQ(fleet_->FindServerByID(4).value(), *made);
  EXPECT_TRUE(fleet_->FindServerByID(2).error().Is(ErrServerNotFound));
}

TEST_F(FleetTest, CreatedServerIsInitialisedAndGetsFreePorts) {
  Make();
  ASSERT_TRUE(fleet_->LoadServers());
  auto made = fleet_->CreateServer(ctx_, nullptr);
  ASSERT_TRUE(made);
  auto calls = static_cast<fakegame::FakeGame*>(game_.get())->log->All();
  // NewServer, the copy, then Init and OnStart of the new game server.
  ASSERT_GE(calls.size(), 4u);
  // Loading server 0 has logged calls of its own, so only the last four entries are compared. The
  // size check above keeps the iterator arithmetic inside the vector.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
            (std::vector<std::string>{"NewServer", "Install " + base_ + " " + base_ + "/_manager/servers/server_1",
                                      "Init 1", "OnStart 1"}));
  // Server 0 runs on the default port 9600, so the new one takes the next.
  EXPECT_EQ(StoredOptions(*made).value("port", 0), 9601);
  // Ports 9600 and 9601 are now taken by servers 0 and 1, so the third server gets 9602.
  auto second = fleet_->CreateServer(ctx_, nullptr);
  ASSERT_TRUE(second);
  EXPECT_EQ(StoredOptions(*second).value("port", 0), 9602);
}

// Server 0 can never be deleted, and an unknown or negative ID gives the same not-found error.
TEST_F(FleetTest, DeleteRefusals) {
  Make();
  ASSERT_TRUE(fleet_->LoadServers());
  EXPECT_TRUE(fleet_->DeleteServer(ctx_, 0).error().Is(ErrServerNotFound));  // the only one, and server 0
  // With a second server present, the refusal of server 0 below cannot be put down to its being
  // the last one.
  ASSERT_TRUE(fleet_->CreateServer(ctx_, nullptr));
  for (int id : {0, 5, -1}) {
    EXPECT_TRUE(fleet_->DeleteServer(ctx_, id).error().Is(ErrServerNotFound)) << id;
  }
  EXPECT_EQ(IDs(), (std::vector<int>{0, 1}));
  ASSERT_TRUE(fleet_->DeleteServer(ctx_, 1));
  EXPECT_EQ(IDs(), std::vector<int>{0});
}

// Deleting the highest ID lowers the maximum, so the next creation takes the same number. The data
// records start afresh, while the install folder keeps its files.
TEST_F(FleetTest, DeletedHighestIDIsReusedWithFreshRecordsAndTheOldInstallFolder) {
  Make();
  ASSERT_TRUE(fleet_->LoadServers());
  ASSERT_TRUE(fleet_->CreateServer(ctx_, nullptr));
  auto two = fleet_->CreateServer(ctx_, nullptr).value();
  PerServerOptions changed;
  // Any value other than the default 3 would do; the reused ID must show 3 again further down.
  changed.ProcessManagement.ServerProcessPriority = 5;
  ASSERT_TRUE(two->GetStore()->UpsertPerServerOptions(ctx_, changed));
  // A marker file: finding it later shows that neither the deletion nor the second creation
  // empties the install folder.
  std::ofstream(two->GetInstallPath() + "/old-result.json") << "{}";

  ASSERT_TRUE(fleet_->DeleteServer(ctx_, 2));
  EXPECT_FALSE(fs::exists(dir_ + "/data/servers/server_2/perServerOptions.json"));
  auto again = fleet_->CreateServer(ctx_, nullptr).value();
  EXPECT_EQ(again->GetID(), 2);
  // The old server is still held by two, so its address cannot have been reused and unequal
  // pointers do mean a new object.
  EXPECT_NE(again, two);
  EXPECT_EQ(again->GetStore()->LoadPerServerOptions().value().ProcessManagement.ServerProcessPriority, 3);
  EXPECT_TRUE(fs::exists(again->GetInstallPath() + "/old-result.json"));

  // A deleted ID below the highest is not reused.
  ASSERT_TRUE(fleet_->DeleteServer(ctx_, 1));
  // Servers 0 and 2 remain, so the next ID is 2 + 1 = 3 and the free 1 is passed over.
  EXPECT_EQ(fleet_->CreateServer(ctx_, nullptr).value()->GetID(), 3);
}

// A copy takes over the server options, per-server options and notification options, but gets its
// own port and starts without a last preset.
TEST_F(FleetTest, TemplateCopiesOptionsExceptPortsAndNoLastPreset) {
  // Stored before Make and LoadServers, so the fleet loads server 0 with these options. Port 9700
  // leaves the default 9600 free for the copy.
  Stored(0, {{"name", "Template Server"}, {"port", 9700}, {"password", "pw"}});
  Make();
  ASSERT_TRUE(fleet_->LoadServers());
  ServerPtr tmpl = fleet_->FindServerByID(0).value();
  PerServerOptions per_server;
  per_server.ServerName.ServerNameTemplate = "{{ .ServerName }}!";
  per_server.ProcessManagement.ServerProcessPriority = 1;
  ASSERT_TRUE(tmpl->GetStore()->UpsertPerServerOptions(ctx_, per_server));
  DiscordNotificationOptions notify;
  notify.Enable = true;
  notify.DiscordRoleID = 42;
  notify.DiscordWebhookNotifyOn = {"preset_start"};
  ASSERT_TRUE(tmpl->GetStore()->SetNotificationOptions(ctx_, notify));
  // Gives the template a last preset, without which its absence from the copy would prove nothing.
  ASSERT_TRUE(tmpl->GetStore()->UpsertLastPreset(ctx_, NewPreset("Running")));

  auto copy = fleet_->CreateServerFromTemplate(ctx_, 0);
  ASSERT_TRUE(copy) << copy.error().Message();
  nlohmann::json options = StoredOptions(*copy);
  EXPECT_EQ(options.value("name", ""), "Template Server");
  EXPECT_EQ(options.value("password", ""), "pw");
  EXPECT_EQ(options.value("port", 0), 9600);  // fresh: the template's 9700 is taken
  auto got_per_server = (*copy)->GetStore()->LoadPerServerOptions().value();
  EXPECT_EQ(got_per_server.ServerName.ServerNameTemplate, "{{ .ServerName }}!");
  EXPECT_EQ(got_per_server.ProcessManagement.ServerProcessPriority, 1);
  auto got_notify = (*copy)->GetStore()->GetNotificationOptions().value();
  EXPECT_TRUE(got_notify.Enable);
  EXPECT_EQ(got_notify.DiscordRoleID, 42);
  EXPECT_EQ(got_notify.DiscordWebhookNotifyOn, std::vector<std::string>{"preset_start"});
  EXPECT_FALSE((*copy)->GetStore()->LoadLastPreset());

  EXPECT_TRUE(fleet_->CreateServerFromTemplate(ctx_, 8).error().Is(ErrServerNotFound));
}

// Hooks run in the order they were added, and a failing one neither stops the next nor undoes the
// creation or deletion.
TEST_F(FleetTest, HooksRunInOrderAndTheirFailuresAreOnlyLogged) {
  Make();
  ASSERT_TRUE(fleet_->LoadServers());
  std::vector<std::string> ran;
  fleet_->OnServerCreate([&](const ServerPtr& s) -> Status {
    ran.push_back("create-a " + std::to_string(s->GetID()));
    // Fails on purpose: create-b must still run and the server must still be listed.
    return Unexpected(Error::New("watch failed"));
  });
  fleet_->OnServerCreate([&](const ServerPtr& s) -> Status {
    ran.push_back("create-b " + std::to_string(s->GetID()));
    return Ok();
  });
  fleet_->OnServerDelete([&](const ServerPtr& s) -> Status {
    ran.push_back("delete " + std::to_string(s->GetID()));
    return Unexpected(Error::New("unwatch failed"));
  });
  auto made = fleet_->CreateServer(ctx_, nullptr);
  ASSERT_TRUE(made);
  EXPECT_EQ(IDs(), (std::vector<int>{0, 1}));
  ASSERT_TRUE(fleet_->DeleteServer(ctx_, 1));
  EXPECT_EQ(ran, (std::vector<std::string>{"create-a 1", "create-b 1", "delete 1"}));
  // Refused deletions run no hooks.
  EXPECT_FALSE(fleet_->DeleteServer(ctx_, 0));
  EXPECT_EQ(ran.size(), 3u);
}

// A creation that fails during Init returns that error, runs no create hook and leaves the fleet
// as it was.
TEST_F(FleetTest, FailedCreateIsNotListedAndFreesItsID) {
  fakegame::Answers answers;
  answers.server_init = Error::New("init failed");
  // The index counts game servers from zero: 0 is the one made while loading, 1 the first
  // creation. The second creation is index 2 and succeeds.
  answers.failing_server = 1;  // the second game server made: the first creation
  Make(std::make_shared<fakegame::FakeGame>(answers));
  ASSERT_TRUE(fleet_->LoadServers());
  bool hook_ran = false;
  fleet_->OnServerCreate([&](const ServerPtr&) -> Status {
    hook_ran = true;
    return Ok();
  });
  auto failed = fleet_->CreateServer(ctx_, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "init failed");
  EXPECT_FALSE(hook_ran);
  EXPECT_EQ(IDs(), std::vector<int>{0});
  // The failed attempt must not use up its number, so this one gets ID 1 again.
  auto next = fleet_->CreateServer(ctx_, nullptr);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->GetID(), 1);
  EXPECT_TRUE(hook_ran);
}

// Six creations held in their copy must get distinct IDs and ports, and must not block readers of
// the fleet.
TEST_F(FleetTest, ConcurrentCreatesNeverCollideAndPagesDoNotWaitForTheCopy) {
  auto gated = std::make_shared<GatedGame>();
  Make(gated);
  ASSERT_TRUE(fleet_->LoadServers());
  // Shut only after loading, since server 0's own install would wait at the gate too.
  gated->Shut();
  constexpr int kCreates = 6;
  std::vector<std::future<Expected<ServerPtr>>> creates;
  for (int i = 0; i < kCreates; ++i) {
    // The async policy gives each creation its own thread; a deferred one would not start until
    // its future was read.
    creates.push_back(std::async(std::launch::async, [&] { return fleet_->CreateServer(ctx_, nullptr); }));
  }
  // Every creation is copying at once (server 0's install counted too), and the
  // list, look-ups and statuses still answer meanwhile.
  ASSERT_TRUE(gated->WaitInstalling(1 + kCreates));
  // Runs on its own thread so that a look-up stuck behind the copies shows up as a timeout.
  auto lookup = std::async(std::launch::async, [&] {
    return std::make_pair(fleet_->GetServers().size(), fleet_->GetServerStatus().size());
  });
  ASSERT_EQ(lookup.wait_for(10s), std::future_status::ready);
  // One server and one status: those still being copied are not listed yet.
  EXPECT_EQ(lookup.get(), std::make_pair(size_t{1}, size_t{1}));
  gated->Open();

  std::set<int> ids;
  for (auto& c : creates) {
    auto made = c.get();
    ASSERT_TRUE(made) << made.error().Message();
    ids.insert((*made)->GetID());
  }
  // The creations may finish in any order, so the IDs are compared as a set; a shared ID would
  // make it smaller than six.
  EXPECT_EQ(ids, (std::set<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(fleet_->GetServers().size(), size_t{1 + kCreates});
  // Seven servers must give seven different ports, as a duplicate would collapse in the set.
  std::set<int> ports;
  for (const ServerPtr& s : fleet_->GetServers()) {
    nlohmann::json o = StoredOptions(s);
    ports.insert(o.is_object() ? o.value("port", 9600) : 9600);  // server 0 runs on the defaults
  }
  EXPECT_EQ(ports.size(), size_t{1 + kCreates});
}

// Deleting a server takes it off the list but does not destroy it while someone holds a pointer.
TEST_F(FleetTest, DeletedServerStillHeldStaysAliveAndFailsFast) {
  Make();
  ASSERT_TRUE(fleet_->LoadServers());
  ASSERT_TRUE(fleet_->CreateServer(ctx_, nullptr));
  ServerPtr held = fleet_->FindServerByID(1).value();
  // Observes the server without keeping it alive, so the last check can tell whether another owner
  // remains.
  std::weak_ptr<Server> watch = held;
  ASSERT_TRUE(fleet_->DeleteServer(ctx_, 1));
  EXPECT_TRUE(fleet_->FindServerByID(1).error().Is(ErrServerNotFound));

  // Everything it holds is still there; its process refuses at once.
  EXPECT_EQ(held->GetID(), 1);
  EXPECT_EQ(held->GetStore()->ServerID(), 1);
  EXPECT_FALSE(held->GetProcess()->IsRunning());
  Preset p = NewPreset("Late start");
  // Started on another thread, so that a start which waits on the closed process fails the test
  // after 10 seconds.
  auto start = std::async(std::launch::async, [&] { return held->StartPreset(ctx_, p); });
  ASSERT_EQ(start.wait_for(10s), std::future_status::ready);
  auto st = start.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrServerProcessClosed));
  EXPECT_TRUE(held->GetStore()->LoadPerServerOptions());

  held.reset();
  EXPECT_TRUE(watch.expired());  // the last holder let go
}

// The target lies inside the source, at _manager/servers/server_1 under the base, so copying
// _manager as well would copy the folder into itself.
TEST_F(FleetTest, InstallCopyNeverRecursesIntoTheServersFolder) {
  // One file at the top, one nested file and a steamapps folder: the first two must arrive, the
  // last must be left out.
  std::ofstream(base_ + "/AssettoCorsaEVOServer.exe") << "exe";
  fs::create_directories(base_ + "/content/cars");
  std::ofstream(base_ + "/content/cars/car.json") << "{}";
  fs::create_directories(base_ + "/steamapps");
  Make(std::make_shared<CopyingGame>());
  ASSERT_TRUE(fleet_->LoadServers());
  auto made = fleet_->CreateServer(ctx_, nullptr);
  ASSERT_TRUE(made) << made.error().Message();
  std::string one = (*made)->GetInstallPath();
  EXPECT_EQ(one, base_ + "/_manager/servers/server_1");
  EXPECT_TRUE(fs::exists(one + "/AssettoCorsaEVOServer.exe"));
  EXPECT_TRUE(fs::exists(one + "/content/cars/car.json"));
  EXPECT_FALSE(fs::exists(one + "/_manager"));
  EXPECT_FALSE(fs::exists(one + "/steamapps"));
}

// Success answers 307 to the next page with an info flash; failure answers 200 with an empty body
// and an error flash.
TEST_F(FleetTest, PagesRedirectOnSuccessAndAnswerEmptyWithAFlashOnError) {
  Make();
  ASSERT_TRUE(fleet_->LoadServers());
  const std::string created = "Server created successfully. Please check the Server Options before continuing.";

  httpd::Request r = NewRequest("GET", "/servers/new");
  Recorder w;
  fleet_->CreateServerHandler(w, r);
  EXPECT_EQ(w.status, 307);
  EXPECT_EQ(w.headers.Get("Location"), "/server/1/options");
  EXPECT_EQ(Flashes(w, "info"), std::vector<std::string>{created}) << w.headers.Get("Set-Cookie");

  struct Case {
    std::string path;
    int status;
    std::string location, info, error;
  };
  const std::string create_error =
      "An error occurred during server creation. Please check the Manager Logs for more details.";
  const std::string delete_error =
      "An error occurred during server deletion. Please check the Manager Logs for more details.";
  // The order matters, as the cases share one fleet. Server 1 comes from the request above, the
  // first case makes server 2 from it, and the last one deletes server 2.
  for (const Case& c : std::vector<Case>{
           {"/server/1/use-as-template", 307, "/server/2/options", created, ""},
           {"/server/9/use-as-template", 200, "", "", create_error},
           {"/server/0/delete", 200, "", "", delete_error},
           {"/server/2/delete", 307, "/manager-options#servers", "Server 2 deleted successfully.", ""},
       }) {
    httpd::Request q = NewRequest("GET", c.path);
    Recorder a;
    // The pages read the ID the per-server router attached.
    int id = std::stoi(c.path.substr(8));
    q.ctx = Context::Background();
    AttachServerIDToRequest(id)([&](httpd::ResponseWriter& w2, httpd::Request& r2) {
      if (c.path.find("delete") != std::string::npos) {
        fleet_->DeleteServerHandler(w2, r2);
      } else {
        fleet_->CreateServerFromTemplateHandler(w2, r2);
      }
    })(a, q);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.headers.Get("Location"), c.location) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(a.body, "") << c.path;
    }
    // An empty expectation means that the flash kind is not checked for this case.
    if (!c.info.empty()) {
      EXPECT_EQ(Flashes(a, "info"), std::vector<std::string>{c.info}) << c.path;
    }
    if (!c.error.empty()) {
      EXPECT_EQ(Flashes(a, "error"), std::vector<std::string>{c.error}) << c.path;
    }
  }
}

// Covers the three sources of a server ID: a file path, a URL parameter and the request context.
TEST(ServerIDHelpers, FromPathURLParamAndRequest) {
  struct PathCase {
    std::string path;
    int id;
    bool not_found;
  };
  for (const PathCase& c : std::vector<PathCase>{
           {"/base/_manager/servers/server_3/results/2024_1_1_RACE.json", 3, false},
           {"server_1/x/server_2", 2, false},           // the last part first
           {"/srv/myserver_12abc/results/x.json", 12, false},  // anywhere in a part
           {"/srv/results/x.json", -1, true},
           {"", -1, true},
       }) {
    auto got = GetServerIDFromPath(c.path);
    if (c.not_found) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_TRUE(got.error().Is(ErrServerNotFound)) << c.path;
    } else {
      EXPECT_EQ(got.value(), c.id) << c.path;
    }
  }
  // The number does not fit a 32-bit int. The error must differ from not-found, since the path
  // does name a server.
  auto huge = GetServerIDFromPath("/servers/server_99999999999/x");
  ASSERT_FALSE(huge);
  EXPECT_FALSE(huge.error().Is(ErrServerNotFound));

  // The whole parameter must be a number within range, with an optional sign. Anything else gives
  // -1, so "3x" fails although it begins with a digit, while "-2" comes through unchanged.
  for (const auto& [param, want] : std::vector<std::pair<std::string, int>>{
           {"3", 3}, {"+4", 4}, {"-2", -2}, {"x", -1}, {"3x", -1}, {"", -1}, {"99999999999", -1}}) {
    httpd::Request r = NewRequest("GET", "/");
    r.params = {{"serverID", param}};
    EXPECT_EQ(ServerIDFromURLParam(r), want) << param;
  }

  httpd::Request outside = NewRequest("GET", "/");
  EXPECT_EQ(ServerIDFromRequest(outside), -1);
  // Starts at a value that is neither -1 nor 7, so a handler that never ran could not pass as a
  // result.
  int seen = -2;
  AttachServerIDToRequest(7)([&](httpd::ResponseWriter&, httpd::Request& r) { seen = ServerIDFromRequest(r); })(
      *std::make_unique<Recorder>(), outside);
  EXPECT_EQ(seen, 7);
}

}  // namespace
}  // namespace orvalo
