#include "libs/views/escape.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <cstring>

#include "libs/core/strings.h"

namespace orvalo::views::detail {

namespace {

enum class State : uint8_t {
  kText,
  kTagName,  // inside or right before a tag name
  kTag,
  kAttrName,
  kAfterName,
  kBeforeValue,
  kHTMLCmt,
  kRCDATA,
  kAttr,
  kURL,
  kJS,
  kJSDqStr,
  kJSSqStr,
  kJSTmpl,
  kJSRegexp,
  kJSBlockCmt,
  kJSLineCmt,
  kCSS,
  kCSSDqStr,
  kCSSSqStr,
  kCSSDqURL,
  kCSSSqURL,
  kCSSURL,
  kCSSBlockCmt,
  kCSSLineCmt,
  kError,
};
constexpr const char* kStateNames[] = {
    "Text",    "TagName",  "Tag",      "AttrName", "AfterName", "BeforeValue", "HTMLCmt",    "RCDATA",   "Attr",
    "URL",     "JS",       "JSDqStr",  "JSSqStr",  "JSTmpl",    "JSRegexp",    "JSBlockCmt", "JSLineCmt", "CSS",
    "CSSDqStr", "CSSSqStr", "CSSDqURL", "CSSSqURL", "CSSURL",   "CSSBlockCmt", "CSSLineCmt", "Error"};

enum class Delim : uint8_t { kNone, kDouble, kSingle, kSpaceOrTagEnd };
enum class URLPart : uint8_t { kNone, kPreQuery, kQueryOrFrag, kUnknown };
enum class JSCtx : uint8_t { kRegexp, kDivOp, kUnknown };
enum class Attr : uint8_t { kNone, kScript, kScriptType, kStyle, kURL };
enum class Element : uint8_t { kNone, kScript, kStyle, kTextarea, kTitle };

struct Ctx {
  State state = State::kText;
  Delim delim = Delim::kNone;
  URLPart url = URLPart::kNone;
  JSCtx js = JSCtx::kRegexp;
  Attr attr = Attr::kNone;
  Element element = Element::kNone;
  const char* err = nullptr;

