/*
 * Checks how a date is read from a dump's name, how a server's dump folder is listed, and which
 * files the clean-up deletes, using real files in a temporary directory. The clean-up cases share
 * a fixture with a fleet, a settable clock and a captured log. The task asks for the servers and
 * the time through lambdas, so a case can change files or move the clock between two runs of the
 * same task. The log is cleared between such runs, as lines of an earlier run would otherwise
 * satisfy a later search.
 */
#include "games/assettocorsaevo/crashdumps/crashdumps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "games/assettocorsaevo/crashdumps/fixture_test.h"
#include "pkg/logging/logging.h"

namespace orvalo::assettocorsaevo::crashdumps {
namespace {

namespace fs = std::filesystem;
using testing::DumpFleet;

Time UTC(int y, int mo, int d, int h, int mi, int s) { return Time::Date(y, mo, d, h, mi, s, 0, Location::UTC()); }

TEST(CrashDumpDate, Names) {
  struct Case {
    std::string name;
    std::optional<Time> want;
  };
  const Time when = UTC(2025, 3, 1, 18, 45, 12);
  // One ".dmp" comes off and the last 19 characters must then be the date. "025-03-01-18-45-12"
  // has 18, so it is refused. "+025" fills the four places of the year, and a number parser that
  // accepts a sign would wrongly take it.
  for (const Case& c : std::vector<Case>{
           {"AssettoCorsaEVOServer-2025-03-01-18-45-12.dmp", when},
           {"AssettoCorsaEVOServer-2025-03-01-18-45-12", when},  // without ".dmp"
           {"2025-03-01-18-45-12.dmp", when},                    // exactly the date
           {"2025-03-01-18-45-12.dmp.dmp", std::nullopt},        // only one ".dmp" comes off
           {"025-03-01-18-45-12.dmp", std::nullopt},             // too short
           {"", std::nullopt},
           {"dump-2025-13-01-18-45-12.dmp", std::nullopt},       // month
           {"dump-2025-02-30-18-45-12.dmp", std::nullopt},       // past the month's end
           {"dump-2025-03-01-24-00-00.dmp", std::nullopt},       // hour
           {"dump-2025-03-01 18-45-12.dmp", std::nullopt},       // separator
           {"dump-2025-03-01-18-45-1x.dmp", std::nullopt},
           {"dump-+025-03-01-18-45-12.dmp", std::nullopt},
           {"dump-2025-03-01-18-45-12.txt", std::nullopt},
           {"2024-02-29-00-00-00", UTC(2024, 2, 29, 0, 0, 0)},  // leap day
       }) {
    SCOPED_TRACE(c.name);
    auto got = CrashDumpDate(c.name);
    // With both sides agreeing on whether there is a date, testing got alone is enough to
    // dereference c.want as well.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->UnixSeconds(), c.want->UnixSeconds());
    }
  }
}

TEST(LoadCrashDumpFiles, MissingFolderIsItsOwnErrorAndLinksAreNotRegular) {
  DumpFleet fleet({0});
  auto server = fleet.Fleet()->FindServerByID(0);
  ASSERT_TRUE(server);
  // The fixture makes a dump folder at the first Dump for that server, so here there is none yet.
  auto none = LoadCrashDumpFiles(**server);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoCrashDumpFolder));

  // This must come before the link and the directory, which need the folder that Dump creates. The
  // files are made in the order b, a, c, so the checks below also prove the sorting by name.
  fleet.Dump(0, "b-2025-03-01-18-45-12.dmp");
  fs::create_symlink(fleet.Dir() + "/data", fleet.Path(0, "a-2025-03-01-18-45-12.dmp"));
  fs::create_directory(fleet.Path(0, "c-2025-03-01-18-45-12.dmp"));
  auto files = LoadCrashDumpFiles(**server);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].Name, "a-2025-03-01-18-45-12.dmp");
  EXPECT_FALSE((*files)[0].Regular);
  EXPECT_TRUE((*files)[1].Regular);
  EXPECT_FALSE((*files)[2].Regular);
}

// Fails to delete one named file, as a dump held open elsewhere would.
class StubbornTask : public CrashDumpsCleanUpMaintenanceTask {
 public:
  using CrashDumpsCleanUpMaintenanceTask::CrashDumpsCleanUpMaintenanceTask;
  // A bare file name, compared without its folder, so it is refused on whichever server holds it.
  std::string refuse;

 protected:
  Status RemoveFile(const std::string& path) override {
    if (fs::path(path).filename() == refuse) return Unexpected(Error::New("device busy"));
    return CrashDumpsCleanUpMaintenanceTask::RemoveFile(path);
  }
};

class CleanUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set after the fleet is built, so lines logged while the servers load are not captured.
    logging::SetSinks({[this](logging::Level, std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    }});
  }
  // The sink holds a pointer to this fixture. mu_ and log_ are declared after fleet and so are
  // destroyed before it closes; a line logged by that closing would otherwise be written into a
  // dead vector.
  void TearDown() override { logging::SetSinks({}); }
  bool Logged(std::string_view text) {
    std::lock_guard lock(mu_);
    for (const auto& l : log_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  DumpFleet fleet{{0, 1, 2}};
  Time now = UTC(2025, 4, 1, 5, 0, 0);
  StubbornTask task{[this] { return fleet.Fleet()->GetServers(); }, [this] { return now; }};
  void ClearLog() {
    std::lock_guard lock(mu_);
    log_.clear();
  }
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(CleanUpTest, DescribesItself) {
  EXPECT_EQ(task.Name(), "Clean Up Crash Dumps");
  EXPECT_EQ(task.CronSpec(), "00 05 * * *");
  EXPECT_EQ(task.Description(), "This task deletes any server crash dumps that are more than four weeks old.");
}

TEST_F(CleanUpTest, DeletesDumpsPastFourWeeksOnEveryServer) {
  // 2025-03-04 05:00:00 is exactly 28 days before now: not yet past.
  fleet.Dump(0, "s-2025-03-04-05-00-00.dmp");
  fleet.Dump(0, "s-2025-03-04-04-59-59.dmp");
  fleet.Dump(0, "s-2025-03-04-04-59-58");  // without ".dmp", cleaned the same
  fleet.Dump(0, "notes-2025-13-04-04-59-59.dmp");  // not a date: kept
  fleet.Dump(0, "readme.txt");
  fleet.Dump(2, "s-2024-01-01-00-00-00.dmp");
  // The name carries an old date, but a link is not a regular file. Its target is the fleet's own
  // data, so the checks below look at both the link and what it points to.
  fs::create_symlink(fleet.Dir() + "/data", fleet.Path(2, "link-2024-01-01-00-00-00.dmp"));
  // Server 1 has no folder at all and is skipped.

  ASSERT_TRUE(task.Run(Context::Background()));
  EXPECT_TRUE(fleet.Exists(0, "s-2025-03-04-05-00-00.dmp"));
  EXPECT_FALSE(fleet.Exists(0, "s-2025-03-04-04-59-59.dmp"));
  EXPECT_FALSE(fleet.Exists(0, "s-2025-03-04-04-59-58"));
  EXPECT_TRUE(fleet.Exists(0, "notes-2025-13-04-04-59-59.dmp"));
  EXPECT_TRUE(fleet.Exists(0, "readme.txt"));
  EXPECT_FALSE(fleet.Exists(2, "s-2024-01-01-00-00-00.dmp"));
  EXPECT_TRUE(fleet.Exists(2, "link-2024-01-01-00-00-00.dmp"));
  EXPECT_TRUE(fs::exists(fleet.Dir() + "/data"));
  // Two from server 0 and one from server 2; kept files are not counted.
  EXPECT_TRUE(Logged("Crash Dump Clean Up removed 3 crash dumps older than four weeks"));

  // The survivor goes at the first run after its moment.
  ClearLog();
  // The limit moves to 2025-03-04 05:00:01, which puts the dump of 05:00:00 one second past it.
  now = now.Add(Duration::Seconds(1));
  ASSERT_TRUE(task.Run(Context::Background()));
  EXPECT_FALSE(fleet.Exists(0, "s-2025-03-04-05-00-00.dmp"));
  EXPECT_TRUE(Logged("removed 1 crash dumps"));

  // Nothing to delete: no count line.
  ClearLog();
  ASSERT_TRUE(task.Run(Context::Background()));
  EXPECT_FALSE(Logged("Crash Dump Clean Up removed"));
}

TEST_F(CleanUpTest, FailedDeletionIsLoggedAndTheRunGoesOn) {
  fleet.Dump(0, "a-2025-01-01-00-00-00.dmp");
  fleet.Dump(0, "b-2025-01-01-00-00-00.dmp");
  fleet.Dump(1, "c-2025-01-01-00-00-00.dmp");
  // The refused dump is the first by name on the first server, so the deletions after it show that
  // neither the folder nor the fleet is abandoned.
  task.refuse = "a-2025-01-01-00-00-00.dmp";
  ASSERT_TRUE(task.Run(Context::Background()));
  EXPECT_TRUE(fleet.Exists(0, "a-2025-01-01-00-00-00.dmp"));
  EXPECT_FALSE(fleet.Exists(0, "b-2025-01-01-00-00-00.dmp"));
  EXPECT_FALSE(fleet.Exists(1, "c-2025-01-01-00-00-00.dmp"));
  EXPECT_TRUE(Logged("Couldn't delete crash dump: a-2025-01-01-00-00-00.dmp"));
  EXPECT_TRUE(Logged("device busy"));
  // Three dumps were old enough, but a failed deletion is left out of the count.
  EXPECT_TRUE(Logged("removed 2 crash dumps"));
}

TEST_F(CleanUpTest, UnreadableFolderEndsTheRun) {
  // A file where the folder should be cannot be listed: the servers after it wait for the next run.
  fs::create_directories(fs::path(fleet.Folder(0)).parent_path());
  std::ofstream(fleet.Folder(0)) << "not a folder";
  fleet.Dump(1, "c-2025-01-01-00-00-00.dmp");
  // A missing folder is skipped, whereas this listing error is returned from Run.
  EXPECT_FALSE(task.Run(Context::Background()));
  EXPECT_TRUE(fleet.Exists(1, "c-2025-01-01-00-00-00.dmp"));
}

}  // namespace
}  // namespace orvalo::assettocorsaevo::crashdumps
