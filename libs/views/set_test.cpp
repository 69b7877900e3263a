// Template sets: layouts and blocks, clones, functions, objects, limits.

#include <gtest/gtest.h>

#include <thread>

#include "libs/views/template.h"

namespace orvalo::views {
namespace {

// A block both defines a template and calls it at that spot, so its body serves as the default
// until a later parse defines the same name.
const char* kLayout =
    "{{define \"base\"}}<title>{{block \"title\" .}}Default{{end}}</title>"
    "<main>{{block \"content\" .}}no content{{end}}</main>{{end}}";

// Each page starts from a clone of the parsed layout. Both pages define "content", which would
// collide in one set; in separate clones each definition replaces the default for its own page.
TEST(Set, PagesOverrideLayoutBlocksInTheirOwnClones) {
  auto layout = Set::HTML();
  ASSERT_TRUE(layout.Parse("layout/base.html", kLayout));

  auto home = layout.Clone();
  ASSERT_TRUE(home.Parse("pages/home.html",
                         "{{define \"title\"}}Home{{end}}{{define \"content\"}}<p>{{.Name}}</p>{{end}}"));
  auto about = layout.Clone();
  ASSERT_TRUE(about.Parse("pages/about.html", "{{define \"content\"}}About {{.Name}}{{end}}"));

  Value data = Dict({{"Name", "<Spa>"}});
  EXPECT_EQ(*home.Execute("base", data), "<title>Home</title><main><p>&lt;Spa&gt;</p></main>");
  // The about page defines no title, so the block's default shows. The name comes out escaped
  // because an HTML set picks escapers for the place where a value lands.
  EXPECT_EQ(*about.Execute("base", data), "<title>Default</title><main>About &lt;Spa&gt;</main>");
  // The layout is rendered after both clones were parsed, which shows that their definitions did
  // not reach back into it.
  EXPECT_EQ(*layout.Execute("base", data), "<title>Default</title><main>no content</main>");
}

TEST(Set, TemplateCallsPassData) {
  auto set = Set::Text();
  ASSERT_TRUE(set.Parse("t", "{{define \"row\"}}[{{.}}]{{end}}{{range .}}{{template \"row\" .}}{{end}}|{{template \"row\"}}"));
  // A call without a pipeline passes nil, which prints as nothing here, hence the empty brackets.
  // The two rows before it each get their own element as dot.
  EXPECT_EQ(*set.Execute("t", Value(List{Value(1), Value(2)})), "[1][2]|[]");

  // A called template has variables of its own; the caller's are there again after it.
  ASSERT_TRUE(set.Parse("v", "{{define \"cell\"}}{{$v := .}}({{$v}}{{$}}){{end}}{{$v := \"out\"}}"
                             "{{range .}}{{template \"cell\" .}}{{$v}}{{end}}"));
  // Inside "cell" both $v and $ are the row, so row 1 prints "(11)". The caller's $v, hidden
  // during the call, then prints "out" again.
  EXPECT_EQ(*set.Execute("v", Value(List{Value(1), Value(2)})), "(11)out(22)out");
}

TEST(Set, EmptyDefinitionKeepsEarlierBody) {
  auto set = Set::Text();
  ASSERT_TRUE(set.Parse("a", "{{define \"x\"}}body{{end}}"));
  // The body is whitespace alone, which counts as empty, so the definition from "a" stays. This
  // lets a file hold nothing but definitions without wiping out templates of the same name.
  ASSERT_TRUE(set.Parse("b", "{{define \"x\"}}  {{end}}"));
  EXPECT_EQ(*set.Execute("x", Value()), "body");
  ASSERT_TRUE(set.Parse("c", "{{define \"x\"}}new{{end}}"));
  EXPECT_EQ(*set.Execute("x", Value()), "new");
}

TEST(Set, MissingTemplateIsSentinel) {
  auto set = Set::HTML();
  ASSERT_TRUE(set.Parse("a", "x"));
  EXPECT_TRUE(set.Has("a"));
  EXPECT_FALSE(set.Has("b"));
  auto r = set.Execute("b", Value());
  ASSERT_FALSE(r);
  // The error carries the template's name as well, so it is matched with Is and not by its
  // message.
  EXPECT_TRUE(r.error().Is(ErrTemplateNotFound));
}

TEST(Set, ParseErrorsNameTheFile) {
  auto set = Set::HTML();
  auto s = set.Parse("pages/home.html", "<p>\n\n{{if .X}}\n");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "views: pages/home.html:4: unexpected EOF");
  // A failed parse leaves the set as it was.
  ASSERT_TRUE(set.Parse("ok.html", "fine"));
  EXPECT_EQ(*set.Execute("ok.html", Value()), "fine");
}

// Parse accepts both files, since the contexts are worked out over the whole set at Compile. The
// error has to name the file that holds the branch, not the layout that calls it.
TEST(Set, ContextMismatchReportsFileOfTheBranch) {
  auto set = Set::HTML();
  ASSERT_TRUE(set.Parse("layout/base.html", "{{define \"base\"}}{{template \"content\" .}}{{end}}"));
  ASSERT_TRUE(set.Parse("pages/bad.html", "{{define \"content\"}}\n<a {{if .X}}href=\"{{end}}>{{end}}"));
  auto s = set.Compile();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("pages/bad.html:2: {{if}} branches end in different contexts"),
            std::string::npos)
      << s.error().Message();
}

