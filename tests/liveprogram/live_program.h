#pragma once
// The real program on a free loopback port and a temporary directory, and a
// small HTTP client with a cookie jar to talk to it as a browser or an outsider would.

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/core/strings.h"
#include "tests/fakeserver/doubles.h"
#include "tests/liveprogram/free_port.h"

extern char** environ;

namespace orvalo::liveprogram {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

struct Answer {
  long status = 0;  // 0: no answer
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::string Header(const std::string& name) const {
    auto it = headers.find(ToLower(name));
    return it == headers.end() ? std::string() : it->second;
  }
  std::vector<std::string> Headers(const std::string& name) const {
    std::vector<std::string> out;
    auto [a, b] = headers.equal_range(ToLower(name));
    for (auto it = a; it != b; ++it) out.push_back(it->second);
    return out;
  }
};

// A browser's cookies and the headers it sends with every request.
struct Browser {
  std::map<std::string, std::string> cookies;
  std::vector<std::string> headers;  // "Name: value"

  std::string CookieHeader() const {
    std::string out;
    for (const auto& [k, v] : cookies) out += (out.empty() ? "" : "; ") + k + "=" + v;
    return out;
  }
  void Take(const Answer& a) {
    for (const std::string& c : a.Headers("Set-Cookie")) {
      auto eq = c.find('=');
      std::string name = c.substr(0, eq);
      std::string value = c.substr(eq + 1, c.find(';') - eq - 1);
      if (value.empty() || Has(c, "Max-Age=0")) {
        cookies.erase(name);
      } else {
        cookies[name] = value;
      }
    }
  }
};

namespace detail {
inline size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}
inline size_t CollectHeader(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<std::multimap<std::string, std::string>*>(out)->emplace(ToLower(line.substr(0, colon)), value);
  }
  return size * n;
}
}  // namespace detail

// One request, redirects not followed. With a browser its cookies go along and
// the ones the answer sets are kept.
inline Answer Send(const std::string& url, const std::string& method, Browser* b = nullptr,
                   const std::string& body = "", std::vector<std::string> extra = {}, long timeout_ms = 20000) {
  CURL* c = curl_easy_init();
  Answer a;
  curl_slist* list = nullptr;
  if (b) {
    for (const auto& h : b->headers) list = curl_slist_append(list, h.c_str());
    if (!b->cookies.empty()) curl_easy_setopt(c, CURLOPT_COOKIE, b->CookieHeader().c_str());
  }
  for (const auto& h : extra) list = curl_slist_append(list, h.c_str());
  if (!body.empty() || method == "POST") {
    list = curl_slist_append(list, "Content-Type: application/x-www-form-urlencoded");
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, detail::Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, detail::CollectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  if (b && a.status) b->Take(a);
  return a;
}

// x-www-form-urlencoded.
inline std::string Encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  auto escape = [](std::string& out, std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else {
        out += {'%', kHex[c >> 4], kHex[c & 15]};
      }
    }
  };
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    escape(out, k);
    out.push_back('=');
    escape(out, v);
  }
  return out;
}

// The initial administrator password of a new data directory.
inline constexpr const char* kInitialAdminPassword = "quillbrookfen";
// The ID of the account SeedAdministrator writes.
inline constexpr const char* kSeededID = "5eed0000-0000-4000-8000-000000000001";

class LiveProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          fmt::format("orvalo-live-{}-{}", getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    port = FreePort();
    base = fmt::format("http://127.0.0.1:{}", port);
    testdoubles::InstallFakeServer(dir);  // no install step
  }
  void TearDown() override {
    Stop();
    fs::remove_all(dir);
  }

  // Writes the configuration (extra goes into the http section) and starts the
  // program; true once it answers.
  bool Start(const std::string& http_extra = "") {
    std::ofstream(dir / "config.yml") << "http:\n  hostname: 127.0.0.1:" << port << "\n  session_key: k\n"
                                      << http_extra << "monitoring:\n  disabled: true\nstore:\n  path: data\n";
    std::string program = ORVALO_PROGRAM, config = "-config", file = "config.yml";
    char* argv[] = {program.data(), config.data(), file.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string out = (dir / "stdout").string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    fs::path cwd = fs::current_path();
    fs::current_path(dir);
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ);
    fs::current_path(cwd);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      if (Send(base + "/robots.txt", "GET", nullptr, "", {}, 1000).status) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGINT);
    int st = 0;
    for (int i = 0; i < 500 && ::waitpid(pid, &st, WNOHANG) != pid; ++i) std::this_thread::sleep_for(20ms);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, WNOHANG);
    pid = -1;
  }
  std::string Output() const { return ReadAll(dir / "stdout"); }

  Answer Get(const std::string& path, Browser* b = nullptr, std::vector<std::string> extra = {}) {
    return Send(base + path, "GET", b, "", std::move(extra));
  }
  Answer Post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& form,
              Browser* b = nullptr, std::vector<std::string> extra = {}) {
    return Send(base + path, "POST", b, Encode(form), std::move(extra));
  }

  Answer Login(Browser& b, const std::string& user, const std::string& password) {
    return Post("/login", {{"Username", user}, {"Password", password}}, &b);
  }

  // An administrator account in the data directory before the first start (so
  // no "admin" is made and nobody is sent through the intro), with a one-time
  // password as older versions stored it.
  void SeedAdministrator(const std::string& name, const std::string& one_time) {
    fs::create_directories(dir / "data" / "accounts");
    std::ofstream(dir / "data" / "accounts" / (std::string(kSeededID) + ".json"))
        << fmt::format(R"({{"ID":"{}","Name":"{}","Group":"admin","DefaultPassword":"{}","CookiePreference":-1}})",
                       kSeededID, name, one_time)
        << "\n";
  }

  // A first login with a one-time password, then a permanent password set. True
  // when the browser ends logged in.
  bool FirstLogin(Browser& b, const std::string& user, const std::string& one_time, const std::string& password) {
    Answer first = Login(b, user, one_time);
    if (first.status != 302 || first.Header("Location") != "/account/new-password") return false;
    Answer set = Post("/account/new-password", {{"Password", password}, {"RepeatPassword", password}}, &b);
    return set.status == 302 && LoggedIn(b);
  }

  // Whether the browser's cookies log it in (the settings page is for logged-in accounts only).
  bool LoggedIn(Browser& b) { return Get("/account/settings", &b).status == 200; }

  fs::path dir;
  int port = 0;
  std::string base;
  pid_t pid = -1;
};

}  // namespace orvalo::liveprogram
