/*
 * Runs the HTTP server on loopback and compares what a client sees with what its handler did.
 * Well-formed requests go through Do, which parses the answer with Beast; raw, pipelined or
 * unfinished ones go through RawExchange and are judged as text. Websocket tests connect with a
 * Beast client, mostly through WsConnect, while a QueueFeed supplies the server's messages.
 * Handlers and feeds run on the server's threads, so what they share with a test body passes
 * through atomics or a mutex, or is read once the answer has arrived. Objects they capture by
 * reference are declared before the server, so that they outlive it.
 */
#include "libs/httpd/server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "libs/httpd/fixture_test.h"
#include "libs/httpd/websocket.h"
#include "pkg/paniccapture/paniccapture.h"

namespace orvalo::httpd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

using testing::RawExchange;
using testing::Running;

// Opens a new connection for each call and blocks until the whole response is parsed; connection
// and parse errors are thrown and so fail the test. The Host field is overwritten, so a test that
// needs its own must not go through here.
bhttp::response<bhttp::string_body> Do(int port, bhttp::request<bhttp::string_body> req) {
  asio::io_context io;
  beast::tcp_stream s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  req.set(bhttp::field::host, "127.0.0.1");
  // Writes the framing headers from the body's size; a body that is merely assigned announces no
  // length to the server.
  req.prepare_payload();
  bhttp::write(s, req);
  beast::flat_buffer b;
  bhttp::response_parser<bhttp::string_body> p;
  // Lifts the parser's own body limit, so that a large answer is read to its end instead of ending
  // in an error.
  p.body_limit(boost::none);
  bhttp::read(s, b, p);
  return p.release();
}

// Version 11 stands for HTTP/1.1, where a connection is kept alive unless a header says otherwise.
bhttp::request<bhttp::string_body> Get(const std::string& target) { return {bhttp::verb::get, target, 11}; }

// Sends what it holds, in order; Push adds from any thread.
class QueueFeed : public WebSocketFeed {
 public:
  explicit QueueFeed(std::deque<std::string> messages) : messages_(std::move(messages)) {}
  // Only queues the message. On a socket that has already found the queue empty, the caller must
  // also call Wake, or the message stays here.
  void Push(std::string m) {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(m));
  }
  // An empty queue gives nullopt, which means nothing to send now and does not end the socket:
  // after a later Push and Wake the feed is asked again.
  std::optional<std::string> Next() override {
    std::lock_guard lock(mu_);
    if (messages_.empty()) return std::nullopt;
    std::string m = std::move(messages_.front());
    messages_.pop_front();
    return m;
  }
  // Runs the callback without holding mu_, so on_end may itself call Push without deadlock.
  void Ended(WebSocketEnd how, const Error& error) override {
    if (on_end) on_end(how, error);
  }
  // Read without the lock, so it has to be set before the feed is given to Start.
  std::function<void(WebSocketEnd, const Error&)> on_end;

 private:
  std::mutex mu_;
  std::deque<std::string> messages_;
};

