/*
 * Exercises Watcher against the running kernel with two folders, a and b, made for each test under
 * a temporary directory. The tests on file changes add a watch, touch files, and let Drain collect
 * events until 200 ms pass without one, so they compare merged operation bits per path and not the
 * order or number of events. The last two cover Close during a Read on another thread and the
 * release of the descriptors.
 */
#include "libs/inotify/inotify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "pkg/paniccapture/paniccapture.h"

namespace orvalo::inotify {
namespace {

namespace fs = std::filesystem;

class InotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("inotify_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "a");
    fs::create_directories(dir_ / "b");
    auto w = Watcher::New();
    ASSERT_TRUE(w) << w.error().Message();
    w_ = std::move(*w);
  }
  void TearDown() override {
    w_.reset();
    fs::remove_all(dir_);
  }
  // Everything that arrives within a short quiet span, merged per path.
  std::map<std::string, uint32_t> Drain() {
    std::map<std::string, uint32_t> got;
    for (;;) {
      auto evs = w_->Read(Duration::Milliseconds(200));
      // An error ends the loop as well, so after a failed Read the test sees just what came before
      // it.
      if (!evs || evs->empty()) return got;
      for (const auto& e : *evs) got[e.path] |= e.ops;
    }
  }
  fs::path dir_;
  std::unique_ptr<Watcher> w_;
};

TEST_F(InotifyTest, ReportsWhatHappensToTheEntriesOfWatchedFolders) {
  ASSERT_TRUE(w_->Add((dir_ / "a").string()));
  std::string a = (dir_ / "a").string();
  { std::ofstream(dir_ / "a" / "new.json") << "{}"; }
  { std::ofstream(dir_ / "b" / "elsewhere.json") << "{}"; }
  fs::rename(dir_ / "b" / "elsewhere.json", dir_ / "a" / "moved-in.json");
  { std::ofstream(dir_ / "a" / "gone.json") << "x"; }
  // Clears the creation events, so that the second Drain holds only what the next three steps
  // cause.
  Drain();
  fs::remove(dir_ / "a" / "gone.json");
  fs::rename(dir_ / "a" / "new.json", dir_ / "b" / "moved-out.json");
  fs::permissions(dir_ / "a" / "moved-in.json", fs::perms::owner_read);
  auto got = Drain();
  EXPECT_EQ(got[a + "/gone.json"] & kRemove, kRemove);
  EXPECT_EQ(got[a + "/new.json"], kRename);
  EXPECT_EQ(got[a + "/moved-in.json"], kChmod);
}

TEST_F(InotifyTest, CreationWritesAndMovesInAreTold) {
  ASSERT_TRUE(w_->Add((dir_ / "a").string()));
  std::string a = (dir_ / "a").string();
  { std::ofstream(dir_ / "a" / "new.json") << "{}"; }
  { std::ofstream(dir_ / "b" / "x.json") << "{}"; }
  fs::rename(dir_ / "b" / "x.json", dir_ / "a" / "moved-in.json");
  auto got = Drain();
  EXPECT_EQ(got[a + "/new.json"], kCreate | kWrite | kCloseWrite);
  // The file was written in b, which is not watched, so no kWrite shows: just 1 | 64 = 65.
  EXPECT_EQ(got[a + "/moved-in.json"], kCreate | kMovedIn);
  EXPECT_EQ(got.size(), 2u);
}

TEST_F(InotifyTest, RemovedFolderIsNoLongerWatched) {
  ASSERT_TRUE(w_->Add((dir_ / "a").string()));
  ASSERT_TRUE(w_->Add((dir_ / "b").string()));
  ASSERT_TRUE(w_->Add((dir_ / "b").string()));
  EXPECT_EQ(w_->Folders().size(), 2u);
  ASSERT_TRUE(w_->Remove((dir_ / "b").string()));
  ASSERT_TRUE(w_->Remove((dir_ / "never").string()));
  { std::ofstream(dir_ / "b" / "x.json") << "{}"; }
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(w_->Folders(), std::vector<std::string>{(dir_ / "a").string()});
  EXPECT_FALSE(w_->Add((dir_ / "missing").string()));
}

TEST_F(InotifyTest, DeletedFolderDropsItsWatch) {
  ASSERT_TRUE(w_->Add((dir_ / "b").string()));
  fs::remove_all(dir_ / "b");
  // Folders shrinks only once a Read decodes the kernel's IN_IGNORED record, so the events must be
  // drained first.
  Drain();
  EXPECT_TRUE(w_->Folders().empty());
}

TEST_F(InotifyTest, CloseEndsAReadInProgressAndLaterOnes) {
  ASSERT_TRUE(w_->Add((dir_ / "a").string()));
  std::atomic<bool> ended{false};
  // Needs no atomic, as the test reads it after Join; ended is read while the task may still run.
  Error result;
  auto task = paniccapture::Go("read", [&] {
    auto got = w_->Read(Duration(-1));
    if (!got) result = got.error();
    ended = true;
  });
  ::usleep(50000);
  EXPECT_FALSE(ended);
  w_->Close();
  task.Join();
  EXPECT_TRUE(result.Is(ErrClosed));
  auto again = w_->Read(Duration::Seconds(1));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrClosed));
  EXPECT_FALSE(w_->Add((dir_ / "b").string()));
}

TEST_F(InotifyTest, DestroyingReleasesTheDescriptors) {
  auto count = [] {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      // With an error code, a link that cannot be read gives an empty path, which is not counted,
      // and no exception.
      std::error_code ec;
      auto target = fs::read_symlink(e.path(), ec).string();
      if (target.find("inotify") != std::string::npos || target.find("eventfd") != std::string::npos) ++n;
    }
    return n;
  };
  int before = count();
  w_.reset();
  // One inotify descriptor and one eventfd.
  EXPECT_EQ(count(), before - 2);
}

}  // namespace
}  // namespace orvalo::inotify
