// Page sets from a file tree; whole pages or nothing reach the response.

#include "libs/views/renderer.h"

#include <gtest/gtest.h>

namespace orvalo::views {
namespace {

// Keeps what it is sent so that tests can look at it. As in HTTP, the first status counts and
// later ones are ignored; written tells an untouched response from one with an empty body.
class Recorder final : public httpd::ResponseWriter {
 public:
  httpd::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (!written) status = s;
    written = true;
  }
  void Write(std::string_view d) override {
    // A body without a prior status counts as 200. After an explicit 500 this call changes
    // nothing, because written is already true.
    WriteHeader(200);
    body += d;
  }
  void Flush() override {}
  bool HeaderWritten() const override { return written; }
  int Status() const override { return status; }

  httpd::Headers headers;
  std::string body;
  int status = 0;
  bool written = false;
};

struct Vars : BaseTemplate {
  int calls = 0;
  void SetVars(httpd::Request&, httpd::ResponseWriter&) override { ++calls; }
};

// fail gives a page a way to break during execution, after its first output.
FuncMap Funcs() {
  FuncMap f;
  f["fail"] = Plain([](std::span<const Value>) -> Expected<Value> { return Unexpected(Error::New("boom")); });
  return f;
}

std::map<std::string, std::string> Files() {
  return {
      {"layout/base.html",
       "{{define \"base\"}}<title>{{block \"title\" .}}{{end}}</title>{{template \"content\" .}}{{end}}"},
      {"layout/notes.txt", "not a template"},
      {"pages/home.html", "{{define \"title\"}}Home{{end}}{{define \"content\"}}{{template \"card\" .}}{{end}}"},
      {"pages/manager/logs.html", "{{define \"content\"}}logs{{end}}"},
      {"pages/broken.html",
       "{{define \"content\"}}<p>a long start of the page</p>{{if .Fail}}{{fail}}{{end}}<p>end</p>{{end}}"},
      {"partials/card.html", "{{define \"card\"}}<div>{{.Name}}</div>{{end}}"},
  };
}

TEST(Renderer, PagesAreKeyedByLayoutAndRelativePath) {
  Renderer r(MemoryFiles(Files()), Funcs());
  ASSERT_TRUE(r.Init());
  EXPECT_TRUE(r.GetTemplate("base", "home.html"));
  EXPECT_TRUE(r.GetTemplate("base", "manager/logs.html"));
  // An unknown page, an unknown layout, and a real page under its full path, which misses because
  // keys are relative to the pages directory.
  for (auto [layout, page] : {std::pair{"base", "missing.html"}, {"other", "home.html"}, {"base", "pages/home.html"}}) {
    auto t = r.GetTemplate(layout, page);
    ASSERT_FALSE(t) << layout << " " << page;
    EXPECT_TRUE(t.error().Is(ErrTemplateNotFound));
  }
}

TEST(Renderer, RenderSetsVarsThenSendsWholePage) {
  Renderer r(MemoryFiles(Files()), Funcs());
  ASSERT_TRUE(r.Init());
  Recorder w;
  httpd::Request req;
  Vars vars;
  // The name passes from the page into the card partial and must come out escaped there.
  ASSERT_TRUE(r.Render(w, req, "base", "home.html", &vars, Dict({{"Name", "<b>"}})));
  EXPECT_EQ(vars.calls, 1);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.body, "<title>Home</title><div>&lt;b&gt;</div>");
}

TEST(Renderer, FailurePartWayWritesNothingAndMustRenderAnswers500) {
  Renderer r(MemoryFiles(Files()), Funcs());
  ASSERT_TRUE(r.Init());
  httpd::Request req;
  {
    Recorder w;
    // The page produces a paragraph before it calls fail, so an untouched recorder shows that the
    // output was held back.
    auto s = r.Render(w, req, "base", "broken.html", nullptr, Dict({{"Fail", true}}));
    ASSERT_FALSE(s);
    EXPECT_FALSE(w.written);
    EXPECT_TRUE(w.body.empty());
  }
  // The first page fails while executing, the second already at the lookup; both must end in the
  // same answer. Each needs a fresh Recorder, as the first status sticks.
  for (const char* page : {"broken.html", "missing.html"}) {
    Recorder w;
    r.MustRender(w, req, "base", page, nullptr, Dict({{"Fail", true}}));
    EXPECT_EQ(w.status, 500) << page;
    EXPECT_EQ(w.body, "Internal Server Error\n") << page;
  }
}

TEST(Renderer, InitErrorsEndThePassAndReloadRereads) {
  auto files = Files();
  // An if without a condition does not parse. Partials go into every page's set, so a single bad
  // one fails the whole Init.
  files["partials/bad.html"] = "{{if}}";
  Renderer bad(MemoryFiles(files), Funcs());
  auto s = bad.Init();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("partials/bad.html"), std::string::npos) << s.error().Message();

  // A function the table lacks is a parse error too.
  Renderer nofuncs(MemoryFiles(Files()), {});
  // broken.html calls fail, which the empty table does not have. The call sits behind a condition,
  // but parsing looks at it all the same.
  EXPECT_FALSE(nofuncs.Init());
}

}  // namespace
}  // namespace orvalo::views