struct User {
  std::string name;
  std::vector<std::string> perms;
};

// The table is built on the first call and never deleted, so it outlasts the objects wrapped with
// it, even at exit. The address is taken from what the last chained call returns, which relies on
// Field and Method returning the table itself.
const TypeTable<User>& UserType() {
  static const auto* t = &(new TypeTable<User>("User"))
                              ->Field("Name", [](const User& u) { return Value(u.name); })
                              .Method("LoggedIn", [](const User& u, std::span<const Value>) -> Expected<Value> {
                                return Value(!u.name.empty());
                              })
                              .Method("HasPermissions", [](const User& u, std::span<const Value> args) -> Expected<Value> {
                                // The check also covers a call with no arguments at all, which a
                                // template can make by naming the method like a field.
                                if (args.size() != 1 || !args[0].IsText()) {
                                  return Unexpected(Error::New("want one permission"));
                                }
                                for (const auto& p : u.perms) {
                                  if (p == args[0].AsString()) return Value(true);
                                }
                                return Value(false);
                              });
  return *t;
}

TEST(Set, ObjectsFieldsAndMethods) {
  auto set = Set::HTML();
  ASSERT_TRUE(set.Parse("t",
                        "{{.User.Name}} {{.User.LoggedIn}} {{if .User.HasPermissions \"servers.edit\"}}edit{{end}}"
                        "{{if not (.User.HasPermissions \"x\")}} no-x{{end}} {{\"servers.edit\" | .User.HasPermissions}}"
                        "{{with $u := .User}} {{$u.Name}}{{end}}"));
  Value data = Dict({{"User", UserType().Wrap(User{"ann", {"servers.edit"}})}});
  auto r = set.Execute("t", data);
  ASSERT_TRUE(r) << r.error().Message();
  // In the piped form the string becomes the method's last and here sole argument, so it prints
  // true just like a call with the argument written after the name.
  EXPECT_EQ(*r, "ann true edit no-x true ann");

  struct ErrCase {
    const char* text;
    const char* want;
  };
  for (const auto& c : std::initializer_list<ErrCase>{
           {"{{.User.Nope}}", "can't evaluate field Nope in type User"},
           {"{{.User.Name 1}}", "Name is not a method but has arguments"},
           {"\n{{.User.HasPermissions}}", "t:2: executing \"t\": error calling HasPermissions: want one permission"},
       }) {
    auto s = Set::HTML();
    ASSERT_TRUE(s.Parse("t", c.text));
    auto e = s.Execute("t", data);
    ASSERT_FALSE(e) << c.text;
    EXPECT_NE(e.error().Message().find(c.want), std::string::npos) << e.error().Message();
  }
  auto s = Set::HTML();
  ASSERT_TRUE(s.Parse("t", "{{.User.Nope}}"));
  // The place and template name are wrapped around the cause, and Is still finds the sentinel
  // beneath them.
  EXPECT_TRUE(s.Execute("t", data).error().Is(ErrNoField));
}

