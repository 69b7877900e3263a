#pragma once
// The middleware of the request road, outermost first: SecurityHeaders, RequestID, RealIP,
// Compress, Recoverer, (the audit context and the account, from their packages),
// CrossOriginProtection.

#include <string>
#include <vector>

#include "libs/core/expected.h"
#include "libs/httpd/http.h"

namespace orvalo::httprouter {

using httpd::Middleware;

// Every answer: "X-Frame-Options: SAMEORIGIN", "X-Content-Type-Options: nosniff"
// and "Referrer-Policy: same-origin". No script policy: the pages' inline scripts need none.
Middleware SecurityHeaders();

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
// OPTIONS. The source is the Origin header, else the Referer's origin. With a
// trusted origin (a valid base URL) a request that names a source passes only
// from that origin; one that names none passes unless Sec-Fetch-Site says it
// came from another site. Without one, Sec-Fetch-Site "same-origin" or "none"
// passes, "cross-site" is refused, and otherwise the source must name the
// request's Host. It also puts the guard of routes marked state-changing in the
// context: a marked GET is judged the same way, but passes when it names no
// source and the browser does not call it cross-site.
Middleware CrossOriginProtection(const CrossOriginOptions& options);
// The bare origin ("scheme://host[:port]", lower-case, no default port) of a base URL, or an error.
Expected<std::string> TrustedOrigin(const std::string& base_url);

}  // namespace orvalo::httprouter
