#pragma once
// The HTML of a rich-text description walked as a whole document: parsed by
// the standard algorithm (gumbo), each image element shown to a visitor that
// may change its attributes, and the document written back.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/expected.h"

namespace orvalo::summernote {

struct Attribute {
  std::string name;  // as written, with its "xlink:", "xml:" or "xmlns:" prefix
  std::string value;
};

using ImageVisitor = std::function<void(std::vector<Attribute>& attributes)>;

// Parses html as a document (a fragment is wrapped in html, head and body),
// calls visit for every HTML img element in document order and renders the
// whole document, so the answer always begins with the doctype or <html>.
// The rendering parses back to the same tree: raw text only inside the HTML
// elements that hold it, text and values escaped everywhere else.
Expected<std::string> WalkImages(std::string_view html, const ImageVisitor& visit);

}  // namespace orvalo::summernote
