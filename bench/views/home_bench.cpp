// A home-like page (layout with navigation, 20 servers with name, status and
// links, a few conditionals, escaped text and attributes) rendered by the
// engine and by hand with fmt and the same escaping. Report the ratio of
// BM_Engine* to BM_HandWritten (BM_EngineRecords reads described records
// through the record adapter; it should stay within 3 times BM_HandWritten).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "libs/record/record.h"
#include "libs/views/record_object.h"
#include "libs/views/template.h"

// The same page as described records, read through the record adapter.
namespace benchrec {

using namespace orvalo;

struct NavLink {
  std::string Name;
  std::string URL;
};
// The described names are what the templates look up: kLayout reads .Name and .URL on each
// navigation entry, so renaming a member here breaks BM_EngineRecords.
ORVALO_RECORD(NavLink, ORVALO_FIELD(Name), ORVALO_FIELD(URL));

struct ServerRow {
  int ID = 0;
  std::string Name;
  bool Running = false;
  std::string Event;
  int Drivers = 0;
};
ORVALO_RECORD(ServerRow, ORVALO_FIELD(ID), ORVALO_FIELD(Name), ORVALO_FIELD(Running), ORVALO_FIELD(Event),
              ORVALO_FIELD(Drivers));

// Embedded, as page variables embed the common ones.
struct HeadVars {
  std::string Site;
  std::string User;
  bool LoggedIn = false;
  std::vector<NavLink> Nav;
  std::vector<std::string> Messages;
};
ORVALO_RECORD(HeadVars, ORVALO_FIELD(Site), ORVALO_FIELD(User), ORVALO_FIELD(LoggedIn), ORVALO_FIELD(Nav),
              ORVALO_FIELD(Messages));

struct HomeVars : HeadVars {
  std::vector<ServerRow> Servers;
};
// ORVALO_BASE lets the inherited fields be read on HomeVars itself: the layout asks for .Site and
// .Nav directly, with no step through HeadVars.
ORVALO_RECORD(HomeVars, ORVALO_BASE(HeadVars), ORVALO_FIELD(Servers));

}  // namespace benchrec

using namespace orvalo;
using namespace orvalo::views;

namespace {

struct Server {
  int id;
  std::string name;
  bool running;
  std::string event;
  int drivers;
};

// The default texts hold the characters that Esc rewrites: the site name has an ampersand and
// angle brackets, the message both kinds of quote. With logged_in true, the user branch of the
// layout is the one rendered.
struct Page {
  std::string site = "Race Nights & Co <EU>";
  std::string user = "ann";
  bool logged_in = true;
  std::vector<std::pair<std::string, std::string>> nav = {
      {"Servers", "/servers"}, {"Presets", "/presets"}, {"Calendar", "/calendar"},
      {"Results", "/results"}, {"Championships", "/championships"}, {"Accounts", "/accounts"}};
  std::vector<Server> servers;
  std::vector<std::string> messages = {"Preset 'GT3 \"Sprint\"' successfully started!"};
};

// Builds the same page on every call, so the variants can be compared. Server 4 is named "Server
// #4 <GT3> & friends", runs "Spa 24h - Round 4" and has 4 * 3 % 17 = 12 drivers. Server 3 is an
// "LMP" one, is stopped and has an empty event. Even numbers run and odd ones do not, so both
// branches of the row are rendered ten times.
Page MakePage() {
  Page p;
  for (int i = 0; i < 20; ++i) {
    p.servers.push_back({i, fmt::format("Server #{} <{}> & friends", i, i % 3 ? "GT3" : "LMP"), i % 2 == 0,
                         i % 2 == 0 ? fmt::format("Spa 24h - Round {}", i) : "", i * 3 % 17});
  }
  return p;
}

// The title and content blocks are empty defaults that kHome fills. A "{{-" removes the line break
// before it, so the loops leave no blank lines; HandWritten has to place its line breaks to match.
const char* kLayout = R"({{define "base"}}<!DOCTYPE html>
<html><head><title>{{block "title" .}}{{end}} / {{.Site}}</title></head>
<body data-game="evo">
<nav class="navbar"><a class="brand" href="/">{{.Site}}</a><ul>
{{- range .Nav}}
<li class="nav-item"><a class="nav-link" href="{{.URL}}">{{.Name}}</a></li>
{{- end}}
</ul>{{if .LoggedIn}}<span class="user">{{.User}}</span>{{else}}<a href="/login">Login</a>{{end}}</nav>
<main class="container">
{{- range .Messages}}<div class="alert alert-success">{{.}}</div>{{end}}
{{block "content" .}}{{end}}
</main></body></html>{{end}})";

