/*
 * Tests how a configuration file is written: folder creation, truncation, file rights and the
 * errors given back. Each test works in a temporary folder made in SetUp and removed in TearDown.
 * The record is a small text whose encoder copies it out unchanged, so file content can be
 * compared directly.
 */
#include "orvalo/game.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "orvalo/fixture_test.h"

namespace orvalo {
namespace {

namespace fs = std::filesystem;

class Text : public ConfigData {
 public:
  explicit Text(std::string t) : text(std::move(t)) {}
  Status FromJSON(const record::Json& j) override {
    text = j.get<std::string>();
    return Ok();
  }
  record::Json ToJSON() const override { return text; }
  std::string text;
};

Status EncodeText(const ConfigData& d, std::string& out) {
  // The cast to a reference throws std::bad_cast for another record type instead of giving null.
  out = dynamic_cast<const Text&>(d).text;
  return Ok();
}

using fixture::ReadFile;

class ConfigFileWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at once out of each other's folder.
    dir = fs::temp_directory_path() / fmt::format("orvalo-game-{}", getpid());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(ConfigFileWrite, CreatesSubFoldersAndTruncates) {
  ConfigFile f{"Server Config", "cfg/deep/server.json", std::make_shared<Text>("a longer first content"), EncodeText};
  ASSERT_TRUE(f.Write(dir.string()));
  EXPECT_EQ(ReadFile(dir / "cfg/deep/server.json"), "a longer first content");
  // Shorter than the first content: without truncation the file would read "shortger first
  // content".
  f.Data = std::make_shared<Text>("short");
  ASSERT_TRUE(f.Write(dir.string()));
  EXPECT_EQ(ReadFile(dir / "cfg/deep/server.json"), "short");
}

// The files hold passwords: only the owner may read them, also one that was
// there before with wider rights.
TEST_F(ConfigFileWrite, FilesAreTheOwnersAlone) {
  std::ofstream(dir / "old.json") << "old";
  // Set explicitly, as the umask would otherwise decide the old file's rights.
  fs::permissions(dir / "old.json", fs::perms(0666));
  for (const char* name : {"new.json", "old.json"}) {
    ConfigFile f{"", name, std::make_shared<Text>("{\"admin_password\": \"x\"}"), EncodeText};
    ASSERT_TRUE(f.Write(dir.string())) << name;
    EXPECT_EQ(fs::status(dir / name).permissions() & fs::perms::all, fs::perms(0600)) << name;
  }
}

TEST_F(ConfigFileWrite, GivesTheEncoderErrorAfterCreatingTheFile) {
  const Error bad = Error::New("encode failed");
  ConfigFile f{"", "x.json", std::make_shared<Text>(""), [&](const ConfigData&, std::string& out) -> Status {
                 out = "partial";
                 return Unexpected(bad);
               }};
  auto r = f.Write(dir.string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(bad));
  EXPECT_TRUE(fs::exists(dir / "x.json"));
}

TEST_F(ConfigFileWrite, FolderThatIsAFileIsAnError) {
  std::ofstream(dir / "blocker") << "x";
  // "blocker" is a plain file, so no path below it can be created.
  ConfigFile f{"", "blocker/server.json", std::make_shared<Text>("a"), EncodeText};
  EXPECT_FALSE(f.Write(dir.string()));
}

}  // namespace
}  // namespace orvalo
