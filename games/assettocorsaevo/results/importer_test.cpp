/*
 * Runs the importer against a real temporary folder tree, a fleet of two servers with a fake game,
 * and a results database on disk. The fixture supplies both callbacks: one records the key of each
 * announced session, the other answers which preset and start time a server has, from a map the
 * tests fill. The first group of tests calls the import, list and rebuild methods directly, so no
 * watcher loop runs. The ResultsWatcherTest group is the same fixture under another name; its
 * tests call Init first and then wait for files to arrive through the loop. Results are judged by
 * stored rows, announcements, log lines and the bytes left in the result files.
 */
#include "games/assettocorsaevo/results/importer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "games/assettocorsaevo/data/event.h"
#include "libs/audit/audit.h"
#include "orvalo/fixture_test.h"
#include "pkg/logging/testing.h"
#include "tests/fakegame/fakegame.h"

namespace orvalo::assettocorsaevo::results {
namespace {

namespace fs = std::filesystem;
namespace model = orvalo::results;
using fixture::ReadFile;
using fixture::WaitUntil;

// Hands the identifiers back unchanged, so the database can be built without any source of display
// names.
class NoNames : public model::ContentNamer {
 public:
  std::string CarName(const std::string& m) const override { return m; }
  std::string TrackName(const std::string& t, const std::string&) const override { return t; }
};

std::string Fixture(const std::string& name) { return ReadFile(std::string(ORVALO_RESULT_FIXTURES) + "/" + name); }

// A one-lap session of its own date and time.
std::string Session(const std::string& type = "Race") {
  // The doubled braces are literal braces to fmt; only the lone pair after session_type is
  // replaced. The text carries no date and no start stamp, so the file name alone tells two such
  // sessions apart, and an import adds a stamp once the server has a start time.
  return fmt::format(
      R"({{"session_type": "{}", "track_name": "spa", "drivers": [{{"guid": {{"a": "g"}}, "first_name": "A", "player_id": "S1"}}],)"
      R"( "cars": [{{"car_id": {{"a": "c"}}, "model_displayname": "M"}}], "laps": [{{"car_key": {{"a": "c"}}, "driver_key": {{"a": "g"}}, "time": 90000, "flags": 2}}]}})",
      type);
}

// Each test gets its own temporary folder, fleet and database, so counts start at zero. Servers 0
// and 1 exist; both count as never started until a test calls Running.
class ResultImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixture::NewTempDir("acevo-import");
    base_ = dir_ + "/base";
    fs::create_directories(base_);
    store_ = NewManagerStore(dir_ + "/data", StoreGame{}, 0);
    fixture::UseSessionStore("import-test-key");
    fleet_ = std::make_shared<MultiGridwarden>(
        MultiGridwarden::Deps{NewBaseHandler(nullptr), std::make_shared<fakegame::FakeGame>(), store_, base_});
    ASSERT_TRUE(fleet_->LoadServers());
    auto second = fleet_->CreateServer(ctx_, nullptr);
    ASSERT_TRUE(second) << second.error().Message();
    // The audit callback discards its entries, as no test here looks at them.
    auto db = model::NewDatabase(dir_ + "/data/databases/results.db", std::make_shared<NoNames>(),
                                 [](const Context&, const audit::LogEntry&) { return Status(); });
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    Manager::Deps deps;
    deps.fleet = fleet_;
    deps.db = db_;
    // In the watcher tests this is called from the loop's task while the test thread polls
    // Notified, hence the lock.
    deps.notify = [this](const model::SessionResult& r) -> Status {
      std::lock_guard lock(mu_);
      notified_.push_back(r.URLKey());
      return Ok();
    };
    deps.running = [this](const Server& s) {
      std::lock_guard lock(mu_);
      // Indexing inserts a default entry for a server no test has set: a null preset and a zero
      // start time, which is exactly the state before any start.
      return running_[s.GetID()];
    };
    // Shared ownership is required here, as Init relies on it.
    manager_ = std::make_shared<Manager>(std::move(deps));
  }
  // The manager goes first because it works on the fleet and the database, and its callbacks point
  // into this fixture. This also runs when SetUp stopped at a failed assertion: the fleet is set
  // before the first of them, but the database may still be null.
  void TearDown() override {
    manager_.reset();
    fleet_->Close();
    if (db_) (void)db_->Close();
    fs::remove_all(dir_);
  }
  std::string Folder(int server) { return ServerInstallPath(base_, server) + "/results"; }
  void Put(int server, const std::string& name, const std::string& text) {
    fs::create_directories(Folder(server));
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete, and its close event is raised, by the time Put returns.
    std::ofstream(Folder(server) + "/" + name, std::ios::binary) << text;
  }
  void Running(int server, std::shared_ptr<const Preset> preset, Time started) {
    std::lock_guard lock(mu_);
    running_[server] = {std::move(preset), started};
  }
  size_t Stored() {
    auto all = db_->ListAllResults(ctx_);
    EXPECT_TRUE(all);
    // A failed listing is recorded as a test failure and counts as 0, which lets polling callers
    // carry on to their timeout.
    return all ? all->size() : 0;
  }
  size_t Notified() {
    std::lock_guard lock(mu_);
    return notified_.size();
  }

