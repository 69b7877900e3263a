/*
 * Checks the answers, redirects and form readers by calling them on a Recorder and looking at the
 * status, headers, body and captured log lines. Table-driven cases cover the texts and the forms.
 * The redirect test installs a cookie store of its own, and SavedFlashes decodes the cookie from
 * the recorded answer with that same store, so the store must be in place before the first flash
 * is added.
 */
#include "orvalo/pages/pages.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "libs/cookiesession/cookiesession.h"
#include "libs/httprouter/testing.h"
#include "pkg/logging/testing.h"

namespace orvalo::pages {
namespace {

using httprouter::NewRequest;
using httprouter::Recorder;

// Its text is searched for in the log lines below, so a new wording must be changed there too.
const Error kBroken = Error::New("disk on fire");

TEST(Answers, BodiesStatusesAndHeaders) {
  struct Case {
    const char* name;
    std::function<void(Recorder&, httpd::Request&)> answer;
    int status;
    std::string body;
    bool nosniff;
  };
  // Where a body brings its own text or the reason phrase, the logged message differs from the
  // expected body, so mixing up the two fails the case.
  const std::vector<Case> cases = {
      {"message as is", [](Recorder& w, httpd::Request& r) { ServerError(w, r, kBroken, "Could not load presets"); },
       500, "Could not load presets", false},
      {"other text", [](Recorder& w, httpd::Request& r) { ServerError(w, r, kBroken, "log (x)", "short"); }, 500,
       "short", false},
      {"message with a line end",
       [](Recorder& w, httpd::Request& r) { ServerError(w, r, kBroken, "Could not save", Body::Line()); }, 500,
       "Could not save\n", true},
      {"other text with a line end",
       [](Recorder& w, httpd::Request& r) { ServerError(w, r, kBroken, "Couldn't (x)", Body::Line("Couldn't")); }, 500,
       "Couldn't\n", true},
      {"reason phrase",
       [](Recorder& w, httpd::Request& r) { ServerError(w, r, kBroken, "Could not list", Body::Reason()); }, 500,
       "Internal Server Error", false},
      {"without an error value", [](Recorder& w, httpd::Request& r) { ServerError(w, r, "Could not parse", Body::Reason()); },
       500, "Internal Server Error", false},
      {"logged bad request", [](Recorder& w, httpd::Request& r) { Fail(w, r, 400, kBroken, "Could not decode"); },
       400, "Bad Request", false},
      {"logged not found", [](Recorder& w, httpd::Request& r) { Fail(w, r, 404, kBroken, "Could not find group"); },
       404, "Not Found", false},
      {"bad request", [](Recorder& w, httpd::Request& r) { BadRequest(w, r); }, 400, "Bad Request", false},
      {"forbidden", [](Recorder& w, httpd::Request& r) { Forbidden(w, r); }, 403, "Forbidden", false},
      {"not found", [](Recorder& w, httpd::Request& r) { NotFound(w, r); }, 404, "404 page not found", false},
  };
  for (const Case& c : cases) {
    // Capture, recorder and request are made anew for each case, so a header left by one case
    // cannot satisfy the next.
    logging::Capture logs;
    Recorder w;
    httpd::Request r = NewRequest("GET", "/x");
    c.answer(w, r);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    // The header is compared in both directions: a body without a line end must leave it unset,
    // which reads as an empty string.
    EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), c.nosniff ? "nosniff" : "") << c.name;
  }
}

TEST(Answers, FailuresAreLoggedOnceAtErrorLevelWithTheError) {
  logging::Capture logs;
  Recorder w;
  httpd::Request r = NewRequest("GET", "/x");
  // The logged message holds the ID and a capital letter, the body neither, so the search below
  // can only match the message.
  ServerError(w, r, kBroken, "Couldn't find preset by ID (abc)", Body::Line("couldn't find preset by ID"));
  // ASSERT rather than EXPECT, because taking the first line of an empty log would read out of
  // bounds.
  ASSERT_EQ(logs.Count(), 1u);
  const std::string line = logs.Lines()[0];
  EXPECT_NE(line.find("level=error"), std::string::npos) << line;
  EXPECT_NE(line.find("Couldn't find preset by ID (abc)"), std::string::npos) << line;
  EXPECT_NE(line.find("error=\"disk on fire\""), std::string::npos) << line;

  // Without clearing, the line of the first call would make the count 2 and its "error=" would
  // break the check for a missing field.
  logs.Clear();
  Recorder bare;
  ServerError(bare, r, "Could not parse group ID", Body::Reason());
  ASSERT_EQ(logs.Count(), 1u);
  EXPECT_TRUE(logs.Has("level=error msg=\"Could not parse group ID\"")) << logs.All();
  EXPECT_FALSE(logs.Has("error=")) << logs.All();

  // Both answers go to one recorder, as only the silence of the log matters here.
  logs.Clear();
  Recorder quiet;
  NotFound(quiet, r);
  Forbidden(quiet, r);
  EXPECT_EQ(logs.Count(), 0u);
}