// Two row types whose tables share names at different places, as pages mix
// rows of several tables under one template.
struct Car {
  std::string name;
  int pos;
};
struct Team {
  std::string name;
  int pos;
};
const TypeTable<Car>& CarType() {
  static const auto* t = &(new TypeTable<Car>("Car"))
                              ->Field("Name", [](const Car& c) { return Value(c.name); })
                              .Field("Pos", [](const Car& c) { return Value(c.pos); })
                              .Field("Car", [](const Car&) { return Value("only cars"); })
                              .Field("Next", [](const Car& c) { return CarType().Wrap(Car{c.name + "!", c.pos + 1}); });
  return *t;
}
const TypeTable<Team>& TeamType() {
  static const auto* t = &(new TypeTable<Team>("Team"))
                              ->Field("A", [](const Team&) { return Value("a"); })
                              .Field("B", [](const Team&) { return Value("b"); })
                              .Field("Pos", [](const Team& t) { return Value(t.pos * 10); })
                              .Method("Name", [](const Team& t, std::span<const Value>) -> Expected<Value> {
                                return Value("team " + t.name);
                              });
  return *t;
}

TEST(Set, FieldLookupsOverRowsOfSeveralTables) {
  Value rows(List{CarType().Wrap(Car{"x", 1}), TeamType().Wrap(Team{"y", 2}), CarType().Wrap(Car{"z", 3}),
                  TeamType().Wrap(Team{"w", 4})});
  auto set = Set::Text();
  ASSERT_TRUE(set.Parse("t", "{{range .}}{{.Name}}:{{.Pos}}:{{(.).Pos}} {{end}}"));
  // The second render meets lookups already filled by the first, while the row types still
  // alternate. The parenthesised form reads the same field from an operand that is a pipeline.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(*set.Execute("t", rows), "x:1:1 team y:20:20 z:3:3 team w:40:40 ");

  // An object made by a field is read while nothing else holds it.
  ASSERT_TRUE(set.Parse("next", "{{.Next.Next.Name}} {{(.Next).Next.Pos}}"));
  // Each Next adds "!" to the name and 1 to the position, so two of them turn x at 1 into x!! at
  // 3.
  EXPECT_EQ(*set.Execute("next", CarType().Wrap(Car{"x", 1})), "x!! 3");

  // A name one table lacks fails on its first row, whichever table came first.
  ASSERT_TRUE(set.Parse("car", "{{range .}}{{.Car}} {{end}}"));
  auto r = set.Execute("car", rows);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("can't evaluate field Car in type Team"), std::string::npos) << r.error().Message();
  // With the team first there is no earlier car row whose lookup could be reused, and the render
  // fails at once.
  r = set.Execute("car", Value(List{TeamType().Wrap(Team{"y", 2}), CarType().Wrap(Car{"x", 1})}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNoField));

  // Renders of one template from several threads share its lookups.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      List mine;
      for (int k = 0; k < 50; ++k) {
        // Odd and even threads start with different row types, so at the same moment they may look
        // up one name in different tables.
        mine.push_back((k + i) % 2 ? CarType().Wrap(Car{"c", k}) : TeamType().Wrap(Team{"t", k}));
      }
      std::string want;
      for (int k = 0; k < 50; ++k) {
        // The position is printed twice because the template reads it in two ways; teams show it
        // times ten.
        want += (k + i) % 2 ? fmt::format("c:{0}:{0} ", k) : fmt::format("team t:{0}:{0} ", k * 10);
      }
      for (int n = 0; n < 50; ++n) {
        if (auto out = set.Execute("t", Value(mine)); out && *out == want) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads with 50 renders each make 200. Failures are counted in the threads and checked
  // here, after the joins.
  EXPECT_EQ(good.load(), 200);
}

TEST(Set, FieldLookupsFollowATableThatGrows) {
  // Each new name sorts first, moving the others within the table.
  TypeTable<Car> table("Grown");
  table.Field("Z", [](const Car& c) { return Value(c.name); });
  auto set = Set::Text();
  ASSERT_TRUE(set.Parse("t", "{{.Z}}"));
  for (std::string name : {"F", "E", "D", "C", "B", "A"}) {
    EXPECT_EQ(*set.Execute("t", table.Wrap(Car{"z", 0})), "z") << name;
    // The added fields return "wrong", so a lookup that kept the old place of Z after the table
    // shifted would show up in the next render.
    table.Field(name, [](const Car&) { return Value("wrong"); });
  }
  EXPECT_EQ(*set.Execute("t", table.Wrap(Car{"z", 0})), "z");
}