  std::string dir_, base_;
  Context ctx_ = audit::WithInternalActor(Context::Background(), "Test");
  std::shared_ptr<ManagerStore> store_;
  std::shared_ptr<MultiGridwarden> fleet_;
  std::shared_ptr<model::Database> db_;
  std::shared_ptr<Manager> manager_;
  // Guards running_ and notified_, the two members the callbacks share with the test thread.
  std::mutex mu_;
  std::map<int, RunningEvent> running_;
  std::vector<std::string> notified_;
  // The nanoseconds are there to show that the stamp keeps full precision: it must read
  // 09:58:07.123456789Z in the file.
  Time started_ = Time::Date(2025, 3, 2, 9, 58, 7, 123456789, Location::UTC());
};

TEST_F(ResultImportTest, StampsStoresOnceAndAnnouncesOnlyWhenAsked) {
  const std::string name = "Qualify_20250302_101500_2.json";
  Put(0, name, Fixture(name));
  Running(0, nullptr, started_);
  ASSERT_TRUE(manager_->SaveResultToResultsDatabase(0, name, true));
  EXPECT_EQ(ReadFile(Folder(0) + "/" + name), Fixture("Qualify_20250302_101500_2.stamped"));
  EXPECT_EQ(Stored(), 1u);
  EXPECT_EQ(Notified(), 1u);

  // The rewrite's own event, or another import of the same date and type from
  // any server, stores and announces nothing.
  Put(1, name, Fixture(name));
  // By now server 0's copy holds the stamp, while server 1's copy is still the raw fixture.
  // Neither difference matters, as the check goes by date and type across servers, so the count
  // stays at 1.
  ASSERT_TRUE(manager_->SaveResultToResultsDatabase(0, name, true));
  ASSERT_TRUE(manager_->SaveResultToResultsDatabase(1, name, true));
  EXPECT_EQ(Stored(), 1u);
  EXPECT_EQ(Notified(), 1u);
  auto stored = db_->FindSessionResultByDateAndSessionType(nullptr, ctx_, 0, GetResultDate(name),
                                                           model::SessionType::kQualifying);
  ASSERT_TRUE(stored) << stored.error().Message();
  // A null preset is stored as the all-zero UUID, not as an empty string.
  EXPECT_EQ(stored->PresetID, "00000000-0000-0000-0000-000000000000");
}

TEST_F(ResultImportTest, StampedFilesAndServersNotStartedSinceLaunchAreLeftAsTheyAre) {
  const std::string stamped = "Practice_20250301_184512_0.json";
  const std::string unstamped = "Race_20250301_190000_1.json";
  Put(0, stamped, Fixture(stamped));
  Put(1, unstamped, Fixture(unstamped));
  Running(0, nullptr, started_);
  // The two files stay untouched for different reasons. Server 0 has a start time but its file is
  // already stamped; server 1's file has no stamp, but there is no start time to give it. Both are
  // stored all the same.
  ASSERT_TRUE(manager_->SaveResultToResultsDatabase(0, stamped, false));
  ASSERT_TRUE(manager_->SaveResultToResultsDatabase(1, unstamped, false));
  EXPECT_EQ(ReadFile(Folder(0) + "/" + stamped), Fixture(stamped));
  EXPECT_EQ(ReadFile(Folder(1) + "/" + unstamped), Fixture(unstamped));
  EXPECT_EQ(Stored(), 2u);
  EXPECT_EQ(Notified(), 0u);
}

