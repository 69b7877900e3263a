/*
 * Keeps a handler's answer in plain fields for a test to read afterwards, and builds the requests
 * to feed it; the first status sticks, and Abort can take the answer back until something is
 * flushed.
 */
#pragma once
// A ResponseWriter that records the answer, for in-process handler tests.

#include "libs/httpd/http.h"

namespace orvalo::httprouter {

class Recorder : public httpd::ResponseWriter {
 public:
  httpd::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (written) return;
    written = true;
    status = s;
  }
  void Write(std::string_view d) override {
    // Takes effect only when no status was set: WriteHeader(404) followed by a Write leaves 404.
    WriteHeader(200);
    body.append(d);
  }
  void Flush() override { ++flushes; }
  bool HeaderWritten() const override { return written; }
  int Status() const override { return status; }
  // A flush stands for bytes on the wire.
  bool Abort() override {
    if (flushes > 0) return aborted = true;
    headers = httpd::Headers();
    body.clear();
    status = 200;
    written = false;
    return false;
  }

  httpd::Headers headers;
  std::string body;
  int status = 200;
  bool written = false;
  int flushes = 0;
  bool aborted = false;
};

inline httpd::Request NewRequest(std::string method, std::string target) {
  httpd::Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  // Without '?' q is npos and substr takes it all; "/a?x=1" gives path "/a" and raw_query "x=1".
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  r.remote_addr = "192.0.2.1:1234";
  r.headers.Set("Host", "example.test");
  return r;
}

}  // namespace orvalo::httprouter
