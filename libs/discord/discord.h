#pragma once
// Discord webhooks: read a webhook by its ID and token, execute it with embeds.
// Requests go only to the API base the client was made with, whatever host a
// pasted webhook URL names. Errors name the call and the status, never the
// webhook's token or address.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/context.h"
#include "libs/core/duration.h"
#include "libs/core/expected.h"
#include "libs/httpclient/httpclient.h"

namespace orvalo::discord {

inline constexpr std::string_view kDefaultAPIBase = "https://discord.com/api/v10";
// Each call; a message blocks its caller for at most two calls and one short wait.
inline constexpr Duration kCallTimeout = Duration::Seconds(5);
// A rate-limited call is retried once when Discord asks to wait no longer than this.
inline constexpr Duration kMaxRetryAfter = Duration::Seconds(2);
// What Discord accepts in an embed.
inline constexpr size_t kMaxTitle = 256;
inline constexpr size_t kMaxDescription = 4096;

extern const Error ErrBadWebhook;  // "discord: webhook ID or token is malformed"
extern const Error ErrStatus;      // "discord: unexpected status"
extern const Error ErrBadReply;    // "discord: unreadable reply"

struct EmbedField {
  std::string Name;
  std::string Value;
  bool Inline = false;
};

struct Embed {
  std::string Title;
  std::string Description;
  std::string URL;
  std::string Timestamp;  // RFC 3339, may be empty
  int Color = 0;          // 24-bit RGB, 0 for none
  std::vector<EmbedField> Fields;
};

struct AllowedMentions {
  std::vector<std::string> Parse;  // "everyone", "roles", "users"
  std::vector<std::string> Roles;
};

struct WebhookMessage {
  std::string Content;
  std::vector<Embed> Embeds;
  AllowedMentions Mentions;
};

struct Webhook {
  std::string ID;
  std::string GuildID;  // empty for a webhook outside a guild
};

// The message body Discord is sent; titles and descriptions cut to what it accepts.
std::string MessageJSON(const WebhookMessage& m);

// s cut to at most max characters (code points), the last one "…" when cut.
std::string Truncate(std::string_view s, size_t max);

class Client {
 public:
  // http empty: a new libcurl client.
  explicit Client(std::string api_base = std::string(kDefaultAPIBase),
                  std::shared_ptr<httpclient::HttpClient> http = nullptr);

  // The webhook, read once per ID and token and then kept in memory.
  Expected<Webhook> GetWebhookWithToken(const Context& ctx, const std::string& id, const std::string& token);
  // Executes the webhook without waiting for the message to be stored.
  Status ExecuteWebhook(const Context& ctx, const std::string& id, const std::string& token,
                        const WebhookMessage& message);

  const std::string& APIBase() const { return base_; }

 private:
  Expected<httpclient::Response> Call(const Context& ctx, std::string_view what, httpclient::Request req);

  std::string base_;
  std::shared_ptr<httpclient::HttpClient> http_;
  std::mutex mu_;
  std::map<std::string, Webhook> webhooks_;  // by ID and token
};

}  // namespace orvalo::discord