TEST_F(ResultImportTest, EntryListGivesTeamsAndNamesToMatchingPlaces) {
  data::Event event;
  event.EntryList.Enabled = true;
  auto entrant = [](std::string name, std::string team, std::string steam, bool overwrite) {
    data::Entrant e;
    e.Name = std::move(name);
    e.Team = std::move(team);
    e.SteamID = std::move(steam);
    e.OverwriteNameInResultsFiles = overwrite;
    return e;
  };
  // Entrants are matched to places by Steam ID. The order matters for S2, which appears twice.
  event.EntryList.Entrants = {
      entrant("Nobody", "Ghosts", "", true),         // no Steam ID: matches no place
      entrant("Robert", "Blue", "S2", true),         // team and name
      entrant("Second", "Red", "S2", true),          // only the first match counts
      entrant("Cyrus", "", "S3", false),             // an empty team, the file's name
      entrant("", "Green", "S1", true),              // no name to give
  };
  auto preset = std::make_shared<Preset>();
  preset->ID = *Uuid::Parse("6f1c2a8e-8d0b-4c57-9a55-0a1b2c3d4e5f");
  // The importer reads the entry list out of the preset's data, so the event has to be wrapped
  // before the import.
  preset->Data = record::Any::Of(event);
  const std::string name = "Practice_20250301_184512_0.json";
  Put(0, name, Fixture(name));
  Running(0, preset, started_);
  ASSERT_TRUE(manager_->SaveResultToResultsDatabase(0, name, false));

  auto r = db_->FindSessionResultByDateAndSessionType(nullptr, ctx_, 0, GetResultDate(name),
                                                      model::SessionType::kPractice);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->PresetID, "6f1c2a8e-8d0b-4c57-9a55-0a1b2c3d4e5f");
  std::map<std::string, std::pair<std::string, std::string>> got;  // GUID: team, name
  for (const auto& p : model::Items(r->Places)) {
    // Only the first driver of a place is looked at; at() throws and fails the test if a place has
    // none.
    const auto& d = model::Items(p.Drivers).at(0);
    got[d.GUID] = {p.Team, d.Name};
  }
  // S2 takes team and name from Robert, not from the later Second. S3 has overwriting off, so the
  // file's Cy Three stays. S1 has it on but offers an empty name, so Ada One stays while the team
  // becomes Green. A place missing from the map would read as two empty strings and fail too,
  // since each expected name is non-empty.
  EXPECT_EQ(got["S2"], std::make_pair(std::string("Blue"), std::string("Robert")));
  EXPECT_EQ(got["S3"], std::make_pair(std::string(""), std::string("Cy Three")));
  EXPECT_EQ(got["S1"], std::make_pair(std::string("Green"), std::string("Ada One")));

  // A disabled entry list gives nothing.
  event.EntryList.Enabled = false;
  // The running map points to this same preset object, so the new data reaches the next import
  // without another call to Running.
  preset->Data = record::Any::Of(event);
  // Another file is needed, as importing the practice file again would store nothing.
  const std::string race = "Race_20250301_190000_1.json";
  Put(0, race, Fixture(race));
  ASSERT_TRUE(manager_->SaveResultToResultsDatabase(0, race, false));
  auto r2 = db_->FindSessionResultByDateAndSessionType(nullptr, ctx_, 0, GetResultDate(race), model::SessionType::kRace);
  ASSERT_TRUE(r2);
  for (const auto& p : model::Items(r2->Places)) EXPECT_EQ(p.Team, "");
}

TEST_F(ResultImportTest, UndatableNamesAreStoredOncePerServerAndName) {
  Put(0, "results.json", Session());
  Put(1, "results.json", Session());
  // Four imports leave two rows. With no date in the name, server and file name are the key: the
  // second round is a repeat, yet server 1's file is not taken for a copy of server 0's, although
  // the bytes are equal.
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(manager_->SaveResultToResultsDatabase(0, "results.json", false));
    ASSERT_TRUE(manager_->SaveResultToResultsDatabase(1, "results.json", false));
  }
  EXPECT_EQ(Stored(), 2u);
}

TEST_F(ResultImportTest, FailuresStoreNothing) {
  Put(0, "bad_20250301_184512_0.json", "{\"laps\": 3}");
  // The first three fail at different points: no such file, a laps value that is a number instead
  // of a list, and a server ID that does not exist.
  const std::pair<int, const char*> cases[] = {
      {0, "missing_20250301_184512_0.json"}, {0, "bad_20250301_184512_0.json"}, {7, "x_20250301_184512_0.json"},
      {0, "../results/bad_20250301_184512_0.json"}};
  for (const auto& [server, name] : cases) EXPECT_FALSE(manager_->SaveResultToResultsDatabase(server, name, true)) << name;
  EXPECT_TRUE(manager_->SaveResultToResultsDatabase(7, "x", true).error().Is(ErrServerNotFound));
  EXPECT_EQ(Stored(), 0u);
}

