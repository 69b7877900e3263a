#pragma once
// The request and response model every handler of the program is written against.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/core/context.h"

namespace orvalo::httpd {

class Upgrader;  // the server's side of a websocket upgrade (libs/httpd/websocket.h)

// Header fields with case-insensitive names, in arrival order.
class Headers {
 public:
  std::string Get(std::string_view name) const;  // first value, or empty
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string name, std::string value);  // replaces every value
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;
  std::string target;     // as sent: path and query
  std::string path;       // the path of target, still percent-encoded
  std::string raw_query;  // after '?', without it
  Headers headers;
  // The body: in memory, or, when it was larger than the server's memory
  // threshold, all of it in body_file (a temporary file removed after the handler).
  std::string body;
  std::string body_file;
  std::string remote_addr;  // "ip:port" of the peer
  bool tls = false;
  Context ctx;
  // Path parameters, set by the router (percent-decoded once).
  std::map<std::string, std::string> params;
  // The part of path a mounted router still routes ("/" and below); empty means path.
  std::string route_path;
  // Set by the server on every request; AcceptWebSocket upgrades through it.
  // Weak: a copied Request must never keep its connection alive past the server.
  std::weak_ptr<Upgrader> upgrader;

  std::string Param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  }
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sends the status line and headers; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, sending status 200 first when no status was written.
  virtual void Write(std::string_view data) = 0;
  // Writes bytes that outlive the response (embedded files): a body of nothing
  // else is sent from where they are, without a copy.
  virtual void WriteStatic(std::string_view data) { Write(data); }
  virtual void Flush() = 0;
  virtual bool HeaderWritten() const = 0;
  virtual int Status() const = 0;
  // Gives up the response. Before anything went out it drops what was written
  // (status, headers and body may be written afresh) and gives false; after
  // that it gives true and the connection ends without finishing the body, so
  // the client sees a failed download rather than a short one.
  virtual bool Abort() { return false; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

}  // namespace orvalo::httpd
