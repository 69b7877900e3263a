#pragma once
// What the server's tests share: a served handler on a loopback port (and the
// raw exchanges of loopback_test.h).

#include <gtest/gtest.h>

#include "libs/httpd/loopback_test.h"
#include "libs/httpd/server.h"
#include "pkg/paniccapture/paniccapture.h"

namespace orvalo::httpd::testing {

// A served handler on a loopback port for the life of the fixture.
class Running {
 public:
  Running(Handler h, ServerOptions o = {}) : server_(std::move(h), std::move(o)) {
    auto st = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(st) << st.error().Message();
    task_ = paniccapture::Go("serve", [this] { (void)server_.Serve(); });
  }
  ~Running() {
    server_.Shutdown(Duration::Seconds(2));
    task_.Join();
  }
  int Port() const { return server_.Port(); }
  Server& server() { return server_; }

 private:
  Server server_;
  paniccapture::Task task_;
};

}  // namespace orvalo::httpd::testing
