// A first, simple server: one thread per connection, buffered responses.
#include "libs/httpd/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

namespace orvalo::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

class BufferedWriter : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (written_) return;
    written_ = true;
    status_ = status;
  }
  void Write(std::string_view data) override {
    WriteHeader(200);
    body_.append(data);
  }
  void Flush() override {}
  bool HeaderWritten() const override { return written_; }
  int Status() const override { return status_; }

  Headers headers_;
  std::string body_;
  int status_ = 200;
  bool written_ = false;
};

}  // namespace

struct Server::Impl {
  Handler handler;
  ServerOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::list<std::thread> connections;
  std::list<std::shared_ptr<tcp::socket>> sockets;

  void Handle(std::shared_ptr<tcp::socket> sock) {
    beast::error_code ec;
    beast::flat_buffer buf;
    std::string remote;
    auto ep = sock->remote_endpoint(ec);
    if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
    while (!stopping) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(64 * 1024 * 1024);
      http::read(*sock, buf, parser, ec);
      if (ec) break;
      auto& in = parser.get();
      Request req;
      req.method = std::string(in.method_string());
      req.target = std::string(in.target());
      auto q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
      for (const auto& f : in) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
      req.body = std::move(in.body());
      req.remote_addr = remote;
      BufferedWriter w;
      try {
        handler(w, req);
      } catch (const std::exception&) {
        if (!w.HeaderWritten()) {
          w.headers_ = Headers();
          w.status_ = 500;
          w.written_ = true;
          w.body_ = "Internal Server Error\n";
        } else {
          break;
        }
      }
      http::response<http::string_body> res{static_cast<http::status>(w.status_), in.version()};
      for (const auto& [k, v] : w.headers_.All()) res.insert(k, v);
      res.body() = std::move(w.body_);
      res.keep_alive(in.keep_alive());
      res.prepare_payload();
      http::write(*sock, res, ec);
      if (ec || !res.keep_alive()) break;
    }
    sock->shutdown(tcp::socket::shutdown_both, ec);
  }
};

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
}

Server::~Server() {
  Shutdown(Duration::Seconds(1));
}

Status Server::Listen(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Unexpected(Error::Format("listen {}: missing port in address", address));
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  asio::ip::address ip = host.empty() ? asio::ip::address(asio::ip::address_v6::any())
                                      : asio::ip::make_address(host, ec);
  if (ec) {
    tcp::resolver resolver(impl_->io);
    auto results = resolver.resolve(host, "", ec);
    if (ec || results.empty()) return Unexpected(Error::Format("listen tcp {}: {}", address, ec.message()));
    ip = results.begin()->endpoint().address();
  }
  int port = 0;
  try {
    port = std::stoi(address.substr(colon + 1));
  } catch (const std::exception&) {
    return Unexpected(Error::Format("listen tcp {}: invalid port", address));
  }
  tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Unexpected(Error::Format("listen tcp {}: {}", address, ec.message()));
  return Ok();
}

int Server::Port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Status Server::Serve() {
  while (!impl_->stopping) {
    auto sock = std::make_shared<tcp::socket>(impl_->io);
    beast::error_code ec;
    impl_->acceptor.accept(*sock, ec);
    if (impl_->stopping) break;
    if (ec) continue;
    std::lock_guard lock(impl_->mu);
    impl_->sockets.push_back(sock);
    impl_->connections.emplace_back([this, sock] { impl_->Handle(sock); });
  }
  return Ok();
}

void Server::Shutdown(Duration) {
  if (impl_->stopping.exchange(true)) return;
  beast::error_code ec;
  // Wakes a blocked accept(); close() alone does not on Linux.
  if (impl_->acceptor.is_open()) ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->acceptor.cancel(ec);
  impl_->acceptor.close(ec);
  std::list<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& s : impl_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
    threads.swap(impl_->connections);
  }
  for (auto& t : threads) t.join();
}

}  // namespace orvalo::httpd