  bool operator==(const Ctx& o) const {
    return state == o.state && delim == o.delim && url == o.url && js == o.js && attr == o.attr &&
           element == o.element;
  }
  std::string Key() const {
    return fmt::format("{}.{}.{}.{}.{}.{}", static_cast<int>(state), static_cast<int>(delim), static_cast<int>(url),
                       static_cast<int>(js), static_cast<int>(attr), static_cast<int>(element));
  }
  std::string Describe() const {
    std::string s = fmt::format("{{{}", kStateNames[static_cast<int>(state)]);
    if (delim != Delim::kNone) s += delim == Delim::kDouble ? " quoted" : delim == Delim::kSingle ? " single-quoted" : " unquoted";
    if (element != Element::kNone) {
      static constexpr const char* kEl[] = {"", "script", "style", "textarea", "title"};
      s += fmt::format(" in <{}>", kEl[static_cast<int>(element)]);
    }
    return s + "}";
  }
};

Ctx ErrorCtx(const char* msg) {
  Ctx c;
  c.state = State::kError;
  c.err = msg;
  return c;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlnum(char c) { return IsAlpha(c) || (c >= '0' && c <= '9'); }
bool IsJSIdentPart(char c) { return IsAlnum(c) || c == '_' || c == '$'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

size_t EatSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

size_t EatTagName(std::string_view s, size_t i, Element* e) {
  size_t j = i;
  while (j < s.size() && (IsAlnum(s[j]) || (j > i && (s[j] == '-' || s[j] == ':')))) ++j;
  std::string name = ToLower(s.substr(i, j - i));
  *e = name == "script"     ? Element::kScript
       : name == "style"    ? Element::kStyle
       : name == "textarea" ? Element::kTextarea
       : name == "title"    ? Element::kTitle
                            : Element::kNone;
  return j;
}

// Attribute names end at space, =, >, / (and quotes, which are malformed).
size_t EatAttrName(std::string_view s, size_t i, bool* bad) {
  *bad = false;
  size_t j = i;
  for (; j < s.size(); ++j) {
    char c = s[j];
    if (IsSpace(c) || c == '=' || c == '>') return j;
    if (c == '/' && j > i) return j;
    if (c == '"' || c == '\'' || c == '<') {
      *bad = true;
      return j;
    }
  }
  return j;
}

Attr AttrType(std::string name) {
  name = ToLower(name);
  if (name.starts_with("data-")) name = name.substr(5);
  if (auto colon = name.find(':'); colon != std::string::npos) {
    if (name.substr(0, colon) == "xmlns") return Attr::kURL;
    name = name.substr(colon + 1);
  }
  static const std::set<std::string, std::less<>> kURLAttrs = {
      "action", "archive", "background", "cite",   "classid",  "codebase", "data",   "formaction", "href",
      "icon",   "longdesc", "manifest",  "poster", "profile",  "src",      "srcset", "usemap",     "xmlns"};
  if (kURLAttrs.count(name)) return Attr::kURL;
  if (name == "style") return Attr::kStyle;
  if (name.starts_with("on")) return Attr::kScript;
  if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("url") != std::string::npos) {
    return Attr::kURL;
  }
  return Attr::kNone;
}

bool IsJSType(std::string_view t) {
  std::string s = ToLower(t);
  if (auto semi = s.find(';'); semi != std::string::npos) s.resize(semi);
  while (!s.empty() && IsSpace(s.back())) s.pop_back();
  size_t b = EatSpace(s, 0);
  s = s.substr(b);
  static const std::set<std::string, std::less<>> kTypes = {
      "",
      "application/ecmascript",
      "application/javascript",
      "application/json",
      "application/ld+json",
      "application/x-ecmascript",
      "application/x-javascript",
      "module",
      "text/ecmascript",
      "text/javascript",
      "text/javascript1.0",
      "text/javascript1.1",
      "text/javascript1.2",
      "text/javascript1.3",
      "text/javascript1.4",
      "text/javascript1.5",
      "text/jscript",
      "text/livescript",
      "text/x-ecmascript",
      "text/x-javascript"};
  return kTypes.count(s) > 0;
}

// Decodes the character references that matter for finding quotes and
// delimiters inside attribute values.
std::string DecodeEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 10) {
      out += s[i];
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    int cp = -1;
    if (ent == "amp") cp = '&';
    else if (ent == "lt") cp = '<';
    else if (ent == "gt") cp = '>';
    else if (ent == "quot") cp = '"';
    else if (ent == "apos") cp = '\'';
    else if (ent.size() > 1 && ent[0] == '#') {
      bool hex = ent[1] == 'x' || ent[1] == 'X';
      std::string digits(ent.substr(hex ? 2 : 1));
      char* end = nullptr;
      long v = digits.empty() ? -1 : std::strtol(digits.c_str(), &end, hex ? 16 : 10);
      if (end == digits.c_str() + digits.size() && v >= 0 && v < 128) cp = static_cast<int>(v);
    }
    if (cp < 0) {
      out += s[i];
      continue;
    }
    out += static_cast<char>(cp);
    i = semi;
  }
  return out;
}

// ---- transitions: each consumes a prefix of s and gives the context after it.

using Transition = std::pair<Ctx, size_t>;

Transition TText(Ctx c, std::string_view s) {
  size_t k = 0;
  while (true) {
    size_t i = s.find('<', k);
    if (i == std::string_view::npos) return {c, s.size()};
    if (s.substr(i).starts_with("<!--")) {
      Ctx n;
      n.state = State::kHTMLCmt;
      return {n, i + 4};
    }
    size_t j = i + 1;
    bool end = false;
    if (j < s.size() && s[j] == '/') {
      end = true;
      ++j;
    }
    if (j == s.size()) {
      Ctx n;
      n.state = State::kTagName;
      return {n, s.size()};
    }
    Element e;
    size_t t = EatTagName(s, j, &e);
    if (t != j) {
      Ctx n;
      n.state = t == s.size() ? State::kTagName : State::kTag;
      n.element = end ? Element::kNone : e;
      return {n, t};
    }
    k = j;
  }
}

Transition TTagName(Ctx c, std::string_view s) {
  size_t j = 0;
  while (j < s.size() && (IsAlnum(s[j]) || s[j] == '-' || s[j] == ':')) ++j;
  if (j == s.size()) return {c, j};
  c.state = State::kTag;
  return {c, j};
}

Transition TTag(Ctx c, std::string_view s) {
  size_t i = EatSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  if (s[i] == '>') {
    Ctx n;
    n.element = c.element;
    switch (c.element) {
      case Element::kScript: n.state = State::kJS; break;
      case Element::kStyle: n.state = State::kCSS; break;
      case Element::kTextarea:
      case Element::kTitle: n.state = State::kRCDATA; break;
      case Element::kNone: n.state = State::kText; break;
    }
    return {n, i + 1};
  }
  if (s[i] == '/' ) {
    if (i + 1 < s.size() && s[i + 1] == '>') {
      Ctx n;  // a self-closed element has no content
      return {n, i + 2};
    }
    return {c, i + 1};
  }
  bool bad;
  size_t j = EatAttrName(s, i, &bad);
  if (bad || i == j) return {ErrorCtx("malformed attribute name in tag"), s.size()};
  Ctx n;
  n.element = c.element;
  std::string name(s.substr(i, j - i));
  n.attr = (c.element == Element::kScript && ToLower(name) == "type") ? Attr::kScriptType : AttrType(name);
  n.state = j == s.size() ? State::kAttrName : State::kAfterName;
  return {n, j};
}

Transition TAttrName(Ctx c, std::string_view s) {
  bool bad;
  size_t i = EatAttrName(s, 0, &bad);
  if (bad) return {ErrorCtx("malformed attribute name in tag"), s.size()};
  if (i != s.size()) c.state = State::kAfterName;
  return {c, i};
}

Transition TAfterName(Ctx c, std::string_view s) {
  size_t i = EatSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  if (s[i] != '=') {
    c.state = State::kTag;
    return {c, i};
  }
  c.state = State::kBeforeValue;
  return {c, i + 1};
}

State AttrStartState(Attr a) {
  switch (a) {
    case Attr::kScript: return State::kJS;
    case Attr::kStyle: return State::kCSS;
    case Attr::kURL: return State::kURL;
    default: return State::kAttr;
  }
}

Transition TBeforeValue(Ctx c, std::string_view s) {
  size_t i = EatSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  Delim d = Delim::kSpaceOrTagEnd;
  if (s[i] == '"') {
    d = Delim::kDouble;
    ++i;
  } else if (s[i] == '\'') {
    d = Delim::kSingle;
    ++i;
  }
  c.state = AttrStartState(c.attr);
  c.delim = d;
  c.url = URLPart::kNone;
  c.js = JSCtx::kRegexp;
  return {c, i};
}

Transition THTMLCmt(Ctx c, std::string_view s) {
  size_t i = s.find("-->");
  if (i == std::string_view::npos) return {c, s.size()};
  return {Ctx{}, i + 3};
}

Transition TNop(Ctx c, std::string_view s) { return {c, s.size()}; }

Transition TURL(Ctx c, std::string_view s) {
  if (s.find_first_of("#?") != std::string_view::npos) {
    c.url = URLPart::kQueryOrFrag;
  } else if (EatSpace(s, 0) != s.size() && c.url == URLPart::kNone) {
    c.url = URLPart::kPreQuery;
  }
  return {c, s.size()};
}

bool IsRegexpPrecederKeyword(std::string_view w) {
  static const std::set<std::string, std::less<>> kWords = {"break",  "case",   "continue", "delete", "do",
                                                           "else",   "finally", "in",      "instanceof",
                                                           "return", "throw",  "try",      "typeof", "void"};
  return kWords.count(w) > 0;
}

// Whether a '/' after s starts a regular expression or divides.
JSCtx NextJSCtx(std::string_view s, JSCtx preceding) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  if (s.empty()) return preceding;
  char c = s.back();
  size_t n = s.size();
  switch (c) {
    case '+':
    case '-': {
      size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) --start;
      return ((n - start) & 1) == 1 ? JSCtx::kRegexp : JSCtx::kDivOp;
    }
    case '.':
      if (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9') return JSCtx::kDivOp;
      return JSCtx::kRegexp;
    case ',': case '<': case '>': case '=': case '*': case '%': case '&': case '|': case '^': case '?':
    case '!': case '~': case '(': case '[': case ':': case ';': case '{': case '}':
      return JSCtx::kRegexp;
    default: {
      size_t j = n;
      while (j > 0 && IsJSIdentPart(s[j - 1])) --j;
      if (IsRegexpPrecederKeyword(s.substr(j))) return JSCtx::kRegexp;
      return JSCtx::kDivOp;
    }
  }
}

