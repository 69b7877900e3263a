#pragma once
// A small HTML DOM for building forms: nodes owned by one Arena (so hooks may move
// and detach nodes freely while the builder still holds them), rendering with
// escaping, a pretty-printer, and parsing of fragments.

#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/expected.h"

namespace orvalo::views {
class Set;
class Value;
}  // namespace orvalo::views

namespace orvalo::htmlutil {

enum class NodeType { kElement, kText, kComment };

struct Attribute {
  std::string Namespace;
  std::string Key;
  std::string Val;
};

class Arena;

class Node {
 public:
  NodeType Type = NodeType::kElement;
  std::string Data;  // tag name, text or comment
  std::vector<Attribute> Attr;
  Node* Parent = nullptr;
  Node* FirstChild = nullptr;
  Node* LastChild = nullptr;
  Node* PrevSibling = nullptr;
  Node* NextSibling = nullptr;

  Arena& arena() const { return *arena_; }

  // Appends c as the last child; c must not have a parent (a logic_error otherwise).
  void AppendChild(Node* c);
  // Inserts c before ref (a child of this node; null appends).
  void InsertBefore(Node* c, Node* ref);
  // Detaches c, a child of this node (a logic_error otherwise).
  void RemoveChild(Node* c);
  void RemoveAllChildren();
  size_t ChildCount() const;

  // The first attribute of that name (no namespace), or nullptr.
  Attribute* FindAttr(std::string_view key);
  const Attribute* FindAttr(std::string_view key) const;
  std::string GetAttr(std::string_view key) const;
  // Replaces the value of the attribute, or appends it.
  void SetAttr(std::string_view key, std::string value);

  // New nodes in this node's arena (not attached).
  Node* NewElement(std::string name, std::vector<Attribute> attrs = {}) const;
  Node* NewText(std::string text) const;

 private:
  friend class Arena;
  Arena* arena_ = nullptr;
};

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  Node* Element(std::string name, std::vector<Attribute> attrs = {});
  Node* Text(std::string text);
  Node* Comment(std::string text);

 private:
  Node* Make(NodeType t, std::string data);
  std::deque<Node> nodes_;
};

// Writes the node and its subtree: attributes in list order as name="value",
// text and attribute values escaped, raw-text elements (script, style) verbatim,
// a newline after <textarea>/<pre> when their content starts with one (the parser
// drops the first).
void Render(std::string& out, const Node* n);
std::string Render(const Node* n);
// As Render, with each element on a line of its own, indented by `indent` spaces
// per level. Elements that hold text are written on one line exactly as Render
// writes them, so no text content is ever changed.
std::string RenderPretty(const Node* n, int indent = 2);

// Adds the classes, joined by spaces, to the node's class attribute (appended after
// a space to the first one, or a new attribute at the end).
void AppendClass(Node* n, std::initializer_list<std::string_view> classes);
void AppendClass(Node* n, const std::vector<std::string>& classes);
// Moves every child of src, in order, to the end of dst's children.
void MoveNodeChildren(Node* src, Node* dst);

// Replaces node's children by the body content of html parsed as a document.
Status RenderHTMLToNode(std::string_view html, Node* node);
// Executes the named template of set with data and puts the result under node.
Status RenderTemplateToNode(const views::Set& set, std::string_view name, const views::Value& data,
                            Node* node);

}  // namespace orvalo::htmlutil
