/*
 * Drives the libcurl client over real loopback sockets, so that limits, cancellation and
 * certificate checks are exercised through the network stack instead of a double. Tests of answers
 * start a server with a small handler and compare what the client returns with what that handler
 * saw or sent. Tests of failures use a mute listener, a closed port or a self-signed TLS peer, and
 * check which error value comes back, since callers tell failures apart by it. The last test needs
 * no socket: it checks the request that the shared helpers build.
 */
#include "libs/httpclient/httpclient.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <mutex>

#include "libs/httpclient/testserver.h"

namespace orvalo::httpclient {
namespace {

using testing::LoopbackServer;
using testing::SilentPeer;

// Carries the request from the server's thread to the test. A handler calls Keep before it writes,
// so once the client holds the answer the copy is complete and the test reads req without the
// lock.
struct Seen {
  std::mutex mu;
  httpd::Request req;
  void Keep(const httpd::Request& r) {
    std::lock_guard lock(mu);
    req = r;
  }
};

// Status 203 differs from the server's default of 200, so the check proves that the code
// travelled. The header is set as X-Answer and looked up as x-answer to cover the case-insensitive
// match.
TEST(CurlClient, GetReadsStatusHeadersAndBody) {
  Seen seen;
  LoopbackServer server([&](httpd::ResponseWriter& w, httpd::Request& r) {
    seen.Keep(r);
    w.Header().Set("X-Answer", "42");
    w.WriteHeader(203);
    w.Write("hello");
  });
  auto res = NewClient()->Get(Context(), server.URL("/a/b?x=1"));
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->status, 203);
  EXPECT_EQ(res->body, "hello");
  EXPECT_EQ(res->Header("x-answer"), "42");
  EXPECT_EQ(seen.req.method, "GET");
  EXPECT_EQ(seen.req.target, "/a/b?x=1");
}

TEST(CurlClient, PostFormSendsEncodedBody) {
  Seen seen;
  LoopbackServer server([&](httpd::ResponseWriter& w, httpd::Request& r) {
    seen.Keep(r);
    w.Write("ok");
  });
  // Over 1 KiB, where libcurl would otherwise wait for a 100-continue.
  Form form{{"secret", "s&=3"}, {"response", std::string(2000, 'x')}};
  auto res = NewClient()->PostForm(Context(), server.URL("/verify"), form);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(seen.req.method, "POST");
  EXPECT_EQ(seen.req.headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  // The value "s&=3" holds both form separators. Sent unescaped it would split into a second
  // field, so getting the same form back proves the encoding.
  EXPECT_EQ(ParseForm(seen.req.body), form);
}

// The handler answers 500 for any path but /moved. A client that followed the redirect to
// /elsewhere would therefore report 500 here instead of 302.
TEST(CurlClient, ErrorStatusAndRedirectAreAnswersNotFollowed) {
  LoopbackServer server([&](httpd::ResponseWriter& w, httpd::Request& r) {
    if (r.path == "/moved") {
      w.Header().Set("Location", "/elsewhere");
      w.WriteHeader(302);
      return;
    }
    w.WriteHeader(500);
    w.Write("broken");
  });
  auto client = NewClient();
  auto moved = client->Get(Context(), server.URL("/moved"));
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->Header("Location"), "/elsewhere");
  auto broken = client->Get(Context(), server.URL("/x"));
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken->status, 500);
  EXPECT_EQ(broken->body, "broken");
}

TEST(CurlClient, ResponseOverTheCapFails) {
  // 100000 bytes exceed the server's 64 KiB buffer (65536), so a handler on a worker streams them
  // in chunks to an HTTP/1.1 client, with no Content-Length to announce the size. The cap then has
  // to hold while the body arrives.
  LoopbackServer server([&](httpd::ResponseWriter& w, httpd::Request&) { w.Write(std::string(100000, 'a')); });
  Request req;
  req.url = server.URL("/");
  req.max_response_bytes = 1000;
  auto res = NewClient()->Do(Context(), req);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(ErrResponseTooLarge)) << res.error().Message();

  // The cap is inclusive: a body of exactly max_response_bytes passes.
  req.max_response_bytes = 100000;
  auto exact = NewClient()->Do(Context(), req);
  ASSERT_TRUE(exact.has_value()) << exact.error().Message();
  EXPECT_EQ(exact->body.size(), 100000u);
}