// Defines the two blocks that the layout leaves empty. The server name appears in three contexts
// here: as an attribute, as text and as a URL query value, the last of which needs percent
// encoding instead of HTML escaping.
const char* kHome = R"({{define "title"}}Home{{end}}{{define "content"}}<table class="table">
{{- range .Servers}}
<tr class="{{if .Running}}table-success{{else}}table-secondary{{end}}"><td>{{.ID}}</td><td title="{{.Name}}">{{.Name}}</td>
<td>{{if .Running}}<span class="badge">Running</span> {{.Event}} ({{.Drivers}} drivers){{else}}Stopped{{end}}</td>
<td><a href="/server/{{.ID}}/logs">Logs</a> <a href="/server/{{.ID}}/options?tab={{.Name}}">Options</a></td></tr>
{{- end}}
</table>{{end}})";

// Turns the page into nested dictionaries and lists. The keys must be spelled as the templates
// spell their fields, capitals included.
Value ToValue(const Page& p) {
  List nav, servers, messages;
  for (const auto& [name, url] : p.nav) nav.push_back(Dict({{"Name", name}, {"URL", url}}));
  for (const auto& s : p.servers) {
    servers.push_back(Dict({{"ID", s.id}, {"Name", s.name}, {"Running", s.running}, {"Event", s.event},
                            {"Drivers", s.drivers}}));
  }
  for (const auto& m : p.messages) messages.push_back(Value(m));
  return Dict({{"Site", p.site}, {"User", p.user}, {"LoggedIn", p.logged_in}, {"Nav", Value(std::move(nav))},
               {"Servers", Value(std::move(servers))}, {"Messages", Value(std::move(messages))}});
}

// Objects reached through a type table, as the program's records will be.
const TypeTable<Server>& ServerType() {
  // Built once, on the first call, and kept for the life of the process. The leading & takes the
  // address of what the whole chain of Field calls returns, so a further field has to be added
  // inside the chain.
  static const auto* t = &(new TypeTable<Server>("Server"))
                              ->Field("ID", [](const Server& s) { return Value(s.id); })
                              .Field("Name", [](const Server& s) { return Value(s.name); })
                              .Field("Running", [](const Server& s) { return Value(s.running); })
                              .Field("Event", [](const Server& s) { return Value(s.event); })
                              .Field("Drivers", [](const Server& s) { return Value(s.drivers); });
  return *t;
}

// Starts from the dictionaries of ToValue and replaces only "Servers", so navigation and messages
// are still read as maps and just the rows go through the type table.
Value ToObjects(const Page& p) {
  Value v = ToValue(p);
  Map m = v.AsMap();
  List servers;
  for (const auto& s : p.servers) servers.push_back(ServerType().Wrap(s));
  m.insert_or_assign(MapKey("Servers"), Value(std::move(servers)));
  return Value(std::move(m));
}

// Copies the page into records that do not refer back to it. The braces fill NavLink and ServerRow
// by position, so the order here must follow the order of their members.
benchrec::HomeVars ToRecord(const Page& p) {
  benchrec::HomeVars v;
  v.Site = p.site;
  v.User = p.user;
  v.LoggedIn = p.logged_in;
  for (const auto& [name, url] : p.nav) v.Nav.push_back({name, url});
  v.Messages = p.messages;
  for (const auto& s : p.servers) v.Servers.push_back({s.id, s.name, s.running, s.event, s.drivers});
  return v;
}

