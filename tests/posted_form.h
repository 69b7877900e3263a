#pragma once
// What the browser posts for a rendered form under the site's script: inputs
// with their values (a box "1" when ticked, else "0"), selected options in page
// order, text areas; the repeatable's template rows are never posted.

#include <functional>
#include <string>

#include "libs/formulate/field.h"
#include "libs/htmlutil/htmlutil.h"

namespace orvalo::testing {

inline bool HasClass(const htmlutil::Node* n, std::string_view c) {
  std::string classes = " " + n->GetAttr("class") + " ";
  return classes.find(" " + std::string(c) + " ") != std::string::npos;
}

// The values of every control under the first form of html (all of html when it has no form).
inline formulate::FormValues PostedForm(const std::string& html) {
  htmlutil::Arena arena;
  htmlutil::Node* root = arena.Element("div");
  formulate::FormValues out;
  if (!htmlutil::RenderHTMLToNode(html, root)) return out;
  std::function<void(const htmlutil::Node*)> walk = [&](const htmlutil::Node* n) {
    if (n->Type != htmlutil::NodeType::kElement || HasClass(n, "repeatable-template")) return;
    std::string name = n->GetAttr("name");
    if (n->Data == "input" && !name.empty()) {
      std::string type = n->GetAttr("type");
      if (type == "checkbox") {
        out[name].push_back(n->FindAttr("checked") ? "1" : "0");
      } else if (type != "file" && type != "submit") {
        out[name].push_back(n->GetAttr("value"));
      }
    } else if (n->Data == "select" && !name.empty()) {
      std::function<void(const htmlutil::Node*)> options = [&](const htmlutil::Node* o) {
        for (const htmlutil::Node* c = o->FirstChild; c; c = c->NextSibling) {
          if (c->Data == "option" && c->FindAttr("selected")) out[name].push_back(c->GetAttr("value"));
          if (c->Data == "optgroup") options(c);
        }
      };
      options(n);
    } else if (n->Data == "textarea" && !name.empty()) {
      std::string text;
      for (const htmlutil::Node* c = n->FirstChild; c; c = c->NextSibling) text += c->Data;
      out[name].push_back(text);
    }
    for (const htmlutil::Node* c = n->FirstChild; c; c = c->NextSibling) walk(c);
  };
  walk(root);
  return out;
}

// The values as an urlencoded body.
inline std::string Urlencoded(const formulate::FormValues& form) {
  auto enc = [](const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  };
  std::string body;
  for (const auto& [k, vs] : form) {
    for (const auto& v : vs) body += (body.empty() ? "" : "&") + enc(k) + "=" + enc(v);
  }
  return body;
}

}  // namespace orvalo::testing