TEST(Set, RowsWrappedTogetherOutliveTheirList) {
  auto set = Set::Text();
  ASSERT_TRUE(set.Parse("t", "{{range .}}{{.Name}}:{{.Pos}} {{end}}"));
  // An empty batch gives an empty list, and ranging over it prints nothing.
  EXPECT_EQ(*set.Execute("t", Value(CarType().WrapAll({}))), "");
  Value kept;
  {
    List rows = CarType().WrapAll({Car{"x", 1}, Car{"y", 2}, Car{"z", 3}});
    EXPECT_EQ(*set.Execute("t", Value(rows)), "x:1 y:2 z:3 ");
    // Copies the middle row out; the list itself is gone at the end of this scope, before the row
    // is read again.
    kept = rows[1];
  }
  // One row keeps the block that holds them all.
  EXPECT_EQ(*set.Execute("t", Value(List{kept})), "y:2 ");
}

// An object written by hand instead of through a TypeTable, with a field and iteration of its own.
class Laps final : public Object {
 public:
  Expected<Value> Field(std::string_view name) const override {
    if (name == "Count") return Value(3);
    return Unexpected(ErrNoField.Wrapf("no field {}", name));
  }
  bool Iterable() const override { return true; }
  Status Range(const std::function<Status(const Value&, const Value&)>& fn) const override {
    // Keys run from 0 to 2 and values from 10 to 30. A failed callback ends the loop and its
    // status goes back to the renderer.
    for (int i = 1; i <= 3; ++i) ORVALO_TRY(fn(Value(i - 1), Value(i * 10)));
    return Ok();
  }
};

TEST(Set, IterableObjects) {
  auto set = Set::Text();
  ASSERT_TRUE(set.Parse("t", "{{range $i, $l := .}}{{$i}}:{{$l}} {{if eq $l 20}}{{break}}{{end}}{{end}}{{.Count}}"));
  // The object knows nothing of the break at 20; the renderer has to ignore the third element it
  // still hands over. Dot is the object again after the loop, so Count can be read.
  EXPECT_EQ(*set.Execute("t", Value(std::make_shared<const Laps>())), "0:10 1:20 3");
}

TEST(Set, FunctionsWithArgumentsTrustedResultsAndErrors) {
  auto set = Set::HTML();
  set.AddFunc("join", [](std::span<const Value> args) -> Expected<Value> {
    std::string out;
    for (const auto& a : args) out += a.String();
    // A plain string result is escaped on output like other text, which is why the joined "<a>"
    // appears as entities.
    return Value(out);
  });
  set.AddFunc("trustHTML", [](std::span<const Value> args) -> Expected<Value> {
    // The kHTML mark makes the renderer write the markup as it stands.
    return Value::Trusted(Trust::kHTML, args[0].String());
  });
  set.AddFunc("fail", [](std::span<const Value>) -> Expected<Value> { return Unexpected(Error::New("boom")); });
  // This form of AddFunc also receives the place of the call: the name used, the file and the
  // line.
  set.AddFunc("where", [](const CallInfo& call, std::span<const Value>) -> Expected<Value> {
    return Value(fmt::format("{}@{}:{}", call.function, call.file, call.line));
  });
  // A user function replaces a built-in of the same name.
  set.AddFunc("len", [](std::span<const Value>) -> Expected<Value> { return Value(99); });
  ASSERT_TRUE(set.Parse("t", "{{join \"<a>\" 1 2}} {{trustHTML \"<b>x</b>\"}} {{len \"abc\"}}\n{{where}}"));
  EXPECT_EQ(*set.Execute("t", Value()), "&lt;a&gt;12 <b>x</b> 99\nwhere@t:2");

  ASSERT_TRUE(set.Parse("f", "\n\n{{fail 1}}"));
  auto r = set.Execute("f", Value());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "views: f:3: executing \"f\": error calling fail: boom");

  // Functions are known at parse time only when added before.
  auto late = Set::HTML();
  EXPECT_FALSE(late.Parse("t", "{{join 1}}"));
}

