/*
 * Parses HTML with Gumbo and writes a new string from the tree, letting through only listed
 * elements and attributes. Sanitize hands the children of the body to WalkChildren, which calls
 * Walk for each node, and Walk calls back for the next level down, all appending to one output
 * string. Walk drops an element with its content, unwraps it to its children, or writes it with
 * the attributes that Attributes collected. URLs must pass CleanURL, and text and attribute values
 * are escaped as they are written.
 */
#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>

#include "libs/core/strings.h"
#include "libs/markdown/markdown.h"

namespace orvalo::markdown {
namespace {

// An element in neither list loses its tags but keeps its children, unless kDroppedWithContent
// names it. The size is spelled out and must follow the names: too small does not compile, too
// large leaves empty names at the end.
constexpr std::array<std::string_view, 53> kAllowedElements = {
    "a",      "abbr",   "b",     "bdi",     "bdo",   "blockquote", "br",    "caption", "cite",
    "code",   "col",    "colgroup", "dd",   "del",   "details",    "dfn",   "div",     "dl",
    "dt",     "em",     "figcaption", "figure", "h1", "h2",        "h3",    "h4",      "h5",
    "h6",     "hr",     "i",     "img",     "ins",   "kbd",        "li",    "mark",    "ol",
    "p",      "pre",    "q",     "s",       "samp",  "small",      "span",  "strike",  "strong",
    "sub",    "summary", "sup",  "table",   "tbody", "td",         "tfoot", "th",
};
constexpr std::array<std::string_view, 9> kAllowedElementsMore = {"thead", "tr", "tt", "u", "ul", "var", "wbr",
                                                                  "rp", "rt"};

// Elements whose content is code, styling or widgets rather than text: dropped whole.
constexpr std::array<std::string_view, 24> kDroppedWithContent = {
    "script", "style",    "iframe",   "frame",   "frameset", "noframes", "object", "embed",
    "applet", "noscript", "noembed",  "template", "textarea", "select",  "option", "title",
    "xmp",    "plaintext", "audio",   "video",   "canvas",   "head",     "math",   "svg",
};

// Walk writes no end tag for these. An allowed element that takes no content belongs here too,
// since a browser reads a stray end tag of br, for one, as a second line break.
constexpr std::array<std::string_view, 5> kVoid = {"br", "hr", "img", "wbr", "col"};

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool AllowedElement(std::string_view tag) {
  return In(kAllowedElements, tag) || In(kAllowedElementsMore, tag) || tag == "ruby";
}

bool Digits(std::string_view v) {
  return !v.empty() && v.size() <= 6 && std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "data:image/<png|jpeg|gif|webp>;base64,<payload>" and nothing else: no other
// parameters, a payload of the base64 alphabet only.
bool ImageDataURI(std::string_view url) {
  auto comma = url.find(',');
  if (comma == std::string_view::npos) return false;
  const std::string head = ToLower(url.substr(0, comma));
  if (head != "data:image/png;base64" && head != "data:image/jpeg;base64" && head != "data:image/gif;base64" &&
      head != "data:image/webp;base64") {
    return false;
  }
  std::string_view payload = url.substr(comma + 1);
  // Takes off at most two padding signs: "QUI=" is tested as "QUI", while "QQ===" keeps one sign
  // and fails, and "==" alone ends up empty and fails.
  for (int i = 0; i < 2 && !payload.empty() && payload.back() == '='; ++i) payload.remove_suffix(1);
  return !payload.empty() && std::all_of(payload.begin(), payload.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '/';
  });
}

// A URL as a browser reads it: tabs and line feeds inside are ignored, leading and
// trailing controls and blanks too. Accepts relative URLs and the given schemes.
bool CleanURL(std::string_view raw, bool mailto, bool image_data, std::string& out) {
  out.clear();
  for (unsigned char c : raw) {
    // Removed before the scheme is read, so "java", a tab and "script:x" is judged as
    // "javascript:x", as a browser would take it.
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c < 0x20 || c == 0x7f) {
      if (out.empty()) continue;  // leading controls are stripped by browsers
      return false;
    }
    out += static_cast<char>(c);
  }
  auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return false;
  out.erase(0, first);
  out.erase(out.find_last_not_of(' ') + 1);
  // The first of these characters decides. "a/b:c" meets the slash first and is relative, as is
  // "//host/x"; "ftp:x" meets the colon first, so "ftp" has to pass the scheme tests below.
  auto end = out.find_first_of(":/?#");
  if (end == std::string::npos || out[end] != ':') return true;  // relative
  std::string scheme = ToLower(std::string_view(out).substr(0, end));
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  if (scheme == "http" || scheme == "https") return true;
  if (image_data && scheme == "data") return ImageDataURI(out);
  return mailto && scheme == "mailto";
}

// Gumbo hands over text and values with character references already decoded, so they must be
// encoded again or text would turn into markup. Single quotes can stay, as AppendAttr delimits
// values with double quotes.
void EscapeText(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) {
          out += "&quot;";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
}

void AppendAttr(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  EscapeText(out, value, true);
  out += '"';
}

// A tag Gumbo does not know has no normalized name, so the name is cut from the source text and
// lowered: "My-Tag" gives "my-tag". The piece is a copy, which leaves the node unchanged.
std::string TagName(const GumboElement& el) {
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  GumboStringPiece piece = el.original_tag;
  gumbo_tag_from_original_text(&piece);
  return ToLower(std::string_view(piece.data, piece.length));
}

// The allowed attributes of one element, in source order. Returns false when the
// element makes no sense without an attribute that was refused (a link without a
// safe target, an image without a safe source).
bool Attributes(std::string_view tag, const GumboVector& attrs, const SanitizeOptions& options, std::string& out) {
  bool has_url = false;
  std::string url;
  for (unsigned i = 0; i < attrs.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    const std::string name = ToLower(a->name);
    const std::string_view value = a->value;
    if (name == "title" || name == "lang") {
      AppendAttr(out, name, value);
    } else if (name == "dir") {
      const std::string v = ToLower(value);
      if (v == "ltr" || v == "rtl" || v == "auto") AppendAttr(out, name, v);
    } else if (tag == "a" && name == "href") {
      // Links may use mailto but not data URLs; images below are the reverse. The cleaned url is
      // written rather than value, so the output holds exactly what was tested.
      if (!has_url && CleanURL(value, true, false, url)) {
        has_url = true;
        AppendAttr(out, name, url);
      }
    } else if (tag == "a" && name == "target") {
      if (value == "_blank") AppendAttr(out, name, value);
    } else if (tag == "img" && name == "src") {
      if (!has_url && CleanURL(value, false, options.image_data_uris, url)) {
        has_url = true;
        AppendAttr(out, name, url);
      }
    } else if (tag == "img" && name == "alt") {
      AppendAttr(out, name, value);
    } else if ((tag == "img" && (name == "width" || name == "height")) ||
               ((tag == "td" || tag == "th") && (name == "colspan" || name == "rowspan")) ||
               ((tag == "col" || tag == "colgroup") && name == "span") || (tag == "ol" && name == "start") ||
               (tag == "li" && name == "value")) {
      if (Digits(value)) AppendAttr(out, name, value);
    } else if ((tag == "td" || tag == "th") && name == "align") {
      const std::string v = ToLower(value);
      if (v == "left" || v == "center" || v == "right") AppendAttr(out, name, v);
    } else if (tag == "th" && name == "scope") {
      const std::string v = ToLower(value);
      if (v == "row" || v == "col" || v == "rowgroup" || v == "colgroup") AppendAttr(out, name, v);
    } else if (tag == "code" && name == "class") {
      // Fenced code blocks name their language this way.
      const bool ok = value.size() > 9 && value.size() < 64 && value.substr(0, 9) == "language-" &&
                      std::all_of(value.begin() + 9, value.end(), [](unsigned char c) {
                        return std::isalnum(c) || c == '-' || c == '_' || c == '+' || c == '#' || c == '.';
                      });
      // The prefix is nine characters, so at least one must follow: "language-c++" passes, while
      // "language-" alone or a second class after a blank does not.
      if (ok) AppendAttr(out, name, value);
    }
  }
  // A rel in the source matches no branch above, so the one written here is the only one. Without
  // an accepted href the result is false, and Walk keeps just the link's content.
  if (tag == "a") {
    if (!has_url) return false;
    AppendAttr(out, "rel", "nofollow noopener");
  }
  return tag != "img" || has_url;
}

void Walk(const GumboNode* node, const SanitizeOptions& options, std::string& out, int depth);

void WalkChildren(const GumboVector& children, const SanitizeOptions& options, std::string& out, int depth) {
  for (unsigned i = 0; i < children.length; ++i) {
    Walk(static_cast<const GumboNode*>(children.data[i]), options, out, depth + 1);
  }
}

// Past the depth bound a subtree is left out, but its ancestors still get their end tags, since
// each call closes what it opened.
void Walk(const GumboNode* node, const SanitizeOptions& options, std::string& out, int depth) {
  // Gumbo limits nesting itself, but a bound here keeps the stack safe whatever it does.
  if (depth > 400) return;
  switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      EscapeText(out, node->v.text.text, false);
      return;
    case GUMBO_NODE_COMMENT:
    case GUMBO_NODE_DOCUMENT:
      return;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      break;
  }
  const GumboElement& el = node->v.element;
  const std::string tag = TagName(el);
  // Foreign content goes as a whole: an SVG link is also named "a" and would otherwise pass the
  // element list.
  if (el.tag_namespace != GUMBO_NAMESPACE_HTML || node->type == GUMBO_NODE_TEMPLATE || In(kDroppedWithContent, tag)) {
    return;
  }
  std::string attrs;
  // Attributes fills a separate string, so a refusal leaves no half-written tag in out. A link to
  // "javascript:x" around "go" then leaves just "go".
  if (!AllowedElement(tag) || !Attributes(tag, el.attributes, options, attrs)) {
    if (tag != "img") WalkChildren(el.children, options, out, depth);
    return;
  }
  out += '<';
  out += tag;
  out += attrs;
  out += '>';
  if (In(kVoid, tag)) return;
  WalkChildren(el.children, options, out, depth);
  out += "</";
  out += tag;
  out += '>';
}

}  // namespace

std::string Sanitize(std::string_view html, SanitizeOptions options) {
  // Nodes point back into html, as original_tag does, so the buffer has to outlive the tree.
  GumboOutput* doc = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  std::string out;
  out.reserve(html.size());
  const GumboVector& top = doc->root->v.element.children;
  for (unsigned i = 0; i < top.length; ++i) {
    const auto* child = static_cast<const GumboNode*>(top.data[i]);
    // Gumbo builds html, head and body around a bare fragment too, so its content is found here.
    // The body's own tags are not written, and whatever ends up in the head is left out.
    if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag == GUMBO_TAG_BODY) {
      WalkChildren(child->v.element.children, options, out, 0);
    }
  }
  gumbo_destroy_output(&kGumboDefaultOptions, doc);
  return out;
}

}  // namespace orvalo::markdown
