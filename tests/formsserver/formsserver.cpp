// A small server for the browser test of the page script's form side: a fixture
// form built by the form engine with the Bootstrap decorator (a check box, two
// repeatable lists, a two-handle range, a local date and time, an optional text
// and tabs), plus a password group written out as the program's decorator
// renders it, all under the embedded style sheet and script.
//
//   formsserver
//
// Listens on a free loopback port and prints "listening on http://127.0.0.1:<port>".
// GET "/" shows the form; POST "/" answers with the decoded record as JSON, with
// every posted value under "posted".

#include <cstdio>
#include <memory>
#include <string>

#include "embedded/orvalo_static_embedded.h"
#include "libs/formulate/decorators/bootstrap.h"
#include "libs/formulate/encoder.h"
#include "libs/httpd/server.h"
#include "libs/httprouter/file_server.h"
#include "libs/httprouter/router.h"
#include "libs/record/json.h"
#include "libs/views/repeatable/repeatable.h"
#include "pkg/formhelpers/elems/dual_range.h"
#include "pkg/formhelpers/elems/local_time.h"
#include "pkg/formhelpers/elems/optional_string.h"
#include "pkg/formhelpers/elems/tabs.h"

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

elems::DualRangeInput Grip() {
  elems::DualRangeInput g;
  g.MinRange = 0;
  g.MaxRange = 1;
  g.Step = 0.01;
  g.MinSelectedValue = 0.2;
  g.MaxSelectedValue = 0.8;
  return g;
}

struct EventForm {
  std::string Title = "Race Night";
  bool Public = false;
  views::Repeatable<Driver> Drivers{{"Ana", 7, true}, {"Ben", 12, false}};
  views::Repeatable<Question> Questions;
  elems::DualRangeInput Grip = formsserver::Grip();
  elems::LocalTime Start = *ParseRFC3339("2026-03-03T20:05:00Z");
  elems::OptionalString<> Motd;
};
ORVALO_RECORD(EventForm, ORVALO_FIELD(Title), ORVALO_FIELD(Public), ORVALO_FIELD(Drivers),
              ORVALO_FIELD(Questions).Tag(R"(help:"Asked at sign-up")"), ORVALO_FIELD(Grip),
              ORVALO_FIELD(Start),
              ORVALO_FIELD(Motd).Tag(R"(name:"Message")"));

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
struct Extras {
  Range Grip;
};
ORVALO_RECORD(Extras, ORVALO_FIELD(Grip));

std::shared_ptr<formulate::Decorator> Bootstrap() { return std::make_shared<formulate::decorators::BootstrapDecorator>(); }

// The tabs, through their element.
Expected<std::string> Tabs() {
  Session practice("Practice", 10, true);
  Session race("Race", 5, false);
  htmlutil::Arena arena;
  formulate::Node* root = arena.Element("div");
  auto d = Bootstrap();
  ORVALO_TRY(elems::BuildTabFormElement(root, *d, {&practice, &race}));
  std::string out;
  for (formulate::Node* c = root->FirstChild; c; c = c->NextSibling) htmlutil::Render(out, c);
  return out;
}

// A password with its show/hide button and a help text holding markup, as the
// program's decorator renders them.
constexpr const char* kPassword = R"html(
<div class="row form-group"><label for="Secret" class="col-md-4 col-12">Secret</label><div class="col-md-8 col-12">
<div class="input-group"><input type="password" name="Secret" id="Secret" value="hunter2" class="form-control" autocomplete="new-password"/><div class="input-group-append"><a class="input-group-text show-hide-password"><i class="fa fa-eye-slash hidden" aria-hidden="true"></i><i class="fa fa-eye shown" aria-hidden="true" style="display: none; margin-right: 0.01rem;"></i></a></div></div>
<div class="small mt-1">Times are in <span class="timezone"></span></div>
</div></div>
)html";

Expected<std::string> Page() {
  EventForm form;
  std::string html;
  formulate::HTMLEncoder enc(html, nullptr, Bootstrap());
  ORVALO_TRY(enc.Encode(form));
  auto tabs = Tabs();
  if (!tabs) return tabs;
  return R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Forms</title>
<link rel="icon" href="/static/favicon.ico">
<link rel="stylesheet" href="/static/css/omnigrid.css"></head>
<body><div class="container"><form method="post" action="/" id="fixture">
)" + html + *tabs + kPassword +
         R"(<button type="submit" class="btn btn-success" id="save">Save</button>
</form></div>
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
Expected<std::string> Decode(httpd::Request& r) {
  auto parsed = formulate::ParseRequestForm(r);
  if (!parsed) return Unexpected(parsed.error());
  formulate::FormValues form = *parsed;
  record::Json out = record::Json::object();
  out["posted"] = record::Json::object();
  for (const auto& [name, values] : *parsed) out["posted"][name] = values;

  EventForm ev;
  formulate::HTTPDecoder dec(form);
  ORVALO_TRY(dec.Decode(ev));
  ORVALO_TRY(Put(out, "record", ev));
  Session practice("Practice", 0, false);
  Session race("Race", 0, false);
  ORVALO_TRY(elems::DecodeTabFormValues(form, {&practice, &race}));
  ORVALO_TRY(Put(out, "Practice", practice));
  ORVALO_TRY(Put(out, "Race", race));
  Extras extras;
  formulate::HTTPDecoder ex(form);
  ORVALO_TRY(ex.Decode(extras));
  ORVALO_TRY(Put(out, "extras", extras));
  return out.dump(2) + "\n";
}

}  // namespace orvalo::formsserver

int main() {
  using namespace orvalo;
  httprouter::Router router;
  httprouter::FileServer(router, "/static", embed::StaticFS(), true);
  router.Get("/", [](httpd::ResponseWriter& w, httpd::Request&) {
    auto page = formsserver::Page();
    if (!page) {
      w.WriteHeader(500);
      w.Write(page.error().Message());
      return;
    }
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.Write(*page);
  });
  // The JSON answer is shown as a page of its own, and the browser asks for its icon.
  router.Get("/favicon.ico", [](httpd::ResponseWriter& w, httpd::Request&) { w.WriteHeader(204); });
  router.Post("/", [](httpd::ResponseWriter& w, httpd::Request& r) {
    auto body = formsserver::Decode(r);
    if (!body) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(400);
      w.Write(body.error().Message());
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    w.Write(*body);
  });

  httpd::Server server(router.AsHandler());
  if (auto s = server.Listen("127.0.0.1:0"); !s) {
    std::fprintf(stderr, "listen: %s\n", s.error().Message().c_str());
    return 1;
  }
  std::printf("listening on http://127.0.0.1:%d\n", server.Port());
  std::fflush(stdout);
  // Runs until the test ends the process.
  auto s = server.Serve();
  if (!s) std::fprintf(stderr, "serve: %s\n", s.error().Message().c_str());
  return s ? 0 : 1;
}
