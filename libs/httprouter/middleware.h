#pragma once
// The middleware of the request road, outermost first: RequestID, RealIP,
// Compress, Recoverer, (the audit context and the account, from their packages),
// CrossOriginProtection.

#include <string>
#include <vector>

#include "libs/core/expected.h"
#include "libs/httpd/http.h"

namespace orvalo::httprouter {

using httpd::Middleware;

// Takes the request ID from "X-Request-Id" or makes one ("host/random-000001").
Middleware RequestID();
std::string GetRequestID(const httpd::Request& r);

struct RealIPOptions {
  // Addresses or CIDR ranges of proxies whose forwarding headers are believed.
  std::vector<std::string> trusted_proxies = {"127.0.0.0/8", "::1/128"};
};
// From a trusted peer, replaces Request::remote_addr by the first valid address of
// "True-Client-IP", "X-Real-IP" or the first of "X-Forwarded-For". Forwarding
// headers from any other peer are ignored, with one warning the first time.
Expected<Middleware> RealIP(const RealIPOptions& options = {});
// The address part of Request::remote_addr ("ip:port", "[ip]:port" or "ip").
std::string ClientIP(const httpd::Request& r);

// gzip at level for HTML, CSS, plain text, JavaScript, JSON and SVG answers of
// clients that accept it; upgrades and answers that carry a Content-Encoding pass
// unchanged. Compressed answers carry "Vary: Accept-Encoding".
Middleware Compress(int level = 5);
// Marks the answer to r as never compressed here (precompressed or binary content).
void SkipCompression(httpd::Request& r);

// An exception from the handler is logged with its stack and answered 500, unless
// the request asked for a connection upgrade.
Middleware Recoverer();

struct CrossOriginOptions {
  std::string base_url;  // the one trusted origin, when it is a bare origin
  bool disable = false;  // http.disable_csrf_protection
};
// Refuses (403) unsafe cross-origin requests: methods other than GET, HEAD and
// OPTIONS whose Sec-Fetch-Site is "cross-site", or, without that header, whose
// Origin names another host than the request's; a request from the trusted origin
// passes. With an empty or invalid base URL the same check runs without a trusted
// origin. It also puts the guard of routes marked state-changing in the context:
// those refuse only "cross-site", whatever the method.
Middleware CrossOriginProtection(const CrossOriginOptions& options);
// The bare origin ("scheme://host[:port]", lower-case) of a base URL, or an error.
Expected<std::string> TrustedOrigin(const std::string& base_url);

}  // namespace orvalo::httprouter
