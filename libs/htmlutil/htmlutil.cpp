/*
 * Builds, edits, prints and parses a tree of HTML nodes. An Arena creates the nodes and keeps them
 * allocated, while the tree itself is plain pointers that InsertBefore and RemoveChild keep
 * consistent. Render walks a subtree and decides per node how text is escaped; Pretty adds line
 * breaks and hands whatever must stay on one line back to Render. Parsing goes through Gumbo:
 * Convert copies its tree into the target node's arena, Gumbo's output is freed, and the children
 * of the body are moved under the target. Templates are executed to a string first and then take
 * the same path.
 */
#include "libs/htmlutil/htmlutil.h"

#include <gumbo.h>

#include <algorithm>
#include <stdexcept>

#include "libs/core/html.h"
#include "libs/core/strings.h"
#include "libs/views/template.h"

namespace orvalo::htmlutil {

namespace {

// Elements written without content or closing tag. The comparison is exact, so only lower-case
// names match; Convert supplies those.
bool IsVoid(std::string_view n) {
  static constexpr std::string_view kVoid[] = {"area", "base", "br", "col", "embed", "hr", "img", "input",
                                               "keygen", "link", "meta", "param", "source", "track", "wbr"};
  return std::find(std::begin(kVoid), std::end(kVoid), n) != std::end(kVoid);
}

// Elements whose direct text Render writes unescaped. textarea is not among them: its white space
// is kept exact, but its text is escaped.
bool IsRawText(std::string_view n) {
  static constexpr std::string_view kRaw[] = {"iframe", "noembed", "noframes", "noscript",
                                              "plaintext", "script", "style", "xmp"};
  return std::find(std::begin(kRaw), std::end(kRaw), n) != std::end(kRaw);
}

void Escape(std::string& out, std::string_view s) {
  for (char c : s) {
    // An HTML parser turns a raw carriage return into a newline, so it is written as a character
    // reference to survive being read back.
    if (c == '\r') {
      out += "&#13;";
    } else {
      AppendHTMLEscaped(out, std::string_view(&c, 1));
    }
  }
}

// Stops before the closing bracket, so the caller can finish with "/>" for a void element or ">"
// for others. Only attribute values go through Escape; names are written as stored.
void StartTag(std::string& out, const Node* n) {
  out += '<';
  out += n->Data;
  for (const auto& a : n->Attr) {
    out += ' ';
    if (!a.Namespace.empty()) {
      out += a.Namespace;
      out += ':';
    }
    out += a.Key;
    out += "=\"";
    Escape(out, a.Val);
    out += '"';
  }
}

// Whether the element holds text directly, or is one whose content must stay exact.
bool BearsText(const Node* n) {
  // Only direct children are examined. For a div holding a p with text the answer is false for the
  // div and true for the p, so the div is spread over lines and the p stays on one.
  if (n->Data == "textarea" || n->Data == "pre" || n->Data == "listing" || IsRawText(n->Data)) return true;
  for (const Node* c = n->FirstChild; c; c = c->NextSibling) {
    if (c->Type == NodeType::kText) return true;
  }
  return false;
}

void Pretty(std::string& out, const Node* n, int indent, int depth) {
  std::string pad(static_cast<size_t>(indent * depth), ' ');
  // An element without children also goes to Render, which keeps its two tags together as in
  // <span></span>. The padding is indent times depth, so 4 spaces at depth 2 with an indent of 2.
  if (n->Type != NodeType::kElement || IsVoid(n->Data) || !n->FirstChild || BearsText(n)) {
    out += pad;
    Render(out, n);
    out += '\n';
    return;
  }
  out += pad;
  StartTag(out, n);
  out += ">\n";
  // No child is a text node here, because BearsText would have taken the branch above. The added
  // line breaks therefore fall only between elements and comments.
  for (const Node* c = n->FirstChild; c; c = c->NextSibling) Pretty(out, c, indent, depth + 1);
  out += pad;
  out += "</";
  out += n->Data;
  out += ">\n";
}

// Searches depth first in document order and tests only descendants, not n itself. Gives null when
// there is no body.
Node* FindBody(Node* n) {
  for (Node* c = n->FirstChild; c; c = c->NextSibling) {
    if (c->Type == NodeType::kElement && c->Data == "body") return c;
    if (Node* b = FindBody(c)) return b;
  }
  return nullptr;
}

// Copies a Gumbo subtree recursively into the arena. Names, values and text become strings of
// their own, so the result does not depend on Gumbo's output afterwards. A node type without a
// case gives null, which the loops over children skip.
Node* Convert(Arena& a, const GumboNode* g) {
  switch (g->type) {
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
      const GumboElement& el = g->v.element;
      std::string name;
      if (el.tag == GUMBO_TAG_UNKNOWN) {
        // Gumbo has no name for a tag it does not know, so the name is cut from the source text:
        // <my-elem data-a="1"> is narrowed to my-elem. The call changes its argument, hence the
        // copy of the piece, and the source's letter case is kept, hence ToLower.
        GumboStringPiece p = el.original_tag;
        gumbo_tag_from_original_text(&p);
        name = ToLower(std::string_view(p.data, p.length));
      } else {
        name = gumbo_normalized_tagname(el.tag);
      }
      Node* n = a.Element(std::move(name));
      for (unsigned i = 0; i < el.attributes.length; ++i) {
        const auto* at = static_cast<const GumboAttribute*>(el.attributes.data[i]);
        std::string ns;
        // The prefix is stored apart from the key. StartTag joins them again, so xlink and href
        // print as xlink:href, while FindAttr passes over such attributes because it wants an
        // empty namespace.
        if (at->attr_namespace == GUMBO_ATTR_NAMESPACE_XLINK) ns = "xlink";
        if (at->attr_namespace == GUMBO_ATTR_NAMESPACE_XML) ns = "xml";
        if (at->attr_namespace == GUMBO_ATTR_NAMESPACE_XMLNS) ns = "xmlns";
        n->Attr.push_back({std::move(ns), at->name, at->value});
      }
      for (unsigned i = 0; i < el.children.length; ++i) {
        if (Node* c = Convert(a, static_cast<const GumboNode*>(el.children.data[i]))) n->AppendChild(c);
      }
      return n;
    }
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      return a.Text(g->v.text.text);
    case GUMBO_NODE_COMMENT:
      return a.Comment(g->v.text.text);
    case GUMBO_NODE_DOCUMENT: {
      // The document becomes an element with a made-up name, serving just as the root that
      // FindBody searches.
      Node* n = a.Element("#document");
      for (unsigned i = 0; i < g->v.document.children.length; ++i) {
        if (Node* c = Convert(a, static_cast<const GumboNode*>(g->v.document.children.data[i]))) n->AppendChild(c);
      }
      return n;
    }
  }
  return nullptr;
}

}  // namespace

