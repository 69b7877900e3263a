#pragma once
// The built-in functions every set has (internal).

#include "libs/views/template.h"

namespace orvalo::views::detail {

// eq, ne, lt, le, gt, ge, not, len, index, slice, printf, print, println, html,
// urlquery, js. "and" and "or" are evaluated by the executor (they short-circuit)
// and are listed here only so that the parser knows them.
const FuncTable& Builtins();

// Go's truth and comparisons, shared with the executor.
Expected<bool> Equal(const Value& a, const Value& b);
Expected<int> Compare(const Value& a, const Value& b);  // <0, 0, >0

// fmt.Sprintf with Go's verbs.
Expected<std::string> Sprintf(std::string_view format, std::span<const Value> args);

}  // namespace orvalo::views::detail