TEST_F(ResultImportTest, RebuildSkipsUnreadableFilesAndNamesThem) {
  // Each server gets one good and one bad file, so a bad file on server 0 must not keep server 1
  // from being processed.
  Put(0, "Race_20250301_100000_0.json", Session());
  Put(0, "Race_20250301_110000_0.json", "not json at all");
  Put(1, "Qualify_20250301_120000_0.json", Session("Qualify"));
  Put(1, "Race_20250301_130000_0.json", "{\"laps\": [");
  Running(0, nullptr, started_);
  logging::Capture log;
  auto st = manager_->Rebuild(ctx_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrFilesSkipped));
  EXPECT_NE(st.error().Message().find("server 0: Race_20250301_110000_0.json"), std::string::npos);
  EXPECT_NE(st.error().Message().find("server 1: Race_20250301_130000_0.json"), std::string::npos);
  EXPECT_EQ(log.Count("skipped result file"), 2u);
  EXPECT_EQ(Stored(), 2u);
  EXPECT_EQ(Notified(), 0u);
  // Server 0 has a start time, so a file that decoded would have been rewritten with a stamp; one
  // that does not decode keeps its bytes.
  EXPECT_EQ(ReadFile(Folder(0) + "/Race_20250301_110000_0.json"), "not json at all");

  // Nothing new the second time; a missing folder is an empty list.
  fs::remove(Folder(0) + "/Race_20250301_110000_0.json");
  // This takes away server 1's bad file and also its good one. With no bad file left the rebuild
  // succeeds, and the row of the vanished qualifying file stays, so the count is still 2.
  fs::remove_all(Folder(1));
  ASSERT_TRUE(manager_->Rebuild(ctx_));
  EXPECT_EQ(Stored(), 2u);
  auto listed = manager_->ListResultsForServer(1);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(ResultImportTest, ListIsNewestFirstByTheDateInTheName) {
  // Empty files are enough, because listing goes by names and never decodes the contents.
  Put(0, "Race_20250301_100000_0.json", "");
  Put(0, "Race_20250302_090000_0.json", "");
  Put(0, "notes.json", "");
  Put(0, "Race_20250301_110000_0.json", "");
  fs::create_directories(Folder(0) + "/sub");
  auto listed = manager_->ListResultsForServer(0);
  ASSERT_TRUE(listed);
  // The undated notes.json comes first, then 2 March, then 1 March at 11:00 and 10:00. The sub
  // folder is left out.
  EXPECT_EQ(*listed, (std::vector<std::string>{"notes.json", "Race_20250302_090000_0.json",
                                                "Race_20250301_110000_0.json", "Race_20250301_100000_0.json"}));
  EXPECT_TRUE(manager_->ListResultsForServer(9).error().Is(ErrServerNotFound));
}

// Counts this process's open descriptors whose link target contains the given text. A descriptor
// may be gone by the time its link is read; the error code overload then yields an empty path,
// which counts as 0 instead of throwing.
int CountFDs(std::string_view kind) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    n += fs::read_symlink(e.path(), ec).string().find(kind) != std::string::npos;
  }
  return n;
}

