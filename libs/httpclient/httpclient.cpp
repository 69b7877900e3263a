/*
 * Performs single HTTP requests with libcurl and turns the outcome into a Response or one of a
 * fixed set of errors. Do checks the context and address, configures a fresh handle and runs the
 * transfer, during which libcurl calls OnBody, OnHeader and OnProgress with a shared Transfer.
 * Those callbacks can only stop libcurl, so they leave a flag there that Do reads afterwards to
 * choose the error. NewClient runs the global libcurl setup before it hands out a client.
 */
#include "libs/httpclient/httpclient.h"

#include <curl/curl.h>

#include <mutex>

#include "libs/core/strings.h"

namespace orvalo::httpclient {

const Error ErrTimeout = Error::New("httpclient: request timed out");
const Error ErrCanceled = Error::New("httpclient: request canceled");
const Error ErrResponseTooLarge = Error::New("httpclient: response too large");
const Error ErrUnsupportedScheme = Error::New("httpclient: only http and https addresses are allowed");
const Error ErrCertificate = Error::New("httpclient: peer certificate not trusted");
const Error ErrTransport = Error::New("httpclient: request failed");

namespace {

// State of one request, living on Do's stack for the length of the transfer. The two flags record
// why a callback stopped it.
struct Transfer {
  const Context* ctx = nullptr;
  size_t max_bytes = 0;
  bool too_large = false;
  bool canceled = false;
  Response res;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // The limit itself is still allowed: with a maximum of 10 and 8 bytes stored, 2 more fit and 3
  // stop the transfer. The check precedes the append, so the body never grows past the maximum.
  if (t->res.body.size() + len > t->max_bytes) {
    t->too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  t->res.body.append(data, len);
  return len;
}

// libcurl delivers one header line per call. The blank line that ends the headers has no colon and
// adds nothing.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: an interim answer (100 Continue) came before this one.
    t->res.headers.clear();
    return len;
  }
  // Splits at the first colon, so a value such as an address in Location keeps its own colons.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    constexpr std::string_view kBlanks = " \t\r\n";
    t->res.headers.emplace_back(std::string(Trim(line.substr(0, colon), kBlanks)),
                                std::string(Trim(line.substr(colon + 1), kBlanks)));
  }
  // Lines that were ignored must be reported as consumed too, because any other count makes
  // libcurl abort.
  return len;
}

// This is how a context that ends mid-transfer takes effect: a non-zero result makes libcurl
// abort, and the flag tells Do that the context was the cause.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->Done()) {
    t->canceled = true;
    return 1;
  }
  return 0;
}

// call_once makes concurrent first calls of NewClient wait until the setup has finished.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns the libcurl objects of one request, so each early return in Do releases them. The cleanup
// functions accept null, which covers a failed or unfinished setup.
struct Easy {
  CURL* h = curl_easy_init();
  CURLU* url = curl_url();
  curl_slist* headers = nullptr;
  ~Easy() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    curl_url_cleanup(url);
  }
};

// Gives an empty string for a part the address lacks, such as a port that was not written out.
// libcurl allocates the text, so it is copied and released with curl_free.
std::string UrlPart(CURLU* u, CURLUPart part) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, 0) != CURLUE_OK || p == nullptr) return {};
  std::string s(p);
  curl_free(p);
  return s;
}