Transition TJS(Ctx c, std::string_view s) {
  size_t i = s.find_first_of("\"'`/");
  if (i == std::string_view::npos) {
    c.js = NextJSCtx(s, c.js);
    return {c, s.size()};
  }
  c.js = NextJSCtx(s.substr(0, i), c.js);
  switch (s[i]) {
    case '"': c.state = State::kJSDqStr; c.js = JSCtx::kRegexp; break;
    case '\'': c.state = State::kJSSqStr; c.js = JSCtx::kRegexp; break;
    case '`': c.state = State::kJSTmpl; c.js = JSCtx::kRegexp; break;
    case '/':
      if (i + 1 < s.size() && s[i + 1] == '/') {
        c.state = State::kJSLineCmt;
        ++i;
      } else if (i + 1 < s.size() && s[i + 1] == '*') {
        c.state = State::kJSBlockCmt;
        ++i;
      } else if (c.js == JSCtx::kRegexp) {
        c.state = State::kJSRegexp;
      } else if (c.js == JSCtx::kDivOp) {
        c.js = JSCtx::kRegexp;
      } else {
        return {ErrorCtx("'/' could start a division or regexp"), s.size()};
      }
      break;
  }
  return {c, i + 1};
}

Transition TJSDelimited(Ctx c, std::string_view s) {
  const char* specials = c.state == State::kJSDqStr   ? "\\\""
                         : c.state == State::kJSSqStr ? "\\'"
                         : c.state == State::kJSTmpl  ? "\\`"
                                                      : "\\/[]";
  bool in_charset = false;
  size_t k = 0;
  while (true) {
    size_t i = s.find_first_of(specials, k);
    if (i == std::string_view::npos) break;
    switch (s[i]) {
      case '\\':
        ++i;
        if (i == s.size()) return {ErrorCtx("unfinished escape sequence in JS string"), s.size()};
        break;
      case '[': in_charset = true; break;
      case ']': in_charset = false; break;
      default:
        if (!in_charset) {
          c.state = State::kJS;
          c.js = JSCtx::kDivOp;
          return {c, i + 1};
        }
    }
    k = i + 1;
  }
  if (in_charset) return {ErrorCtx("unfinished JS regexp charset"), s.size()};
  return {c, s.size()};
}

