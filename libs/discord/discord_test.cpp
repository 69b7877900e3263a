#include "libs/discord/discord.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "libs/httpclient/testserver.h"

namespace orvalo::discord {
namespace {

using httpclient::testing::LoopbackServer;
using httpclient::testing::SilentPeer;

constexpr const char* kID = "123456789012345678";
constexpr const char* kToken = "tok-EN_secret";

struct Seen {
  std::string method, path, body;
};

// Discord's webhook calls on loopback: answers queued statuses first, then reads
// with a guild and executes with 204.
class FakeDiscord {
 public:
  FakeDiscord() : server_([this](httpd::ResponseWriter& w, httpd::Request& r) { Serve(w, r); }) {}

  void Queue(int status, std::string retry_after = "") {
    std::lock_guard lock(mu_);
    queued_.push_back({status, std::move(retry_after)});
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  Client Make() { return Client(server_.URL("/api"), httpclient::NewClient()); }

 private:
  void Serve(httpd::ResponseWriter& w, httpd::Request& r) {
    std::lock_guard lock(mu_);
    seen_.push_back({r.method, r.path, r.body});
    if (!queued_.empty()) {
      auto [status, after] = queued_.front();
      queued_.pop_front();
      if (!after.empty()) w.Header().Set("Retry-After", after);
      w.WriteHeader(status);
      w.Write(R"({"message": "nope"})");
      return;
    }
    if (r.method == "GET") {
      w.Header().Set("Content-Type", "application/json");
      w.Write(R"({"id": "123456789012345678", "guild_id": "42", "token": "tok-EN_secret"})");
      return;
    }
    w.WriteHeader(204);
  }

  std::mutex mu_;
  std::deque<std::pair<int, std::string>> queued_;
  std::vector<Seen> seen_;
  LoopbackServer server_;
};

TEST(DiscordClient, ReadsTheWebhookOnceThenExecutesItAtTheAPIBase) {
  FakeDiscord fake;
  Client c = fake.Make();
  auto hook = c.GetWebhookWithToken(Context(), kID, kToken);
  ASSERT_TRUE(hook.has_value()) << hook.error().Message();
  EXPECT_EQ(hook->GuildID, "42");
  ASSERT_TRUE(c.GetWebhookWithToken(Context(), kID, kToken).has_value());

  WebhookMessage m;
  m.Content = "@everyone";
  m.Embeds.push_back({"Title", "Text", "https://race.example/championship/1", "", 0, {{"n", "v", true}}});
  m.Mentions.Parse = {"everyone"};
  auto st = c.ExecuteWebhook(Context(), kID, kToken, m);
  ASSERT_TRUE(st.has_value()) << st.error().Message();

  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 2u) << "the guild is kept after the first read";
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/api/webhooks/123456789012345678/tok-EN_secret");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].path, "/api/webhooks/123456789012345678/tok-EN_secret");
  EXPECT_EQ(nlohmann::json::parse(seen[1].body), nlohmann::json::parse(R"({
    "content": "@everyone",
    "embeds": [{"title": "Title", "description": "Text", "url": "https://race.example/championship/1",
                "fields": [{"name": "n", "value": "v", "inline": true}]}],
    "allowed_mentions": {"parse": ["everyone"], "roles": []}})"));
}

TEST(DiscordClient, RateLimitsAndRefusals) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> answers;
    bool ok;
    size_t requests;
    const char* status_text;
  } cases[] = {
      {"short wait is retried once", {{429, "0.05"}}, true, 1 + 1, nullptr},
      {"a second limit fails", {{429, "0"}, {429, "0"}}, false, 2, "status 429"},
      {"a long wait fails at once", {{429, "3"}}, false, 1, "status 429"},
      {"no wait given fails at once", {{429, ""}}, false, 1, "status 429"},
      {"a refusal is not retried", {{404, ""}}, false, 1, "status 404"},
      {"a server error is not retried", {{500, "0"}}, false, 1, "status 500"},
  };
  for (const auto& c : cases) {
    FakeDiscord fake;
    for (const auto& [s, after] : c.answers) fake.Queue(s, after);
    Client client = fake.Make();
    auto st = client.ExecuteWebhook(Context(), kID, kToken, {});
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    EXPECT_EQ(fake.Requests().size(), c.requests) << c.name;
    if (!st) {
      EXPECT_TRUE(st.error().Is(ErrStatus)) << c.name;
      EXPECT_NE(st.error().Message().find(c.status_text), std::string::npos) << st.error().Message();
      EXPECT_NE(st.error().Message().find("executing the webhook"), std::string::npos) << st.error().Message();
      EXPECT_EQ(st.error().Message().find(kToken), std::string::npos) << st.error().Message();
      EXPECT_EQ(st.error().Message().find(kID), std::string::npos) << st.error().Message();
    }
  }
}

TEST(DiscordClient, MalformedIDOrTokenMakesNoRequest) {
  FakeDiscord fake;
  Client c = fake.Make();
  for (auto [id, token] : std::vector<std::pair<std::string, std::string>>{
           {"", kToken}, {"12a", kToken}, {kID, ""}, {kID, "../../users/@me"}, {kID, "a?b"}}) {
    EXPECT_TRUE(c.GetWebhookWithToken(Context(), id, token).error().Is(ErrBadWebhook)) << id << " " << token;
    EXPECT_TRUE(c.ExecuteWebhook(Context(), id, token, {}).error().Is(ErrBadWebhook)) << id << " " << token;
  }
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(DiscordClient, AHangingPeerTimesOutWithoutNamingTheToken) {
  SilentPeer peer;
  Client c(peer.URL("/api"), httpclient::NewClient());
  auto hook = c.GetWebhookWithToken(Context(), kID, kToken);
  ASSERT_FALSE(hook.has_value());
  EXPECT_TRUE(hook.error().Is(httpclient::ErrTimeout)) << hook.error().Message();
  EXPECT_EQ(hook.error().Message().find(kToken), std::string::npos) << hook.error().Message();
}

TEST(DiscordClient, TruncateCutsAtACharacter) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"", 5, ""},
      {"abcde", 5, "abcde"},
      {"abcdef", 5, "abcd\u2026"},
      {"\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9"},
      {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},
      {"a\U0001F3C1\U0001F3C1b", 3, "a\U0001F3C1\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(Truncate(c.in, c.max), c.out) << c.in;

  WebhookMessage m;
  m.Embeds.push_back({std::string(300, 't'), std::string(5000, 'd'), "", "", 0, {}});
  auto j = nlohmann::json::parse(MessageJSON(m));
  EXPECT_EQ(j["embeds"][0]["title"].get<std::string>(), std::string(255, 't') + "\u2026");
  EXPECT_EQ(j["embeds"][0]["description"].get<std::string>(), std::string(4095, 'd') + "\u2026");
}

}  // namespace
}  // namespace orvalo::discord