TEST(Server, BufferedAndStreamedResponses) {
  Running r([](ResponseWriter& w, Request& req) {
    if (req.path == "/stream") {
      w.Header().Set("Content-Type", "application/octet-stream");
      // Piece i is 10,000 bytes of one letter, chosen by i % 26, so a byte's offset in the body
      // tells which letter must stand there.
      for (int i = 0; i < 100; ++i) {
        w.Write(std::string(10000, static_cast<char>('a' + i % 26)));
        // Sends each piece before the total is known, which is why this answer comes chunked while
        // the unflushed one below carries a Content-Length.
        w.Flush();
      }
      return;
    }
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(201);
    w.Write(req.method + " " + req.path + " " + req.raw_query + " " + req.remote_addr.substr(0, 10));
  });
  auto res = Do(r.Port(), Get("/a/b?x=1"));
  EXPECT_EQ(res.result_int(), 201);
  EXPECT_EQ(res.body(), "GET /a/b x=1 127.0.0.1:");
  EXPECT_EQ(res[bhttp::field::content_length], std::to_string(res.body().size()));

  auto big = Do(r.Port(), Get("/stream"));
  EXPECT_EQ(big.result_int(), 200);
  EXPECT_TRUE(big.chunked());
  ASSERT_EQ(big.body().size(), 1000000u);
  // Offset 270,000 is the first byte of piece 27, and 27 % 26 = 1 gives 'b'; a lost, repeated or
  // reordered piece before it would show here.
  EXPECT_EQ(big.body()[10000 * 27], 'b');

  // Two requests on one kept-alive connection, answered in order.
  auto both = RawExchange(r.Port(),
                          "GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The handler echoes method and path in the body, so the places of the two echoes in the byte
  // stream give the order of the answers.
  auto one = both.find("GET /one");
  auto two = both.find("GET /two");
  EXPECT_NE(one, std::string::npos);
  EXPECT_NE(two, std::string::npos);
  EXPECT_LT(one, two);

  auto head = Do(r.Port(), bhttp::request<bhttp::string_body>{bhttp::verb::head, "/h", 11});
  EXPECT_EQ(head.result_int(), 201);
}

TEST(Server, AbortedResponsesAreAnsweredAfreshOrCutShort) {
  Running r([](ResponseWriter& w, Request& req) {
    w.Header().Set("Content-Type", "application/zip");
    w.Write("PK-part-one");
    if (req.path == "/sent") w.Flush();
    // Abort returns true once part of the response has gone out, and the handler can then only
    // stop. When false, what was written and set so far is discarded and a new answer may be
    // built, as the 500 below is.
    if (w.Abort()) return;
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(500);
    w.Write("Internal Server Error\n");
  });
  auto fresh = RawExchange(r.Port(), "GET /unsent HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // rfind with position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(fresh.rfind("HTTP/1.1 500", 0), 0u) << fresh;
  EXPECT_EQ(fresh.find("PK-part-one"), std::string::npos);
  // The headers set before the abort must go as well as the body, or the error text would be
  // labelled as a zip.
  EXPECT_EQ(fresh.find("application/zip"), std::string::npos);

  // Kept alive, yet the connection ends after the bytes sent, with no last chunk.
  auto cut = RawExchange(r.Port(), "GET /sent HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(cut.rfind("HTTP/1.1 200", 0), 0u) << cut;
  EXPECT_NE(cut.find("PK-part-one"), std::string::npos);
  // A zero-length chunk would tell the client that the body is complete; its absence is how a cut
  // response can be told from a whole one.
  EXPECT_EQ(cut.find("\r\n0\r\n\r\n"), std::string::npos);
}

// Static bytes are sent from where they live, alone or joined with other writes,
// on a worker and inline on the I/O thread.
TEST(Server, StaticBytesMakeTheSameAnswers) {
  // Needs static storage because WriteStatic does not take a copy: a string local to the handler
  // could be gone before its bytes are sent. It also lets the lambda use it without a capture.
  static const std::string kBig(200000, 'z');
  ServerOptions o;
  // The query alone picks the thread, so the same handler branches are run both ways and must give
  // equal answers.
  o.run_inline = [](const Request& r) { return r.raw_query == "inline"; };
  Running r([](ResponseWriter& w, Request& req) {
    if (req.path == "/alone") return w.WriteStatic(kBig);
    if (req.path == "/after") {
      w.Write("a:");
      return w.WriteStatic("static");
    }
    if (req.path == "/before") {
      w.WriteStatic("static");
      return w.Write(":b");
    }
    if (req.path == "/twice") {
      w.WriteStatic("one,");
      return w.WriteStatic("two");
    }
    // Reached by "/status": a static body must keep a status that was set before it.
    w.WriteHeader(404);
    w.WriteStatic("gone");
  }, o);
  struct Case {
    std::string path, body;
    int status;
  };
  for (const std::string query : {"", "inline"}) {
    for (const Case& c : std::vector<Case>{{"/alone", kBig, 200},
                                           {"/after", "a:static", 200},
                                           {"/before", "static:b", 200},
                                           {"/twice", "one,two", 200},
                                           {"/status", "gone", 404}}) {
      SCOPED_TRACE(c.path + "?" + query);
      auto res = Do(r.Port(), Get(c.path + "?" + query));
      EXPECT_EQ(res.result_int(), c.status);
      EXPECT_EQ(res.body(), c.body);
      // Nothing is flushed, so joined writes must be counted together: "a:" and "static" make a
      // Content-Length of 8.
      EXPECT_EQ(res[bhttp::field::content_length], std::to_string(c.body.size()));
    }
    auto head = Do(r.Port(), bhttp::request<bhttp::string_body>{bhttp::verb::head, "/alone?" + query, 11});
    EXPECT_EQ(head.result_int(), 200);
    EXPECT_EQ(head.body(), "");
  }
}

TEST(Server, BodiesSpillToDiskAndCapAnswers413) {
  // The process id keeps test runs that go on at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("orvalo-spill-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ServerOptions o;
  o.memory_body_bytes = 1000;
  o.max_body_bytes = 100000;
  o.temp_dir = dir.string();
  std::string seen_file;
  Running r(
      [&](ResponseWriter& w, Request& req) {
        std::string content = req.body;
        // A non-empty body_file means the body was spilled; the content then gets a "file:"
        // prefix, so that the answer shows which way it came.
        if (!req.body_file.empty()) {
          seen_file = req.body_file;
          std::ifstream in(req.body_file, std::ios::binary);
          std::stringstream ss;
          ss << in.rdbuf();
          content = "file:" + ss.str();
        }
        w.Write(std::to_string(content.size()) + ":" + content.substr(0, 6));
      },
      o);
  struct Case {
    size_t size;
    bool chunked;
    int status;
    std::string body;
  };
  // A body of 1000 bytes is exactly at the memory limit and stays in memory. One of 5000 spills,
  // and the five characters of "file:" make it 5005, with "file:x" as the first six. 100001 is one
  // byte past the cap.
  for (const Case& c : std::vector<Case>{{10, false, 200, "10:xxxxxx"},
                                         {1000, false, 200, "1000:xxxxxx"},
                                         {5000, false, 200, "5005:file:x"},
                                         {5000, true, 200, "5005:file:x"},
                                         {100001, false, 413, "Request Entity Too Large\n"},
                                         {200000, true, 413, "Request Entity Too Large\n"}}) {
    SCOPED_TRACE(c.size);
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/up", 11};
    req.body() = std::string(c.size, 'x');
    if (c.chunked) req.chunked(true);
    auto res = Do(r.Port(), req);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.body);
  }
  // Guards the removal check below, which an empty name would pass without proving anything.
  ASSERT_FALSE(seen_file.empty());
  EXPECT_EQ(seen_file.rfind(dir.string(), 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(seen_file)) << "spilled bodies are removed after the handler";
  std::filesystem::remove_all(dir);
}

TEST(Server, SlowHeadersAreCutButSlowHandlersAreNot) {
  ServerOptions o;
  // Both limits are half of the handler's 600 ms sleep, so a timer left running during the handler
  // would cut the second request.
  o.header_timeout = Duration::Milliseconds(300);
  o.idle_timeout = Duration::Milliseconds(300);
  Running r(
      [](ResponseWriter& w, Request&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        w.Write("done");
      },
      o);
  auto start = std::chrono::steady_clock::now();
  // The blank line that ends the headers is missing, so the server keeps waiting for more until
  // header_timeout cuts the connection.
  auto out = RawExchange(r.Port(), "GET / HTTP/1.1\r\nHost: x\r\n", std::chrono::seconds(3));
  EXPECT_EQ(out, "");
  // Two seconds leaves room over the 300 ms limit yet stays under the three given to RawExchange,
  // so the end has to come from the server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  // The handler takes longer than both limits and still answers.
  auto res = Do(r.Port(), Get("/"));
  EXPECT_EQ(res.body(), "done");
}

TEST(Server, LargeHeadersWithinCapAndBeyond) {
  ServerOptions o;
  o.max_header_bytes = 64 * 1024;
  Running r([](ResponseWriter& w, Request& req) { w.Write(std::to_string(req.headers.Get("Cookie").size())); }, o);
  auto req = Get("/");
  req.set(bhttp::field::cookie, std::string(30000, 'c'));
  EXPECT_EQ(Do(r.Port(), req).body(), "30000");
  // set replaces the earlier cookie and insert adds a second field of the same name. Each has
  // 40,000 bytes, under the 65,536 allowed to one field, but together they make 80,000 and pass
  // the total of 65,536: it is the cap on the sum that answers 431.
  req.set(bhttp::field::cookie, std::string(40000, 'c'));
  req.insert(bhttp::field::cookie, std::string(40000, 'c'));
  EXPECT_EQ(Do(r.Port(), req).result_int(), 431);
}

TEST(Server, ExceptionsAtTheConnectionBoundary) {
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    ServerOptions o;
    o.debug = debug;
    Running r([](ResponseWriter& w, Request&) {
      // Set before the throw to show that the 500 answer starts afresh and carries nothing the
      // failed handler prepared.
      w.Header().Set("X-Partial", "1");
      throw std::runtime_error("boom");
    }, o);
    auto out = RawExchange(r.Port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (debug) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 500") << out;
      EXPECT_EQ(out.find("X-Partial"), std::string::npos);
    }
  }
}

// A self-signed certificate and key written as PEM files.
void MakeCertificate(const std::string& cert_path, const std::string& key_path) {
  // The key type matters to the TLS 1.2 check in ServesOverTLS, whose expected cipher
  // authenticates with RSA.
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // The two offsets are seconds from now: valid at once and for one hour.
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, which makes the certificate self-signed. Signing comes
  // last because the signature covers the fields set before it.
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  FILE* f = std::fopen(cert_path.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(key_path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  // The certificate holds its own reference to the key, so both are freed; the subject name
  // belongs to the certificate and is not.
  X509_free(x);
  EVP_PKEY_free(key);
}

TEST(Server, ServesOverTLS) {
  auto dir = std::filesystem::temp_directory_path() / ("orvalo-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ServerOptions o;
  o.tls = {true, (dir / "cert.pem").string(), (dir / "key.pem").string()};
  // The files have to exist before a server listens, since Listen fails when they cannot be
  // loaded, as the end of this test shows.
  MakeCertificate(o.tls.cert_path, o.tls.key_path);
  Running r([](ResponseWriter& w, Request& req) { w.Write(req.tls ? "secure" : "plain"); }, o);
  Running ws_server([](ResponseWriter& w, Request& req) {
    if (auto ws = AcceptWebSocket(w, req)) (*ws)->Start(std::make_shared<QueueFeed>(std::deque<std::string>{"over tls"}));
  }, o);

  for (auto version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    // Equal minimum and maximum pin the client to one version, so each round proves that the
    // server speaks it.
    SSL_CTX_set_min_proto_version(ctx.native_handle(), version);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), version);
    // The certificate is self-signed and unknown to the client, so the handshake would fail if it
    // were verified.
    ctx.set_verify_mode(asio::ssl::verify_none);
    beast::ssl_stream<beast::tcp_stream> s(io, ctx);
    beast::get_lowest_layer(s).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), r.Port()));
    s.handshake(asio::ssl::stream_base::client);
    auto req = Get("/");
    req.set(bhttp::field::host, "localhost");
    bhttp::write(s, req);
    beast::flat_buffer b;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, b, res);
    EXPECT_EQ(res.body(), "secure");
    // TLS 1.3 suites have other names and leave out the key exchange, so the name is compared for
    // 1.2 alone.
    if (version == TLS1_2_VERSION) {
      EXPECT_STREQ(SSL_get_cipher_name(s.native_handle()), "ECDHE-RSA-AES256-GCM-SHA384");
    }
  }
  // A plain request on the TLS port gets no answer.
  EXPECT_EQ(RawExchange(r.Port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", std::chrono::milliseconds(500)).find("HTTP/1.1 200"),
            std::string::npos);

  // A websocket over TLS: the message arrives, and shutdown closes the stream.
  {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_none);
    beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, ctx);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), ws_server.Port()));
    // The layers are brought up from the bottom: TCP connect, TLS handshake, then the websocket
    // handshake sent inside TLS.
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    ws.handshake("localhost", "/ws");
    beast::flat_buffer b;
    ws.read(b);
    EXPECT_EQ(beast::buffers_to_string(b.data()), "over tls");
    ws_server.server().Shutdown(Duration::Seconds(1));
    beast::error_code ec;
    // Reads until the first error, as frames sent before the close may still arrive; the bound
    // keeps a server that goes on sending from holding the test.
    for (int i = 0; i < 10 && !ec; ++i) ws.read(b, ec);
    EXPECT_TRUE(ec);
  }

  ServerOptions missing;
  missing.tls = {true, (dir / "none.pem").string(), (dir / "none.key").string()};
  Server bad([](ResponseWriter&, Request&) {}, missing);
  // The constructor accepts the missing files; the failure comes back as the Status of Listen.
  // Port 0 lets the system choose a free one.
  EXPECT_FALSE(bad.Listen("127.0.0.1:0"));
  std::filesystem::remove_all(dir);
}

using WsClient = beast::websocket::stream<beast::tcp_stream>;


// Connects and upgrades synchronously, throwing if either fails. The stream refers to io, which
// must therefore outlive it.
std::unique_ptr<WsClient> WsConnect(asio::io_context& io, int port, const std::string& path) {
  auto ws = std::make_unique<WsClient>(io);
  beast::get_lowest_layer(*ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws->handshake("127.0.0.1:" + std::to_string(port), path);
  return ws;
}

TEST(Server, StalledWebSocketDoesNotSlowALiveOne) {
  // With 4096 bytes each, 2000 messages make about 8 MB per socket, meant to exceed what the
  // system buffers for a client that reads nothing, so that the server's send has to wait.
  constexpr int kMessages = 2000;
  const std::string payload(4096, 'm');
  std::atomic<int> stalled_timed_out{0};
  ServerOptions o;
  o.worker_threads = 1;  // websockets must not hold the pool
  Running r([&](ResponseWriter& w, Request& req) {
    if (req.path == "/plain") return w.Write("ok");
    WebSocketOptions wo;
    wo.write_timeout = Duration::Milliseconds(500);
    auto ws = AcceptWebSocket(w, req, wo);
    if (!ws) return;
    auto feed = std::make_shared<QueueFeed>(std::deque<std::string>(kMessages, payload));
    if (req.path == "/stalled") {
      feed->on_end = [&](WebSocketEnd how, const Error& e) {
        // Counts only a send that ran into its time limit, so an end for another reason leaves the
        // counter at zero and fails the last check.
        if (how == WebSocketEnd::kSendFailed && e.Is(ErrWebSocketWriteTimeout)) stalled_timed_out++;
      };
    }
    (*ws)->Start(feed);
  }, o);

  asio::io_context io;
  // Never read from, but kept open to the end of the test: closing it would end the send with
  // another error than the time-out.
  auto stalled = WsConnect(io, r.Port(), "/stalled");
  auto start = std::chrono::steady_clock::now();
  auto live = WsConnect(io, r.Port(), "/live");
  int got = 0;
  beast::flat_buffer b;
  beast::error_code ec;
  while (got < kMessages) {
    live->read(b, ec);
    if (ec) break;
    b.clear();
    got++;
  }
  EXPECT_EQ(got, kMessages);
  // Loose for sanitizer builds; coupling to the stalled client would cost its
  // 500 ms send time-out per message.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The one worker is still free for ordinary requests.
  EXPECT_EQ(Do(r.Port(), Get("/plain")).body(), "ok");
  // Waits at most 200 times 50 ms, ten seconds, for a time-out set to 500 ms, and stops as soon as
  // it is counted.
  for (int i = 0; i < 200 && stalled_timed_out == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stalled_timed_out, 1) << "the stalled client's send times out";
}

TEST(Server, WebSocketPingsAnswersPingsAndShutdownEndsIt) {
  std::atomic<bool> ended{false};
  auto r = std::make_unique<Running>([&](ResponseWriter& w, Request& req) {
    WebSocketOptions wo;
    // At one ping per 20 ms the 200 ms pause below has room for about ten; two are required, which
    // leaves a slow machine plenty of slack.
    wo.ping_interval = Duration::Milliseconds(20);
    auto ws = AcceptWebSocket(w, req, wo);
    if (!ws) return;
    auto feed = std::make_shared<QueueFeed>(std::deque<std::string>{"hello"});
    // True only for an ordinary close, so a shutdown reported to the feed as a failed send would
    // not pass.
    feed->on_end = [&](WebSocketEnd how, const Error&) { ended = how == WebSocketEnd::kClosed; };
    (*ws)->Start(feed);
  });
  asio::io_context io;
  auto ws = WsConnect(io, r->Port(), "/ws");
  std::atomic<int> pongs{0}, pings{0};
  // Beast calls this from inside a read, so frames are counted only while the client is reading.
  // The counters are atomic because those reads move to another thread below.
  ws->control_callback([&](beast::websocket::frame_type kind, beast::string_view) {
    if (kind == beast::websocket::frame_type::pong) pongs++;
    if (kind == beast::websocket::frame_type::ping) pings++;
  });
  ws->ping({});
  beast::flat_buffer b;
  ws->read(b);
  EXPECT_EQ(beast::buffers_to_string(b.data()), "hello");
  // The client's ping is answered by the server's pending read.
  std::thread reader([&] {
    // Reading must go on during the shutdown: it is inside read that Beast answers the server's
    // pings and its close frame.
    beast::error_code ec;
    for (;;) {
      b.clear();
      ws->read(b, ec);
      if (ec) break;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  // Destroying the fixture ends the server, and has to come before the join: the reader leaves its
  // loop only on the error that the closing brings.
  r.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  reader.join();
  EXPECT_GE(pongs, 1);
  EXPECT_GE(pings, 2);
  EXPECT_TRUE(ended) << "the feed hears of the end";
}

// A feed that sends a client's messages once Wake says they are there.
TEST(Server, WebSocketFeedIsAskedAgainAfterWake) {
  // Weak, as a feed holds its socket: the socket must not outlive the server.
  std::weak_ptr<WebSocket> socket;
  // Starts empty, so the server finds nothing at first and has to be told of each later message.
  auto feed = std::make_shared<QueueFeed>(std::deque<std::string>{});
  std::mutex mu;
  std::condition_variable cv;
  Running r([&](ResponseWriter& w, Request& req) {
    auto ws = AcceptWebSocket(w, req);
    if (!ws) return;
    (*ws)->Start(feed);
    std::lock_guard lock(mu);
    // Stored under the mutex and then signalled, since the handler runs on a server thread and the
    // client's handshake may return before this line is reached.
    socket = *ws;
    cv.notify_all();
  });
  asio::io_context io;
  auto ws = WsConnect(io, r.Port(), "/ws");
  {
    std::unique_lock lock(mu);
    // A weak pointer that was never assigned counts as expired, so the predicate holds only after
    // the handler has stored a live socket.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !socket.expired(); }));
  }
  for (const char* m : {"one", "two"}) {
    // Push comes before Wake: woken first, the feed could be asked while still empty, and the
    // message would then wait for another Wake.
    feed->Push(m);
    if (auto s = socket.lock()) s->Wake();
    beast::flat_buffer b;
    ws->read(b);
    EXPECT_EQ(beast::buffers_to_string(b.data()), m);
  }
  if (auto s = socket.lock()) s->Close();
  beast::flat_buffer b;
  beast::error_code ec;
  ws->read(b, ec);
  // This code means that a closing handshake took place; a connection merely dropped would give a
  // different error.
  EXPECT_EQ(ec, beast::websocket::error::closed) << ec.message();
}

TEST(Server, WebSocketRefusals) {
  // The result can be ignored because AcceptWebSocket itself writes the refusal, so the statuses
  // below are its own.
  Running r([](ResponseWriter& w, Request& req) { (void)AcceptWebSocket(w, req); });
  const std::string hs = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nConnection: close\r\n";
  struct Case {
    std::string request;
    std::string status;
  };
  // In order: no upgrade headers, a method other than GET, an Origin of another host, an Origin
  // that differs from Host only in letter case, and no Origin at all. The last two are accepted:
  // host names are compared without regard to case, and a request without Origin is not refused
  // for it.
  for (const Case& c : std::vector<Case>{
           {"GET / HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n", "400"},
           {"POST / HTTP/1.1\r\nHost: a.test\r\nContent-Length: 0\r\n" + hs + "\r\n", "405"},
           {"GET / HTTP/1.1\r\nHost: a.test\r\nOrigin: https://evil.test\r\n" + hs + "\r\n", "403"},
           {"GET / HTTP/1.1\r\nHost: A.test\r\nOrigin: https://a.TEST\r\n" + hs + "\r\n", "101"},
           {"GET / HTTP/1.1\r\nHost: a.test\r\n" + hs + "\r\n", "101"},
       }) {
    SCOPED_TRACE(c.request);
    auto out = RawExchange(r.Port(), c.request, std::chrono::milliseconds(300));
    // Twelve characters are the nine of "HTTP/1.1 " and the three of the status code.
    EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 " + c.status) << out;
  }
}

TEST(Server, ShutdownWaitsForRequestsInProgress) {
  auto r = std::make_unique<Running>([](ResponseWriter& w, Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    w.Write("finished");
  });
  // Taken beforehand so that the client thread does not touch r, which is reset while that thread
  // still runs.
  int port = r->Port();
  std::string out;
  std::thread client([&] { out = RawExchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"); });
  // Lets the request reach the handler, so that shutdown starts about 100 ms into its 300 ms sleep
  // and finds it in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  r.reset();
  // Also makes out readable here, since the client thread writes it.
  client.join();
  EXPECT_NE(out.find("finished"), std::string::npos);
}

// An interrupt can shut a server down between Listen and Serve.
TEST(Server, ServeAfterShutdownReturnsAtOnce) {
  Server server([](ResponseWriter&, Request&) {});
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  server.Shutdown(Duration::Seconds(1));
  // Returning at all is half of the check: a Serve that missed the earlier Shutdown would block
  // here. A true Status says that it ended without an error.
  EXPECT_TRUE(server.Serve());
}

}  // namespace
}  // namespace orvalo::httpd

namespace orvalo::httpd {
namespace {

TEST(Server, InlineRequestsBufferWholeAndCannotUpgrade) {
  ServerOptions o;
  // Everything but "/pool" runs on the I/O thread, the "/ws" upgrade included.
  o.run_inline = [](const Request& r) { return r.path != "/pool"; };
  Running r([](ResponseWriter& w, Request& req) {
    if (req.path == "/ws") {
      auto ws = AcceptWebSocket(w, req);
      return;
    }
    // Twenty pieces of 10,000 bytes make 200,000. Inline, Flush cannot send anything early because
    // the answer is buffered whole, yet the client must get the same body as from a worker.
    for (int i = 0; i < 20; ++i) {
      w.Write(std::string(10000, 'z'));
      w.Flush();
    }
  }, o);
  for (const char* path : {"/inline", "/pool"}) {
    auto res = Do(r.Port(), Get(path));
    EXPECT_EQ(res.body().size(), 200000u) << path;
  }
  auto out = RawExchange(r.Port(),
                         "GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                         std::chrono::milliseconds(300));
  // The upgrade request is well formed, but its path makes it run inline, so it is answered 500
  // instead of 101.
  EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 500");
}

}  // namespace
}  // namespace orvalo::httpd
