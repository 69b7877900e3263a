/*
 * SetUp builds the parts in the order they need each other, from the store through the fleet, the
 * results database and the bridge to the manager. A test then stores a championship, starts one of
 * its events, writes results straight into the database and waits for the manager's watchers to
 * act on them. The watchers run beside the test, so the championship a test holds goes stale and
 * its state has to be loaded again from the store. TearDown closes the manager first and removes
 * the directory last, since everything else lies in it.
 */
#pragma once
// The championship manager over real parts: a data directory of its own, the
// fleet of servers running the fake dedicated server through the fake wine, the
// results database on a real SQLite file, the preset manager with its index,
// Discord on loopback. The watchers tick every few milliseconds.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "libs/audit/audit.h"
#include "orvalo/discord_fixture_test.h"
#include "orvalo/fixture_test.h"
#include "orvalo/multiserver.h"
#include "orvalo/presets.h"
#include "orvalo/scheduler.h"
#include "pkg/championships/manager.h"
#include "pkg/championships/results_bridge.h"
#include "pkg/championships/store.h"
#include "pkg/results/database.h"
#include "pkg/results/result_builder.h"
#include "pkg/search/search.h"
#include "tests/fakechampionships/fakechampionships.h"
#include "tests/fakegame/fakegame.h"
#include "tests/fakegame/running_server.h"

namespace orvalo::championships::fixture {

using orvalo::fixture::WaitUntil;
using results::SessionType;

// Servers that run the fake dedicated server; each writes its process ID to
// <dir>/pid.
class WineGame : public fakegame::FakeGame {
 public:
  explicit WineGame(std::string dir) : dir_(std::move(dir)) {}
  // All servers get the same directory and so share one pid file: Pid() tells the process that
  // wrote it last.
  std::shared_ptr<GameServer> NewServer() override { return std::make_shared<fakegame::RunningServer>(*this, dir_); }
  Status Install(const std::string&, const std::string& target) override {
    orvalo::fixture::FakeInstall(target);
    return Ok();
  }

 private:
  std::string dir_;
};

// Accepts schedule requests and drops them, so saving a preset in a test puts nothing on a
// timetable.
class NoScheduler : public PresetScheduler {
 public:
  Status AddToSchedule(const Context&, const Preset&) override { return Ok(); }
  void RemoveFromSchedule(const Context&, const std::string&, int) override {}
};

// Returns the raw model and track names, so results can be stored without any installed content to
// look names up in.
class Namer : public results::ContentNamer {
 public:
  std::string CarName(const std::string& model) const override { return model; }
  std::string TrackName(const std::string& track, const std::string&) const override { return track; }
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakechampionships::Register();
    dir_ = orvalo::fixture::NewTempDir("champmanager");
    std::filesystem::create_directories(dir_ + "/base");
    StoreGame sg;
    sg.DefaultPresetData = [] { return record::Any::Of(fakechampionships::FakeEvent()); };
    store_ = NewManagerStore(dir_ + "/data", sg, 0);
    game_ = std::make_shared<WineGame>(dir_);

    MultiGridwarden::Deps deps{NewBaseHandler(nullptr), game_, store_, dir_ + "/base"};
    // Has to be set before the fleet is built from deps, or the servers' messages would not reach
    // the fake Discord.
    deps.notifications.discord = discord_.Client();
    fleet_ = std::make_shared<MultiGridwarden>(deps);
    ASSERT_TRUE(fleet_->LoadServers());

    // The callback accepts the database's audit entries without keeping them, so storing results
    // adds nothing to the list that Actors() reads.
    auto db = results::NewDatabase(dir_ + "/data/databases/results.db", std::make_shared<Namer>(),
                                   [](const Context&, const audit::LogEntry&) -> Status { return Ok(); });
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    bridge_ = std::make_shared<fakechampionships::FakeBridge>();
    // The bridge wraps the open database, so it can only be completed here, and the championship
    // store below already takes the finished bridge.
    bridge_->results = std::make_shared<ResultsBridge>(db_);
    champs_ = std::make_shared<Store>(store_, bridge_);
    index_ = search::NewSearchIndex(dir_ + "/index", "presets");
    presets_ = std::make_shared<PresetManager>(store_, game_, std::make_shared<NoScheduler>(), index_);
    ASSERT_TRUE(presets_->Init());
    // The last value is the watchers' tick. The tests' fixed sleeps of 50 and 100 ms count on it
    // being much shorter than they are.
    manager_ = NewChampionshipManager({game_, champs_, presets_, fleet_, bridge_, Duration::Milliseconds(10)});
    Notify(0);
  }

  void TearDown() override {
    // The watchers read results and stop servers, so the manager closes while the fleet and the
    // database are still open.
    manager_->Close();
    fleet_->Close();
    manager_.reset();
    (void)index_->Close();
    (void)db_->Close();
    // Only after the database and the index are closed, because their files lie in this directory.
    std::filesystem::remove_all(dir_);
  }