// Quotes become the numeric forms &#34; and &#39; because the result is compared with the engine's
// output as a whole string. "Co <EU>" becomes "Co &lt;EU&gt;"; bytes of multi-byte characters pass
// unchanged.
void Esc(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

// Percent-encodes each byte outside the unreserved set, so "Server #4" gives "Server%20%234".
// Reading bytes as unsigned keeps c >> 4 within 0 to 15 for the table and the argument of isalnum
// within its valid range.
void URLPart(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// Must give exactly the text of kLayout with kHome filled in, line breaks included, since two of
// the engine benchmarks abort on a difference. A change to either template needs the same change
// here.
std::string HandWritten(const Page& p) {
  std::string out;
  // The inserter refers to the string and not to a position in it, so format_to and += can
  // alternate, and growth of the buffer does not invalidate it.
  auto it = std::back_inserter(out);
  out += "<!DOCTYPE html>\n<html><head><title>Home / ";
  Esc(out, p.site);
  out += "</title></head>\n<body data-game=\"evo\">\n<nav class=\"navbar\"><a class=\"brand\" href=\"/\">";
  Esc(out, p.site);
  out += "</a><ul>";
  for (const auto& [name, url] : p.nav) {
    out += "\n<li class=\"nav-item\"><a class=\"nav-link\" href=\"";
    Esc(out, url);
    out += "\">";
    Esc(out, name);
    out += "</a></li>";
  }
  out += "\n</ul>";
  if (p.logged_in) {
    out += "<span class=\"user\">";
    Esc(out, p.user);
    out += "</span>";
  } else {
    out += "<a href=\"/login\">Login</a>";
  }
  out += "</nav>\n<main class=\"container\">";
  for (const auto& m : p.messages) {
    out += "<div class=\"alert alert-success\">";
    Esc(out, m);
    out += "</div>";
  }
  out += "\n<table class=\"table\">";
  for (const auto& s : p.servers) {
    fmt::format_to(it, "\n<tr class=\"{}\"><td>{}</td><td title=\"", s.running ? "table-success" : "table-secondary",
                   s.id);
    Esc(out, s.name);
    out += "\">";
    Esc(out, s.name);
    out += "</td>\n<td>";
    if (s.running) {
      out += "<span class=\"badge\">Running</span> ";
      Esc(out, s.event);
      fmt::format_to(it, " ({} drivers)", s.drivers);
    } else {
      out += "Stopped";
    }
    fmt::format_to(it, "</td>\n<td><a href=\"/server/{}/logs\">Logs</a> <a href=\"/server/{}/options?tab=", s.id, s.id);
    URLPart(out, s.name);
    out += "\">Options</a></td></tr>";
  }
  out += "\n</table>\n</main></body></html>";
  return out;
}

// Parses the layout, then the page, and compiles once both are present. A failure at any step
// aborts, as there would be nothing to measure.
Set MakeSet() {
  Set layout = Set::HTML();
  if (!layout.Parse("layout/base.html", kLayout)) std::abort();
  // The page goes into a clone that already holds the layout, so its title and content definitions
  // come last and replace the empty blocks.
  Set page = layout.Clone();
  if (!page.Parse("pages/home.html", kHome)) std::abort();
  if (auto s = page.Compile(); !s) {
    fmt::print(stderr, "{}\n", s.error().Message());
    std::abort();
  }
  return page;
}

void BM_HandWritten(benchmark::State& state) {
  Page p = MakePage();
  // DoNotOptimize keeps the compiler from dropping a render whose result nobody reads. The page is
  // built before the loop and is not timed.
  for (auto _ : state) benchmark::DoNotOptimize(HandWritten(p));
}
BENCHMARK(BM_HandWritten);

void BM_EngineMaps(benchmark::State& state) {
  Page p = MakePage();
  Set set = MakeSet();
  Value data = ToValue(p);
  // One render outside the timed loop is checked against HandWritten, so a speed is reported only
  // for output that is equal. The conversion by ToValue is also left out of the timing.
  auto first = set.Execute("base", data);
  if (!first || *first != HandWritten(p)) {
    fmt::print(stderr, "engine output differs:\n{}\n---\n{}\n", first ? *first : first.error().Message(), HandWritten(p));
    std::abort();
  }
  for (auto _ : state) benchmark::DoNotOptimize(set.Execute("base", data));
}
BENCHMARK(BM_EngineMaps);

void BM_EngineObjects(benchmark::State& state) {
  Page p = MakePage();
  Set set = MakeSet();
  // The rows are wrapped once, before the loop, so the timing covers reading fields through the
  // type table but not the wrapping.
  Value data = ToObjects(p);
  for (auto _ : state) benchmark::DoNotOptimize(set.Execute("base", data));
}
BENCHMARK(BM_EngineObjects);

// The records are the handler's; each render wraps them afresh, as a page does.
void BM_EngineRecords(benchmark::State& state) {
  Page p = MakePage();
  Set set = MakeSet();
  // Copying the page into records happens once and is not timed; only RecordValue and the render
  // are repeated. vars stays alive and unchanged for the whole loop.
  const benchrec::HomeVars vars = ToRecord(p);
  auto first = set.Execute("base", RecordValue(vars));
  if (!first || *first != HandWritten(p)) {
    fmt::print(stderr, "engine output differs:\n{}\n", first ? *first : first.error().Message());
    std::abort();
  }
  for (auto _ : state) benchmark::DoNotOptimize(set.Execute("base", RecordValue(vars)));
}
BENCHMARK(BM_EngineRecords);

}  // namespace

BENCHMARK_MAIN();
