#include "libs/httprouter/middleware.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "libs/httprouter/file_server.h"
#include "libs/httprouter/router.h"
#include "libs/httprouter/testing.h"

namespace orvalo::httprouter {
namespace {

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out(1 << 20, '\0');
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

TEST(RealIP, ForwardingHeadersOnlyFromTrustedPeers) {
  auto mw = RealIP({.trusted_proxies = {"127.0.0.0/8", "::1/128", "10.1.0.0/16"}});
  ASSERT_TRUE(mw);
  std::string seen;
  Handler h = (*mw)([&](ResponseWriter&, Request& r) { seen = r.remote_addr; });
  struct Case {
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:5000", {{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}}, "203.0.113.9"},
           {"127.0.0.1:5000", {{"X-Real-IP", "203.0.113.7"}, {"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.7"},
           {"127.0.0.1:5000", {{"True-Client-IP", "2001:db8::1"}, {"X-Real-IP", "203.0.113.7"}}, "2001:db8::1"},
           {"127.0.0.1:5000", {{"True-Client-IP", "garbage"}, {"X-Real-IP", "203.0.113.7"}}, "203.0.113.7"},
           {"[::1]:5000", {{"X-Real-IP", "203.0.113.7"}}, "203.0.113.7"},
           {"10.1.200.3:80", {{"X-Real-IP", "203.0.113.7"}}, "203.0.113.7"},
           {"10.2.0.3:80", {{"X-Real-IP", "203.0.113.7"}}, "10.2.0.3:80"},
           {"198.51.100.4:999", {{"X-Forwarded-For", "127.0.0.1"}}, "198.51.100.4:999"},
           {"198.51.100.4:999", {}, "198.51.100.4:999"},
       }) {
    SCOPED_TRACE(c.peer);
    Recorder w;
    auto r = NewRequest("GET", "/");
    r.remote_addr = c.peer;
    for (const auto& [k, v] : c.headers) r.headers.Set(k, v);
    h(w, r);
    EXPECT_EQ(seen, c.want);
  }
  EXPECT_FALSE(RealIP({.trusted_proxies = {"10.0.0.0/40"}}));
  EXPECT_FALSE(RealIP({.trusted_proxies = {"proxy.local"}}));
}

TEST(ClientIP, StripsThePort) {
  Request r;
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"1.2.3.4:80", "1.2.3.4"}, {"[::1]:80", "::1"}, {"2001:db8::1", "2001:db8::1"}, {"1.2.3.4", "1.2.3.4"}}) {
    r.remote_addr = in;
    EXPECT_EQ(ClientIP(r), want);
  }
}

TEST(RequestID, TakenFromTheHeaderOrMade) {
  std::string id;
  Handler h = RequestID()([&](ResponseWriter&, Request& r) { id = GetRequestID(r); });
  Recorder w;
  auto r = NewRequest("GET", "/");
  h(w, r);
  EXPECT_NE(id.find("-000001"), std::string::npos) << id;
  r = NewRequest("GET", "/");
  r.headers.Set("X-Request-Id", "abc");
  h(w, r);
  EXPECT_EQ(id, "abc");
}

TEST(Compress, OnlyAllowedTypesAndWillingClients) {
  const std::string text(5000, 'a');
  struct Case {
    std::string type, accept, encoding;
    bool upgrade = false;
    bool compressed;
  };
  for (const Case& c : std::vector<Case>{
           {"text/html; charset=utf-8", "gzip, deflate", "", false, true},
           {"application/json", "br;q=1, gzip;q=0.5", "", false, true},
           {"image/svg+xml", "*", "", false, true},
           {"text/css", "gzip;q=0", "", false, false},
           {"text/css", "", "", false, false},
           {"image/png", "gzip", "", false, false},
           {"", "gzip", "", false, false},
           {"text/javascript", "gzip", "br", false, false},
           {"text/plain", "gzip", "", true, false},
       }) {
    SCOPED_TRACE(c.type + " / " + c.accept);
    Handler h = Compress(5)([&](ResponseWriter& w, Request&) {
      if (!c.type.empty()) w.Header().Set("Content-Type", c.type);
      if (!c.encoding.empty()) w.Header().Set("Content-Encoding", c.encoding);
      w.Header().Set("Content-Length", std::to_string(text.size() * 2));
      w.Write(text);
      w.Flush();
      w.Write(text);
    });
    Recorder w;
    auto r = NewRequest("GET", "/");
    if (!c.accept.empty()) r.headers.Set("Accept-Encoding", c.accept);
    if (c.upgrade) r.headers.Set("Connection", "Upgrade");
    h(w, r);
    if (c.compressed) {
      EXPECT_EQ(w.headers.Get("Content-Encoding"), "gzip");
      EXPECT_EQ(w.headers.Get("Vary"), "Accept-Encoding");
      EXPECT_FALSE(w.headers.Has("Content-Length"));
      EXPECT_LT(w.body.size(), text.size());
      EXPECT_EQ(Gunzip(w.body), text + text);
    } else {
      EXPECT_EQ(w.headers.Get("Content-Encoding"), c.encoding);
      EXPECT_FALSE(w.headers.Has("Vary"));
      EXPECT_EQ(w.body, text + text);
    }
  }
}