  // Every championship message of the server goes to Discord.
  void Notify(int server) {
    DiscordNotificationOptions o;
    o.Enable = true;
    o.DiscordWebhookURL = orvalo::fixture::kWebhookURL;
    o.DiscordWebhookNotifyOn = {"championship_event_start", "practice_event_start", "championship_event_end"};
    ASSERT_TRUE(Server(server)->GetNotificationManager()->SetNotificationOptions(ctx_, o));
  }

  // There is no check for an unknown ID, so ask only for servers the fleet has loaded. A test of a
  // missing server goes through the manager instead.
  ServerPtr Server(int id) { return fleet_->FindServerByID(id).value(); }
  ServerProcess& Process(int id = 0) { return *Server(id)->GetProcess(); }

  // A stored championship with one event per list of sessions.
  Championship Stored(const std::vector<std::vector<std::string>>& events,
                      const std::function<void(Championship&)>& change = {}) {
    Championship c = NewChampionship();
    c.Name = "Cup";
    // Off unless the change callback turns it on, so that the test decides when the server stops.
    // The callback runs after the events are added and can therefore edit them too.
    c.AutomaticallyStopServerOnEventCompletion = false;
    for (const auto& sessions : events) c.AddEvent(Event(c, sessions));
    if (change) change(c);
    EXPECT_TRUE(champs_->UpsertChampionship(ctx_, c));
    return c;
  }
  ChampionshipEvent Event(const Championship& c, const std::vector<std::string>& sessions) {
    Preset p = fakechampionships::EventPreset(sessions);
    // Set before the event is made, so that the event's preset already names its championship.
    p.ChampionshipID = c.ID;
    return NewChampionshipEvent(std::move(p)).value();
  }
  Championship Load(const Championship& c) { return champs_->FindChampionshipByID(c.ID.String()).value(); }
  // Returns a copy, because the loaded championship is a temporary that ends with this statement.
  ChampionshipEvent LoadEvent(const Championship& c, size_t i = 0) { return (*Load(c).Events)[i]; }
  std::string EventID(const Championship& c, size_t i = 0) { return (*c.Events)[i].ID.String(); }

  // Results of the server stored in one transaction, so a watcher sees all or none.
  void StoreResults(int server, const std::vector<SessionType>& types, int first_minute = 1) {
    ASSERT_TRUE(db_->DoTx(ctx_, [&](sqlite::Tx& tx) -> Status {
      // Each result is dated one minute after the one before, which fixes their order: three types
      // from first_minute 1 get 14:01, 14:02 and 14:03.
      int minute = first_minute;
      for (SessionType t : types) {
        results::ResultBuilder b;
        b.Server(server).Type(t).Date(Time::Date(2026, 3, 5, 14, minute++, 0, 0, Location::UTC()));
        b.Car("76561190000000001", "Ann").Laps(2, 1);
        results::SessionResult r = b.Build();
        ORVALO_TRY(db_->CreateSessionResult(&tx, ctx_, r));
      }
      return Ok();
    }));
  }

  // The fake dedicated server's process ID once it runs.
  pid_t Pid() {
    pid_t pid = 0;
    EXPECT_TRUE(WaitUntil([&] {
      // The file may be missing or still empty while the process starts. A failed read only means
      // another try.
      std::ifstream f(dir_ + "/pid");
      return static_cast<bool>(f >> pid) && pid > 0;
    }));
    return pid;
  }

  // The actors of the audit entries with that action, oldest first.
  std::vector<std::string> Actors(std::string_view action) {
    auto page = store_->ListAuditEntries(-1);
    std::vector<std::string> out;
    // The page has the newest entry first, hence the walk from its end. An entry without an actor
    // adds an empty name, so the length still counts every match.
    for (auto it = page->entries.rbegin(); it != page->entries.rend(); ++it) {
      if (it->Action == action) out.push_back(it->Actor ? it->Actor->Name : "");
    }
    return out;
  }

  // Counts the Discord titles that contain the text; a title counts once however often the text
  // occurs in it.
  size_t CountTitles(std::string_view part) {
    size_t n = 0;
    for (const std::string& t : discord_.Titles()) n += t.find(part) != std::string::npos;
    return n;
  }

  std::string dir_;
  // The actor "Test" lets a test tell its own actions from those the program takes as "Scheduler".
  Context ctx_ = audit::WithInternalActor(Context::Background(), "Test");
  // Declared before the fleet and the manager, so it is destroyed after them.
  orvalo::fixture::FakeDiscord discord_;
  std::shared_ptr<ManagerStore> store_;
  std::shared_ptr<WineGame> game_;
  std::shared_ptr<MultiGridwarden> fleet_;
  std::shared_ptr<results::Database> db_;
  std::shared_ptr<fakechampionships::FakeBridge> bridge_;
  std::shared_ptr<Store> champs_;
  std::shared_ptr<search::Index> index_;
  std::shared_ptr<PresetManager> presets_;
  std::shared_ptr<ChampionshipManager> manager_;
};

}  // namespace orvalo::championships::fixture
