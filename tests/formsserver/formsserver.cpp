// A small server for the browser test of the form glue and the page script's
// form side: a fixture form built and read by orvalo::Formulate (the program's
// decorator, validators and show conditions) with two card sections, a password,
// a help text holding markup, a check box, two repeatable lists, a two-handle
// range, a local date and time and an optional text; tabs after it; all under
// the embedded style sheet and script.
//
//   formsserver
//
// Listens on a free loopback port and prints "listening on http://127.0.0.1:<port>".
// GET "/" shows the form, which posts back to "/". A post that passes is answered
// with the decoded records as JSON, with every posted value under "posted"; one
// that fails validation gets the form again with its messages.

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "embedded/orvalo_static_embedded.h"
#include "libs/formulate/encoder.h"
#include "libs/httprouter/file_server.h"
#include "libs/httprouter/router.h"
#include "libs/core/html.h"
#include "libs/record/json.h"
#include "libs/views/repeatable/repeatable.h"
#include "orvalo/formulate.h"
#include "pkg/formhelpers/decorator.h"
#include "pkg/formhelpers/elems/dual_range.h"
#include "pkg/formhelpers/elems/local_time.h"
#include "pkg/formhelpers/elems/optional_string.h"
#include "pkg/formhelpers/elems/tabs.h"
#include "tests/loopback_server.h"

namespace orvalo::formsserver {

struct Driver {
  std::string Name;
  int32_t Number = 0;
  bool Pro = false;

  std::string BootstrapClassName() const { return "warning"; }
  std::string RepeatableName() const { return "Driver"; }
  std::string RepeatablePrefix() const { return "Driver."; }
  std::string IconName() const { return "fa-plus"; }
  bool IsSortable() const { return true; }
};
ORVALO_RECORD(Driver, ORVALO_FIELD(Name), ORVALO_FIELD(Number), ORVALO_FIELD(Pro));

// Inline rows, at most two, each new one starting as a copy of the last.
struct Question {
  std::string Text;
  bool Required = false;

  std::string BootstrapClassName() const { return "info"; }
  std::string RepeatableName() const { return "Question"; }
  std::string RepeatablePrefix() const { return "Question."; }
  bool Inline() const { return true; }
  bool CopyDetailsFromLastRepeatable() const { return true; }
  int64_t Limit() const { return 2; }
};
ORVALO_RECORD(Question, ORVALO_FIELD(Text), ORVALO_FIELD(Required));

namespace elems = formhelpers::elems;

elems::DualRangeInput DefaultGrip() {
  elems::DualRangeInput g;
  g.MinRange = 0;
  g.MaxRange = 1;
  g.Step = 0.01;
  g.MinSelectedValue = 0.2;
  g.MaxSelectedValue = 0.8;
  return g;
}

// The first card. ServiceName is for Windows hosts only, so the program's show
// conditions leave it out of the page and out of the decoding.
struct EventDetails {
  std::string Title = "Race Night";
  bool Public = false;
  std::string Secret = "hunter2";
  std::string Website;
  elems::LocalTime Start = *ParseRFC3339("2026-03-03T20:05:00Z");
  std::string ServiceName = "orvalo";
  std::string DataFolder = "/srv/orvalo";
};
ORVALO_RECORD(EventDetails, ORVALO_FIELD(Title), ORVALO_FIELD(Public),
              ORVALO_FIELD(Secret).Tag(R"(type:"password")"),
              ORVALO_FIELD(Website).Tag(R"(validators:"url" help:"A page about the event.")"),
              ORVALO_FIELD(Start).Tag(R"(help:"Times are in <span class=\"timezone\"></span>")"),
              ORVALO_FIELD(ServiceName).Tag(R"(show:"windows")"),
              ORVALO_FIELD(DataFolder).Tag(R"(show:"!windows")"));

// The second card.
struct SessionOptions {
  elems::DualRangeInput Grip = DefaultGrip();
  elems::OptionalString<> Motd;
};
ORVALO_RECORD(SessionOptions, ORVALO_FIELD(Grip), ORVALO_FIELD(Motd).Tag(R"(name:"Message")"));

struct EventForm {
  EventDetails Details;
  views::Repeatable<Driver> Drivers{{"Ana", 7, true}, {"Ben", 12, false}};
  views::Repeatable<Question> Questions;
  SessionOptions Options;
};
ORVALO_RECORD(EventForm, ORVALO_FIELD(Details).Tag(R"(name:"Event Details")"), ORVALO_FIELD(Drivers),
              ORVALO_FIELD(Questions).Tag(R"(help:"Asked at sign-up")"),
              ORVALO_FIELD(Options).Tag(R"(name:"Session Options")"));

// One tab's record; its fields are posted after the tab's key (PracticeLaps).
struct Session : elems::TabRecord<Session> {
  std::string Key;
  int32_t Laps = 0;
  bool Enabled = false;
  Session(std::string key, int32_t laps, bool enabled) : Key(std::move(key)), Laps(laps), Enabled(enabled) {}
  Session() = default;
  Session(const Session&) = default;
  Session& operator=(const Session&) = default;
  std::string TabKey() const override { return Key; }
  std::string TabLabel() const override { return Key; }
};
ORVALO_RECORD(Session, ORVALO_FIELD(Laps), ORVALO_FIELD(Enabled));

// The posted handles of the range, which its element does not read back.
struct Range {
  double Min = 0;
  double Max = 0;
};
ORVALO_RECORD(Range, ORVALO_FIELD(Min), ORVALO_FIELD(Max));
struct Handles {
  Range Grip;
};
ORVALO_RECORD(Handles, ORVALO_FIELD(Grip));
struct Extras {
  Handles Options;
};
ORVALO_RECORD(Extras, ORVALO_FIELD(Options));

struct Tabs {
  Session practice{"Practice", 10, true};
  Session race{"Race", 5, false};
  std::vector<elems::Tab*> All() { return {&practice, &race}; }
};

Expected<std::string> RenderTabs(Tabs& tabs) {
  htmlutil::Arena arena;
  formulate::Node* root = arena.Element("div");
  formhelpers::CustomDecorator d;
  ORVALO_TRY(elems::BuildTabFormElement(root, d, tabs.All()));
  std::string out;
  for (formulate::Node* c = root->FirstChild; c; c = c->NextSibling) htmlutil::Render(out, c);
  return out;
}

// The side-bar of sections as the page layout draws it.
std::string Sidebar(const formhelpers::CustomDecorator& d) {
  std::string out = R"(<nav class="col-md-2 scrollspy-sidebar" id="scrollspy"><ul class="nav flex-column">)";
  for (const auto& l : d.ScrollspyLinks) {
    if (l.Hidden) continue;
    out += R"(<li class="nav-item"><a class="nav-link" href="#)" + HTMLEscape(l.ID) + R"(">)" +
           HTMLEscape(l.Name) + "</a></li>";
  }
  return out + "</ul></nav>";
}

std::string Page(const FormulateOutput& form, const std::string& tabs) {
  return R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Forms</title>
<link rel="icon" href="/static/favicon.ico">
<link rel="stylesheet" href="/static/css/omnigrid.css"></head>
<body><div class="container-fluid"><div class="row">)" +
         Sidebar(*form.decorator) + R"(<div class="col-md-10"><form method="post" id="fixture">
)" + form.html + tabs +
         R"(<button type="submit" class="btn btn-success" id="save">Save</button>
