// A small server for the browser test of hostile values: one template with a
// value in each context the engine tells apart, rendered with the text given.
//
//   hostilepages <template file>
//
// Listens on a free loopback port and prints "listening on http://127.0.0.1:<port>".
// Routes: "/?v=<text>" the page with every value made from text (as a string,
// as trusted JS-string content, inside an object's own JSON); "/unsafe?v=<text>"
// text as trusted script, so that the test sees its own check catch script.

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "libs/httprouter/router.h"
#include "libs/views/template.h"
#include "tests/loopback_server.h"

using namespace orvalo;
using views::Value;

namespace {

// The value of v in a query string "v=..." (form encoding).
std::string QueryText(std::string_view raw) {
  if (!raw.starts_with("v=")) return "";
  std::string_view v = raw.substr(2);
  v = v.substr(0, v.find('&'));
  auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      out += ' ';
    } else if (v[i] == '%' && i + 2 < v.size() && hex(v[i + 1]) >= 0 && hex(v[i + 2]) >= 0) {
      out += static_cast<char>(hex(v[i + 1]) * 16 + hex(v[i + 2]));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

// An object whose JSON form escapes only what JSON must: '<', '>', '&' and
// U+2028 stay as they are, as some encoders leave them.
class PlainJSON final : public views::Object {
 public:
  explicit PlainJSON(std::string text) : text_(std::move(text)) {}
  Expected<Value> Field(std::string_view) const override { return Value(text_); }
  std::string JSON() const override {
    std::string j = "{\"a\":\"";
    for (unsigned char c : text_) {
      if (c == '"' || c == '\\') {
        j += '\\';
        j += static_cast<char>(c);
      } else if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        j += buf;
      } else {
        j += static_cast<char>(c);
      }
    }
    return j + "\"}";
  }

 private:
  std::string text_;
};

Expected<views::Set> Load(const char* file, std::string_view name) {
  std::ifstream in(file);
  if (!in) return Unexpected(Error::Format("cannot read {}", file));
  std::stringstream text;
  text << in.rdbuf();
  auto set = views::Set::HTML();
  ORVALO_TRY(set.Parse(name, text.str()));
  ORVALO_TRY(set.Compile());
  return set;
}

void Answer(httpd::ResponseWriter& w, Expected<std::string> html) {
  if (!html) {
    w.WriteHeader(500);
    w.Write(html.error().Message());
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(*html);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hostilepages <template file>\n");
    return 2;
  }
  auto page = Load(argv[1], "page");
  if (!page) {
    std::fprintf(stderr, "template: %s\n", page.error().Message().c_str());
    return 1;
  }
  auto unsafe = views::Set::HTML();
  if (!unsafe.Parse("unsafe", "<!DOCTYPE html><p>unsafe</p><script>{{.}}</script>") || !unsafe.Compile()) return 1;

  httprouter::Router router;
  router.Get("/", [&page](httpd::ResponseWriter& w, httpd::Request& r) {
    std::string v = QueryText(r.raw_query);
    Value data = views::Dict({
        {"V", v},
        {"N", v},
        {"S", Value::Trusted(views::Trust::kJSStr, v)},
        {"O", Value(std::shared_ptr<const views::Object>(std::make_shared<PlainJSON>(v)))},
        {"T", true},
        {"L", views::List{Value(false), Value(true)}},
    });
    Answer(w, page->Execute("page", data));
  });
  router.Get("/unsafe", [&unsafe](httpd::ResponseWriter& w, httpd::Request& r) {
    Answer(w, unsafe.Execute("unsafe", Value::Trusted(views::Trust::kJS, QueryText(r.raw_query))));
  });

  return testing::ServeOnLoopback(router.AsHandler());
}
