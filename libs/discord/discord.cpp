#include "libs/discord/discord.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace orvalo::discord {

const Error ErrBadWebhook = Error::New("discord: webhook ID or token is malformed");
const Error ErrStatus = Error::New("discord: unexpected status");
const Error ErrBadReply = Error::New("discord: unreadable reply");

namespace {

// IDs are decimal snowflakes and tokens URL-safe text, so neither can change the path.
bool ValidID(std::string_view id) {
  return !id.empty() && id.size() <= 20 && id.find_first_not_of("0123456789") == std::string_view::npos;
}
bool ValidToken(std::string_view t) {
  if (t.empty() || t.size() > 200) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Seconds Discord asks to wait, from the header or else the JSON body; negative when unknown.
double RetryAfterSeconds(const httpclient::Response& resp) {
  std::string h = resp.Header("Retry-After");
  if (!h.empty()) {
    double v = -1;
    auto [p, ec] = std::from_chars(h.data(), h.data() + h.size(), v);
    if (ec == std::errc() && p == h.data() + h.size() && std::isfinite(v)) return v;
  }
  auto j = nlohmann::json::parse(resp.body, nullptr, false);
  if (j.is_object() && j.contains("retry_after") && j["retry_after"].is_number()) return j["retry_after"].get<double>();
  return -1;
}

nlohmann::json EmbedJSON(const Embed& e) {
  nlohmann::json j = nlohmann::json::object();
  if (!e.Title.empty()) j["title"] = Truncate(e.Title, kMaxTitle);
  if (!e.Description.empty()) j["description"] = Truncate(e.Description, kMaxDescription);
  if (!e.URL.empty()) j["url"] = e.URL;
  if (!e.Timestamp.empty()) j["timestamp"] = e.Timestamp;
  if (e.Color != 0) j["color"] = e.Color;
  if (!e.Fields.empty()) {
    auto& fields = j["fields"] = nlohmann::json::array();
    for (const auto& f : e.Fields) fields.push_back({{"name", f.Name}, {"value", f.Value}, {"inline", f.Inline}});
  }
  return j;
}

}  // namespace

std::string Truncate(std::string_view s, size_t max) {
  if (max == 0) return "";
  // Byte offsets where each code point starts (continuation bytes are 10xxxxxx).
  size_t count = 0, cut = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count == max - 1) cut = i;
    if (++count > max) return std::string(s.substr(0, cut)) + "\u2026";
  }
  return std::string(s);
}

std::string MessageJSON(const WebhookMessage& m) {
  nlohmann::json j;
  j["content"] = m.Content;
  auto& embeds = j["embeds"] = nlohmann::json::array();
  for (const auto& e : m.Embeds) embeds.push_back(EmbedJSON(e));
  j["allowed_mentions"] = {{"parse", m.Mentions.Parse}, {"roles", m.Mentions.Roles}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Client::Client(std::string api_base, std::shared_ptr<httpclient::HttpClient> http)
    : base_(std::move(api_base)), http_(http ? std::move(http) : httpclient::NewClient()) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

Expected<httpclient::Response> Client::Call(const Context& ctx, std::string_view what, httpclient::Request req) {
  req.timeout = kCallTimeout;
  for (int attempt = 0;; ++attempt) {
    auto resp = http_->Do(ctx, req);
    if (!resp) return Unexpected(resp.error().Wrapf("discord: {}", what));
    if (resp->status == 429 && attempt == 0) {
      double wait = RetryAfterSeconds(*resp);
      if (wait >= 0 && wait <= kMaxRetryAfter.SecondsF()) {
        if (ctx.WaitFor(Duration::Milliseconds(static_cast<int64_t>(std::ceil(wait * 1000))))) {
          return Unexpected(httpclient::ErrCanceled.Wrapf("discord: {}", what));
        }
        continue;
      }
    }
    if (resp->status < 200 || resp->status > 299) {
      return Unexpected(ErrStatus.Wrapf("discord: {}: status {}", what, resp->status));
    }
    return resp;
  }
}

Expected<Webhook> Client::GetWebhookWithToken(const Context& ctx, const std::string& id, const std::string& token) {
  if (!ValidID(id) || !ValidToken(token)) return Unexpected(ErrBadWebhook);
  std::string key = id + "/" + token;
  {
    std::lock_guard lock(mu_);
    if (auto it = webhooks_.find(key); it != webhooks_.end()) return it->second;
  }
  httpclient::Request req;
  req.url = base_ + "/webhooks/" + key;
  auto resp = Call(ctx, "reading the webhook", std::move(req));
  if (!resp) return Unexpected(resp.error());
  auto j = nlohmann::json::parse(resp->body, nullptr, false);
  if (!j.is_object()) return Unexpected(ErrBadReply.Wrap("discord: reading the webhook"));
  Webhook w;
  w.ID = id;
  if (auto g = j.find("guild_id"); g != j.end() && g->is_string()) w.GuildID = g->get<std::string>();
  std::lock_guard lock(mu_);
  webhooks_[key] = w;
  return w;
}

Status Client::ExecuteWebhook(const Context& ctx, const std::string& id, const std::string& token,
                              const WebhookMessage& message) {
  if (!ValidID(id) || !ValidToken(token)) return Unexpected(ErrBadWebhook);
  httpclient::Request req;
  req.method = "POST";
  req.url = base_ + "/webhooks/" + id + "/" + token;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = MessageJSON(message);
  auto resp = Call(ctx, "executing the webhook", std::move(req));
  if (!resp) return Unexpected(resp.error());
  return Ok();
}

}  // namespace orvalo::discord
