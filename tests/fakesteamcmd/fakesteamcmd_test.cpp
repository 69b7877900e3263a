// The fake steamcmd's modes, run the way the steamcmd runner runs it: found on
// PATH, under a terminal.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "libs/pty/pty.h"
#include "tests/fakeserver/doubles.h"

// POSIX leaves this declaration to the program. RunTool walks the array up to its null end to give
// the child the test's own environment with another PATH.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using orvalo::pty::Command;
using orvalo::pty::ProcessPriority;

// A file that cannot be opened reads as an empty string, so a missing manifest or argument list
// fails the comparison in the test instead of throwing.
std::string Read(const fs::path& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class FakeSteamCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test programs running at the same time apart. Tests of one process
    // share the name, so the folder is emptied before each.
    dir_ = fs::temp_directory_path() / ("orvalo_steamcmd_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  struct Outcome {
    orvalo::Expected<orvalo::pty::ExitStatus> result;
    std::string output;
  };
  // Runs the fake under a terminal and returns its exit status with everything it printed. The
  // caller's variables are added to the inherited ones, so a mode applies to this run alone.
  Outcome RunTool(std::vector<std::string> env_extra, std::vector<std::string> args, orvalo::Context ctx = {}) {
    Command cmd("steamcmd", std::move(args));
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      // The inherited PATH is dropped because a second entry would leave it open which one counts.
      // The match is at position 0 only, so a variable such as MYPATH stays.
      if (std::string_view(*e).rfind("PATH=", 0) != 0) env.emplace_back(*e);
    }
    env.push_back("PATH=" + orvalo::testdoubles::FakeSteamCmdDir() + ":/usr/bin:/bin");
    env.push_back("FAKESTEAMCMD_ARGS_FILE=" + (dir_ / "args.txt").string());
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    cmd.env = env;
    cmd.ctx = ctx;
    std::string out;
    cmd.stdout_writer = [&out](std::string_view s) { out.append(s); };
    auto r = orvalo::pty::Run(cmd, ProcessPriority::kOSSpecific, 0);
    return {r, out};
  }
  // The fake obeys its arguments from left to right, so the install folder has to come before
  // +app_update. The other way round the files would land in the current folder.
  std::vector<std::string> Update() {
    return {"+force_install_dir", (dir_ / "install").string(), "+login", "anonymous", "+@sSteamCmdForcePlatformType",
            "windows", "+app_update", "4564210", "validate", "+quit"};
  }
  fs::path dir_;
};

TEST_F(FakeSteamCmd, AppUpdateModes) {
  const std::string success = "Success! App '4564210' fully installed.";
  struct Case {
    const char* mode;
    int code;
    bool installs;
    bool prints_success;
  };
  for (const Case& c : std::vector<Case>{{"success", 0, true, true},
                                         {"fail", 1, false, false},
                                         {"exit7", 7, true, false},
                                         {"exit8-success", 8, true, true},
                                         {"exit8", 8, false, false}}) {
    // Without this the exit8 case would find the executable that exit8-success installed just
    // before it.
    fs::remove_all(dir_ / "install");
    // A fixed time makes the manifest predictable, as the fake otherwise writes the current time.
    auto o = RunTool({std::string("FAKESTEAMCMD_MODE=") + c.mode, "FAKESTEAMCMD_LAST_UPDATED=1700000000"}, Update());
    // A non-zero exit is still a result here: the exit7 case passes this line and is then checked
    // for code 7.
    ASSERT_TRUE(o.result) << c.mode;
    EXPECT_EQ(o.result->code, c.code) << c.mode;
    EXPECT_EQ(o.output.find(success) != std::string::npos, c.prints_success) << c.mode << o.output;
    EXPECT_EQ(fs::exists(dir_ / "install" / "AssettoCorsaEVOServer.exe"), c.installs) << c.mode;
    if (c.installs) {
      std::string manifest = Read(dir_ / "install" / "steamapps" / "appmanifest_4564210.acf");
      EXPECT_NE(manifest.find("\"LastUpdated\"\t\t\"1700000000\""), std::string::npos) << manifest;
    }
  }
}

TEST_F(FakeSteamCmd, InstallsTheContentListsUnlessToldOtherwise) {
  const std::vector<std::string> lists = {"cars.json", "events_practice.json", "events_race_weekend.json"};
  fs::path other = dir_ / "other";
  fs::create_directories(other);
  // The content differs from the fixture's list, so the comparison below shows which folder was
  // copied.
  std::ofstream(other / "cars.json") << "{\"Cars\": []}";
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> want;  // files of the lists the install holds
    std::string cars;               // its cars.json
  };
  for (const Case& c : std::vector<Case>{
           {{}, lists, orvalo::testdoubles::ContentFixtureDir() + "/cars.json"},
           {{"FAKESTEAMCMD_CONTENT_DIR=" + other.string()}, {"cars.json"}, (other / "cars.json").string()},
           {{"FAKESTEAMCMD_CONTENT_DIR="}, {}, ""}}) {
    fs::remove_all(dir_ / "install");
    auto o = RunTool(c.env, Update());
    ASSERT_TRUE(o.result && o.result->Success()) << o.output;
    std::vector<std::string> got;
    // Looking the names up in the order of lists keeps the result independent of directory order.
    for (const auto& l : lists) {
      if (fs::exists(dir_ / "install" / l)) got.push_back(l);
    }
    EXPECT_EQ(got, c.want);
    if (!c.cars.empty()) {
      EXPECT_EQ(Read(dir_ / "install" / "cars.json"), Read(c.cars));
    }
  }
}

TEST_F(FakeSteamCmd, RecordsArgumentsAndPrintsSecrets) {
  // The doubled backslashes reach the fake as the escapes \r\n, which it decodes. The check below
  // expects a bare \n after the password, so the carriage return must be gone from the collected
  // output.
  auto o = RunTool({"FAKESTEAMCMD_PRINT=password is hunter2\\r\\n"},
                   {"+login", "racer", "hunter2", "+app_info_update", "1", "+app_info_print", "4564210", "+quit"});
  ASSERT_TRUE(o.result && o.result->Success());
  // The fake appends to this file, so the exact match also shows that it ran once. The last empty
  // line closes the run's block.
  EXPECT_EQ(Read(dir_ / "args.txt"), "+login\nracer\nhunter2\n+app_info_update\n1\n+app_info_print\n4564210\n+quit\n\n");
  EXPECT_NE(o.output.find("password is hunter2\n"), std::string::npos);
  EXPECT_NE(o.output.find("Logging in user 'racer'"), std::string::npos);
  EXPECT_NE(o.output.find("\"timeupdated\""), std::string::npos) << o.output;
}

// The fake stops at +app_update after one progress line and does not get to +quit. Only the 300 ms
// deadline of the context ends it, which is reported as a result with a signal, not as an error.
TEST_F(FakeSteamCmd, HangsUntilKilled) {
  auto [ctx, cancel] = orvalo::Context::Background().WithTimeout(orvalo::Duration::Milliseconds(300));
  auto o = RunTool({"FAKESTEAMCMD_MODE=hang"}, Update(), ctx);
  ASSERT_TRUE(o.result);
  EXPECT_EQ(o.result->signal, SIGKILL);
  EXPECT_NE(o.output.find("downloading"), std::string::npos);
  cancel();
}

}  // namespace