</form></div></div></div>
<script src="/static/js/gridwarden.js"></script></body></html>
)";
}

template <typename T>
Status Put(record::Json& out, const char* key, const T& v) {
  auto text = record::Encode(v);
  if (!text) return Unexpected(text.error());
  auto j = record::Parse(*text);
  if (!j) return Unexpected(j.error());
  out[key] = std::move(*j);
  return Ok();
}

// The decoded records and the posted values.
Expected<std::string> Answer(const EventForm& ev, Tabs& tabs, const formulate::FormValues& posted) {
  record::Json out = record::Json::object();
  out["posted"] = record::Json::object();
  for (const auto& [name, values] : posted) out["posted"][name] = values;
  ORVALO_TRY(Put(out, "record", ev));
  ORVALO_TRY(Put(out, "Practice", tabs.practice));
  ORVALO_TRY(Put(out, "Race", tabs.race));
  Extras extras;
  formulate::FormValues form = posted;
  formulate::HTTPDecoder ex(form);
  ORVALO_TRY(ex.Decode(extras));
  ORVALO_TRY(Put(out, "extras", extras));
  return out.dump(2) + "\n";
}

struct Response {
  std::string type;
  std::string body;
};

// GET shows the form; a POST is decoded and validated through the form glue,
// the tabs beside it.
Expected<Response> Serve(httpd::Request& r, httpd::ResponseWriter& w) {
  EventForm ev;
  Tabs tabs;
  formulate::FormValues posted;
  if (r.method == "POST") {
    auto parsed = formulate::ParseRequestForm(r);
    if (!parsed) return Unexpected(parsed.error());
    posted = *parsed;
    formulate::FormValues form = posted;
    ORVALO_TRY(elems::DecodeTabFormValues(form, tabs.All()));
  }
  auto out = Formulate(r, w, record::Ref::Of(ev));
  if (!out) return Unexpected(out.error());
  if (out->passed) {
    auto body = Answer(ev, tabs, posted);
    if (!body) return Unexpected(body.error());
    return Response{"application/json", std::move(*body)};
  }
  auto rendered = RenderTabs(tabs);
  if (!rendered) return Unexpected(rendered.error());
  return Response{"text/html; charset=utf-8", Page(*out, *rendered)};
}

void Handle(httpd::ResponseWriter& w, httpd::Request& r) {
  auto res = Serve(r, w);
  if (!res) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(r.method == "POST" ? 400 : 500);
    w.Write(res.error().Message());
    return;
  }
  w.Header().Set("Content-Type", res->type);
  w.Write(res->body);
}

}  // namespace orvalo::formsserver

int main() {
  using namespace orvalo;
  httprouter::Router router;
  httprouter::FileServer(router, "/static", embed::StaticFS(), true);
  router.Get("/", formsserver::Handle);
  router.Post("/", formsserver::Handle);
  // The JSON answer is shown as a page of its own, and the browser asks for its icon.
  router.Get("/favicon.ico", [](httpd::ResponseWriter& w, httpd::Request&) { w.WriteHeader(204); });

  return testing::ServeOnLoopback(router.AsHandler());
}
