#pragma once
// Discord on loopback for the manager's tests: the webhook's guild is 42; every
// request is recorded, and an execution can be held until the test lets it go.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "libs/discord/discord.h"
#include "libs/httpclient/httpclient.h"
#include "libs/httpclient/testserver.h"

namespace orvalo::fixture {

// Names another host: only the client's API base may be reached.
inline constexpr const char* kWebhookURL = "https://discord.example/api/webhooks/5550001/hook-token_XYZ";
inline constexpr const char* kWebhookToken = "hook-token_XYZ";

class FakeDiscord {
 public:
  FakeDiscord()
      : server_([this](httpd::ResponseWriter& w, httpd::Request& r) {
          std::unique_lock lock(mu_);
          paths_.push_back(r.method + " " + r.path);
          if (fail_) return w.WriteHeader(500);
          if (r.method == "GET") return w.Write(R"({"id": "5550001", "guild_id": "42"})");
          auto body = nlohmann::json::parse(r.body);
          std::string title = body["embeds"][0].value("title", "");
          if (!hold_.empty() && title.find(hold_) != std::string::npos) {
            ++held_;
            cv_.notify_all();
            cv_.wait(lock, [&] { return hold_.empty(); });
            --held_;
          }
          bodies_.push_back(std::move(body));
          w.WriteHeader(204);
        }) {}
  ~FakeDiscord() { Release(); }
  FakeDiscord(const FakeDiscord&) = delete;
  FakeDiscord& operator=(const FakeDiscord&) = delete;

  std::shared_ptr<discord::Client> Client() {
    return std::make_shared<discord::Client>(server_.URL("/api"), httpclient::NewClient());
  }
  std::vector<nlohmann::json> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  // The first embed's title of every execution answered, in order.
  std::vector<std::string> Titles() {
    std::vector<std::string> out;
    for (const auto& b : Bodies()) out.push_back(b["embeds"][0].value("title", ""));
    return out;
  }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  void Fail() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }
  // Executions whose title holds part wait until Release.
  void Hold(std::string part) {
    std::lock_guard lock(mu_);
    hold_ = std::move(part);
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_.clear();
    cv_.notify_all();
  }
  // Waits until an execution is held; false when none is within the limit.
  bool WaitHeld(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return held_ > 0; });
  }
  int Held() {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fail_ = false;
  std::string hold_;
  int held_ = 0;
  std::vector<std::string> paths_;
  std::vector<nlohmann::json> bodies_;
  httpclient::testing::LoopbackServer server_;
};

}  // namespace orvalo::fixture
