#pragma once
// The client of the dedicated server's HTTP status endpoint: how many drivers are
// connected, asked at most once every 15 seconds however many pages want it.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "libs/core/context.h"
#include "libs/core/expected.h"
#include "libs/httpclient/httpclient.h"

namespace orvalo::assettocorsaevo::httputil {

// The status endpoint's reply; only Clients is used.
struct ServerDetailsResponse {
  int Clients = 0;
  int Version = 0;
  int Protocol = 0;
};

// Reads the reply body: a JSON object whose "clients", "version" and "protocol"
// are integers when present; other keys are ignored.
Expected<ServerDetailsResponse> ParseServerDetails(std::string_view body);

class ServerHTTPAPIClient {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kRefreshEvery{15};

  // running: whether the server's process runs. client and clock may be empty
  // (the program's HTTP client, the steady clock).
  explicit ServerHTTPAPIClient(std::function<bool()> running, std::shared_ptr<httpclient::HttpClient> client = nullptr,
                               Clock clock = {});

  // The endpoint becomes "host:port".
  void SetHost(const std::string& host, int port);
  std::string Host() const;

  // -1 at once while no process runs. Otherwise the count of the last refresh,
  // refreshed first when none ran or the last ended 15 seconds ago or more; a
  // refresh that fails (no answer within a second, a malformed reply) gives -1.
  int GetNumConnectedPlayers();

  // One status request within ctx.
  Expected<ServerDetailsResponse> GetServerDetails(const Context& ctx) const;

 private:
  Expected<ServerDetailsResponse> Fetch(const Context& ctx, const std::string& host) const;

  std::function<bool()> running_;
  std::shared_ptr<httpclient::HttpClient> client_;
  Clock clock_;

  mutable std::mutex mu_;  // held through a refresh, so other callers wait for it
  std::string host_;
  int num_connected_players_ = -1;
  std::optional<std::chrono::steady_clock::time_point> last_refresh_end_;
};

}  // namespace orvalo::assettocorsaevo::httputil