Transition TBlockCmt(Ctx c, std::string_view s) {
  size_t i = s.find("*/");
  if (i == std::string_view::npos) return {c, s.size()};
  c.state = c.state == State::kJSBlockCmt ? State::kJS : State::kCSS;
  return {c, i + 2};
}

Transition TLineCmt(Ctx c, std::string_view s) {
  size_t i = s.find_first_of(c.state == State::kJSLineCmt ? "\n\r" : "\n\f\r");
  if (i == std::string_view::npos) return {c, s.size()};
  c.state = c.state == State::kJSLineCmt ? State::kJS : State::kCSS;
  if (c.state == State::kJS) c.js = JSCtx::kRegexp;
  return {c, i};  // the line end itself belongs to the code
}

bool EndsWithCSSKeyword(std::string_view b, std::string_view kw) {
  if (b.size() < kw.size()) return false;
  if (ToLower(b.substr(b.size() - kw.size())) != kw) return false;
  if (b.size() == kw.size()) return true;
  char c = b[b.size() - kw.size() - 1];
  return !(IsAlnum(c) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80);
}

Transition TCSS(Ctx c, std::string_view s) {
  size_t k = 0;
  while (true) {
    size_t i = s.find_first_of("(\"'/", k);
    if (i == std::string_view::npos) return {c, s.size()};
    switch (s[i]) {
      case '(': {
        std::string_view p = s.substr(0, i);
        while (!p.empty() && IsSpace(p.back())) p.remove_suffix(1);
        if (EndsWithCSSKeyword(p, "url")) {
          size_t j = EatSpace(s, i + 1);
          c.url = URLPart::kNone;
          if (j < s.size() && s[j] == '"') {
            c.state = State::kCSSDqURL;
            return {c, j + 1};
          }
          if (j < s.size() && s[j] == '\'') {
            c.state = State::kCSSSqURL;
            return {c, j + 1};
          }
          c.state = State::kCSSURL;
          return {c, j};
        }
        break;
      }
      case '/':
        if (i + 1 < s.size()) {
          if (s[i + 1] == '/') {
            c.state = State::kCSSLineCmt;
            return {c, i + 2};
          }
          if (s[i + 1] == '*') {
            c.state = State::kCSSBlockCmt;
            return {c, i + 2};
          }
        }
        break;
      case '"':
        c.state = State::kCSSDqStr;
        c.url = URLPart::kNone;
        return {c, i + 1};
      case '\'':
        c.state = State::kCSSSqStr;
        c.url = URLPart::kNone;
        return {c, i + 1};
    }
    k = i + 1;
  }
}

Transition TCSSStr(Ctx c, std::string_view s) {
  const char* end_esc = (c.state == State::kCSSDqStr || c.state == State::kCSSDqURL)   ? "\\\""
                        : (c.state == State::kCSSSqStr || c.state == State::kCSSSqURL) ? "\\'"
                                                                                        : "\\\t\n\f\r )";
  size_t k = 0;
  while (true) {
    size_t i = s.find_first_of(end_esc, k);
    if (i == std::string_view::npos) {
      auto [c2, n] = TURL(c, s.substr(k));
      return {c2, k + n};
    }
    if (s[i] == '\\') {
      ++i;
      if (i == s.size()) return {ErrorCtx("unfinished escape sequence in CSS string"), s.size()};
    } else {
      c.state = State::kCSS;
      c.url = URLPart::kNone;
      return {c, i + 1};
    }
    c = TURL(c, s.substr(0, i + 1)).first;
    k = i + 1;
  }
}

