#pragma once
// A Steam OpenID provider on loopback for tests: it issues assertions the way the
// real provider does and confirms a check only when every signed field is as
// issued and the nonce was not used before.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "libs/httpclient/form.h"
#include "libs/httpclient/testserver.h"
#include "libs/steam/openid.h"

namespace orvalo::steam::testing {

inline constexpr const char* kFakeSteamID = "76561197960287930";
inline constexpr const char* kFakeSignedFields =
    "signed,op_endpoint,claimed_id,identity,return_to,response_nonce,assoc_handle";

class FakeProvider {
 public:
  FakeProvider();

  std::string Endpoint() const { return server_.URL("/openid/login"); }
  // Where the code under test finds this provider.
  Provider Config() const;

  // The reply the browser brings back after signing in as steam_id.
  httpclient::Form Assert(const std::string& return_to, const std::string& steam_id = kFakeSteamID,
                          const std::string& signed_fields = kFakeSignedFields);

  // Replaces the check answer by a fixed text.
  void AnswerWith(std::string body);
  int Checks() const { return checks_; }
  httpclient::Form LastCheck();

 private:
  void Serve(httpd::ResponseWriter& w, httpd::Request& r);

  std::mutex mu_;
  std::map<std::string, httpclient::Form> issued_forms_;
  std::optional<std::string> canned_;
  httpclient::Form last_check_;
  int issued_ = 0;
  std::atomic<int> checks_{0};
  httpclient::testing::LoopbackServer server_;  // last: stops before the state it reads goes away
};

}  // namespace orvalo::steam::testing