void Node::AppendChild(Node* c) { InsertBefore(c, nullptr); }

void Node::InsertBefore(Node* c, Node* ref) {
  // The checks come before any link is changed, so a throw leaves both trees as they were. Any one
  // of the three links being set counts as attached.
  if (c->Parent || c->PrevSibling || c->NextSibling) {
    throw std::logic_error("htmlutil: AppendChild called for an attached child Node");
  }
  if (ref && ref->Parent != this) throw std::logic_error("htmlutil: InsertBefore reference is not a child");
  // With children a and b and ref b, prev is a, and c is linked between them. A null ref makes
  // prev the last child, and c then becomes LastChild.
  Node* prev = ref ? ref->PrevSibling : LastChild;
  c->Parent = this;
  c->PrevSibling = prev;
  c->NextSibling = ref;
  if (prev) prev->NextSibling = c; else FirstChild = c;
  if (ref) ref->PrevSibling = c; else LastChild = c;
}

void Node::RemoveChild(Node* c) {
  if (c->Parent != this) throw std::logic_error("htmlutil: RemoveChild called for a non-child Node");
  if (c->PrevSibling) c->PrevSibling->NextSibling = c->NextSibling; else FirstChild = c->NextSibling;
  if (c->NextSibling) c->NextSibling->PrevSibling = c->PrevSibling; else LastChild = c->PrevSibling;
  // InsertBefore refuses a node with any of these links set, so clearing them is what lets a
  // removed node be attached again. The node itself stays in the arena.
  c->Parent = c->PrevSibling = c->NextSibling = nullptr;
}

void Node::RemoveAllChildren() {
  while (FirstChild) RemoveChild(FirstChild);
}

// Counts by walking the sibling list, so the cost grows with the number of children.
size_t Node::ChildCount() const {
  size_t n = 0;
  for (const Node* c = FirstChild; c; c = c->NextSibling) ++n;
  return n;
}

// The pointer refers into the Attr vector and stops being valid when attributes are added or
// removed.
Attribute* Node::FindAttr(std::string_view key) {
  for (auto& a : Attr) {
    if (a.Namespace.empty() && a.Key == key) return &a;
  }
  return nullptr;
}
// The cast is sound because the other overload changes nothing.
const Attribute* Node::FindAttr(std::string_view key) const { return const_cast<Node*>(this)->FindAttr(key); }

// An absent attribute and one with an empty value give the same result; FindAttr tells them apart.
std::string Node::GetAttr(std::string_view key) const {
  const Attribute* a = FindAttr(key);
  return a ? a->Val : std::string();
}

void Node::SetAttr(std::string_view key, std::string value) {
  if (Attribute* a = FindAttr(key)) {
    a->Val = std::move(value);
  } else {
    Attr.push_back({"", std::string(key), std::move(value)});
  }
}