Transition Step(Ctx c, std::string_view s) {
  switch (c.state) {
    case State::kText: return TText(c, s);
    case State::kTagName: return TTagName(c, s);
    case State::kTag: return TTag(c, s);
    case State::kAttrName: return TAttrName(c, s);
    case State::kAfterName: return TAfterName(c, s);
    case State::kBeforeValue: return TBeforeValue(c, s);
    case State::kHTMLCmt: return THTMLCmt(c, s);
    case State::kRCDATA:
    case State::kAttr: return TNop(c, s);
    case State::kURL: return TURL(c, s);
    case State::kJS: return TJS(c, s);
    case State::kJSDqStr:
    case State::kJSSqStr:
    case State::kJSTmpl:
    case State::kJSRegexp: return TJSDelimited(c, s);
    case State::kJSBlockCmt:
    case State::kCSSBlockCmt: return TBlockCmt(c, s);
    case State::kJSLineCmt:
    case State::kCSSLineCmt: return TLineCmt(c, s);
    case State::kCSS: return TCSS(c, s);
    case State::kCSSDqStr:
    case State::kCSSSqStr:
    case State::kCSSDqURL:
    case State::kCSSSqURL:
    case State::kCSSURL: return TCSSStr(c, s);
    case State::kError: return {c, s.size()};
  }
  return {c, s.size()};
}

// Position of the end tag "</name" (case-insensitive, followed by a tag
// boundary) in s, or npos.
size_t IndexTagEnd(std::string_view s, std::string_view name) {
  size_t k = 0;
  while (true) {
    size_t i = s.find("</", k);
    if (i == std::string_view::npos) return i;
    size_t j = i + 2;
    if (j + name.size() <= s.size() && ToLower(s.substr(j, name.size())) == name) {
      size_t e = j + name.size();
      if (e == s.size() || IsSpace(s[e]) || s[e] == '/' || s[e] == '>') return i;
    }
    k = i + 2;
  }
}

Transition AfterText(Ctx c, std::string_view s) {
  if (c.delim == Delim::kNone) {
    size_t end = s.size();
    if (c.element != Element::kNone) {
      static constexpr const char* kNames[] = {"", "script", "style", "textarea", "title"};
      end = IndexTagEnd(s, kNames[static_cast<int>(c.element)]);
      if (end == 0) return {Ctx{}, 0};
      if (end == std::string_view::npos) end = s.size();
    }
    return Step(c, s.substr(0, end));
  }
  size_t i = c.delim == Delim::kDouble   ? s.find('"')
             : c.delim == Delim::kSingle ? s.find('\'')
                                         : s.find_first_of(" \t\n\f\r>");
  if (i == std::string_view::npos) {
    if (c.delim == Delim::kSpaceOrTagEnd && s.find_first_of("\"'<=`") != std::string_view::npos) {
      return {ErrorCtx("unexpected character in unquoted attribute value"), s.size()};
    }
    // Still inside the value: follow its decoded content.
    std::string decoded = DecodeEntities(s);
    std::string_view u = decoded;
    while (!u.empty()) {
      auto [c2, n] = Step(c, u);
      c = c2;
      if (c.state == State::kError) return {c, s.size()};
      if (n == 0) break;
      u.remove_prefix(n);
    }
    return {c, s.size()};
  }
  Element element = c.element;
  if (c.state == State::kAttr && c.element == Element::kScript && c.attr == Attr::kScriptType &&
      !IsJSType(DecodeEntities(s.substr(0, i)))) {
    element = Element::kNone;
  }
  if (c.delim != Delim::kSpaceOrTagEnd) ++i;
  Ctx n;
  n.state = State::kTag;
  n.element = element;
  return {n, i};
}

Expected<Ctx> EscapeText(Ctx c, std::string_view s) {
  size_t i = 0;
  int stalls = 0;
  while (i < s.size()) {
    auto [c2, n] = AfterText(c, s.substr(i));
    if (c2.state == State::kError) return Unexpected(Error::New(c2.err ? c2.err : "bad HTML"));
    if (n == 0 && c2 == c && ++stalls > 2) return Unexpected(Error::New("internal: escaper made no progress"));
    c = c2;
    i += n;
  }
  return c;
}

Ctx Nudge(Ctx c) {
  switch (c.state) {
    case State::kTag:
      c.state = State::kAttrName;
      break;
    case State::kBeforeValue:
      c.state = AttrStartState(c.attr);
      c.delim = Delim::kSpaceOrTagEnd;
      c.attr = Attr::kNone;
      break;
    case State::kAfterName:
      c.state = State::kAttrName;
      c.attr = Attr::kNone;
      break;
    default: break;
  }
  return c;
}

std::optional<Ctx> Join(Ctx a, Ctx b) {
  if (a == b) return a;
  Ctx c = a;
  c.url = b.url;
  if (c == b) {
    c.url = URLPart::kUnknown;
    return c;
  }
  c = a;
  c.js = b.js;
  if (c == b) {
    c.js = JSCtx::kUnknown;
    return c;
  }
  Ctx na = Nudge(a), nb = Nudge(b);
  if (!(na == a && nb == b)) return Join(na, nb);
  return std::nullopt;
}

class Escaper {
 public:
  explicit Escaper(const std::map<std::string, TreePtr>& src) : src_(src) {}

  Status Run(EscapedSet& out) {
    for (const auto& [name, tree] : src_) {
      auto end = Template(name, Ctx{}, tree->file, 0);
      if (!end) return Unexpected(end.error());
      if (!(*end == Ctx{})) out.non_text_end.insert(name);
    }
    out.trees = std::move(out_);
    return Ok();
  }