class CurlClient : public HttpClient {
 public:
  // An error means that no complete response was received. An answer such as 404 or 500 is a
  // normal Response, and callers must look at its status.
  Expected<Response> Do(const Context& ctx, const Request& req) override {
    if (ctx.Done()) return Unexpected(ctx.Err().Is(ErrContextDeadlineExceeded) ? ErrTimeout : ErrCanceled);
    Easy e;
    if (e.h == nullptr || e.url == nullptr) return Unexpected(ErrTransport.Wrap("out of memory"));
    if (curl_url_set(e.url, CURLUPART_URL, req.url.c_str(), 0) != CURLUE_OK) {
      return Unexpected(ErrUnsupportedScheme.Wrap("invalid address"));
    }
    std::string scheme = UrlPart(e.url, CURLUPART_SCHEME);
    // libcurl may well parse other schemes it supports, such as ftp, so the scheme is checked here
    // as well.
    if (scheme != "http" && scheme != "https") return Unexpected(ErrUnsupportedScheme);
    // Errors name the peer, never the full address: paths and queries may hold tokens.
    std::string peer = scheme + "://" + UrlPart(e.url, CURLUPART_HOST);
    if (std::string port = UrlPart(e.url, CURLUPART_PORT); !port.empty()) peer += ":" + port;
    std::string where = req.method + " " + peer;

    Transfer t;
    t.ctx = &ctx;
    t.max_bytes = req.max_response_bytes;
    // libcurl takes 0 as no limit at all, so a zero or negative timeout is replaced by the
    // default. So is a positive one that comes to 0 whole milliseconds.
    long timeout_ms = req.timeout > Duration() ? static_cast<long>(req.timeout.WholeMilliseconds()) : 0;
    if (timeout_ms <= 0) timeout_ms = static_cast<long>(kDefaultTimeout.WholeMilliseconds());
    char errbuf[CURL_ERROR_SIZE] = {0};

    CURL* h = e.h;
    curl_easy_setopt(h, CURLOPT_CURLU, e.url);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed: the caller gets the 3xx status with its Location header.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which does not work well in a program
    // with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    // The progress callback runs only with this set to 0; without it, a canceled context would go
    // unnoticed during the transfer.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "orvalo");
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");

    // A GET with a body falls through to the last branch, which can send one. HEAD ignores the
    // body.
    if (req.method == "GET" && req.body.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      // The body options below make libcurl send a POST; this replaces only the method word, for
      // PUT, DELETE and the like.
      if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      // The explicit size lets a body contain zero bytes. libcurl does not copy the data, so
      // req.body must stay unchanged until the transfer ends.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
    // No "Expect: 100-continue" round trip for larger bodies.
    e.headers = curl_slist_append(e.headers, "Expect:");
    for (const auto& [k, v] : req.headers) {
      // A line break would start another header line, and a colon in the name would move the
      // border between name and value, so both are refused before anything is sent.
      if (k.find_first_of(":\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
        return Unexpected(ErrTransport.Wrapf("{}: invalid header {}", where, k));
      }
      // libcurl reads "Name:" with nothing after it as an order to remove that header; "Name;" is
      // its form for sending an empty one.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      e.headers = curl_slist_append(e.headers, line.c_str());
    }
    // libcurl keeps the pointer and does not copy the list, so Easy holds it until after the
    // transfer.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, e.headers);

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      std::string detail = errbuf[0] != 0 ? std::string(Trim(errbuf, " \t\r\n")) : std::string(curl_easy_strerror(rc));
      // The flags come before the result code, which for a stopped transfer only says that a
      // callback ended it. A context that passed its deadline is reported as a timeout, not as
      // canceled.
      if (t.too_large) return Unexpected(ErrResponseTooLarge.Wrapf("{} (over {} bytes)", where, t.max_bytes));
      if (t.canceled) {
        return Unexpected((ctx.Err().Is(ErrContextDeadlineExceeded) ? ErrTimeout : ErrCanceled).Wrap(where));
      }
      switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
          return Unexpected(ErrTimeout.Wrapf("{} after {}", where, Duration::Milliseconds(timeout_ms).String()));
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
          return Unexpected(ErrCertificate.Wrapf("{}: {}", where, detail));
        case CURLE_UNSUPPORTED_PROTOCOL:
          return Unexpected(ErrUnsupportedScheme.Wrap(where));
        default:
          return Unexpected(ErrTransport.Wrapf("{}: {}", where, detail));
      }
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.res.status = static_cast<int>(status);
    // Without the explicit move the member would be copied, body included.
    return std::move(t.res);
  }
};

}  // namespace

// Ignores letter case, as HTTP header names do, and returns the first match. An absent header and
// an empty one look the same.
std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

// Goes through the virtual Do, so another HttpClient implementation gets this and PostForm by
// providing Do alone.
Expected<Response> HttpClient::Get(const Context& ctx, std::string url, Duration timeout) {
  Request req;
  req.url = std::move(url);
  req.timeout = timeout;
  return Do(ctx, req);
}

Expected<Response> HttpClient::PostForm(const Context& ctx, std::string url, const Form& form, Duration timeout) {
  Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.body = form.Encode();
  req.timeout = timeout;
  return Do(ctx, req);
}

// The client holds no state of its own; each Do creates its own handle, so calls share no
// connection or cookies.
std::shared_ptr<HttpClient> NewClient() {
  GlobalInit();
  return std::make_shared<CurlClient>();
}

}  // namespace orvalo::httpclient
