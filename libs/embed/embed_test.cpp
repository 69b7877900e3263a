/*
 * Compares the generated tables with the source files they were built from, then runs the
 * generator on small manifests and checks its exit code. The table tests open entries through
 * TestdataFS() and use the local helpers to hash the source again and unpack the gzip copy.
 * RunGenerator() starts a new process for each manifest, in a temporary directory that it removes
 * afterwards.
 */
#include "libs/embed/embed.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "embedded/orvalo_embed_testdata.h"
#include "embedded/orvalo_embed_testdata_empty.h"

extern char** environ;

namespace orvalo::embed {
namespace {

std::string ReadSource(const std::string& rel) {
  std::ifstream in(std::string(ORVALO_EMBED_TESTDATA) + "/" + rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

// The added 16 makes zlib expect a gzip wrapper. Each pass drains up to 4096 bytes; truncated or
// corrupt input ends the loop with a code other than Z_STREAM_END and fails the check.
std::string Gunzip(std::string_view gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  char buf[4096];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    // The high half of the byte goes first, so 0xaf becomes "af".
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  return hex;
}

TEST(EmbedTest, TableListsEveryFileSortedByPath) {
  std::vector<std::string> paths;
  for (const auto& f : TestdataFS().Files()) paths.emplace_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"index.html", "renamed/copy.js", "style.css", "sub/all-bytes.txt",
                                             "sub/font.woff2", "sub/pixel.png"}));
}

TEST(EmbedTest, FilesKeepTheirBytesHashAndCompression) {
  struct Case {
    std::string path;
    std::string source;
    bool compressed;
  };
  const Case cases[] = {
      {"index.html", "tree/index.html", true},
      {"style.css", "tree/style.css", true},
      {"renamed/copy.js", "extra.js", true},
      {"sub/all-bytes.txt", "tree/sub/all-bytes.txt", true},  // every byte value survives the literal
      {"sub/pixel.png", "tree/sub/pixel.png", false},
      {"sub/font.woff2", "tree/sub/font.woff2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const File* f = TestdataFS().Open(c.path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->path, c.path);
    const std::string want = ReadSource(c.source);
    // ReadSource() returns an empty string for a file it cannot open, so this stops a wrong source
    // path from being taken for an empty file.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(f->data, want);
    EXPECT_EQ(f->sha256_hex, Sha256Hex(want));
    if (c.compressed) {
      ASSERT_FALSE(f->gzip.empty());
      EXPECT_EQ(Gunzip(f->gzip), want);
    } else {
      EXPECT_TRUE(f->gzip.empty());
    }
  }
}

// The misses cover both ends of the search: "" sorts before every entry and "zzz" runs past the
// last one. "index.htm" lands on "index.html" and is turned down only by the equality test.
TEST(EmbedTest, OpenMatchesExactPathsOnly) {
  for (std::string_view p : {"", "sub", "sub/", "/index.html", "./index.html", "INDEX.HTML", "index.htm",
                             "index.html ", "sub/pixel.png/x", "zzz"}) {
    EXPECT_EQ(TestdataFS().Open(p), nullptr) << "'" << p << "'";
  }
}

TEST(EmbedTest, EmptyTreeHasNoFiles) {
  EXPECT_TRUE(orvalo_embed_testdata_empty().Files().empty());
  EXPECT_EQ(orvalo_embed_testdata_empty().Open("index.html"), nullptr);
}

// Returns the generator's exit code, or -1 when it did not exit normally. The process id in the
// directory name keeps test processes running in parallel apart.
int RunGenerator(const std::string& manifest_text) {
  auto dir = std::filesystem::temp_directory_path() / ("embedgen-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto manifest = (dir / "m.txt").string();
  // The temporary stream closes at the end of this statement, so the manifest is on disk before
  // the child starts.
  std::ofstream(manifest) << manifest_text;
  std::vector<std::string> args = {ORVALO_EMBEDGEN, manifest, (dir / "o.cpp").string(), (dir / "o.h").string(),
                                   "Sym"};
  // These pointers refer into args, which must stay unchanged until the spawn; the list has to end
  // in a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0);
  int status = 0;
  // The child must have finished before its directory is removed.
  waitpid(pid, &status, 0);
  std::filesystem::remove_all(dir);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(EmbedGeneratorTest, RejectsBadManifests) {
  const std::string src = std::string(ORVALO_EMBED_TESTDATA) + "/extra.js";
  struct Case {
    std::string name;
    std::string manifest;
  };
  const Case cases[] = {
      {"parent segment", "../x.js\t" + src + "\n"},
      {"absolute path", "/x.js\t" + src + "\n"},
      {"empty segment", "a//x.js\t" + src + "\n"},
      {"duplicate path", "x.js\t" + src + "\nx.js\t" + src + "\n"},
      {"missing source", "x.js\t" + src + ".missing\n"},
      {"no tab", "x.js " + src + "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(RunGenerator(c.manifest), 0) << c.name;
  }
  // The valid manifest is the control: it shows that the generator runs here, so the failures
  // above come from the manifests.
  EXPECT_EQ(RunGenerator("x.js\t" + src + "\n"), 0);
}

}  // namespace
}  // namespace orvalo::embed
