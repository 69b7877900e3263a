/*
 * Adjusts form nodes in place as the encoder hands them over: it adds grid classes, swaps in
 * parsed help markup and wraps password inputs and named fieldsets in new elements. The text hooks
 * run the Bootstrap version first and build on what it leaves. Wrapping detaches the node from its
 * parent and appends the new element there, so it relies on the node being the parent's last
 * child. Fieldset also collects the side-bar links, which pile up over the decorator's life.
 */
#include "pkg/formhelpers/decorator.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "libs/htmlutil/htmlutil.h"

namespace orvalo::formhelpers {

using htmlutil::AppendClass;

namespace {

// Compares whole words, so a class that merely starts with the wanted name doesn't match.
bool HasClass(const Node* n, std::string_view cls) {
  const htmlutil::Attribute* a = n->FindAttr("class");
  if (!a) return false;
  std::istringstream words(a->Val);
  std::string w;
  while (words >> w) {
    if (w == cls) return true;
  }
  return false;
}

// Lower case, every blank a hyphen; nothing else changes.
std::string SectionID(std::string_view caption) {
  // "Deep Part" becomes "deep-part". Captions that differ only in case get the same id.
  std::string id(caption);
  for (char& c : id) {
    if (c == ' ') {
      c = '-';
    } else {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return id;
}

}  // namespace

void CustomDecorator::Label(Node* n, const StructField&) { AppendClass(n, {"col-md-3", "col-12", "col-form-label"}); }

void CustomDecorator::FieldWrapper(Node* n, const StructField&) { AppendClass(n, {"col-md-9", "col-12"}); }

void CustomDecorator::HelpText(Node* n, const StructField& f) {
  // Help tags may carry links and spans; they are the program's own texts.
  Node* parsed = n->NewElement("div");
  // Parsed into a detached div first, so the node's present children are removed only once there
  // is something to replace them.
  if (htmlutil::RenderHTMLToNode(f.GetHelpText(), parsed) && parsed->FirstChild) {
    n->RemoveAllChildren();
    htmlutil::MoveNodeChildren(parsed, n);
  }
  n->Data = "div";
  AppendClass(n, {"small", "mt-1"});
}

void CustomDecorator::TextareaField(Node* n, const StructField& f) {
  BootstrapDecorator::TextareaField(n, f);
  n->Attr.push_back({"", "rows", "10"});
}

void CustomDecorator::TextField(Node* n, const StructField& f) {
  BootstrapDecorator::TextField(n, f);
  if (n->GetAttr("type") != "password") return;
  n->Attr.push_back({"", "autocomplete", "new-password"});

  std::string group_class = "input-group";
  // The group repeats the input's invalid state, so this must read the class after the base hook
  // has run.
  if (n->GetAttr("class").find("is-invalid") != std::string::npos) group_class += " is-invalid";

  Node* parent = n->Parent;
  if (!parent) return;
  parent->RemoveChild(n);
  Node* group = n->NewElement("div", {{"", "class", group_class}});
  group->AppendChild(n);
  Node* append = n->NewElement("div", {{"", "class", "input-group-append"}});
  Node* toggle = n->NewElement("a", {{"", "class", "input-group-text show-hide-password"}});
  toggle->AppendChild(n->NewElement("i", {{"", "class", "fa fa-eye-slash hidden"}, {"", "aria-hidden", "true"}}));
  toggle->AppendChild(n->NewElement("i", {{"", "class", "fa fa-eye shown"},
                                          {"", "aria-hidden", "true"},
                                          {"", "style", "display: none; margin-right: 0.01rem;"}}));
  append->AppendChild(toggle);
  group->AppendChild(append);
  parent->AppendChild(group);
}

void CustomDecorator::Fieldset(Node* n, const StructField& f) {
  if (f.Tag("show") == "no-card") return;
  std::string caption = f.GetName();
  if (caption.empty()) return;
  Node* holder = n->Parent;
  if (!holder) return;
  // The fieldset leaves its parent before the anchor and card go in, and comes back below as the
  // card's body.
  holder->RemoveChild(n);
  std::string id = SectionID(caption);

  holder->AppendChild(n->NewElement("a", {{"", "id", id}, {"", "class", "page-link"}}));
  Node* card = n->NewElement("div", {{"", "class", "card mt-2 mb-4 section-" + id}});
  holder->AppendChild(card);

  Node* header = n->NewElement("div", {{"", "class", "card-header"}});
  Node* strong = n->NewElement("strong");
  strong->AppendChild(n->NewText(caption));
  header->AppendChild(strong);

  // The holder gets card-body only when its own hook runs. A nested section is finished before
  // that, so it still adds a link, ahead of its holder's.
  if (!HasClass(holder, "card-body")) ScrollspyLinks.push_back(ScrollspyLink{id, caption, false});

  n->Data = "div";
  for (Node* c = n->FirstChild; c;) {
    // Read before the removal, which unlinks the node from its siblings.
    Node* next = c->NextSibling;
    if (c->Type == htmlutil::NodeType::kElement && c->Data == "legend") n->RemoveChild(c);
    c = next;
  }
  AppendClass(n, {"card-body"});
  card->AppendChild(header);
  card->AppendChild(n);
}

}  // namespace orvalo::formhelpers
