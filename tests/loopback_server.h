#pragma once
// The end of every test server's main: listen on a free loopback port, print
// "listening on http://127.0.0.1:<port>" for the test to read, and serve until
// the test ends the process. Gives main's exit status.

#include <cstdio>

#include "libs/httpd/server.h"

namespace orvalo::testing {

inline int ServeOnLoopback(httpd::Handler handler) {
  httpd::Server server(std::move(handler));
  if (auto s = server.Listen("127.0.0.1:0"); !s) {
    std::fprintf(stderr, "listen: %s\n", s.error().Message().c_str());
    return 1;
  }
  std::printf("listening on http://127.0.0.1:%d\n", server.Port());
  std::fflush(stdout);
  auto s = server.Serve();
  if (!s) std::fprintf(stderr, "serve: %s\n", s.error().Message().c_str());
  return s ? 0 : 1;
}

}  // namespace orvalo::testing
