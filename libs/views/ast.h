#pragma once
// Parse trees of templates (internal to the engine).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libs/views/value.h"

namespace orvalo::views::detail {

struct Pipe;

enum class ArgType { kDot, kField, kVariable, kFunc, kLiteral, kPipe };

// One name of a field chain, with the cache of the objects it is read from.
struct FieldName {
  std::string name;
  FieldCache cache;
};

// One operand of a command. Field chains hang off dot (kField), a variable or a
// parenthesised pipeline.
struct Arg {
  ArgType type = ArgType::kDot;
  std::string name;                 // variable ("$x", "$") or function name
  std::vector<FieldName> fields;  // .A.B after the operand
  Value literal;
  std::shared_ptr<const Pipe> pipe;
};

struct Command {
  int line = 0;
  std::vector<Arg> args;
};

struct Pipe {
  int line = 0;
  bool assign = false;            // $x = ... rather than $x := ...
  std::vector<std::string> decl;  // declared or assigned variables
  std::vector<Command> cmds;
};

// How an action's value is made safe for the place it prints into.
enum class Esc : uint8_t {
  kHTML,         // element content
  kRCDATA,       // <textarea>, <title>
  kAttr,         // quoted attribute value
  kAttrName,     // attribute-name position: trusted htmlAttr only
  kComment,      // inside an HTML comment: prints nothing
  kURLFilter,    // scheme check at the start of a URL
  kURLNormalize,  // before the query: encode what a URL cannot hold
  kURLEscape,    // in the query or fragment: encode all but unreserved
  kJSVal,        // a JavaScript expression
  kJSValStatement,  // the same where a statement may start
  kJSStr,        // inside a JavaScript string
  kJSTmpl,       // in the text of a JavaScript template literal
  kJSRegexp,     // inside a JavaScript regular expression
  kCSSValue,     // a CSS value
  kCSSStr,       // inside a CSS string or URL
  kRefreshDelay,  // the delay of a <meta> refresh: digits only
};

enum class NodeType { kText, kAction, kIf, kRange, kWith, kTemplate, kBreak, kContinue };

struct Node {
  NodeType type = NodeType::kText;
  int line = 0;
  std::string text;                  // literal text, or the called template's name
  std::shared_ptr<const Pipe> pipe;  // null for text, break, continue, template without data
  std::vector<std::shared_ptr<Node>> list, else_list;
  std::vector<Esc> escapers;  // set by the escaper on actions
  // When the pipeline only reads dot, a variable or a chain of fields: its
  // one operand (it points into pipe), and the line of its command.
  const Arg* read = nullptr;
  int read_line = 0;
};

// Fills n.read from n.pipe.
inline void NoteRead(Node& n) {
  const Pipe& p = *n.pipe;
  n.read = nullptr;
  if (!p.decl.empty() || p.cmds.size() != 1 || p.cmds[0].args.size() != 1) return;
  const Arg& a = p.cmds[0].args[0];
  if (a.type != ArgType::kDot && a.type != ArgType::kField && a.type != ArgType::kVariable) return;
  n.read = &a;
  n.read_line = p.cmds[0].line;
}
using NodePtr = std::shared_ptr<Node>;
using NodeList = std::vector<NodePtr>;

struct Tree {
  std::string name;  // the template's name
  std::string file;  // the file (parse name) it came from, for messages
  NodeList root;
};
using TreePtr = std::shared_ptr<const Tree>;

// True when the list holds only white-space text (such a definition never
// replaces an existing one).
bool IsEmptyList(const NodeList& list);

// Parses text named file into trees: the top-level one under file's name and
// one per define/block. known_func tells which function names exist.
struct ParseResult {
  std::map<std::string, TreePtr> trees;
};
Expected<ParseResult> Parse(const std::string& file, std::string_view text,
                            const std::function<bool(std::string_view)>& known_func);

}  // namespace orvalo::views::detail