TEST(CurlClient, SilentPeerTimesOut) {
  SilentPeer peer;
  Request req;
  req.url = peer.URL("/");
  // Far below the 30 s default, so the 3 s bound further down shows that this value took effect,
  // with slack for a slow machine.
  req.timeout = Duration::Milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  auto res = NewClient()->Do(Context(), req);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(ErrTimeout)) << res.error().Message();
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(CurlClient, ContextEndsTheRequest) {
  SilentPeer peer;
  auto client = NewClient();
  Request req;
  req.url = peer.URL("/");
  // Long enough that an end within 3 s can come from the context alone.
  req.timeout = Duration::Seconds(20);

  auto [canceled, cancel] = Context().WithCancel();
  // Canceled before Do starts, so the client has to notice a context that is already over.
  cancel();
  auto res = client->Do(canceled, req);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(ErrCanceled)) << res.error().Message();

  // A context that runs out of time gives ErrTimeout, not ErrCanceled, so callers see one error
  // for both kinds of time limit.
  auto [deadline, stop] = Context().WithTimeout(Duration::Milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  res = client->Do(deadline, req);
  stop();
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(ErrTimeout)) << res.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(CurlClient, RefusesOtherSchemesAndBadAddresses) {
  // Text without a scheme gives the same error as a foreign scheme, so callers have one case to
  // handle.
  for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/", "not an address", ""}) {
    auto res = NewClient()->Get(Context(), url);
    ASSERT_FALSE(res.has_value()) << url;
    EXPECT_TRUE(res.error().Is(ErrUnsupportedScheme)) << url << ": " << res.error().Message();
  }
}

TEST(CurlClient, RefusedConnectionIsATransportError) {
  // Finds a port with no listener: sin_port stays 0, so bind lets the kernel choose, and
  // getsockname reads the choice back.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);  // bound, never listened: nothing answers on that port now
  auto res = NewClient()->Get(Context(), "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/secret/path");
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(ErrTransport)) << res.error().Message();
  // The error names the peer but not the path, which may carry a token.
  EXPECT_EQ(res.error().Message().find("/secret/path"), std::string::npos) << res.error().Message();
}

TEST(CurlClient, RefusesHeaderInjection) {
  LoopbackServer server([&](httpd::ResponseWriter& w, httpd::Request&) { w.Write("ok"); });
  Request req;
  req.url = server.URL("/");
  // The CR LF would end X-A and start a second header line on the wire. The whole request must
  // fail, not go out with the value altered.
  req.headers = {{"X-A", "1\r\nX-Injected: yes"}};
  auto res = NewClient()->Do(Context(), req);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(ErrTransport));
}

// A TLS peer with a certificate signed by itself, which no trust store holds.
class SelfSignedPeer {
 public:
  SelfSignedPeer() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // X.509 versions count from zero, so 2 means v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from a minute ago for an hour ahead, so the dates give no reason to refuse it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    // Issuer equals subject and the certificate's own key signs it, which makes it self-signed.
    // The CN matches the host in URL(), leaving trust as the point under test.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(tls_.native_handle(), cert);
    SSL_CTX_use_PrivateKey(tls_.native_handle(), key);
    // The TLS context holds its own references by now, so these two can be released.
    X509_free(cert);
    EVP_PKEY_free(key);

    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    // The accept is queued before the thread starts, because run() returns at once when it has no
    // work. The stream is a member so that it outlives the handshake, whose result is ignored: the
    // client is expected to break it off.
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket sock) {
      if (ec) return;
      stream_ = std::make_unique<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>(std::move(sock), tls_);
      stream_->async_handshake(boost::asio::ssl::stream_base::server, [](boost::system::error_code) {});
    });
    task_ = paniccapture::Go("self-signed test peer", [this] { io_.run(); });
  }
  ~SelfSignedPeer() {
    // Makes run() return even with an accept pending, so Join cannot hang and the members go away
    // with no thread using them.
    io_.stop();
    task_.Join();
  }
  std::string URL() const { return "https://localhost:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

 private:
  // Declared first so that it is destroyed last, after the acceptor and the stream that use it.
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> stream_;
  paniccapture::Task task_;
};

TEST(CurlClient, UntrustedCertificateIsRefused) {
  SelfSignedPeer peer;
  Request req;
  req.url = peer.URL();
  req.timeout = Duration::Seconds(5);
  auto res = NewClient()->Do(Context(), req);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(ErrCertificate)) << res.error().Message();
}

TEST(FuncClient, HelpersBuildTheRequest) {
  Request got;
  FuncClient fake([&](const Context&, const Request& r) -> Expected<Response> {
    got = r;
    return Response{201, {}, "done"};
  });
  // PostForm goes through the virtual Do, so the double sees the finished request. The space in "b
  // c" becomes a plus sign, giving "a=b+c".
  auto res = fake.PostForm(Context(), "https://example.test/v", Form{{"a", "b c"}}, Duration::Seconds(7));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.url, "https://example.test/v");
  EXPECT_EQ(got.body, "a=b+c");
  EXPECT_EQ(got.timeout, Duration::Seconds(7));
  ASSERT_EQ(got.headers.size(), 1u);
  EXPECT_EQ(got.headers[0].second, "application/x-www-form-urlencoded");
}

}  // namespace
}  // namespace orvalo::httpclient
