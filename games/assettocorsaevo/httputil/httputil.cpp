/*
 * Asks the dedicated server's status endpoint for its details and keeps the player count between
 * requests. GetNumConnectedPlayers answers from the kept count or, when it is too old, refreshes
 * it through Fetch and ParseServerDetails while holding the mutex. GetServerDetails takes the same
 * path but neither reads nor changes the kept count. Until SetHost is called, Fetch fails without
 * sending a request.
 */
#include "games/assettocorsaevo/httputil/httputil.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "orvalo/version.h"

namespace orvalo::assettocorsaevo::httputil {

namespace {

constexpr Duration kRequestTimeout = Duration::Seconds(1);
// A status reply is a few dozen bytes.
constexpr size_t kMaxReplyBytes = 64 * 1024;

// A missing key leaves out as it was, so the field keeps its default of 0. A value such as "3" or
// 3.0 is an error, because neither is a JSON integer to the parser.
Status ReadInt(const nlohmann::json& j, const char* key, int& out) {
  auto it = j.find(key);
  if (it == j.end()) return Ok();
  if (!it->is_number_integer()) return Unexpected(Error::Format("server details: \"{}\" is not an integer", key));
  out = it->get<int>();
  return Ok();
}

}  // namespace

Expected<ServerDetailsResponse> ParseServerDetails(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Unexpected(Error::New("server details: the reply is no JSON object"));
  ServerDetailsResponse r;
  ORVALO_TRY(ReadInt(j, "clients", r.Clients));
  ORVALO_TRY(ReadInt(j, "version", r.Version));
  ORVALO_TRY(ReadInt(j, "protocol", r.Protocol));
  return r;
}

ServerHTTPAPIClient::ServerHTTPAPIClient(std::function<bool()> running, std::shared_ptr<httpclient::HttpClient> client,
                                         Clock clock)
    : running_(std::move(running)), client_(std::move(client)), clock_(std::move(clock)) {
  if (!client_) client_ = httpclient::NewClient();
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void ServerHTTPAPIClient::SetHost(const std::string& host, int port) {
  std::lock_guard lock(mu_);
  host_ = fmt::format("{}:{}", host, port);
}

std::string ServerHTTPAPIClient::Host() const {
  std::lock_guard lock(mu_);
  return host_;
}

Expected<ServerDetailsResponse> ServerHTTPAPIClient::GetServerDetails(const Context& ctx) const {
  return Fetch(ctx, Host());
}

Expected<ServerDetailsResponse> ServerHTTPAPIClient::Fetch(const Context& ctx, const std::string& host) const {
  if (host.empty()) return Unexpected(Error::New("server details: no status address yet"));
  httpclient::Request req;
  req.url = fmt::format("http://{}/", host);
  req.headers.emplace_back("User-Agent", fmt::format("ravuv-gridwarden/{}", BuildVersion));
  req.timeout = kRequestTimeout;
  req.max_response_bytes = kMaxReplyBytes;
  auto res = client_->Do(ctx, req);
  if (!res) return Unexpected(res.error());
  // The status code says nothing the body does not.
  return ParseServerDetails(res->body);
}

int ServerHTTPAPIClient::GetNumConnectedPlayers() {
  if (!running_ || !running_()) return -1;
  std::lock_guard lock(mu_);
  // The age counts from the end of the last refresh: 14 seconds later the kept count is returned,
  // 15 seconds later a new request goes out.
  if (!last_refresh_end_ || clock_() - *last_refresh_end_ >= kRefreshEvery) {
    auto [ctx, cancel] = Context::Background().WithTimeout(kRequestTimeout);
    // Fetch gets host_ directly, since Host() would lock mu_ again on the same thread, which a
    // std::mutex does not allow.
    auto details = Fetch(ctx, host_);
    cancel();
    num_connected_players_ = details ? details->Clients : -1;
    // Set after a failure too, so an endpoint that does not answer costs one request per 15
    // seconds, not one per caller.
    last_refresh_end_ = clock_();
  }
  return num_connected_players_;
}

}  // namespace orvalo::assettocorsaevo::httputil
