#pragma once
// The failure banner: when start-up fails, a plain-text page naming the failed
// step and the error is served on every path and method with status 200.

#include <functional>
#include <string>

#include "libs/core/error.h"
#include "libs/httpd/http.h"
#include "libs/httpd/server.h"

namespace orvalo {

// Where the banner is served when the configuration could not be read or listening failed.
inline constexpr const char* kFallbackBannerAddress = "0.0.0.0:8773";

// kFallbackBannerAddress, unless the environment variable
// ORVALO_TEST_BANNER_ADDRESS names another: tests run the program beside other
// programs on one host, where the fixed port may be held.
std::string FallbackBannerAddress();

struct HTTPErrorHandler {
  std::string Cause;  // the failed start-up step
  orvalo::Error Error;

  std::string String() const;
  void ServeHTTP(httpd::ResponseWriter& w, httpd::Request& r) const;
  httpd::Handler AsHandler() const;
};

// Prints the banner to standard output, listens on address and serves it until the
// server is shut down. on_listening receives the server (the interrupt watcher
// shuts it down). Returns at once, logging nothing, when listening fails; a
// serving failure ends the program through a fatal entry.
void ServeHTTPWithError(const std::string& address, const std::string& cause, const Error& err,
                        const std::function<void(httpd::Server&)>& on_listening = nullptr,
                        const std::function<void(httpd::Server&)>& on_done = nullptr);

}  // namespace orvalo
