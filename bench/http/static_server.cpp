// Serves one embedded asset through the full middleware chain, for run.sh.
// Usage: orvalo_http_static_server PORT FILE [IO_THREADS]
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>

#include "libs/httpd/server.h"
#include "libs/httprouter/file_server.h"
#include "libs/httprouter/middleware.h"
#include "libs/httprouter/router.h"
#include "pkg/logging/logging.h"

using namespace orvalo;

// Reads the file into memory, serves it as /static/app.css on the loopback address, and runs until
// SIGTERM or SIGINT. The main thread stays in Serve while a second thread waits for the signal and
// calls Shutdown, after which main joins it.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " PORT FILE [IO_THREADS]\n";
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // Static storage makes the bytes and the tables over them outlive the router and server, which
  // are locals.
  static const std::string data = ss.str();
  static const embed::File files[] = {{"app.css", data, "", ""}};
  static const embed::FS fs{files};

  httprouter::Router router;
  router.Use(httprouter::RequestID());
  router.Use(httprouter::RealIP().value());
  router.Use(httprouter::Compress(5));
  router.Use(httprouter::Recoverer());
  router.Use(httprouter::CrossOriginProtection({.base_url = "", .disable = false}));
  httprouter::FileServer(router, "/static", fs, false);

  httpd::ServerOptions opts;
  opts.io_threads = argc > 3 ? std::atoi(argv[3]) : 2;
  // Searching backwards from position 0 can match only at the start, so /x/static/ does not count.
  opts.run_inline = [](const httpd::Request& r) { return r.path.rfind("/static/", 0) == 0; };
  httpd::Server server(router.AsHandler(), opts);
  if (auto st = server.Listen("127.0.0.1:" + std::string(argv[1])); !st) {
    std::cerr << st.error().Message() << "\n";
    return 1;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked before the waiter starts, as a new thread inherits the mask; unblocked, the signal's
  // default action would end the process before sigwait took it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&set, &sig);
    server.Shutdown(Duration::Seconds(2));
  });
  (void)server.Serve();
  waiter.join();
  return 0;
}
