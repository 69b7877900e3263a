#pragma once
// A check of contextual escaping from the outside (test-only): a template is
// rendered once with harmless values and once with hostile ones, and both pages
// are read the way a browser reads them (gumbo for HTML, small tokenizers of
// our own for JavaScript and CSS). A value that stays in the context it was
// escaped for changes no tag, attribute, comment or script or style token;
// anything else is a hole.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libs/views/value.h"

namespace orvalo::views::hostile {

// A program object whose JSON form is the text given, as it comes.
Value RawJSON(std::string json);

// A balanced template made of the fragments the choices pick (one byte each):
// HTML, script and style pieces, character references, actions printing the
// values .V and .W, conditionals and loops with {{break}} and {{continue}}.
std::string BuildTemplate(std::span<const uint8_t> choices);

// How many hostile values there are to pick from.
size_t ValueCount();

// Renders text with hostile values number v and w (and their harmless twins),
// $.T set to t. Gives what went wrong when a value changed the structure of
// the page; nothing when the page kept it or the engine refused the template.
std::optional<std::string> Check(std::string_view text, size_t v, size_t w, bool t);

// The structure of a page as the browser sees it (exposed for tests).
std::string Structure(std::string_view html);

}  // namespace orvalo::views::hostile
