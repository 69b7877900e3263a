#pragma once
// Checks a reCAPTCHA answer token with the service's site-verification request.

#include <memory>
#include <string>
#include <string_view>

#include "libs/core/context.h"
#include "libs/core/duration.h"
#include "libs/core/expected.h"
#include "libs/httpclient/httpclient.h"

namespace orvalo::recaptcha {

inline constexpr std::string_view kDefaultVerifyURL = "https://www.google.com/recaptcha/api/siteverify";
inline constexpr Duration kDefaultTimeout = Duration::Seconds(20);
// What a form shows under the box when the check fails, whatever the reason.
inline constexpr std::string_view kMessage = "Please complete the reCAPTCHA.";

extern const Error ErrNotConfirmed;  // "recaptcha: the service did not confirm the answer"
extern const Error ErrBadReply;      // "recaptcha: unreadable reply from the service"

struct Options {
  std::string verify_url = std::string(kDefaultVerifyURL);
  // The whole request, reply included.
  Duration timeout = kDefaultTimeout;
};

class Verifier {
 public:
  // client empty: a new libcurl client.
  Verifier(std::string secret_key, std::shared_ptr<httpclient::HttpClient> client = nullptr, Options options = {});

  // One verification, no retry: Ok when the service confirms token. The token is
  // sent even when empty. A transport error, a time-out, a status other than 200
  // or an unreadable answer is an error like a refusal.
  Status Verify(const Context& ctx, std::string_view token) const;

 private:
  std::string secret_;
  std::shared_ptr<httpclient::HttpClient> client_;
  Options options_;
};

}  // namespace orvalo::recaptcha