 private:
  static std::string KeyFor(const std::string& name, const Ctx& c) {
    if (c == Ctx{}) return name;
    return name + "$" + c.Key();
  }

  // Escapes template name for start context c; gives its end context.
  Expected<Ctx> Template(const std::string& name, Ctx c, const std::string& file, int line) {
    std::string key = KeyFor(name, c);
    if (auto it = ends_.find(key); it != ends_.end()) return it->second;
    auto src = src_.find(name);
    if (src == src_.end()) {
      return Unexpected(Error::Format("views: {}:{}: no such template {:?}", file, line, name));
    }
    // A recursive call: assume the template ends where it starts, checked below.
    ends_[key] = c;
    auto tree = std::make_shared<Tree>();
    tree->name = name;
    tree->file = src->second->file;
    auto end = List(c, src->second->root, &tree->root, *src->second);
    if (!end) return end;
    if (recursed_.count(key) && !(*end == c)) {
      return Unexpected(Error::Format("views: {}: recursive template {:?} does not end in the context it starts in",
                                      tree->file, name));
    }
    ends_[key] = *end;
    out_[key] = tree;
    return *end;
  }

  Error At(const Tree& t, int line, std::string_view msg) const {
    return Error::Format("views: {}:{}: {}", t.file, line, msg);
  }

  Expected<Ctx> List(Ctx c, const NodeList& in, NodeList* out, const Tree& tree) {
    for (const auto& n : in) {
      switch (n->type) {
        case NodeType::kText: {
          auto r = EscapeText(c, n->text);
          if (!r) return Unexpected(At(tree, n->line, r.error().Message()));
          c = *r;
          if (out) out->push_back(n);
          break;
        }
        case NodeType::kAction: {
          if (!n->pipe->decl.empty()) {
            if (out) out->push_back(n);
            break;
          }
          auto copy = std::make_shared<Node>(*n);
          auto r = Action(c, copy->escapers);
          if (!r) return Unexpected(At(tree, n->line, r.error().Message()));
          c = *r;
          if (out) out->push_back(std::move(copy));
          break;
        }
        case NodeType::kIf:
        case NodeType::kWith:
        case NodeType::kRange: {
          if (c.state == State::kTagName) return Unexpected(At(tree, n->line, "action in a tag name"));
          auto copy = std::make_shared<Node>(*n);
          copy->list.clear();
          copy->else_list.clear();
          auto r = Branch(c, *n, *copy, tree);
          if (!r) return r;
          c = *r;
          if (out) out->push_back(std::move(copy));
          break;
        }
        case NodeType::kTemplate: {
          if (c.state == State::kTagName) return Unexpected(At(tree, n->line, "action in a tag name"));
          std::string key = KeyFor(n->text, c);
          if (auto it = ends_.find(key); it != ends_.end() && !out_.count(key)) recursed_.insert(key);
          auto r = Template(n->text, c, tree.file, n->line);
          if (!r) return r;
          c = *r;
          auto copy = std::make_shared<Node>(*n);
          copy->text = key;
          if (out) out->push_back(std::move(copy));
          break;
        }
        case NodeType::kBreak:
        case NodeType::kContinue:
          if (out) out->push_back(n);
          break;
      }
    }
    return c;
  }

  Expected<Ctx> Branch(Ctx c, const Node& n, Node& out, const Tree& tree) {
    const char* kw = n.type == NodeType::kIf ? "if" : n.type == NodeType::kWith ? "with" : "range";
    auto c0 = List(c, n.list, &out.list, tree);
    if (!c0) return c0;
    if (n.type == NodeType::kRange) {
      auto c1 = List(*c0, n.list, nullptr, tree);
      if (!c1) return c1;
      auto j = Join(*c0, *c1);
      if (!j) {
        return Unexpected(At(tree, n.line,
                             fmt::format("on range loop re-entry: {{{{range}}}} body ends in {} but starts in {}",
                                         c1->Describe(), c0->Describe())));
      }
      c0 = *j;
    }
    auto c1 = List(c, n.else_list, &out.else_list, tree);
    if (!c1) return c1;
    auto j = Join(*c0, *c1);
    if (!j) {
      return Unexpected(At(tree, n.line, fmt::format("{{{{{}}}}} branches end in different contexts: {} and {}", kw,
                                                     c0->Describe(), c1->Describe())));
    }
    return *j;
  }

