/*
 * Runs Verifier against loopback servers and one in-process client. FakeService judges the posted
 * form itself until Answer gives it a fixed status and body, and it keeps the last request so that
 * a test can inspect it once Verify has returned. SilentPeer serves the time-out test, and a
 * FuncClient captures the default options without any network.
 */
#include "libs/recaptcha/recaptcha.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "libs/httpclient/testserver.h"

namespace orvalo::recaptcha {
namespace {

using httpclient::testing::LoopbackServer;
using httpclient::testing::SilentPeer;

// A verification service on loopback that confirms one token and answers with
// a fixed status and body otherwise.
class FakeService {
 public:
  FakeService() : server_([this](httpd::ResponseWriter& w, httpd::Request& r) { Serve(w, r); }) {}

  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Returns a copy made under the lock, because Serve may be writing last_ for another request.
  httpd::Request Last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  // The 5-second limit is shorter than the 20-second default, so a stuck exchange fails a test
  // sooner.
  Verifier Make(std::string secret = "s3cret") {
    return Verifier(std::move(secret), httpclient::NewClient(), Options{server_.URL("/recaptcha/api/siteverify"),
                                                                        Duration::Seconds(5)});
  }

 private:
  void Serve(httpd::ResponseWriter& w, httpd::Request& r) {
    std::lock_guard lock(mu_);
    // Recorded before any answer is written, so Last has the request by the time Verify returns.
    last_ = r;
    auto form = httpclient::ParseForm(r.body);
    w.Header().Set("Content-Type", "application/json");
    // Status 0 means that Answer was not called: the posted form then decides between the two
    // replies.
    if (status_ == 0) {
      bool ok = form.Get("secret") == "s3cret" && form.Get("response") == "good-token";
      w.Write(ok ? R"({"success": true, "challenge_ts": "2024-05-01T20:00:00Z", "hostname": "race.example"})"
                 : R"({"success": false, "error-codes": ["invalid-input-response"]})");
      return;
    }
    w.WriteHeader(status_);
    w.Write(body_);
  }

  std::mutex mu_;
  int status_ = 0;
  std::string body_;
  httpd::Request last_;
  // Declared last, so the lock and the fields Serve uses exist before the server can call it and
  // are destroyed after it.
  LoopbackServer server_;
};

TEST(Verifier, SendsSecretAndTokenAsAForm) {
  FakeService service;
  auto st = service.Make().Verify(Context(), "good-token");
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  auto req = service.Last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/recaptcha/api/siteverify");
  EXPECT_EQ(req.headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(httpclient::ParseForm(req.body),
            (httpclient::Form{{"secret", "s3cret"}, {"response", "good-token"}}));
}

TEST(Verifier, RefusalsOfTheService) {
  FakeService service;
  struct Case {
    const char* name;
    std::string secret;
    const char* token;
  } cases[] = {
      {"wrong token", "s3cret", "bad-token"},
      {"empty token", "s3cret", ""},
      {"wrong secret", "other", "good-token"},
  };
  for (const auto& c : cases) {
    auto st = service.Make(c.secret).Verify(Context(), c.token);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(st.error().Is(ErrNotConfirmed)) << c.name << ": " << st.error().Message();
    // The token goes out even when empty: the service, not we, refuses it.
    EXPECT_EQ(httpclient::ParseForm(service.Last().body).Find("response"), std::string(c.token)) << c.name;
  }
}

TEST(Verifier, UnusableAnswersAreNotConfirmations) {
  // The 500 row has a confirming body, which shows that the status is checked first. The rows with
  // status 200 reach the parser, the object test, the missing field and the type test.
  struct Case {
    int status;
    const char* body;
  } cases[] = {
      {500, R"({"success": true})"},
      {503, "Service Unavailable"},
      {200, "<html>not json</html>"},
      {200, ""},
      {200, R"(["success", true])"},
      {200, R"({"error-codes": []})"},
      {200, R"({"success": "true"})"},
      {200, R"({"success": 1})"},
  };
  FakeService service;
  for (const auto& c : cases) {
    service.Answer(c.status, c.body);
    auto st = service.Make().Verify(Context(), "good-token");
    ASSERT_FALSE(st.has_value()) << c.status << " " << c.body;
    EXPECT_TRUE(st.error().Is(ErrBadReply)) << c.body << ": " << st.error().Message();
  }
}

TEST(Verifier, SilentServiceTimesOut) {
  SilentPeer peer;
  Verifier v("s3cret", httpclient::NewClient(), Options{peer.URL("/siteverify"), Duration::Milliseconds(200)});
  auto start = std::chrono::steady_clock::now();
  auto st = v.Verify(Context(), "good-token");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(httpclient::ErrTimeout)) << st.error().Message();
  // Three seconds leaves room above the 200 ms limit but lies well below the 20-second default, so
  // a Verifier that ignored its timeout option would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(Verifier, DefaultsAreTheServiceAndItsTimeLimit) {
  httpclient::Request seen;
  auto fake = std::make_shared<httpclient::FuncClient>(
      [&](const Context&, const httpclient::Request& r) -> Expected<httpclient::Response> {
        seen = r;
        // The error ends Verify right after the request is captured, and the test also sees it
        // come back unchanged in kind.
        return Unexpected(httpclient::ErrTransport);
      });
  auto st = Verifier("k", fake).Verify(Context(), "t");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(httpclient::ErrTransport));
  EXPECT_EQ(seen.url, "https://www.google.com/recaptcha/api/siteverify");
  EXPECT_EQ(seen.timeout, Duration::Seconds(20));
}

}  // namespace
}  // namespace orvalo::recaptcha