TEST(Recoverer, AnswersFiveHundredExceptForUpgrades) {
  Handler h = Recoverer()([](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  Recorder w;
  auto r = NewRequest("GET", "/");
  h(w, r);
  EXPECT_EQ(w.status, 500);
  Recorder w2;
  r.headers.Set("Connection", "Upgrade");
  h(w2, r);
  EXPECT_FALSE(w2.written);
}

TEST(CrossOrigin, TrustedOriginValidation) {
  EXPECT_EQ(TrustedOrigin("https://Race.Example:8443").value(), "https://race.example:8443");
  for (const char* bad : {"", "https://race.example/", "https://race.example/x", "https://race.example?x=1",
                          "https://race.example#f", "race.example", "https://user@race.example"})
    EXPECT_FALSE(TrustedOrigin(bad)) << bad;
}

TEST(CrossOrigin, RefusesCrossSiteUnsafeRequests) {
  struct Case {
    std::string base_url, method;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  };
  const std::string base = "https://race.example:8443";
  const std::vector<Case> cases = {
      // With a trusted origin.
      {base, "POST", {{"Origin", base}, {"Sec-Fetch-Site", "cross-site"}}, 200},
      {base, "POST", {{"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {base, "POST", {{"Origin", "https://evil.example"}}, 403},
      {base, "POST", {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {base, "GET", {{"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, 200},
      // Without one (empty or invalid base URL): the same-origin check.
      {"", "POST", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"", "POST", {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"", "POST", {{"Sec-Fetch-Site", "none"}}, 200},
      {"", "POST", {{"Origin", "http://example.test"}}, 200},
      {"", "POST", {{"Origin", "http://EXAMPLE.test"}}, 200},
      {"", "POST", {{"Origin", "http://example.test:81"}}, 403},
      {"", "POST", {{"Origin", "http://evil.test"}}, 403},
      {"", "POST", {{"Origin", "null"}}, 403},
      {"", "POST", {}, 200},
      {"", "DELETE", {{"Origin", "http://evil.test"}}, 403},
      {"https://race.example/", "POST", {{"Origin", "https://race.example"}}, 403},
      {"", "OPTIONS", {{"Origin", "http://evil.test"}}, 200},
      // Without an Origin, the Referer names the source.
      {"", "POST", {{"Referer", "http://example.test/login?next=1"}}, 200},
      {"", "POST", {{"Referer", "http://evil.test/page"}}, 403},
      {base, "POST", {{"Referer", base + "/login"}}, 200},
      {base, "POST", {{"Referer", "https://evil.example/"}, {"Sec-Fetch-Site", "same-origin"}}, 403},
      // With a base URL only its origin is trusted: a page on another name that
      // resolves here is same-origin to the browser (DNS rebinding).
      {base, "POST", {{"Origin", "http://example.test"}, {"Sec-Fetch-Site", "same-origin"}}, 403},
      {base, "POST", {{"Origin", "http://example.test"}}, 403},
      {"https://race.example:443", "POST", {{"Origin", "https://race.example"}}, 200},
      {"http://[::1]:8772", "POST", {{"Origin", "http://[::1]:8772"}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url + " " + c.method + " " + (c.headers.empty() ? "" : c.headers[0].second));
    Handler h = CrossOriginProtection({.base_url = c.base_url})([](ResponseWriter& w, Request&) { w.Write("ok"); });
    Recorder w;
    auto r = NewRequest(c.method, "/");
    for (const auto& [k, v] : c.headers) r.headers.Set(k, v);
    h(w, r);
    EXPECT_EQ(w.status, c.want);
  }
  // Switched off: everything passes.
  Handler off = CrossOriginProtection({.base_url = "", .disable = true})([](ResponseWriter& w, Request&) { w.Write("ok"); });
  Recorder w;
  auto r = NewRequest("POST", "/");
  r.headers.Set("Sec-Fetch-Site", "cross-site");
  off(w, r);
  EXPECT_EQ(w.status, 200);
}

TEST(CrossOrigin, StateChangingGetsRefuseOtherOrigins) {
  for (std::string base : {"", "https://race.example"}) {
    const std::string own = base.empty() ? "http://example.test" : base;
    Router rt;
    rt.Use(CrossOriginProtection({.base_url = base}));
    rt.Get("/presets/delete/{id}", [](ResponseWriter& w, Request&) { w.Write("deleted"); }, {.state_changing = true});
    rt.Get("/login/steam/return", [](ResponseWriter& w, Request&) { w.Write("welcome"); });
    struct Case {
      std::string path, site, origin, referer;
      int want;
    };
    for (const Case& c : std::vector<Case>{{"/presets/delete/1", "cross-site", "", "", 403},
                                           {"/presets/delete/1", "same-origin", "", "", 200},
                                           {"/presets/delete/1", "same-site", "", "", 200},
                                           {"/presets/delete/1", "", "", "", 200},
                                           {"/presets/delete/1", "", "https://evil.example", "", 403},
                                           {"/presets/delete/1", "", "null", "", 403},
                                           {"/presets/delete/1", "", "", "https://evil.example/x", 403},
                                           {"/presets/delete/1", "", "", own + "/presets", 200},
                                           {"/presets/delete/1", "", own, "", 200},
                                           {"/login/steam/return", "cross-site", "https://evil.example", "", 200}}) {
      SCOPED_TRACE(base + c.path + " " + c.site + " " + c.origin + " " + c.referer);
      Recorder w;
      auto r = NewRequest("GET", c.path);
      if (!c.site.empty()) r.headers.Set("Sec-Fetch-Site", c.site);
      if (!c.origin.empty()) r.headers.Set("Origin", c.origin);
      if (!c.referer.empty()) r.headers.Set("Referer", c.referer);
      rt.ServeHTTP(w, r);
      EXPECT_EQ(w.status, c.want);
    }
  }
}

const embed::File kFiles[] = {
    {"css/site.css", "body{color:red}", "\x1f\x8b-precompressed", "abc123"},
    {"img/logo.png", "PNGDATA", "", "def456"},
    {"index.html", "<h1>i</h1>", "", ""},
};
const embed::FS kFS{kFiles};

TEST(FileServer, ServesEmbeddedFiles) {
  Router rt;
  rt.Use(Compress(5));
  FileServer(rt, "/static", kFS, false);
  struct Case {
    std::string path, accept;
    int status;
    std::string body, type, encoding, vary;
  };
  for (const Case& c : std::vector<Case>{
           {"/static", "", 301, "<a href=\"/static/\">Moved Permanently</a>.\n\n", "text/html; charset=utf-8", "", ""},
           {"/static/css/site.css", "gzip", 200, "\x1f\x8b-precompressed", "text/css", "gzip", "Accept-Encoding"},
           {"/static/css/site.css", "", 200, "body{color:red}", "text/css", "", "Accept-Encoding"},
           {"/static/img/logo.png", "gzip", 200, "PNGDATA", "image/png", "", ""},
           {"/static/", "gzip", 200, "<h1>i</h1>", "text/html; charset=utf-8", "", ""},
           {"/static/css/../index.html", "", 404, "404 page not found\n", "text/plain; charset=utf-8", "", ""},
           {"/static/css/%2e%2e/index.html", "", 404, "404 page not found\n", "text/plain; charset=utf-8", "", ""},
           {"/static//index.html", "", 404, "404 page not found\n", "text/plain; charset=utf-8", "", ""},
           {"/static/missing.js", "", 404, "404 page not found\n", "text/plain; charset=utf-8", "", ""},
       }) {
    SCOPED_TRACE(c.path + " " + c.accept);
    Recorder w;
    auto r = NewRequest("GET", c.path);
    if (!c.accept.empty()) r.headers.Set("Accept-Encoding", c.accept);
    w.headers.Set("Vary", "Cookie");  // set by earlier middleware: removed for files
    rt.ServeHTTP(w, r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.headers.Get("Content-Type"), c.type);
    EXPECT_EQ(w.headers.Get("Content-Encoding"), c.encoding);
    if (c.status == 200) {
      EXPECT_EQ(w.headers.Values("Vary").size(), c.vary.empty() ? 0u : 1u);
      EXPECT_EQ(w.headers.Get("Vary"), c.vary);
      EXPECT_EQ(w.headers.Get("Cache-Control"), "public, max-age=2592000");
    }
  }
  EXPECT_THROW(FileServer(rt, "/files/{id}", kFS, false), std::invalid_argument);
}

TEST(FileServer, EntityTagsWhenAskedFor) {
  Router rt;
  FileServer(rt, "/uploads/", kFS, true);
  Recorder w;
  auto r = NewRequest("GET", "/uploads/img/logo.png");
  rt.ServeHTTP(w, r);
  EXPECT_EQ(w.headers.Get("Cache-Control"), "public, must-revalidate");
  EXPECT_EQ(w.headers.Get("ETag"), "\"def456\"");
  Recorder w2;
  r.headers.Set("If-None-Match", "\"def456\"");
  rt.ServeHTTP(w2, r);
  EXPECT_EQ(w2.status, 304);
  EXPECT_EQ(w2.body, "");
}

TEST(DiskFileServer, ServesRegularFilesOfTheFolderOnly) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvalo-disk-files-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  std::filesystem::create_directories(dir + "/sub");
  std::ofstream(dir + "/a.png") << "PNGDATA";
  std::ofstream(dir + "/sub/b.txt") << "text";
  std::ofstream(dir + "/../orvalo-disk-outside.txt") << "secret";
  std::filesystem::create_symlink(dir + "/a.png", dir + "/link.png");
  Router rt;
  rt.Use(Compress(5));
  DiskFileServer(rt, "/images", dir,
                 {.content_type = [](std::string_view p) { return "type of " + std::string(p); },
                  .headers = {{"X-Content-Type-Options", "nosniff"}}});
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "/images", 301, "<a href=\"/images/\">Moved Permanently</a>.\n\n"},
           {"GET", "/images/a.png", 200, "PNGDATA"},
           {"HEAD", "/images/a.png", 200, ""},
           {"GET", "/images/sub/b.txt", 200, "text"},
           {"GET", "/images/", 404, "404 page not found\n"},
           {"GET", "/images/sub", 404, "404 page not found\n"},
           {"GET", "/images/sub/", 404, "404 page not found\n"},
           {"GET", "/images/missing.png", 404, "404 page not found\n"},
           {"GET", "/images/link.png", 404, "404 page not found\n"},
           {"GET", "/images/../orvalo-disk-outside.txt", 404, "404 page not found\n"},
           {"GET", "/images/%2e%2e/orvalo-disk-outside.txt", 404, "404 page not found\n"},
       }) {
    SCOPED_TRACE(c.method + " " + c.path);
    Recorder w;
    auto r = NewRequest(c.method, c.path);
    if (c.status != 301) r.headers.Set("Accept-Encoding", "gzip");  // files are sent as they are
    w.headers.Set("Vary", "Cookie");
    rt.ServeHTTP(w, r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(w.headers.Get("Content-Type"), "type of " + c.path.substr(8));
      EXPECT_EQ(w.headers.Get("Cache-Control"), "public, max-age=2592000");
      EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(w.headers.Get("ETag"), "");
      EXPECT_EQ(w.headers.Get("Content-Encoding"), "");
      EXPECT_EQ(w.headers.Get("Vary"), "");
    }
  }
  std::filesystem::remove(dir + "/../orvalo-disk-outside.txt");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvalo::httprouter