  // The escapers for an action printed in context c, and the context after it.
  static Expected<Ctx> Action(Ctx c, std::vector<Esc>& s) {
    switch (c.state) {
      case State::kURL:
      case State::kCSSDqStr:
      case State::kCSSSqStr:
      case State::kCSSDqURL:
      case State::kCSSSqURL:
      case State::kCSSURL:
        switch (c.url) {
          case URLPart::kNone:
            s.push_back(Esc::kURLFilter);
            [[fallthrough]];
          case URLPart::kPreQuery:
            s.push_back((c.state == State::kCSSDqStr || c.state == State::kCSSSqStr) ? Esc::kCSSStr
                                                                                      : Esc::kURLNormalize);
            break;
          case URLPart::kQueryOrFrag: s.push_back(Esc::kURLEscape); break;
          case URLPart::kUnknown:
            return Unexpected(Error::New("action appears in an ambiguous context within a URL"));
        }
        break;
      case State::kJS:
        s.push_back(Esc::kJSVal);
        c.js = JSCtx::kDivOp;
        break;
      case State::kJSDqStr:
      case State::kJSSqStr:
      case State::kJSTmpl: s.push_back(Esc::kJSStr); break;
      case State::kJSRegexp: s.push_back(Esc::kJSRegexp); break;
      case State::kCSS: s.push_back(Esc::kCSSValue); break;
      case State::kText: s.push_back(Esc::kHTML); break;
      case State::kRCDATA: s.push_back(Esc::kRCDATA); break;
      case State::kAttr: break;
      case State::kTag:
      case State::kAttrName:
      case State::kAfterName:
        c.state = State::kAttrName;
        c.attr = Attr::kNone;
        s.push_back(Esc::kAttrName);
        break;
      case State::kHTMLCmt: s.push_back(Esc::kComment); break;
      case State::kTagName: return Unexpected(Error::New("action in a tag name"));
      case State::kBeforeValue: return Unexpected(Error::New("action in an unquoted attribute value"));
      case State::kJSBlockCmt:
      case State::kJSLineCmt:
      case State::kCSSBlockCmt:
      case State::kCSSLineCmt: return Unexpected(Error::New("action inside a JS or CSS comment"));
      case State::kError: return Unexpected(Error::New(c.err ? c.err : "bad HTML"));
    }
    switch (c.delim) {
      case Delim::kNone: break;
      case Delim::kSpaceOrTagEnd: return Unexpected(Error::New("action in an unquoted attribute value"));
      default: s.push_back(Esc::kAttr);
    }
    return c;
  }

  const std::map<std::string, TreePtr>& src_;
  std::map<std::string, TreePtr> out_;
  std::map<std::string, Ctx> ends_;
  std::set<std::string> recursed_;
};

// ---- run-time escapers

constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr std::string_view kFiltered = "ZgotmplZ";

void HTMLEscapeInto(std::string& out, std::string_view s) {
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {'&', '<', '>', '"', '\'', '\0'}) t[c] = true;
    return t;
  }();
  size_t last = 0;
  const char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (!kSpecial[c]) continue;
    out.append(p + last, i - last);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += "\xEF\xBF\xBD"; break;
    }
    last = i + 1;
  }
  out.append(p + last, s.size() - last);
}

bool URLSchemeSafe(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  size_t stop = s.find_first_of("/?#");
  if (stop != std::string_view::npos && stop < colon) return true;
  std::string scheme = ToLower(s.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

void URLProcess(std::string& out, std::string_view s, bool norm) {
  for (unsigned char c : s) {
    bool keep = IsAlnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
    if (!keep && norm) keep = std::strchr("!#$&*+,/:;=?@[]%", c) != nullptr && c != 0;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

void JSStrEscapeInto(std::string& out, std::string_view s, bool regexp) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\f': out += "\\f"; continue;
      case '\b': out += "\\b"; continue;
      case '/': out += "\\/"; continue;
      case '"': case '\'': case '`': case '<': case '>': case '&': case '+': case '$': case '=':
        out += "\\u00";
        out += kLowerHex[c >> 4];
        out += kLowerHex[c & 15];
        continue;
      default: break;
    }
    if (regexp && std::strchr("^.*?()[]{}|", c) && c != 0) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += kLowerHex[c >> 4];
      out += kLowerHex[c & 15];
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
}

void JSValInto(std::string& out, const Value& v) {
  if (v.IsTrusted(Trust::kJS)) {
    out += v.AsString();
    return;
  }
  std::string j;
  if (v.IsTrusted(Trust::kJSStr)) {
    j = "\"" + v.AsString() + "\"";
  } else {
    v.AppendJSON(j);
  }
  // A space keeps a value from merging with the token before or after it.
  bool pad = !j.empty() && (IsJSIdentPart(j.front()) || IsJSIdentPart(j.back()) || j.front() == '-' || j.front() == '.');
  if (pad) out += ' ';
  out += j;
  if (pad) out += ' ';
}

bool CSSValueSafe(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) continue;
    if (IsAlnum(static_cast<char>(c))) continue;
    if (std::strchr(" \t#%+,-._", c) && c != 0) continue;
    return false;
  }
  std::string l = ToLower(s);
  if (l.find("expression") != std::string::npos || l.find("mozbinding") != std::string::npos) return false;
  return true;
}