// The flashes of kind saved in the answer's data-session cookie.
std::vector<std::string> SavedFlashes(const Recorder& w, const std::string& kind) {
  // The "=" belongs to the prefix, so a cookie whose name merely begins with the session's name is
  // passed over.
  const std::string name = std::string(cookiesession::kDataSession) + "=";
  for (const std::string& c : w.headers.Values("Set-Cookie")) {
    // rfind with position 0 can match at the start only, which makes it a prefix test.
    if (c.rfind(name, 0) != 0) continue;
    cookiesession::Session s;
    // The value runs from behind the prefix to the first ";". With a prefix of 2 characters and
    // "n=abc; Path=/", the ";" is at 5 and the length is 5 - 2 = 3, giving "abc". Without a ";",
    // npos less the prefix is still larger than the rest, and substr stops at the end.
    auto values = cookiesession::DefaultStore()->Decode(cookiesession::kDataSession,
                                                        c.substr(name.size(), c.find(';') - name.size()));
    // A value that does not decode leaves the session without values, so the caller's comparison
    // fails instead of the helper.
    if (values) s.values = *values;
    // Only the first matching cookie is looked at.
    return s.Flashes(kind);
  }
  return {};
}

TEST(Redirects, CarryTheirFlashOfTheRightKind) {
  cookiesession::StoreOptions options;
  // The flashes are written and read back under this key, so both sides need the same default
  // store.
  options.session_key = "pages-test-key";
  cookiesession::SetDefaultStore(std::make_shared<cookiesession::Store>(options));

  Recorder info;
  httpd::Request r = NewRequest("GET", "/accounts/toggle-open");
  RedirectWithFlash(info, r, "/accounts", "Server openness successfully changed");
  EXPECT_EQ(info.status, 302);
  EXPECT_EQ(info.headers.Get("Location"), "/accounts");
  EXPECT_EQ(SavedFlashes(info, "info"), std::vector<std::string>{"Server openness successfully changed"});
  // The kinds are kept apart: an info flash must not turn up among the errors.
  EXPECT_TRUE(SavedFlashes(info, "error").empty());

  Recorder error;
  // A new request and recorder keep the first flash out of this answer.
  httpd::Request r2 = NewRequest("GET", "/");
  // 307 replaces the default of 302, which shows that the status is passed through.
  RedirectWithError(error, r2, "/login", "You must log in", 307);
  EXPECT_EQ(error.status, 307);
  EXPECT_EQ(error.headers.Get("Location"), "/login");
  EXPECT_EQ(SavedFlashes(error, "error"), std::vector<std::string>{"You must log in"});

  logging::Capture logs;
  Recorder flashed;
  httpd::Request r3 = NewRequest("GET", "/accounts/delete/x");
  ErrorFlash(flashed, r3, kBroken, "Could not delete account", "Could not delete account");
  // The flash only adds a cookie header; no status has gone out, so the caller can still redirect
  // or render.
  EXPECT_FALSE(flashed.written) << "the caller answers";
  EXPECT_EQ(SavedFlashes(flashed, "error"), std::vector<std::string>{"Could not delete account"});
  ASSERT_EQ(logs.Count(), 1u);
  EXPECT_TRUE(logs.Has("error=\"disk on fire\"")) << logs.All();
  // Takes the store out again, so the test key does not stay the process default.
  cookiesession::SetDefaultStore(nullptr);
}

TEST(Forms, OnlyTheBodyOfAPostIsPosted) {
  struct Case {
    const char* name;
    std::string method, target, content_type, body;
    std::string want_user, want_group;
  };
  // In "Username=ann+b&GroupID=g%2F1" the "+" decodes to a space and "%2F" to a slash. "%zz" holds
  // no hex digits, so that pair is lost while GroupID survives. The GET case has a name in both
  // query and body, and neither may be read.
  const std::vector<Case> cases = {
      {"urlencoded post", "POST", "/a", "application/x-www-form-urlencoded", "Username=ann+b&GroupID=g%2F1", "ann b",
       "g/1"},
      {"charset parameter", "POST", "/a", "application/x-www-form-urlencoded; charset=utf-8", "Username=ann", "ann",
       ""},
      {"first value wins", "POST", "/a", "application/x-www-form-urlencoded", "Username=ann&Username=bob", "ann", ""},
      {"query is not posted", "POST", "/a?Username=eve", "application/x-www-form-urlencoded", "GroupID=g", "", "g"},
      {"malformed pair left out", "POST", "/a", "application/x-www-form-urlencoded", "Username=%zz&GroupID=g", "",
       "g"},
      {"a GET posts nothing", "GET", "/a?Username=eve", "application/x-www-form-urlencoded", "Username=ann", "", ""},
      {"another body type", "POST", "/a", "application/json", "Username=ann", "", ""},
  };
  for (const Case& c : cases) {
    httpd::Request r = NewRequest(c.method, c.target);
    // The content type decides whether the body is parsed: the same "Username=ann" sent as JSON
    // yields nothing.
    r.headers.Set("Content-Type", c.content_type);
    r.body = c.body;
    formulate::FormValues form = PostedForm(r);
    EXPECT_EQ(FormValue(form, "Username"), c.want_user) << c.name;
    EXPECT_EQ(FormValue(form, "GroupID"), c.want_group) << c.name;
  }

  // The repeated page must give 3, not 9, and the malformed "bad" at the end must not cost the
  // pairs before it.
  httpd::Request q = NewRequest("GET", "/audit-logs?page=3&steamGUID=7656&page=9&bad=%z");
  EXPECT_EQ(QueryValue(q, "page"), "3");
  EXPECT_EQ(QueryValue(q, "steamGUID"), "7656");
  EXPECT_EQ(QueryValue(q, "missing"), "");
}

}  // namespace
}  // namespace orvalo::pages