// Linux lists one entry per live thread in this folder; the empty braces are the end iterator.
int CountThreads() { return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/task"), {})); }

using ResultsWatcherTest = ResultImportTest;

TEST_F(ResultsWatcherTest, CompleteFilesAreImportedOnceWithoutErrors) {
  Running(0, nullptr, started_);
  logging::Capture log(logging::Level::kDebug);
  ASSERT_TRUE(manager_->Init());

  // Written in chunks with pauses, as the game may write.
  std::string text = Session("Race");
  // The folder exists already because Init made it.
  std::string path = Folder(0) + "/Race_20250301_100000_0.json";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // The chunk size is a third plus one, which gives three writes: 280 bytes would go out as 94, 94
  // and 92. The 60 ms pauses must stay below the manager's quiet time of 250 ms, or a half-written
  // file would be imported and its decoding error would break the check for an error-free log.
  for (size_t off = 0; off < text.size(); off += text.size() / 3 + 1) {
    ASSERT_GT(::write(fd, text.data() + off, std::min(text.size() - off, text.size() / 3 + 1)), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  ::close(fd);
  // Written elsewhere and renamed in.
  std::ofstream(ServerInstallPath(base_, 0) + "/staged.json") << Session("Qualify");
  // A rename inside one file system makes the whole file appear at once, so the folder sees a move
  // and no write or close for it.
  fs::rename(ServerInstallPath(base_, 0) + "/staged.json", Folder(0) + "/Qualify_20250301_110000_0.json");

  ASSERT_TRUE(WaitUntil([&] { return Notified() == 2; }));
  // Longer than the quiet time, so a second import set off by the stamp's own rewrite would have
  // shown up in the counts by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(Stored(), 2u);
  EXPECT_EQ(Notified(), 2u);
  EXPECT_EQ(log.Count("[error]"), 0u) << log.All();
  EXPECT_TRUE(log.Has("Results watcher caught results file change: Race_20250301_100000_0.json"));
  // Stamped in place.
  EXPECT_NE(ReadFile(path).find("\"gridwarden\":{\"server_start_time\":\"2025-03-02T09:58:07.123456789Z\"}"),
            std::string::npos);
}

TEST_F(ResultsWatcherTest, UnstartedServersFilesStayAndGarbageIsLoggedAndKept) {
  logging::Capture log;
  ASSERT_TRUE(manager_->Init());
  Put(1, "Race_20250301_100000_0.json", Session());
  Put(1, "Race_20250301_110000_0.json", "garbage");
  // Both outcomes are awaited together, as the order of the two imports does not matter. Server 1
  // has no start time, so its good file is stored and announced but not stamped.
  ASSERT_TRUE(WaitUntil([&] { return Notified() == 1 && log.Has("could not update index"); }));
  EXPECT_EQ(ReadFile(Folder(1) + "/Race_20250301_100000_0.json"), Session());
  EXPECT_EQ(ReadFile(Folder(1) + "/Race_20250301_110000_0.json"), "garbage");
  EXPECT_TRUE(log.Has("Results watcher caught file change but could not update index (file: "
                      "Race_20250301_110000_0.json), please rebuild search indices manually."));
}

TEST_F(ResultsWatcherTest, FollowsCreatedAndDeletedServersAndCloseLeavesNothing) {
  // The baselines are taken after SetUp, so they include what the two servers already run, and
  // before Init, so anything the watcher leaves behind shows as a difference.
  int threads = CountThreads();
  int fds = CountFDs("inotify");
  ASSERT_TRUE(manager_->Init());
  EXPECT_EQ(manager_->WatchedFolders(), (std::vector<std::string>{Folder(0), Folder(1)}));
  auto third = fleet_->CreateServer(ctx_, nullptr);
  ASSERT_TRUE(third);
  // Checked without waiting: the watch must be in place when CreateServer returns, and gone when
  // DeleteServer returns.
  EXPECT_EQ(manager_->WatchedFolders().size(), 3u);
  EXPECT_TRUE(fs::is_directory(Folder(2)));
  ASSERT_TRUE(fleet_->DeleteServer(ctx_, 1));
  EXPECT_EQ(manager_->WatchedFolders(), (std::vector<std::string>{Folder(0), Folder(2)}));

  logging::Capture log;
  manager_->Close();
  EXPECT_TRUE(log.Has("Results watcher shutting down."));
  EXPECT_EQ(CountFDs("inotify"), fds);
  // The third server's process loop took the place of the deleted one's.
  EXPECT_EQ(CountThreads(), threads);
}

TEST_F(ResultsWatcherTest, WatcherAndRebuildTogetherStoreEachFileOnce) {
  Running(0, nullptr, started_);
  ASSERT_TRUE(manager_->Init());
  constexpr int kFiles = 200;
  std::thread writer([&] {
    for (int i = 0; i < kFiles; i++) {
      // Each index gives its own minute, so there are 200 different dates: 0 becomes 10:00, 60
      // becomes 11:00 and 199 becomes 13:19. A shared date would be dropped as already stored.
      Put(0, fmt::format("Race_20250301_{:02}{:02}00_0.json", 10 + i / 60, i % 60), Session());
    }
  });
  std::atomic<bool> done{false};
  std::thread rebuilder([&] {
    while (!done) {
      auto st = manager_->Rebuild(ctx_);
      // A rebuild may open a file the writer has created but not finished, so skipped files are
      // expected here; the watcher picks them up once they are closed. Any other error fails the
      // test.
      if (!st && !st.error().Is(ErrFilesSkipped)) ADD_FAILURE() << st.error().Message();
    }
  });
  writer.join();
  ASSERT_TRUE(WaitUntil([&] { return Stored() == kFiles; }, std::chrono::milliseconds(20000)));
  done = true;
  rebuilder.join();
  // Reaching 200 is not enough: a late import from the watcher could still add a duplicate, so the
  // count is taken again after the quiet time has passed.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(Stored(), static_cast<size_t>(kFiles));
}

}  // namespace
}  // namespace orvalo::assettocorsaevo::results
