// Runs the real program on a temporary directory and talks to it over HTTP.
#include <curl/curl.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "libs/httpd/server.h"


extern char** environ;

namespace orvalo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct Response {
  long status = 0;
  std::string content_type;
  std::string body;
};

std::optional<Response> Fetch(const std::string& url, const char* method) {
  CURL* c = curl_easy_init();
  Response r;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 2000L);
  CURLcode rc = curl_easy_perform(c);
  char* ct = nullptr;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
  if (ct) r.content_type = ct;
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return std::nullopt;
  return r;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / fmt::format("orvalo-e2e-{}-{}", getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    binary = ORVALO_PROGRAM;
    ASSERT_TRUE(fs::exists(binary)) << binary;
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }

  void Start(std::vector<std::string> args) {
    args.insert(args.begin(), binary.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string out = (dir / "stdout").string(), err = (dir / "stderr").string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    fs::path cwd = fs::current_path();
    fs::current_path(dir);
    ASSERT_EQ(posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), environ), 0);
    fs::current_path(cwd);
    posix_spawn_file_actions_destroy(&fa);
  }

  // Waits until the program's standard output holds text.
  bool WaitForOutput(const std::string& text) {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      if (ReadAll(dir / "stdout").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The exit status, or -1 when the program did not exit normally within 5 seconds.
  int Wait() {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  fs::path dir, binary;
  pid_t pid = -1;
};

TEST_F(Program, BrokenConfigurationServesTheBannerOnTheFallbackAddress) {
  std::ofstream(dir / "config.yml") << "http:\n  hostname: 127.0.0.1:1\n  session_max_age: 10\n";
  Start({"-config", "config.yml"});
  ASSERT_TRUE(WaitForOutput("- The Halvorn Servers Team"));

  std::optional<Response> r;
  for (int i = 0; i < 100 && !r; ++i) {
    r = Fetch("http://127.0.0.1:8773/", "GET");
    if (!r) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(r);
  for (const auto& [path, method] : {std::pair{"/", "GET"}, std::pair{"/any/path?x=1", "POST"}, std::pair{"/x", "DELETE"}}) {
    auto got = Fetch(std::string("http://127.0.0.1:8773") + path, method);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(got->status, 200) << method << " " << path;
    EXPECT_EQ(got->content_type.rfind("text/plain", 0), 0u);
    EXPECT_NE(got->body.find("Error Description: Read configuration file (config.yml)\n"), std::string::npos);
    EXPECT_NE(got->body.find("Error Type: yaml: line 3: http.session_max_age: invalid duration"), std::string::npos)
        << got->body;
    EXPECT_EQ(got->body.rfind("!!! An Error Occurred !!!\n", 0), 0u);
  }
  EXPECT_NE(ReadAll(dir / "stdout").find("Error Description: Read configuration file (config.yml)"), std::string::npos);

  ASSERT_EQ(::kill(pid, SIGINT), 0);
  EXPECT_EQ(Wait(), 0);
  EXPECT_NE(ReadAll(dir / "stdout").find("^C detected, shutting down gracefully"), std::string::npos);

  // A hostname already in use: the banner goes to the fallback address too (same
  // test, as both need that fixed port).
  httpd::Server taken([](httpd::ResponseWriter&, httpd::Request&) {});
  ASSERT_TRUE(taken.Listen("127.0.0.1:0"));
  std::string hostname = fmt::format("127.0.0.1:{}", taken.Port());
  std::ofstream(dir / "config.yml") << "http:\n  hostname: " << hostname << "\n  session_key: k\n";
  Start({"-config", "config.yml"});
  ASSERT_TRUE(WaitForOutput("- The Halvorn Servers Team"));
  std::optional<Response> busy;
  for (int i = 0; i < 100 && !busy; ++i) {
    busy = Fetch("http://127.0.0.1:8773/", "GET");
    if (!busy) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(busy);
  EXPECT_NE(busy->body.find("Error Description: Listen (HTTP) on hostname: " + hostname + "\n"), std::string::npos)
      << busy->body;
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(Wait(), 0);
}

TEST_F(Program, InterruptAfterStartUpEndsWithStatusZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    std::ofstream(dir / "config.yml") << "http:\n  hostname: 127.0.0.1:0\n  session_key: k\nmonitoring:\n  disabled: true\n";
    Start({"-config", "config.yml", "-log", "manager.log"});
    ASSERT_TRUE(WaitForOutput("Starting Assetto Corsa EVO Gridwarden on: 127.0.0.1:0"))
        << ReadAll(dir / "stdout");
    ASSERT_EQ(::kill(pid, sig), 0);
    EXPECT_EQ(Wait(), 0) << sig;
    std::string out = ReadAll(dir / "stdout");
    EXPECT_NE(out.find("level=info msg=\"^C detected, shutting down gracefully\""), std::string::npos) << out;
    EXPECT_NE(out.find("msg=\"Launching Assetto Corsa EVO Gridwarden/v1.6.1\""), std::string::npos);
    EXPECT_NE(ReadAll(dir / "manager.log").find("^C detected, shutting down gracefully"), std::string::npos);
  }
}

TEST_F(Program, BadFlagGivesUsageAndStatusTwo) {
  Start({"-nope"});
  EXPECT_EQ(Wait(), 2);
  std::string err = ReadAll(dir / "stderr");
  EXPECT_EQ(err.rfind("flag provided but not defined: -nope\nUsage of ", 0), 0u) << err;
  EXPECT_EQ(ReadAll(dir / "stdout"), "");
  EXPECT_FALSE(fs::exists(dir / "gridwarden.log"));
}

}  // namespace
}  // namespace orvalo
