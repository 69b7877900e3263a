// The runner against the fake steamcmd, found on the PATH of the runner's environment.
#include "libs/steamcmd/steamcmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "libs/retry/retry.h"
#include "pkg/logging/testing.h"
#include "pkg/paniccapture/paniccapture.h"
#include "tests/fakeserver/doubles.h"

// POSIX leaves it to the program to declare this list; it ends with a null pointer, which stops
// the loop in Env.
extern char** environ;

namespace orvalo::steamcmd {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The expected texts and file names below spell this id out as 4564210, so a change here has to be
// made there too.
constexpr int64_t kApp = 4564210;
// The blank lines around the sentence are part of what the runner writes, so these constants must
// match its framing exactly.
const char* const kClosingError =
    "\n\nAn error occurred with the update process. Please contact your server administrator.\n\n";
const char* const kClosingSuccess = "\n\nThe update has completed. You may now use the server.\n\n";

// A file that does not exist gives an empty string, so Args() is empty when the tool has not run.
std::string Read(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The search moves on by one byte, so overlapping matches count: "aa" occurs twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

using Logs = logging::Capture;

// Gives each test a folder of its own and collects what the runner writes in out_. The fake tool
// records its arguments in args.txt there, so a test can check both what was shown and what was
// passed.
class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes running side by side out of each
    // other's folders.
    dir_ = fs::temp_directory_path() /
           ("orvalo_steamcmd_runner_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process that ended early may have left a folder under the same id and name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The program's environment with the fake first on PATH and the given extras.
  std::vector<std::string> Env(std::vector<std::string> extra, std::string path = "") const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      // The inherited PATH has to go because the runner takes the first PATH= entry, which would
      // hide the one added below. Dropping FAKESTEAMCMD_ entries keeps settings from outside from
      // steering the fake.
      if (std::string_view(*e).rfind("PATH=", 0) != 0 && std::string_view(*e).rfind("FAKESTEAMCMD_", 0) != 0) {
        env.emplace_back(*e);
      }
    }
    env.push_back("PATH=" + (path.empty() ? testdoubles::FakeSteamCmdDir() + ":/usr/bin:/bin" : path));
    env.push_back("FAKESTEAMCMD_ARGS_FILE=" + (dir_ / "args.txt").string());
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // The writer captures the fixture, so the runner must not be used after the test has ended.
  // Tests run it from a second thread too, hence the lock around out_.
  std::unique_ptr<SteamCMD> Make(std::string user, std::string password, std::vector<std::string> extra = {}) {
    auto r = std::make_unique<SteamCMD>(std::move(user), std::move(password));
    r->SetEnvironment(Env(std::move(extra)));
    r->SetOutput([this](std::string_view s) {
      std::lock_guard lock(out_mu_);
      out_.append(s);
    });
    return r;
  }

  // Returns a copy, so a test can search the text while a run is still adding to it.
  std::string Out() {
    std::lock_guard lock(out_mu_);
    return out_;
  }
  std::string Install() const { return (dir_ / "install").string(); }
  std::string Args() const { return Read(dir_ / "args.txt"); }

  fs::path dir_;
  std::mutex out_mu_;
  std::string out_;
};

// Exit 7 passes on its status alone, while exit8-success passes only because its output holds the
// success text. That is the one case in which the log line is expected.
TEST_F(Runner, AppUpdateSucceedsOnExitZeroOrSevenOrTheSuccessText) {
  struct Case {
    const char* mode;
    std::string want_error;  // empty: success
    bool want_info_line;
  };
  const std::string info = "SteamCMD exited with an error code, but success string 'Success! App '4564210' fully "
                           "installed.' was found. Ignoring error code.";
  for (const Case& c : std::vector<Case>{{"success", "", false},
                                         {"exit7", "", false},
                                         {"exit8-success", "", true},
                                         {"exit8", "exit status 8", false},
                                         {"fail", "exit status 1", false}}) {
    Logs logs;
    // No run is under way between cases, so the text is cleared without the lock.
    out_.clear();
    auto r = Make("anonymous", "", {std::string("FAKESTEAMCMD_MODE=") + c.mode});
    Status s = r->AppUpdate(Context::Background(), kApp, Install(), "windows", true);
    if (c.want_error.empty()) {
      EXPECT_TRUE(s) << c.mode << ": " << s.error().Message() << Out();
      // Shows that the install really happened and that the result does not rest on the status
      // alone.
      EXPECT_TRUE(fs::exists(dir_ / "install" / "AssettoCorsaEVOServer.exe")) << c.mode;
      EXPECT_TRUE(Out().ends_with(kClosingSuccess)) << c.mode << Out();
    } else {
      // The error is read next, which needs a failed status; the assertion ends the test
      // otherwise.
      ASSERT_FALSE(s) << c.mode;
      EXPECT_EQ(s.error().Message(), c.want_error);
      EXPECT_TRUE(Out().ends_with(kClosingError)) << c.mode << Out();
      EXPECT_NE(Out().find("ERROR! Failed to install app '4564210'"), std::string::npos) << c.mode;
    }
    // The tool's banner has to reach the writer whether the run succeeds or fails.
    EXPECT_NE(Out().find("Steam Console Client"), std::string::npos) << c.mode;
    EXPECT_EQ(logs.All().find(info) != std::string::npos, c.want_info_line) << c.mode << logs.All();
    // Otherwise the next case could find the server file left by this one and pass without
    // installing.
    fs::remove_all(dir_ / "install");
  }
}

// Compares the whole argument list in order. The rows cover a forced and an unforced platform,
// validation on and off, an empty password, which adds no argument, and an empty user name, which
// becomes anonymous.
TEST_F(Runner, ArgumentLists) {
  struct Case {
    const char* user;
    const char* password;
    const char* platform;
    bool validate;
    std::vector<std::string> want;
  };
  const std::string folder = Install();
  for (const Case& c : std::vector<Case>{
           {"anonymous", "", "windows", true,
            {"+force_install_dir", folder, "+login", "anonymous", "+@sSteamCmdForcePlatformType", "windows",
             "+app_update", "4564210", "validate", "+quit"}},
           {"racer", "hunter2", "", false,
            {"+force_install_dir", folder, "+login", "racer", "hunter2", "+app_update", "4564210", "+quit"}},
           {"racer", "", "linux", true,
            {"+force_install_dir", folder, "+login", "racer", "+@sSteamCmdForcePlatformType", "linux", "+app_update",
             "4564210", "validate", "+quit"}},
           {"", "", "", false, {"+force_install_dir", folder, "+login", "anonymous", "+app_update", "4564210", "+quit"}},
       }) {
    // The fake adds to this file run after run, so a leftover record would break the exact
    // comparison.
    fs::remove(dir_ / "args.txt");
    auto r = Make(c.user, c.password);
    ASSERT_TRUE(r->AppUpdate(Context::Background(), kApp, folder, c.platform, c.validate)) << Out();
    std::string want;
    for (const auto& a : c.want) want += a + "\n";
    // The record holds one argument per line and a blank line after each run, hence the extra line
    // end.
    EXPECT_EQ(Args(), want + "\n") << c.user;
  }
}

TEST_F(Runner, AccountIsMaskedInTheOutputButNotAnonymous) {
  // The doubled backslashes hand the fake the escapes as plain characters; it turns them into line
  // ends when it prints.
  auto r = Make("racer", "hunter2", {"FAKESTEAMCMD_PRINT=token=hunter2;user=racer!\\r\\nbye racer\\n"});
  ASSERT_TRUE(r->AppUpdate(Context::Background(), kApp, Install(), "windows", true));
  std::string out = Out();
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
  EXPECT_EQ(out.find("racer"), std::string::npos) << out;
  // The 7 and 5 stars match the lengths of hunter2 and racer, and the text around them is
  // untouched.
  EXPECT_NE(out.find("token=*******;user=*****!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Logging in user '*****'"), std::string::npos) << out;
  EXPECT_NE(out.find("bye *****\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(kClosingSuccess));
  // The tool itself still got the account.
  EXPECT_NE(Args().find("+login\nracer\nhunter2\n"), std::string::npos);

  // An anonymous run bypasses the omitter, so the word anonymous stays readable although it is the
  // user name given.
  out_.clear();
  auto anon = Make("anonymous", "", {"FAKESTEAMCMD_PRINT=anonymous *** visible\\n"});
  ASSERT_TRUE(anon->AppUpdate(Context::Background(), kApp, Install(), "windows", true));
  EXPECT_NE(Out().find("Logging in user 'anonymous'"), std::string::npos) << Out();
  EXPECT_NE(Out().find("anonymous *** visible\n"), std::string::npos) << Out();
}

// The search path holds one existing but empty folder, so the lookup fails before a process
// starts. The output is then the error closing and nothing else, and no arguments are recorded.
TEST_F(Runner, MissingExecutableFailsWithTheErrorClosing) {
  fs::create_directories(dir_ / "empty");
  auto r = Make("anonymous", "");
  // Replaces the environment that Make has set, together with its path to the fake.
  r->SetEnvironment(Env({}, (dir_ / "empty").string()));
  Status s = r->AppUpdate(Context::Background(), kApp, Install(), "windows", true);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrNotFound));
  EXPECT_EQ(s.error().Message(), "orvalo: steamcmd was not found in $PATH");
  EXPECT_EQ(Out(), kClosingError);
  EXPECT_FALSE(fs::exists(dir_ / "args.txt"));
}

TEST_F(Runner, HungRunIsKilledWhenItsContextEnds) {
  auto r = Make("anonymous", "", {"FAKESTEAMCMD_MODE=hang"});
  auto [ctx, cancel] = Context::Background().WithTimeout(Duration::Milliseconds(300));
  auto start = Clock::now();
  Status s = r->AppUpdate(ctx, kApp, Install(), "windows", true);
  // The deadline is 300 ms; the wide bound allows for a slow machine but still shows that the run
  // did not hang on.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
  ASSERT_FALSE(s);
  // A killed process has no good status, and the hanging run has not printed the success text, so
  // the signal becomes the error.
  EXPECT_EQ(s.error().Message(), "signal: killed");
  // What was printed before the kill is still passed on, ahead of the closing.
  EXPECT_NE(Out().find("downloading"), std::string::npos) << Out();
  EXPECT_TRUE(Out().ends_with(kClosingError));
  cancel();
}

TEST_F(Runner, RunsAreSerialised) {
  // Both runs hang until their contexts end: the second's ends first, but it
  // cannot start before the first has been killed at its deadline.
  auto r = Make("anonymous", "", {"FAKESTEAMCMD_MODE=hang"});
  auto start = Clock::now();
  // Both deadlines start counting here, so the second has long passed when the first run gives up
  // the lock after about 500 ms.
  auto first_ctx = Context::Background().WithTimeout(Duration::Milliseconds(500));
  auto second_ctx = Context::Background().WithTimeout(Duration::Milliseconds(100));
  auto first = paniccapture::Go("first", [&] { (void)r->AppUpdate(first_ctx.first, kApp, Install(), "", false); });
  // The first run is under way once the tool has recorded its arguments.
  for (int i = 0; i < 200 && !fs::exists(dir_ / "args.txt"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Status second = r->AppUpdate(second_ctx.first, kApp, Install(), "", false);
  auto second_end = Clock::now();
  // The thread uses locals of this test by reference, so it has to end before they go; its closing
  // is also counted below.
  first.Join();
  EXPECT_FALSE(second);
  // Without the lock the second run could end soon after its own 100 ms. The bound lies 50 ms
  // under the first deadline to leave room for timing.
  EXPECT_GE(second_end - start, std::chrono::milliseconds(450));
  EXPECT_EQ(Count(Out(), kClosingError), 2u);
  first_ctx.second();
  second_ctx.second();
}

// Wraps a whole update in the retry helper: a failed attempt starts the tool anew and writes its
// own closing.
TEST_F(Runner, FailingRunsRetried) {
  Logs logs;
  auto r = Make("anonymous", "", {"FAKESTEAMCMD_MODE=fail"});
  std::vector<int64_t> waits;
  Status s = retry::Retry(
      Context::Background(), "Install App", 3,
      [&] { return r->AppUpdate(Context::Background(), kApp, Install(), "windows", true); },
      [&](const Context&, Duration d) { waits.push_back(d.WholeSeconds()); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "exit status 1");
  // Three attempts have two gaps, and no wait follows the last failure.
  EXPECT_EQ(waits, (std::vector<int64_t>{1, 2}));
  // The records of the three runs pile up in one file, so counting an argument counts the runs.
  EXPECT_EQ(Count(Args(), "+app_update\n"), 3u);
  EXPECT_EQ(Count(Out(), kClosingError), 3u);
  EXPECT_NE(logs.All().find("Could not Install App (attempt 2 of 3). Next attempt in: 2s"), std::string::npos);
}

// Runs once with and once without the completion message; arguments and downloaded folder must be
// the same in both.
TEST_F(Runner, WorkshopUpdate) {
  for (bool print : {false, true}) {
    out_.clear();
    fs::remove(dir_ / "args.txt");
    auto r = Make("racer", "hunter2");
    ASSERT_TRUE(r->WorkshopUpdate(Context::Background(), kApp, 77, Install(), "windows", print)) << Out();
    EXPECT_EQ(Args(), "+force_install_dir\n" + Install() +
                          "\n+login\nracer\nhunter2\n+@sSteamCmdForcePlatformType\nwindows\n"
                          "+workshop_download_item\n4564210\n77\nvalidate\n+quit\n\n");
    EXPECT_TRUE(fs::exists(dir_ / "install" / "steamapps" / "workshop" / "content" / "4564210" / "77"));
    // Compares with print itself, so the closing has to be there for true and missing for false.
    EXPECT_EQ(Out().ends_with(
                  "\n\nThe workshop mod installation has completed. You may now use the server.\n\n"),
              print)
        << Out();
  }
}

TEST_F(Runner, AppHasUpdateComparesThePublicBranchWithTheLocalManifest) {
  fs::create_directories(dir_ / "install" / "steamapps");
  // The temporary stream closes at the end of the statement, so the manifest is on disk before the
  // runner reads it.
  std::ofstream(dir_ / "install" / "steamapps" / "appmanifest_4564210.acf")
      << "\"AppState\"\n{\n\t\"appid\"\t\t\"4564210\"\n\t\"LastUpdated\"\t\t\"1700000000\"\n}\n";
  struct Case {
    const char* remote;
    bool want;
  };
  // The remote time lies one second after, exactly on and one second before the local 1700000000;
  // only the later one counts as an update.
  for (const Case& c : std::vector<Case>{{"1700000001", true}, {"1700000000", false}, {"1699999999", false}}) {
    Logs logs;
    out_.clear();
    auto r = Make("racer", "hunter2", {std::string("FAKESTEAMCMD_REMOTE_TIME=") + c.remote});
    auto got = r->AppHasUpdate(Context::Background(), kApp, Install(), "windows");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.remote;
    EXPECT_EQ(Out(), "");  // nothing of the check is shown
    // One attempt out of ten shows that the query succeeded at once and was not retried.
    EXPECT_NE(logs.All().find("Get Remote Last Updated Time for App: 4564210 completed (attempt 1 of 10)"),
              std::string::npos);
  }
  // The file holds the records of three queries, so the sequence is searched for rather than
  // compared whole.
  EXPECT_NE(Args().find("+login\nracer\nhunter2\n+@sSteamCmdForcePlatformType\nwindows\n+app_info_update\n1\n"
                        "+app_info_print\n4564210\n+quit\n"),
            std::string::npos)
      << Args();

  auto r = Make("anonymous", "");
  // The local manifest is read first, so its absence ends the check before the tool is asked; the
  // error names the file.
  auto missing = r->AppHasUpdate(Context::Background(), kApp, (dir_ / "nowhere").string(), "windows");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("appmanifest_4564210.acf"), std::string::npos);
}

TEST(FindExecutable, NamesInOrderThenTheSearchPath) {
  fs::path root = fs::temp_directory_path() / ("orvalo_steamcmd_find_" + std::to_string(getpid()));
  fs::remove_all(root);
  // Creates the parent folders as needed and sets the mode outright, so the result does not depend
  // on the process's umask.
  auto make = [&](const std::string& rel, bool executable) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << "#!/bin/sh\n";
    ::chmod((root / rel).c_str(), executable ? 0755 : 0644);
  };
  make("a/steamcmd", true);
  make("b/steamcmd.exe", true);
  make("c/steamcmd.sh", false);  // not executable: skipped
  make("d/steamcmd.sh/x", true);  // a folder of that name: skipped
  std::string a = (root / "a").string(), b = (root / "b").string(), c = (root / "c").string(),
              d = (root / "d").string();
  // For steamcmd.sh, c has a plain file and d a folder, so both are passed over. steamcmd.exe is
  // then sought in all four folders and found in b, before the plain name in a gets its turn.
  EXPECT_EQ(*FindExecutable(c + ":" + d + ":" + a + ":" + b), (root / "b" / "steamcmd.exe").string());
  EXPECT_EQ(*FindExecutable(a), (root / "a" / "steamcmd").string());
  auto none = FindExecutable(c + ":" + d);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNotFound));
  // An empty path still tries the current directory, so this holds only while the test runs where
  // none of the three names is an executable file.
  EXPECT_FALSE(FindExecutable(""));
  fs::remove_all(root);
}

}  // namespace
}  // namespace orvalo::steamcmd