void CSSEscapeInto(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || IsAlnum(static_cast<char>(c)) || c == ' ' || c == '-' || c == '_' || c == '.' || c == ',' ||
        c == '#' || c == '%') {
      out += static_cast<char>(c);
      continue;
    }
    out += '\\';
    if (c >= 16) out += kLowerHex[c >> 4];
    out += kLowerHex[c & 15];
    // A hex digit or space after the escape would be read as part of it.
    if (i + 1 < s.size()) {
      char n = s[i + 1];
      if (IsSpace(n) || (n >= '0' && n <= '9') || (Lower(n) >= 'a' && Lower(n) <= 'f')) out += ' ';
    }
  }
}

// One escaper. v is given to the first escaper of a chain (its trust counts);
// later ones see only the text s.
void Apply(std::string& out, Esc e, const Value* v, std::string_view s) {
  auto trusted = [&](Trust k) { return v != nullptr && v->IsTrusted(k); };
  switch (e) {
    case Esc::kHTML:
      if (trusted(Trust::kHTML)) {
        out += s;
      } else {
        HTMLEscapeInto(out, s);
      }
      return;
    case Esc::kRCDATA:
    case Esc::kAttr: HTMLEscapeInto(out, s); return;
    case Esc::kAttrName:
      if (trusted(Trust::kHTMLAttr)) {
        out += s;
      } else {
        out += kFiltered;
      }
      return;
    case Esc::kComment: return;
    case Esc::kURLFilter:
      if (trusted(Trust::kURL) || URLSchemeSafe(s)) {
        out += s;
      } else {
        out += "#";
        out += kFiltered;
      }
      return;
    case Esc::kURLNormalize: URLProcess(out, s, true); return;
    case Esc::kURLEscape: URLProcess(out, s, trusted(Trust::kURL)); return;
    case Esc::kJSVal:
      if (v) {
        JSValInto(out, *v);
      } else {
        JSValInto(out, Value(s));
      }
      return;
    case Esc::kJSStr:
      if (trusted(Trust::kJSStr)) {
        out += s;
      } else {
        JSStrEscapeInto(out, s, false);
      }
      return;
    case Esc::kJSRegexp:
      if (s.empty()) {
        out += "(?:)";
      } else {
        JSStrEscapeInto(out, s, true);
      }
      return;
    case Esc::kCSSValue:
      if (trusted(Trust::kCSS) || CSSValueSafe(s)) {
        out += s;
      } else {
        out += kFiltered;
      }
      return;
    case Esc::kCSSStr: CSSEscapeInto(out, s); return;
  }
}

}  // namespace

void EscapeHTML(std::string& out, std::string_view s) { HTMLEscapeInto(out, s); }
void EscapeJSStr(std::string& out, std::string_view s) { JSStrEscapeInto(out, s, false); }
void EscapeURLQuery(std::string& out, std::string_view s) { AppendQueryEscaped(out, s); }

void Emit(std::string& out, const Value& v, const std::vector<Esc>& chain, std::string (&scratch)[2]) {
  if (chain.empty()) {
    v.AppendTo(out);
    return;
  }
  std::string holder;
  std::string_view s;
  if (v.IsText()) {
    s = v.AsString();
  } else if (chain[0] != Esc::kJSVal) {
    v.AppendTo(holder);
    s = holder;
  }
  if (chain.size() == 1) {
    Apply(out, chain[0], &v, s);
    return;
  }
  std::string& a = scratch[0];
  std::string& b = scratch[1];
  a.clear();
  Apply(a, chain[0], &v, s);
  for (size_t i = 1; i + 1 < chain.size(); ++i) {
    b.clear();
    Apply(b, chain[i], nullptr, a);
    std::swap(a, b);
  }
  Apply(out, chain.back(), nullptr, a);
}

Expected<EscapedSet> EscapeSet(const std::map<std::string, TreePtr>& trees) {
  EscapedSet out;
  Escaper e(trees);
  ORVALO_TRY(e.Run(out));
  return out;
}

namespace {
Status CheckList(const NodeList& list, const std::map<std::string, TreePtr>& trees, const Tree& t) {
  for (const auto& n : list) {
    if (n->type == NodeType::kTemplate && !trees.count(n->text)) {
      return Unexpected(Error::Format("views: {}:{}: no such template {:?}", t.file, n->line, n->text));
    }
    ORVALO_TRY(CheckList(n->list, trees, t));
    ORVALO_TRY(CheckList(n->else_list, trees, t));
  }
  return Ok();
}
}  // namespace

Status CheckReferences(const std::map<std::string, TreePtr>& trees) {
  for (const auto& [name, t] : trees) ORVALO_TRY(CheckList(t->root, trees, *t));
  return Ok();
}

}  // namespace orvalo::views::detail