TEST(Set, ClonesCarryFunctionsAndStayIndependent) {
  auto base = Set::HTML();
  base.AddFunc("up", [](std::span<const Value> a) -> Expected<Value> { return Value(a[0].String() + "!"); });
  ASSERT_TRUE(base.Parse("a", "{{up \"a\"}}"));
  // Compiling first checks that the clone does not go on using the base's finished trees once it
  // redefines "a".
  ASSERT_TRUE(base.Compile());
  auto clone = base.Clone();
  ASSERT_TRUE(clone.Parse("a", "{{up \"b\"}}"));
  EXPECT_EQ(*clone.Execute("a", Value()), "b!");
  EXPECT_EQ(*base.Execute("a", Value()), "a!");
}

// Nothing compiles the set beforehand, so the first renders of all threads may meet in the compile
// step, and one of them builds the result for the others.
TEST(Set, ConcurrentExecution) {
  auto set = Set::HTML();
  ASSERT_TRUE(set.Parse("t", "{{range .}}<a href=\"/s/{{.}}\">{{.}}</a>{{end}}"));
  Value data(List{Value(1), Value("x y"), Value(3)});
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        auto r = set.Execute("t", data);
        // One value is escaped by place: "x y" becomes "x%20y" in the link and stays as it is in
        // the text.
        if (r && *r == "<a href=\"/s/1\">1</a><a href=\"/s/x%20y\">x y</a><a href=\"/s/3\">3</a>") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 800);
}

// A text set escapes nothing, so "&" and "<" pass through unchanged. Inside with, dot is the
// championship name; the else branch keeps the outer dot, which is why EventName can be read
// there.
TEST(Sandbox, PlainTextLobbyNames) {
  auto set = Set::Text();
  ASSERT_TRUE(set.Parse("serverName",
                        "{{ .ServerName }} - {{ with .ChampionshipName }}{{ . }}{{ else }}{{ .EventName }}{{ end }}"));
  EXPECT_EQ(*set.Execute("serverName", Dict({{"ServerName", "A&B <1>"}, {"ChampionshipName", ""}, {"EventName", "Race"}})),
            "A&B <1> - Race");
  EXPECT_EQ(*set.Execute("serverName", Dict({{"ServerName", "S"}, {"ChampionshipName", "Cup"}, {"EventName", "R"}})),
            "S - Cup");
}

TEST(Sandbox, NoUserFunctionsUnlessGiven) {
  auto set = Set::Text();
  // An unknown function is refused at parse time, before there is any data to render.
  auto s = set.Parse("t", "{{trustHTML .}}");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("function \"trustHTML\" not defined"), std::string::npos);
}

// Limits are listed as output, steps and depth, and a zero turns the first two, or the depth, off.
// Each case leaves one limit to be hit first.
TEST(Sandbox, Limits) {
  struct LimitCase {
    const char* text;
    Limits limits;
    const Error* want;
  };
  const LimitCase cases[] = {
      {"{{range 1000000}}x{{end}}", Limits{1000, 0, 10}, &ErrOutputLimit},
      {"{{range 1000000}}{{end}}", Limits{0, 5000, 10}, &ErrStepLimit},
      {"{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}", Limits{0, 0, 20}, &ErrDepthLimit},
      {"{{define \"r\"}}x{{template \"r\" .}}{{end}}{{template \"r\" .}}", kSandboxLimits, &ErrDepthLimit},
      {"{{range 100000000}}{{end}}", kSandboxLimits, &ErrStepLimit},
  };
  for (const auto& c : cases) {
    auto set = Set::Text();
    set.SetLimits(c.limits);
    // Parsing succeeds for all cases, since limits are applied while rendering.
    ASSERT_TRUE(set.Parse("t", c.text)) << c.text;
    auto r = set.Execute("t", Value());
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.text << ": " << r.error().Message();
  }
  // Within the limits everything runs.
  auto set = Set::Text();
  ASSERT_TRUE(set.Parse("t", "{{range 10}}x{{end}}"));
  EXPECT_EQ(*set.Execute("t", Value()), "xxxxxxxxxx");
}

// No limits are set here, so the default depth of an HTML set must stop the recursion. Escaping
// has to cope with a template that calls itself as well, or the render would never start.
TEST(Sandbox, RecursionIsBoundedInHTMLSetsToo) {
  auto set = Set::HTML();
  ASSERT_TRUE(set.Parse("t", "{{define \"r\"}}<b>{{template \"r\" .}}</b>{{end}}{{template \"r\" .}}"));
  auto r = set.Execute("t", Value());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDepthLimit));
}

}  // namespace
}  // namespace orvalo::views
