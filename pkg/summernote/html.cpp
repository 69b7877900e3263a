/*
 * Turns HTML text into a gumbo tree and writes that tree out again, letting a visitor edit image
 * attributes on the way. WalkImages parses and owns the tree; Render walks it with a stack of its
 * own and appends to one output string. The small helpers decide how each node must be spelt so
 * that a second parse gives the same tree: its name, its namespace prefix, whether it has an end
 * tag and whether its text is escaped. The visitor works on copies, so the tree itself never
 * changes.
 */
#include "pkg/summernote/html.h"

#include <gumbo.h>

#include <memory>

#include "libs/core/html.h"
#include "libs/core/strings.h"

namespace orvalo::summernote {

namespace {

const Error ErrParse = Error::New("summernote: could not parse HTML");

// The node type has to be checked first, because v is a union and v.element is valid only for
// these two types. The namespace check keeps out foreign elements that share a tag, such as a
// title inside svg.
bool HTMLElement(const GumboNode* n, GumboTag tag) {
  return (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) && n->v.element.tag == tag &&
         n->v.element.tag_namespace == GUMBO_NAMESPACE_HTML;
}

// Render writes neither children nor an end tag for these. In another namespace the same tag is an
// ordinary element: a link inside svg is written as <link></link>.
bool Void(const GumboElement& e) {
  if (e.tag_namespace != GUMBO_NAMESPACE_HTML) return false;
  switch (e.tag) {
    case GUMBO_TAG_AREA: case GUMBO_TAG_BASE: case GUMBO_TAG_BASEFONT: case GUMBO_TAG_BGSOUND:
    case GUMBO_TAG_BR: case GUMBO_TAG_COL: case GUMBO_TAG_EMBED: case GUMBO_TAG_FRAME:
    case GUMBO_TAG_HR: case GUMBO_TAG_IMG: case GUMBO_TAG_INPUT: case GUMBO_TAG_KEYGEN:
    case GUMBO_TAG_LINK: case GUMBO_TAG_META: case GUMBO_TAG_PARAM: case GUMBO_TAG_SOURCE:
    case GUMBO_TAG_TRACK: case GUMBO_TAG_WBR:
      return true;
    default:
      return false;
  }
}

// Children the parser took as raw text. Noscript is not among them: the parser
// reads its content as markup (scripting off), so that content is escaped.
bool RawText(const GumboNode* parent) {
  // Inside svg, the content of style is parsed as ordinary text with its entities decoded. Written
  // raw, "&lt;b>" would come back as a tag, so foreign parents count as not raw.
  if (!parent || parent->type != GUMBO_NODE_ELEMENT || parent->v.element.tag_namespace != GUMBO_NAMESPACE_HTML) {
    return false;
  }
  switch (parent->v.element.tag) {
    case GUMBO_TAG_STYLE: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_XMP: case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_NOEMBED: case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_PLAINTEXT:
      return true;
    default:
      return false;
  }
}

// Gives an empty string when the tag is unknown and no source text is left for it. The source
// piece is copied first, since gumbo_tag_from_original_text cuts it down to the bare name in
// place.
std::string TagName(const GumboElement& e) {
  if (e.tag_namespace == GUMBO_NAMESPACE_SVG) {
    GumboStringPiece original = e.original_tag;
    gumbo_tag_from_original_text(&original);
    // Asked before the general lookup because SVG has mixed-case names: foreignObject is restored
    // however the source spelt it.
    if (const char* camel = gumbo_normalize_svg_tagname(&original)) return camel;
    if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
    return ToLower(std::string_view(original.data, original.length));
  }
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece original = e.original_tag;
  gumbo_tag_from_original_text(&original);
  return ToLower(std::string_view(original.data, original.length));
}

// The parser splits a known prefix from a foreign attribute and keeps it as a namespace, so it is
// put back here: href under XLINK becomes xlink:href. A plain xmlns sits in the XMLNS namespace
// too, but takes no prefix.
std::string AttributeName(const GumboAttribute& a) {
  switch (a.attr_namespace) {
    case GUMBO_ATTR_NAMESPACE_XLINK: return std::string("xlink:") + a.name;
    case GUMBO_ATTR_NAMESPACE_XML: return std::string("xml:") + a.name;
    case GUMBO_ATTR_NAMESPACE_XMLNS: return std::string_view(a.name) == "xmlns" ? "xmlns" : std::string("xmlns:") + a.name;
    default: return a.name;
  }
}

void Doctype(std::string& out, const GumboDocument& d) {
  if (!d.has_doctype) return;
  out += "<!DOCTYPE ";
  out += d.name;
  const std::string_view pub = d.public_identifier ? d.public_identifier : "";
  const std::string_view sys = d.system_identifier ? d.system_identifier : "";
  // A system identifier follows a public one without a keyword; SYSTEM is written only when it
  // stands alone.
  if (!pub.empty()) {
    out.append(" PUBLIC \"").append(pub).append("\"");
    if (!sys.empty()) out.append(" \"").append(sys).append("\"");
  } else if (!sys.empty()) {
    out.append(" SYSTEM \"").append(sys).append("\"");
  }
  out += ">";
}

void StartTag(std::string& out, const GumboElement& e, const std::string& name, const ImageVisitor& visit) {
  std::vector<Attribute> attributes;
  attributes.reserve(e.attributes.length);
  for (unsigned i = 0; i < e.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
    attributes.push_back({AttributeName(*a), a->value});
  }
  // The visitor runs before anything of the tag is written, so the values it sets are escaped like
  // the rest. An empty function is skipped, as calling one throws.
  if (e.tag == GUMBO_TAG_IMG && e.tag_namespace == GUMBO_NAMESPACE_HTML && visit) visit(attributes);
  out.append("<").append(name);
  for (const Attribute& a : attributes) {
    out.append(" ").append(a.name).append("=\"");
    AppendHTMLEscaped(out, a.value);
    out += "\"";
  }
  out += ">";
}

// Only valid for documents, elements and templates, the node types that Render puts on its stack.
const GumboVector& Children(const GumboNode* n) {
  return n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
}

// Depth first without recursion: a hostile document may nest as deep as it likes.
void Render(std::string& out, const GumboNode* document, const ImageVisitor& visit) {
  struct Frame {
    const GumboNode* node;
    unsigned next = 0;
    std::string end;  // the end tag written once the children are
  };
  // Gumbo keeps the doctype in fields of the document node, not among its children, so the loop
  // below would miss it.
  Doctype(out, document->v.document);
  std::vector<Frame> stack;
  stack.push_back({document, 0, ""});
  while (!stack.empty()) {
    // This reference ends with the push_back below, which may move the frames. The node pointers
    // taken from it stay valid, because the tree owns the nodes.
    Frame& top = stack.back();
    const GumboVector& children = Children(top.node);
    // For <p>a<b>c</b></p>, the frame of p waits at position 2 while b is written; once b is
    // popped, p has no child left and its end tag follows.
    if (top.next == children.length) {
      out += top.end;
      stack.pop_back();
      continue;
    }
    const GumboNode* parent = top.node;
    const auto* n = static_cast<const GumboNode*>(children.data[top.next++]);
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
        if (RawText(parent)) {
          out += n->v.text.text;
        } else {
          AppendHTMLEscaped(out, n->v.text.text);
        }
        break;
      // Entities are not decoded in CDATA sections or comments, so their text goes out unescaped;
      // escaping would change it on the next parse.
      case GUMBO_NODE_CDATA:
        out.append("<![CDATA[").append(n->v.text.text).append("]]>");
        break;
      case GUMBO_NODE_COMMENT:
        out.append("<!--").append(n->v.text.text).append("-->");
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& e = n->v.element;
        const std::string name = TagName(e);
        // An element whose name the parser lost keeps only its content.
        if (!name.empty()) StartTag(out, e, name, visit);
        if (Void(e)) break;
        // The parser drops one line feed right after these start tags.
        if ((HTMLElement(n, GUMBO_TAG_PRE) || HTMLElement(n, GUMBO_TAG_TEXTAREA) || HTMLElement(n, GUMBO_TAG_LISTING)) &&
            e.children.length > 0) {
          // Source "<pre>", two line feeds and "x" leaves one feed in the tree. Writing just that
          // one would lose it at the next parse, so a second is added.
          const auto* first = static_cast<const GumboNode*>(e.children.data[0]);
          if ((first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) && first->v.text.text[0] == '\n') {
            out += '\n';
          }
        }
        stack.push_back({n, 0, name.empty() ? std::string() : "</" + name + ">"});
        break;
      }
      // The document is the root, pushed before the loop, and never turns up as a child.
      case GUMBO_NODE_DOCUMENT:
        break;
    }
  }
}

}  // namespace

Expected<std::string> WalkImages(std::string_view html, const ImageVisitor& visit) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // the error list is not read; don't build it
  // The deleter may use the default options because only max_errors differs, so the allocator is
  // the same. The tree points into html, which has to outlive it.
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> doc(
      gumbo_parse_with_options(&options, html.data(), html.size()),
      [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
  if (!doc || !doc->document) return Unexpected(ErrParse);
  std::string out;
  // The 64 spare bytes cover the html, head and body tags added to a fragment, which take 39;
  // escaping may still make the string grow.
  out.reserve(html.size() + 64);
  Render(out, doc->document, visit);
  return out;
}

}  // namespace orvalo::summernote
