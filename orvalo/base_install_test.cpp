// The base installation with the fake game and the fake steamcmd on PATH.
#include "orvalo/base_install.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <filesystem>
#include <fstream>

#include "orvalo/fixture_test.h"
#include "pkg/logging/logging.h"
#include "tests/fakegame/fakegame.h"
#include "tests/fakeserver/doubles.h"

namespace orvalo {
namespace {

namespace fs = std::filesystem;

using fixture::ReadFile;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // The old value is saved only on the first Set of a name. Tests that switch PATH several times
  // therefore still get back the value from before the test, not one of their own.
  void Set(const std::string& name, const std::string& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // A variable that did not exist before is removed and not set to an empty string, since the two
  // can behave differently.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // nullopt records that the variable was unset.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Each test gets its own folder and a PATH under its control. The environment is restored when the
// fixture object is destroyed, after TearDown has removed the folder.
class BaseInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and test name keep parallel runs and different tests out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("orvalo_base_install_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers of an earlier run with the same process ID are cleared first, as a stale
    // fakeserver file would make the base look installed.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "empty");
    env_.Set("FAKESTEAMCMD_ARGS_FILE", (dir_ / "args.txt").string());
    env_.Set("FAKESTEAMCMD_EXECUTABLE", "fakeserver");
    OnPath(true);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void OnPath(bool fake) {
    // Without the fake, PATH holds a single empty folder, so a real steamcmd on the machine cannot
    // be found either. With it, the fake's folder comes first and the system folders stay
    // reachable.
    env_.Set("PATH", fake ? testdoubles::FakeSteamCmdDir() + ":/usr/bin:/bin" : (dir_ / "empty").string());
  }
  std::string Base() const { return (dir_ / "server").string(); }

  static ManagerConfig WithAccount(std::string user, std::string password) {
    ManagerConfig c;
    c.Steam.UserName = std::move(user);
    c.Steam.Password = std::move(password);
    return c;
  }

  fs::path dir_;
  ScopedEnv env_;
};

TEST_F(BaseInstall, InstalledTest) {
  fakegame::FakeGame game;
  EXPECT_FALSE(IsBaseServerInstalled(game, Base()));
  fs::create_directories(Base());
  // One byte of plain text without an execute bit is enough, because only the file's existence is
  // checked.
  std::ofstream(fs::path(Base()) / "fakeserver") << "x";
  EXPECT_TRUE(IsBaseServerInstalled(game, Base()));

  // A look-up that fails for another reason than absence is logged and counts as missing.
  std::string lines;
  logging::SetSinks({[&lines](logging::Level, std::string_view l) { lines.append(l).append("\n"); }});
  // Using a regular file as the base folder makes the look-up of file/fakeserver fail with "Not a
  // directory" and not with absence, which is the branch that logs.
  std::ofstream(dir_ / "file") << "x";
  EXPECT_FALSE(IsBaseServerInstalled(game, (dir_ / "file").string()));
  // The sink holds a reference to the local lines, so it must be removed before that string goes
  // out of scope.
  logging::SetSinks({});
  EXPECT_NE(lines.find("Couldn't stat base server install path (" + (dir_ / "file").string() +
                       "), attempting install anyway"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("Not a directory"), std::string::npos) << lines;
}

// Covers each condition in turn: an app ID, steamcmd on PATH, and then either anonymous installs
// or a complete account. The last row shows that a full account does not make up for a missing
// steamcmd.
TEST_F(BaseInstall, CanSteamUpdate) {
  struct Case {
    const char* name;
    std::pair<int64_t, int64_t> apps;
    bool anonymous;
    bool on_path;
    ManagerConfig config;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"anonymous game", {1000, 0}, true, true, ManagerConfig{}, true},
           {"second app only", {0, 1001}, true, true, ManagerConfig{}, true},
           {"no app", {0, 0}, true, true, ManagerConfig{}, false},
           {"no steamcmd", {1000, 0}, true, false, ManagerConfig{}, false},
           {"account game with account", {1000, 0}, false, true, WithAccount("racer", "hunter2"), true},
           {"account game without password", {1000, 0}, false, true, WithAccount("racer", ""), false},
           {"account game without name", {1000, 0}, false, true, WithAccount("", "hunter2"), false},
           {"account game with account, no steamcmd", {1000, 0}, false, false, WithAccount("racer", "hunter2"), false},
       }) {
    fakegame::Answers a;
    a.steam_app_id = c.apps;
    a.anonymous = c.anonymous;
    fakegame::FakeGame game(a);
    // PATH is set for every row, because the row before may have hidden the fake.
    OnPath(c.on_path);
    EXPECT_EQ(CanSteamUpdate(game, c.config), c.want) << c.name;
  }
}

// An anonymous game ignores a configured account, and a game that needs an account falls back to
// anonymous when no name is set. The row with a name but no password keeps the name: this rule
// picks a login and does not judge whether it is usable.
TEST_F(BaseInstall, RunnerFollowsTheGamesAccountRule) {
  struct Case {
    bool anonymous_game;
    ManagerConfig config;
    std::string want_user, want_password;
  };
  for (const Case& c : std::vector<Case>{
           {true, WithAccount("racer", "hunter2"), "anonymous", ""},
           {false, WithAccount("racer", "hunter2"), "racer", "hunter2"},
           {false, WithAccount("racer", ""), "racer", ""},
           {false, WithAccount("", "hunter2"), "anonymous", ""},
       }) {
    fakegame::Answers a;
    a.anonymous = c.anonymous_game;
    fakegame::FakeGame game(a);
    auto r = NewSteamCMDFor(game, c.config);
    EXPECT_EQ(r->Username(), c.want_user);
    EXPECT_EQ(r->Password(), c.want_password);
  }
}

TEST_F(BaseInstall, FirstInstallRunsTheUpdateThenThePostUpdateHook) {
  auto log = std::make_shared<fakegame::CallLog>();
  fakegame::FakeGameWithPostUpdate game(fakegame::Answers{}, log);
  auto runner = NewSteamCMDFor(game, ManagerConfig{});
  // The install sends the tool's output to standard output, so capturing must start before the
  // call for the text to be checked below.
  testing::internal::CaptureStdout();
  auto f = RunFirstInstall(game, ManagerConfig{}, Base(), *runner);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(f) << f->cause;
  // The fake records one argument per line, so this pins both the values and their order: folder,
  // login, platform, then the app with validate.
  EXPECT_EQ(ReadFile(dir_ / "args.txt"), "+force_install_dir\n" + Base() +
                                         "\n+login\nanonymous\n+@sSteamCmdForcePlatformType\nlinux\n"
                                         "+app_update\n1000\nvalidate\n+quit\n\n");
  EXPECT_TRUE(IsBaseServerInstalled(game, Base()));
  EXPECT_NE(out.find("Success! App '1000' fully installed."), std::string::npos) << out;
  EXPECT_NE(out.find("The update has completed. You may now use the server."), std::string::npos);
  // The hook must have run exactly once; a second call would add another entry to the log.
  EXPECT_EQ(log->All(), std::vector<std::string>{"PostUpdate"});
}

// One row for each way RunFirstInstall can fail, in the order it reaches them. Each checks the
// banner text and the underlying error separately.
TEST_F(BaseInstall, FirstInstallFailures) {
  struct Case {
    const char* name;
    bool on_path;
    const char* mode;
    Error post_update;
    std::string want_cause;
    std::string want_error;
  };
  const std::string base = Base();
  for (const Case& c : std::vector<Case>{
           {"no steamcmd", false, "success", Error(),
            "Fake Game Server could not be found in " + base + ", please install the server",
            "orvalo: server not found in install path"},
           {"update fails", true, "fail", Error(),
            "Fake Game Server could not be found in " + base + ", could not automatically install", "exit status 1"},
           {"post-update fails", true, "success", Error::New("lists broke"),
            "Could not perform post-update for game install", "lists broke"},
       }) {
    // In the first row the mode is "success", so the refusal can only come from the empty PATH.
    OnPath(c.on_path);
    env_.Set("FAKESTEAMCMD_MODE", c.mode);
    fakegame::Answers a;
    // A default Error stands for a hook that succeeds, so only the last row makes it fail.
    a.post_update = c.post_update;
    fakegame::FakeGameWithPostUpdate game(a);
    auto runner = NewSteamCMDFor(game, ManagerConfig{});
    testing::internal::CaptureStdout();
    auto f = RunFirstInstall(game, ManagerConfig{}, base, *runner);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->cause, c.want_cause) << c.name;
    // Errors from the update and from the hook are expected unchanged, without added context.
    EXPECT_EQ(f->error.Message(), c.want_error) << c.name;
  }
}

TEST(BaseInstallPath, RelativePathsJoinTheWorkingDirectory) {
  std::string dir = fixture::NewTempDir("cwd");
  // The working directory belongs to the whole process, so it is remembered here and restored
  // before the temporary folder is removed.
  std::string back = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  struct Case {
    std::string configured, want;
  };
  for (const Case& c : std::vector<Case>{
           {"server", dir + "/server"},
           {"./a/../server/", dir + "/server"},
           {"", dir},
           {".", dir},
           {"/opt/evo//server", "/opt/evo//server"},  // absolute: exactly as written
       }) {
    auto got = ResolveBaseServerInstallPath(c.configured);
    ASSERT_TRUE(got) << c.configured;
    EXPECT_EQ(*got, c.want) << c.configured;
  }
  // The setter stores the resolved path, so later changes of directory do not move it.
  SetBaseServerInstallPath("base");
  EXPECT_EQ(BaseServerInstallPath(), dir + "/base");
  ASSERT_EQ(::chdir(back.c_str()), 0);
  // An absolute path replaces the earlier value and does not depend on the directory just
  // restored. This value stays set for tests that run later in the same process.
  SetBaseServerInstallPath("/srv/app/server");
  EXPECT_EQ(BaseServerInstallPath(), "/srv/app/server");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvalo
