#include "orvalo/logs_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "libs/httpd/server.h"
#include "libs/httprouter/router.h"
#include "libs/httprouter/testing.h"
#include "orvalo/registrar.h"
#include "pkg/paniccapture/paniccapture.h"

namespace orvalo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using WsClient = beast::websocket::stream<beast::tcp_stream>;
using namespace std::chrono_literals;

// The manager's viewer behind a real server, as the router mounts it.
class LogStream : public ::testing::Test {
 protected:
  void SetUp() override {
    viewer = std::make_shared<logview::LogViewer>(std::make_shared<logview::Broadcaster>(logview::kBroadcastQueue));
    log = viewer->NewBuffer(logview::LogType::kManager);
    // The line's broadcast must be over before a client subscribes, or it would see it twice.
    auto probe = viewer->Subscribe();
    ASSERT_TRUE(log->Write("level=info msg=\"<started>\"\n"));
    ASSERT_TRUE(probe->ReceiveFor(Duration::Seconds(2)));
    viewer->Unsubscribe(probe);
    LogStreamOptions o;
    o.ping_interval = Duration::Milliseconds(50);
    o.socket.write_timeout = Duration::Seconds(2);
    auto logs = std::make_shared<LogsHandler>(LogsHandler::Deps{viewer, o});
    router.Get("/api/logs", Endpoint(logs, &LogsHandler::Stream));
    router.Get("/api/log-download/{logType}", Endpoint(logs, &LogsHandler::Download));
    server = std::make_unique<httpd::Server>(router.AsHandler());
    ASSERT_TRUE(server->Listen("127.0.0.1:0"));
    serving = paniccapture::Go("serve", [this](std::stop_token) { (void)server->Serve(); });
  }
  void TearDown() override {
    server->Shutdown(Duration::Seconds(2));
    serving.Join();
    viewer->Close();
  }

  std::unique_ptr<WsClient> Connect(const std::string& origin = "", int receive_buffer = 0) {
    auto ws = std::make_unique<WsClient>(io);
    auto& sock = beast::get_lowest_layer(*ws).socket();
    sock.open(tcp::v4());
    if (receive_buffer) sock.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->Port()));
    if (!origin.empty()) {
      ws->set_option(beast::websocket::stream_base::decorator(
          [origin](beast::websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    }
    ws->handshake(Host(), "/api/logs");
    return ws;
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(server->Port()); }

  // The next message, or none when the connection ended or nothing came within timeout.
  std::optional<std::string> ReadFor(WsClient& ws, std::chrono::milliseconds timeout) {
    beast::flat_buffer b;
    std::optional<std::string> got;
    bool done = false;
    ws.async_read(b, [&](beast::error_code ec, size_t) {
      done = true;
      if (!ec) got = beast::buffers_to_string(b.data());
    });
    io.restart();
    io.run_for(timeout);
    if (!done) {
      beast::get_lowest_layer(ws).close();
      io.restart();
      io.run();
    }
    return got;
  }
  nlohmann::json Read(WsClient& ws) {
    auto m = ReadFor(ws, std::chrono::milliseconds(2000));
    EXPECT_TRUE(m) << "no message";
    return m ? nlohmann::json::parse(*m) : nlohmann::json();
  }

  // Waits until the broadcaster has n clients (a client subscribes after its first message).
  void WaitForClients(size_t n) {
    for (int i = 0; i < 200 && viewer->GetBroadcaster().NumClients() != n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(viewer->GetBroadcaster().NumClients(), n);
  }

  asio::io_context io;
  std::shared_ptr<logview::LogViewer> viewer;
  std::shared_ptr<logview::LogModifierBuffer> log;
  httprouter::Router router;
  std::unique_ptr<httpd::Server> server;
  paniccapture::Task serving;
};

TEST_F(LogStream, SendsTheKeptTextThenEachLineEscaped) {
  auto ws = Connect();
  EXPECT_EQ(Read(*ws), (nlohmann::json{{"Type", 0}, {"Lines", "level=info msg=&#34;&lt;started&gt;&#34;\n"}}));
  WaitForClients(1);
  ASSERT_TRUE(log->Write("a <b> & 'c'\n"));
  EXPECT_EQ(Read(*ws), (nlohmann::json{{"Type", 0}, {"Lines", "a &lt;b&gt; &amp; &#39;c&#39;\n"}}));
  // Kept unescaped for downloads.
  EXPECT_NE(viewer->GetLogs(logview::LogType::kManager).find("a <b> & 'c'"), std::string::npos);
}

TEST_F(LogStream, PingsAnIdleClient) {
  auto ws = Connect();
  std::atomic<int> pings{0};
  ws->control_callback([&](beast::websocket::frame_type kind, beast::string_view) {
    if (kind == beast::websocket::frame_type::ping) pings++;
  });
  (void)Read(*ws);
  EXPECT_FALSE(ReadFor(*ws, std::chrono::milliseconds(400)));  // no message, only pings
  EXPECT_GE(pings.load(), 2);
}

TEST_F(LogStream, AStalledClientMissesLinesAndNeverSlowsALiveOne) {
  auto stalled = Connect("", 4096);
  (void)Read(*stalled);
  auto live = Connect();
  (void)Read(*live);
  WaitForClients(2);

  // Far more than the stalled client's queue and socket buffers can hold.
  constexpr int kLines = 1000;
  const std::string pad(8 << 10, 'x');
  auto start = std::chrono::steady_clock::now();
  std::atomic<bool> seen_end{false};
  auto writer = paniccapture::Go("writer", [&](std::stop_token stop) {
    for (int i = 0; i < kLines; ++i) {
      (void)log->Write(std::to_string(i) + " " + pad + "\n");
      // Paced so that a reading client keeps up with its queue of 10.
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    // A client still catching up misses end marks while its queue is full: repeat
    // them until one is read.
    while (!seen_end && !stop.stop_requested()) {
      (void)log->Write("-1 end\n");
      std::this_thread::sleep_for(50ms);
    }
  });
  int got = 0, last = -1;
  for (;;) {
    auto msg = ReadFor(*live, 3000ms);
    ASSERT_TRUE(msg) << "the live client stopped getting lines after " << got;
    // A message holds one line or, when the client fell behind, several: "<n> xxx...\n".
    std::string lines = nlohmann::json::parse(*msg)["Lines"];
    bool end = false;
    for (size_t at = 0; at < lines.size(); at = lines.find('\n', at) + 1) {
      int n = std::stoi(lines.substr(at, 12));
      if (n < 0) end = true;
      if (n < 0) break;
      EXPECT_GT(n, last);
      last = n;
      got++;
    }
    if (end) break;
  }
  seen_end = true;
  writer.Join();
  // Loose: sanitizer builds on a loaded machine are many times slower. A live
  // client held back by the stalled one would wait on its send time-outs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // A reading client misses lines only when its queue of 10 fills, which a slow
  // sanitizer build allows; one coupled to the stalled client would get almost none.
  EXPECT_GT(got, kLines / 10) << "the live client keeps up";

  int stalled_got = 0;
  while (ReadFor(*stalled, 500ms)) stalled_got++;
  EXPECT_LT(stalled_got, kLines) << "the stalled client missed lines";
}

// Lines queued while a write is on the wire go out together, none lost, and a
// line of another slot keeps its place between them.
TEST_F(LogStream, LinesQueuedBehindAWriteGoOutTogetherInOrder) {
  auto server_log = viewer->NewBuffer(logview::LogType::kServer);
  auto ws = Connect("", 4096);
  (void)Read(*ws);
  (void)Read(*ws);
  WaitForClients(1);
  // Far more than the socket buffers hold: the server's write waits for the client.
  const std::string big(2 << 20, 'x');
  ASSERT_TRUE(log->Write(big + "\n"));
  for (auto [buffer, line] : {std::pair{log.get(), "a\n"}, {log.get(), "b\n"}, {server_log.get(), "c\n"},
                              {log.get(), "d\n"}})
    ASSERT_TRUE(buffer->Write(line));
  std::this_thread::sleep_for(200ms);  // all queued on the client's channel

  std::vector<std::pair<int, std::string>> got;  // consecutive messages of one slot joined
  int messages = 0;
  while (got.empty() || got.back().second.find("d\n") == std::string::npos) {
    auto msg = ReadFor(*ws, 5000ms);
    ASSERT_TRUE(msg) << "after " << messages << " messages";
    messages++;
    auto j = nlohmann::json::parse(*msg);
    int type = j["Type"];
    std::string lines = j["Lines"];
    if (!got.empty() && got.back().first == type) got.back().second += lines;
    else got.emplace_back(type, lines);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (std::pair<int, std::string>{0, big + "\na\nb\n"}));
  EXPECT_EQ(got[1], (std::pair<int, std::string>{1, "c\n"}));
  EXPECT_EQ(got[2], (std::pair<int, std::string>{0, "d\n"}));
  EXPECT_LE(messages, 4) << "a and b in one message";
}

int Threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Viewers live on the server's event loop: each costs a socket and a queue, no thread.
TEST_F(LogStream, ManyViewersTakeNoThreads) {
  constexpr int kViewers = 200;
  std::vector<std::unique_ptr<WsClient>> viewers;
  // Once one viewer is in, the server runs every thread it will.
  viewers.push_back(Connect());
  ASSERT_EQ(Read(*viewers.back())["Type"], 0);
  const int before = Threads();
  for (int i = 1; i < kViewers; ++i) {
    viewers.push_back(Connect());
    ASSERT_EQ(Read(*viewers.back())["Type"], 0);
  }
  WaitForClients(kViewers);
  EXPECT_LE(Threads(), before + 2);
  ASSERT_TRUE(log->Write("to everyone\n"));
  for (auto& v : viewers) EXPECT_EQ(Read(*v)["Lines"], "to everyone\n");
}

TEST_F(LogStream, RefusesAnotherOriginAndPlainRequests) {
  auto ws = std::make_unique<WsClient>(io);
  beast::get_lowest_layer(*ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->Port()));
  ws->set_option(beast::websocket::stream_base::decorator(
      [](beast::websocket::request_type& req) { req.set(beast::http::field::origin, "http://elsewhere.test"); }));
  beast::websocket::response_type res;
  beast::error_code ec;
  ws->handshake(res, Host(), "/api/logs", ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(res.result_int(), 403u);
  EXPECT_NE(res.body().find("Bad Request"), std::string::npos) << res.body();
  EXPECT_EQ(viewer->GetBroadcaster().NumClients(), 0u);

  // The same host in another case is the same origin.
  auto same = Connect("http://127.0.0.1:" + std::to_string(server->Port()));
  EXPECT_EQ(Read(*same)["Type"], 0);

  httprouter::Recorder w;
  auto r = httprouter::NewRequest("GET", "/api/logs");
  router.ServeHTTP(w, r);
  EXPECT_EQ(w.status, 400);
  EXPECT_NE(w.body.find("Bad Request"), std::string::npos);
}

TEST_F(LogStream, DownloadsTheManagerLogWhateverTheName) {
  for (const auto& [name, status] : {std::pair{"manager", 200}, {"anything", 200}, {"server", 404}, {"plugins", 404}}) {
    httprouter::Recorder w;
    auto r = httprouter::NewRequest("GET", std::string("/api/log-download/") + name);
    router.ServeHTTP(w, r);
    EXPECT_EQ(w.status, status) << name;
    if (status == 200) {
      EXPECT_EQ(w.headers.Get("Content-Disposition").rfind("attachment; filename= \"manager_", 0), 0u);
      EXPECT_NE(w.body.find("<started>"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace orvalo
