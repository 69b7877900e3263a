// Runs the real program on a free port and walks a few routes over HTTP.
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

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
  std::string headers;
  std::string body;
};

// One request, redirects not followed.
std::optional<Response> Fetch(const std::string& url) {
  CURL* c = curl_easy_init();
  Response r;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 2000L);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return std::nullopt;
  return r;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / fmt::format("orvalo-routes-{}", getpid());
    fs::create_directories(dir);
    base = fmt::format("http://127.0.0.1:{}", FreePort());
    std::ofstream(dir / "config.yml") << "http:\n  hostname: " << base.substr(7)
                                      << "\n  session_key: k\nmonitoring:\n  disabled: true\n"
                                      << "store:\n  path: data\n";
    std::ofstream(dir / "AssettoCorsaEVOServer.exe") << "installed";  // no install step
    Start();
  }
  void Start() {
    std::string program = ORVALO_PROGRAM, config = "-config", file = "config.yml";
    char* argv[] = {program.data(), config.data(), file.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string out = (dir / "stdout").string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    fs::path cwd = fs::current_path();
    fs::current_path(dir);
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ), 0);
    fs::current_path(cwd);
    posix_spawn_file_actions_destroy(&fa);
  }
  void TearDown() override {
    Stop();
    fs::remove_all(dir);
  }
  void Stop() {
    if (pid > 0) {
      ::kill(pid, SIGINT);
      int st = 0;
      for (int i = 0; i < 250 && ::waitpid(pid, &st, WNOHANG) != pid; ++i) std::this_thread::sleep_for(20ms);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, WNOHANG);
      pid = -1;
    }
  }

  // The first answer once the program listens.
  std::optional<Response> Get(const std::string& path) {
    for (int i = 0; i < 250; ++i) {
      if (auto r = Fetch(base + path)) return r;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  fs::path dir;
  std::string base;
  pid_t pid = -1;
};

bool HasHeader(const Response& r, const std::string& line) {
  return r.headers.find(line + "\r\n") != std::string::npos;
}

TEST_F(Routes, StaticFilesAndAProtectedPage) {
  auto css = Get("/static/css/omnigrid.css");
  ASSERT_TRUE(css) << ReadAll(dir / "stdout");
  EXPECT_EQ(css->status, 200) << ReadAll(dir / "stdout");
  EXPECT_FALSE(css->body.empty());
  EXPECT_TRUE(HasHeader(*css, "Content-Type: text/css")) << css->headers;
  EXPECT_TRUE(HasHeader(*css, "Cache-Control: public, max-age=2592000")) << css->headers;

  auto dir_redirect = Get("/static");
  ASSERT_TRUE(dir_redirect);
  EXPECT_EQ(dir_redirect->status, 301);
  EXPECT_TRUE(HasHeader(*dir_redirect, "Location: /static/")) << dir_redirect->headers;

  // A fresh data directory opens public access; the administrator closes it.
  Stop();
  fs::path meta = dir / "data" / "meta" / "server-account-options.json";
  ASSERT_TRUE(fs::exists(meta));
  std::string options = ReadAll(meta);
  ASSERT_NE(options.find("true"), std::string::npos) << options;
  std::ofstream(meta) << options.replace(options.find("true"), 4, "false");
  Start();
  auto presets = Get("/presets");
  ASSERT_TRUE(presets);
  EXPECT_EQ(presets->status, 302);
  EXPECT_TRUE(HasHeader(*presets, "Location: /login")) << presets->headers;
  EXPECT_NE(presets->headers.find("Set-Cookie: _orvalo_data="), std::string::npos) << presets->headers;

  auto missing = Get("/no/such/page");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

}  // namespace
