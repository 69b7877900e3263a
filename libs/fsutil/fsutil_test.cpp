/*
 * Runs the copy and move functions on real files in a temporary folder and the extension search on
 * a small embedded list. The fixture's helpers take paths relative to that folder for writing and
 * full paths for reading, so P wraps the names given to the functions under test. Each test also
 * covers failing input, and the move test checks that the source survives it.
 */
#include "libs/fsutil/fsutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>

namespace orvalo::fsutil {
namespace {

namespace fs = std::filesystem;

class FsutilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name holds just the process id, so tests of one process share it; SetUp removes whatever
    // an earlier run left.
    dir_ = fs::temp_directory_path() / ("orvalo_fsutil_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string P(const std::string& rel) { return (dir_ / rel).string(); }
  // The mode is set by chmod afterwards, since a stream creates its file under the umask.
  void Write(const std::string& rel, const std::string& content, mode_t mode = 0644) {
    fs::create_directories(fs::path(P(rel)).parent_path());
    std::ofstream(P(rel), std::ios::trunc) << content;
    ::chmod(P(rel).c_str(), mode);
  }
  // A file that cannot be opened reads as an empty string.
  static std::string Read(const std::string& p) {
    std::ifstream f(p);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  static mode_t Mode(const std::string& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  fs::path dir_;
};

TEST_F(FsutilTest, CopyFileKeepsExistingTargetPermissionsAndReplacesContent) {
  Write("src", "short", 0755);
  // The old content is longer than "short", so leftover bytes would show if the target were not
  // truncated.
  Write("dst", "a much longer old content", 0600);
  ASSERT_TRUE(CopyFile(P("src"), P("dst")));
  EXPECT_EQ(Read(P("dst")), "short");
  EXPECT_EQ(Mode(P("dst")), 0600u);

  // A fixed umask makes the result predictable: 0755 without the bits of 022 is still 0755.
  mode_t old = ::umask(022);
  ASSERT_TRUE(CopyFile(P("src"), P("new")));
  ::umask(old);
  EXPECT_EQ(Mode(P("new")), 0755u) << "a new target takes the source's bits";

  EXPECT_FALSE(CopyFile(P("missing"), P("x")));
  // CopyFile does not create parent folders, unlike CopyFolder.
  EXPECT_FALSE(CopyFile(P("src"), P("no/such/folder/x")));
}

// The server folder starts with an older program file and a result of its own, so one copy shows
// overwriting and keeping side by side.
TEST_F(FsutilTest, CopyFolderOverwritesAndKeepsOtherFiles) {
  Write("base/AssettoCorsaEVOServer.exe", "exe-v2", 0755);
  Write("base/content/cars.json", "[1,2]");
  Write("base/content/deep/x.txt", "x");
  fs::create_directories(P("base/empty"));
  fs::create_symlink(P("base/content/cars.json"), P("base/link.json"));
  Write("server/AssettoCorsaEVOServer.exe", "exe-v1-longer", 0700);
  Write("server/results/keep.json", "mine");

  ASSERT_TRUE(CopyFolder(P("base"), P("server")));
  EXPECT_EQ(Read(P("server/AssettoCorsaEVOServer.exe")), "exe-v2");
  EXPECT_EQ(Read(P("server/content/deep/x.txt")), "x");
  EXPECT_TRUE(fs::is_directory(P("server/empty")));
  EXPECT_EQ(Read(P("server/results/keep.json")), "mine");
  EXPECT_FALSE(fs::is_symlink(P("server/link.json"))) << "a link becomes a regular file";
  EXPECT_EQ(Read(P("server/link.json")), "[1,2]");

  // Three levels of the target are missing and are created by the copy.
  ASSERT_TRUE(CopyFolder(P("base/content"), P("fresh/a/b")));
  EXPECT_EQ(Read(P("fresh/a/b/cars.json")), "[1,2]");

  // Added last because this link makes any further copy of base fail.
  fs::create_directory_symlink(P("base/content"), P("base/dirlink"));
  EXPECT_FALSE(CopyFolder(P("base"), P("other"))) << "a link to a folder ends the copy";
  EXPECT_FALSE(CopyFolder(P("nothing"), P("other2")));
}

TEST_F(FsutilTest, MoveFile) {
  Write("a", "payload", 0600);
  ASSERT_TRUE(MoveFile(P("a"), P("b")));
  EXPECT_FALSE(fs::exists(P("a")));
  EXPECT_EQ(Read(P("b")), "payload");

  Write("c", "stay");
  // The target cannot be opened, so the move ends before anything is removed.
  EXPECT_FALSE(MoveFile(P("c"), P("missing/dir/d")));
  EXPECT_EQ(Read(P("c")), "stay") << "a failed move leaves the source";

  fs::create_directories(P("folder"));
  EXPECT_FALSE(MoveFile(P("folder"), P("e"))) << "reading a folder fails the copy";
  EXPECT_TRUE(fs::exists(P("folder")));
}

// The list holds near misses: another letter case, a further extension after ".html" and a name
// without a dot.
TEST(WalkRecursiveExt, MatchesExtensionExactlyInWalkOrder) {
  static constexpr std::array<embed::File, 7> files = {{
      {"a-b.html", "", "", ""},
      {"a/b.html", "", "", ""},
      {"base.HTML", "", "", ""},
      {"base.html", "", "", ""},
      {"pages/readme.html.bak", "", "", ""},
      {"pages/x/y.html", "", "", ""},
      {"noext", "", "", ""},
  }};
  embed::FS fsys(files);
  auto all = WalkRecursiveExt(fsys, ".", ".html");
  ASSERT_TRUE(all);
  // "a/b.html" moves ahead of "a-b.html", although the list above has them the other way round.
  EXPECT_EQ(*all, (std::vector<std::string>{"a/b.html", "a-b.html", "base.html", "pages/x/y.html"}));
  auto sub = WalkRecursiveExt(fsys, "pages", ".html");
  ASSERT_TRUE(sub);
  EXPECT_EQ(*sub, (std::vector<std::string>{"pages/x/y.html"}));
  // No path starts with "missing/", so this is an error and not an empty result.
  EXPECT_FALSE(WalkRecursiveExt(fsys, "missing", ".html"));
}

}  // namespace
}  // namespace orvalo::fsutil
