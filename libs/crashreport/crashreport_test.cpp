#include "libs/crashreport/crashreport.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "libs/httpd/server.h"
#include "pkg/paniccapture/paniccapture.h"

namespace orvalo::crashreport {
namespace {

TEST(NewClient, RejectsAddressesThatAreNotHTTP) {
  for (const char* a : {"ftp://host/1", "not an address", "http://", "https:///6", "/relative/6"}) {
    auto c = NewClient(a, "v1");
    ASSERT_FALSE(c) << a;
    EXPECT_TRUE(c.error().Is(ErrInvalidAddress));
  }
}

TEST(NewClient, EmptyAddressSendsNothingButGivesIDs) {
  auto c = NewClient("", "v1");
  ASSERT_TRUE(c);
  std::string id = (*c)->Capture({"boom", "", "t"});
  EXPECT_EQ(id.size(), 32u);
  EXPECT_NE(id, (*c)->Capture({"boom", "", "t"}));
}

TEST(HTTPClient, PostsTheEventWithReleaseAndCredentials) {
  std::mutex mu;
  httpd::Request got;
  httpd::Server server([&](httpd::ResponseWriter& w, httpd::Request& r) {
    std::lock_guard lock(mu);
    got = r;
    w.WriteHeader(200);
  });
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  auto serving = paniccapture::Go("serve", [&] { (void)server.Serve(); });

  auto c = NewClient(fmt::format("http://pub:secret@127.0.0.1:{}/api/6/store", server.Port()), "v1.6.1");
  ASSERT_TRUE(c);
  std::string id = (*c)->Capture({"bad thing", "frame1\nframe2\n", "loop"});
  server.Shutdown(Duration::Seconds(1));
  serving.Join();

  std::lock_guard lock(mu);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/api/6/store");
  EXPECT_EQ(got.headers.Get("Authorization"), "Basic cHViOnNlY3JldA==");
  auto doc = nlohmann::json::parse(got.body);
  EXPECT_EQ(doc["event_id"], id);
  EXPECT_EQ(doc["release"], "v1.6.1");
  EXPECT_EQ(doc["message"], "bad thing");
  EXPECT_EQ(doc["task"], "loop");
  EXPECT_EQ(doc["stacktrace"], "frame1\nframe2\n");
}

TEST(HTTPClient, UnreachableServiceStillGivesAnID) {
  auto c = NewClient("http://127.0.0.1:1/6", "v1", Duration::Seconds(2));
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Capture({"x", "", "t"}).size(), 32u);
}

}  // namespace
}  // namespace orvalo::crashreport