Node* Node::NewElement(std::string name, std::vector<Attribute> attrs) const {
  return arena_->Element(std::move(name), std::move(attrs));
}
Node* Node::NewText(std::string text) const { return arena_->Text(std::move(text)); }

// A deque does not move its elements when it grows at the end, so the pointers handed out and the
// links between nodes stay valid. Setting arena_ is what lets a node create siblings and receive
// parsed content.
Node* Arena::Make(NodeType t, std::string data) {
  Node& n = nodes_.emplace_back();
  n.Type = t;
  n.Data = std::move(data);
  n.arena_ = this;
  return &n;
}
Node* Arena::Element(std::string name, std::vector<Attribute> attrs) {
  Node* n = Make(NodeType::kElement, std::move(name));
  n->Attr = std::move(attrs);
  return n;
}
Node* Arena::Text(std::string text) { return Make(NodeType::kText, std::move(text)); }
Node* Arena::Comment(std::string text) { return Make(NodeType::kComment, std::move(text)); }

void Render(std::string& out, const Node* n) {
  switch (n->Type) {
    case NodeType::kText:
      // The parent decides, not the node: the same text is written verbatim under script and
      // escaped under div or when unattached.
      if (n->Parent && n->Parent->Type == NodeType::kElement && IsRawText(n->Parent->Data)) {
        out += n->Data;
      } else {
        Escape(out, n->Data);
      }
      return;
    case NodeType::kComment:
      out += "<!--";
      out += n->Data;
      out += "-->";
      return;
    case NodeType::kElement:
      break;
  }
  StartTag(out, n);
  // Returns before the children, so anything attached to a void element is not written.
  if (IsVoid(n->Data)) {
    out += "/>";
    return;
  }
  out += '>';
  // The content "\nlead" in a textarea is written as two newlines and "lead"; after the parser
  // drops one, the original text is back. Only a first child that is text can need this.
  if ((n->Data == "textarea" || n->Data == "pre" || n->Data == "listing") && n->FirstChild &&
      n->FirstChild->Type == NodeType::kText && !n->FirstChild->Data.empty() && n->FirstChild->Data[0] == '\n') {
    out += '\n';
  }
  for (const Node* c = n->FirstChild; c; c = c->NextSibling) Render(out, c);
  out += "</";
  out += n->Data;
  out += '>';
}

std::string Render(const Node* n) {
  std::string out;
  Render(out, n);
  return out;
}

std::string RenderPretty(const Node* n, int indent) {
  std::string out;
  Pretty(out, n, indent, 0);
  return out;
}

// Names are not checked for duplicates. With class "one two", adding "three" gives "one two
// three".
void AppendClass(Node* n, const std::vector<std::string>& classes) {
  std::string joined;
  for (const auto& c : classes) {
    if (!joined.empty()) joined += ' ';
    joined += c;
  }
  if (Attribute* a = n->FindAttr("class")) {
    a->Val += ' ';
    a->Val += joined;
  } else {
    n->Attr.push_back({"", "class", std::move(joined)});
  }
}

void AppendClass(Node* n, std::initializer_list<std::string_view> classes) {
  std::vector<std::string> v;
  for (auto c : classes) v.emplace_back(c);
  AppendClass(n, v);
}

void MoveNodeChildren(Node* src, Node* dst) {
  // Removal has to come before appending, since AppendChild refuses an attached node. src and dst
  // must differ, or the loop would never run out of children.
  while (Node* c = src->FirstChild) {
    src->RemoveChild(c);
    dst->AppendChild(c);
  }
}

Status RenderHTMLToNode(std::string_view html, Node* node) {
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  if (!out) return Unexpected(Error::New("htmlutil: could not parse HTML"));
  // The whole converted document lives in the node's arena. Parts that are not moved, such as html
  // and head, stay there unattached until the arena goes.
  Arena& arena = node->arena();
  Node* doc = Convert(arena, out->document);
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  Node* body = doc ? FindBody(doc) : nullptr;
  // Done only after parsing succeeded, so an error leaves the node's children in place. The old
  // children are detached, not destroyed, and pointers to them remain valid.
  node->RemoveAllChildren();
  // Only body content moves. From <style>p{}</style><p>a</p> the p alone arrives, because the
  // parser puts a leading style into the head.
  if (body) MoveNodeChildren(body, node);
  return Ok();
}

Status RenderTemplateToNode(const views::Set& set, std::string_view name, const views::Value& data, Node* node) {
  std::string buf;
  // The template writes to a buffer first, so a failed execution returns before the node is
  // touched.
  ORVALO_TRY(set.ExecuteTo(buf, name, data));
  return RenderHTMLToNode(buf, node);
}

}  // namespace orvalo::htmlutil
