#pragma once
// HTML to plain text for places that cannot show markup (chat messages, feeds).

#include <string>
#include <string_view>

#include "libs/core/expected.h"

namespace orvalo::htmlutil {

// The text of html with entities decoded, white space collapsed as a browser
// would (kept inside <pre>), a line break for each <br>, a line of its own for
// each block and a blank line around paragraphs, headings, lists, tables and
// quotes. Scripts, styles and the head are left out; the ends are trimmed.
Expected<std::string> HTMLToText(std::string_view html);

}  // namespace orvalo::htmlutil
