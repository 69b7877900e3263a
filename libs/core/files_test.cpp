/*
 * Runs the file helpers against the real file system. The fixture gives each test a fresh folder
 * under /tmp and removes it afterwards, so tests can count directory entries to find leftover
 * temporary files. Modes are read back with stat, and the failure tests check that the old content
 * is still there.
 */
#include "libs/core/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvalo {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/orvalo-files-XXXXXX";
    // mkdtemp writes the final name into tmpl and returns a pointer to it, so dir_ must copy it
    // before tmpl goes away.
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
  }
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    return st.st_mode & 07777;
  }
  static std::string Read(const std::string& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(FilesTest, MakeFoldersMakesOnlyWhatIsMissing) {
  // A fixed umask makes the modes below predictable: 0777 under 022 gives 0755, while 0700 is not
  // changed by it.
  mode_t old_umask = ::umask(022);
  ASSERT_TRUE(MakeFolders(dir_ + "/a/b/c", 0700, true).has_value());
  EXPECT_EQ(Mode(dir_ + "/a"), 0700u);
  EXPECT_EQ(Mode(dir_ + "/a/b/c"), 0700u);
  ::chmod((dir_ + "/a").c_str(), 0755);
  ASSERT_TRUE(MakeFolders(dir_ + "/a/d", 0777).has_value());
  EXPECT_EQ(Mode(dir_ + "/a"), 0755u);      // existing folders keep their mode
  EXPECT_EQ(Mode(dir_ + "/a/d"), 0755u);    // new ones are under the umask
  EXPECT_TRUE(MakeFolders(dir_ + "/a/b/c", 0700).has_value());  // all there already

  std::ofstream(dir_ + "/file") << "x";
  auto st = MakeFolders(dir_ + "/file", 0700);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("mkdir " + dir_ + "/file"), std::string::npos);
  // The file sits in the middle of this path, so the error comes from the recursive call for the
  // parent.
  EXPECT_FALSE(MakeFolders(dir_ + "/file/below", 0700));
  ::umask(old_umask);
}

TEST_F(FilesTest, AtomicWriteReplacesWholeFiles) {
  const std::string path = dir_ + "/config.yml";
  ASSERT_TRUE(WriteFileAtomic(path, "first\n").has_value());
  EXPECT_EQ(Read(path), "first\n");
  EXPECT_EQ(Mode(path), 0600u);
  ASSERT_TRUE(WriteFileAtomic(path, "second\n", {.mode = 0644}).has_value());
  // The second write also changes the mode, since the rename puts a new file in place of the old
  // one.
  EXPECT_EQ(Read(path), "second\n");
  EXPECT_EQ(Mode(path), 0644u);

  // Through a staging folder; nothing is left behind in either folder.
  fs::create_directories(dir_ + "/stage");
  fs::create_directories(dir_ + "/data");
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/data/k.json", "{}\n", {.temp_folder = dir_ + "/stage"}).has_value());
  EXPECT_EQ(Read(dir_ + "/data/k.json"), "{}\n");
  EXPECT_TRUE(fs::is_empty(dir_ + "/stage"));
  // The three entries are config.yml, stage and data. The iterator lists dot files too, so a
  // forgotten ".config.yml.XXXXXX" would raise the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
}

TEST_F(FilesTest, AtomicWriteFailuresLeaveTheOldFile) {
  const std::string path = dir_ + "/keep.txt";
  ASSERT_TRUE(WriteFileAtomic(path, "old").has_value());
  // A folder in the way of the rename: the temporary file is removed again.
  fs::create_directories(dir_ + "/taken");
  std::ofstream(dir_ + "/taken/inside") << "x";
  // A regular file cannot be renamed over a folder, so the failure comes late, after the temporary
  // file was written and synced.
  EXPECT_FALSE(WriteFileAtomic(dir_ + "/taken", "new"));
  // Just keep.txt and taken may remain.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
  // A missing folder is not made.
  EXPECT_FALSE(WriteFileAtomic(dir_ + "/missing/x", "new"));
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
  if (::geteuid() != 0) {  // root writes anywhere
    ::chmod(dir_.c_str(), 0500);
    // A folder without write permission refuses the temporary file, so the write stops before
    // keep.txt is touched.
    auto st = WriteFileAtomic(path, "new");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrFolderNotWritable)) << st.error().Message();
    EXPECT_EQ(Read(path), "old");
  }
}

TEST_F(FilesTest, WriteAllWritesEverything) {
  const std::string path = dir_ + "/big";
  std::string data(1 << 20, 'z');
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, data, path).has_value());
  ::close(fd);
  EXPECT_EQ(fs::file_size(path), data.size());
  // Descriptor -1 makes write() fail at once, and the path given is used for the message alone.
  auto st = WriteAll(-1, "x", path);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("write " + path + ": ", 0), 0u);
}

}  // namespace
}  // namespace orvalo
