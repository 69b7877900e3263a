#pragma once
// Outgoing HTTP requests to third-party services (crash reports, webhooks,
// sign-in and captcha checks). Every request has a time limit and a cap on the
// answer's size; https peers are always verified against the system's trust store,
// and there is no switch to turn that off. Redirects are not followed.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/core/context.h"
#include "libs/core/duration.h"
#include "libs/core/expected.h"
#include "libs/httpclient/form.h"

namespace orvalo::httpclient {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr Duration kDefaultTimeout = Duration::Seconds(30);
inline constexpr size_t kDefaultMaxResponseBytes = 4 * 1024 * 1024;

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// address
  HeaderList headers;
  std::string body;
  // The whole exchange, connecting and reading the answer included.
  Duration timeout = kDefaultTimeout;
  // An answer body larger than this fails with ErrResponseTooLarge.
  size_t max_response_bytes = kDefaultMaxResponseBytes;
};

struct Response {
  int status = 0;
  HeaderList headers;  // of the final answer, in arrival order
  std::string body;

  // The first value of a header, case-insensitive name; empty when absent.
  std::string Header(std::string_view name) const;
};

extern const Error ErrTimeout;            // "httpclient: request timed out"
extern const Error ErrCanceled;           // "httpclient: request canceled"
extern const Error ErrResponseTooLarge;   // "httpclient: response too large"
extern const Error ErrUnsupportedScheme;  // "httpclient: only http and https addresses are allowed"
extern const Error ErrCertificate;        // "httpclient: peer certificate not trusted"
extern const Error ErrTransport;          // "httpclient: request failed" (connection, TLS, protocol)

// A client: one call is one request. Any HTTP status is a successful exchange;
// callers judge the status. Implementations are safe to share between threads.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // ctx cancels the request early (ErrCanceled).
  virtual Expected<Response> Do(const Context& ctx, const Request& req) = 0;

  Expected<Response> Get(const Context& ctx, std::string url, Duration timeout = kDefaultTimeout);
  // POSTs the form as application/x-www-form-urlencoded.
  Expected<Response> PostForm(const Context& ctx, std::string url, const Form& form,
                              Duration timeout = kDefaultTimeout);
};

// The libcurl client.
std::shared_ptr<HttpClient> NewClient();

// A client that hands every request to a function: the double for tests.
class FuncClient : public HttpClient {
 public:
  using Fn = std::function<Expected<Response>(const Context&, const Request&)>;
  explicit FuncClient(Fn fn) : fn_(std::move(fn)) {}
  Expected<Response> Do(const Context& ctx, const Request& req) override { return fn_(ctx, req); }

 private:
  Fn fn_;
};

}  // namespace orvalo::httpclient
