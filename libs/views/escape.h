#pragma once
// Contextual escaping (internal): decides, from the literal HTML around each
// action, how its value is escaped, and applies those escapers at run time.

#include <map>
#include <set>
#include <string>

#include "libs/views/ast.h"

namespace orvalo::views::detail {

struct EscapedSet {
  // Escaped trees by key: a template's own name for its use in HTML text, and
  // derived keys for templates called from other contexts.
  std::map<std::string, TreePtr> trees;
  // Templates that do not end in HTML text when run on their own.
  std::set<std::string> non_text_end;
};

// Escapes every template of the set. Errors name the file and line.
Expected<EscapedSet> EscapeSet(const std::map<std::string, TreePtr>& trees);

// Checks that every {{template}} names a template of the set (plain-text mode).
Status CheckReferences(const std::map<std::string, TreePtr>& trees);

// Writes v through the escaper chain; scratch holds intermediate text.
void Emit(std::string& out, const Value& v, const std::vector<Esc>& chain, std::string (&scratch)[2]);

// Single escapers, also used by the built-in functions.
void EscapeHTML(std::string& out, std::string_view s);
void EscapeJSStr(std::string& out, std::string_view s);
void EscapeURLQuery(std::string& out, std::string_view s);  // form encoding: space as +

}  // namespace orvalo::views::detail
