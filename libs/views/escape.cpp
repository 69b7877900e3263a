// Contextual escaping at compile time: the literal text of a template is run
// through a model of the browser's HTML tokenizer and of its JavaScript and CSS
// scanners, and each action gets the escapers for the place it prints into.
// Where the model cannot tell what the browser will do, the template is
// refused rather than guessed at.

#include "libs/core/strings.h"
#include "libs/views/escape.h"
#include "libs/views/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

namespace orvalo::views::detail {

namespace {

// The values index kStateNames and are printed as numbers by Ctx::Key, so a new state needs its
// name at the same place in that table.
enum class State : uint8_t {
  kText,
  kTagName,  // inside or right before a tag name
  kTag,
  kAttrName,
  kAfterName,
  kBeforeValue,
  kHTMLCmt,  // comments, bogus comments and declarations
  kRCDATA,   // content of <textarea>, <title> and the raw-text elements
  kAttr,
  kURL,
  kMetaDelay,  // <meta http-equiv=refresh content=...> before its URL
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
    "Text",     "TagName",  "Tag",      "AttrName", "AfterName", "BeforeValue", "HTMLCmt",    "RCDATA",
    "Attr",     "URL",      "MetaDelay", "JS",      "JSDqStr",   "JSSqStr",     "JSTmpl",     "JSRegexp",
    "JSBlockCmt", "JSLineCmt", "CSS",   "CSSDqStr", "CSSSqStr",  "CSSDqURL",    "CSSSqURL",   "CSSURL",
    "CSSBlockCmt", "CSSLineCmt", "Error"};

// How the attribute value being read was opened. kNone means the scanner is outside any value,
// which is the main fork in AfterTextIn; kSpaceOrTagEnd is an unquoted value.
enum class Delim : uint8_t { kNone, kDouble, kSingle, kSpaceOrTagEnd };
// How far into a URL the text has come, by which Action picks the escapers. kNone is the very
// start. kUnknown comes from branches that disagree, or from a refresh text that stops inside
// "url=".
enum class URLPart : uint8_t { kNone, kPreQuery, kQueryOrFrag, kUnknown };
// What a '/' here means. After '.', '?.' or '#' a word is a property name, so
// it divides even when it is spelt like a keyword.
enum class JSCtx : uint8_t { kRegexp, kDivOp, kUnknown, kAfterDot };
// "-->" opens a comment only at the start of a line, "#!" only at the start of a script.
enum class JSLine : uint8_t { kMid, kLineStart, kScriptStart, kUnknown };
// What a '{' here opens: a block (at a statement's start, after ')', '=>' and
// words like "else") or an object literal (in an expression). It decides what
// a '/' after the matching '}' means.
enum class JSBrace : uint8_t { kBlock, kObject, kUnknown };
// What an attribute's value holds. AttrStartState gives most of the kinds that carry code or a URL
// a scanner of their own. kScriptType, kHTTPEquiv and kMetaContent are read as plain text instead
// and judged in AfterTextIn once the value ends.
enum class Attr : uint8_t { kNone, kScript, kScriptType, kStyle, kURL, kHTTPEquiv, kMetaContent, kRefresh, kSrcdoc };
// Elements whose content or attributes need care. The values index kElementNames, so both must
// keep the same order.
enum class Element : uint8_t {
  kNone,
  kScript,
  kStyle,
  kTextarea,
  kTitle,
  kXmp,
  kIframe,
  kNoembed,
  kNoframes,
  kNoscript,
  kPlaintext,
  kMeta,        // no content; its attributes matter
  kScriptText,  // a <script> of a type that is not JavaScript (a client-side template)
};
constexpr const char* kElementNames[] = {"",       "script",  "style",    "textarea", "title",     "xmp",
                                         "iframe", "noembed", "noframes", "noscript", "plaintext", "meta",
                                         "script"};

// The HTML tokenizer's own states where they matter: inside comments, and in
// raw-text content the steps towards its end tag, including the escaped states
// "<!--" opens inside <script>. The ...MaybeDash states follow an action whose
// value may end in dashes, so that a '>' right after it is ambiguous.
enum class Markup : uint8_t {
  kNone,  // comment body, or the plain data of raw text
  kCmtStart,
  kBogus,
  kDataLt,
  kEndTagOpen,
  kEndTagName,
  kEscStart,
  kEscStartDash,
  kEsc,
  kEscDash,
  kEscDashDash,
  kEscMaybeDash,
  kEscLt,
  kEscEndTagOpen,
  kEscEndTagName,
  kDblStart,
  kDbl,
  kDblDash,
  kDblDashDash,
  kDblMaybeDash,
  kDblLt,
  kDblEnd,
};

// What a <meta> tag's attributes said so far.
// Ordered from the least to the most careful reading of a content attribute.
enum class Meta : uint8_t { kPlain, kNone, kContentDyn, kRefresh };

// The text ends inside a token that the next node could finish. kToken:
// control nodes could, values cannot; kMarkup: neither may follow.
enum class Cut : uint8_t { kNone, kToken, kScriptMarkup, kMarkup };

// Ctx::braces is copied with each context and becomes part of its key, so TJS and TJSTmpl refuse
// deeper nesting.
constexpr size_t kMaxBraces = 250;

// What the model knows at one point of a template. Transitions take one by value and return the
// next. A default Ctx means plain HTML text, which Run and KeyFor rely on. A new field that
// affects scanning must join both operator== and Key, or two different contexts would share one
// escaped copy of a template.
struct Ctx {
  State state = State::kText;
  Delim delim = Delim::kNone;
  URLPart url = URLPart::kNone;
  JSCtx js = JSCtx::kRegexp;
  JSLine line = JSLine::kMid;
  JSBrace brace = JSBrace::kBlock;
  Attr attr = Attr::kNone;
  Element element = Element::kNone;
  Markup markup = Markup::kNone;
  uint8_t mlen = 0;  // letters of an element name matched in markup
  Meta meta = Meta::kNone;
  Cut cut = Cut::kNone;
  bool dyn = false;    // the attribute value holds actions
  // The open braces of a script: 'b' a block, 'o' an object literal, '?'
  // either, '$' the ${ of a template literal.
  std::string braces;
  // Inside a <script> that is not JavaScript: the escaper reads its content as
  // HTML, while the browser ends it as script data, followed in omarkup.
  bool script_text = false;
  Markup omarkup = Markup::kNone;
  uint8_t omlen = 0;
  // The text starts at a seam: what stands before it is not known letter by
  // letter (it follows an {{if}}, or a CSS value), so a word or a run of '+'
  // or '-' at its start may continue one from before. Set for the first step
  // of a text only; not part of the context.
  bool seam = false;
  // Points at a string literal and goes with State::kError; it takes no part in comparisons.
  const char* err = nullptr;

  bool operator==(const Ctx& o) const {
    return state == o.state && delim == o.delim && url == o.url && js == o.js && line == o.line &&
           brace == o.brace && attr == o.attr &&
           element == o.element && markup == o.markup && mlen == o.mlen && meta == o.meta && cut == o.cut &&
           dyn == o.dyn && braces == o.braces && script_text == o.script_text && omarkup == o.omarkup &&
           omlen == o.omlen;
  }
  // Names the escaped copy of a template for this start context, from the same fields that
  // operator== compares. The start of a script's content reads 11.0.0.0.2.0.0.1.0.0.1.0.0: state
  // kJS, line kScriptStart, element kScript, meta kNone. Braces and script_text are added only
  // when present.
  std::string Key() const {
    std::string k = fmt::format("{}.{}.{}.{}.{}.{}.{}.{}.{}.{}.{}.{}.{}", static_cast<int>(state),
                                static_cast<int>(delim), static_cast<int>(url), static_cast<int>(js),
                                static_cast<int>(line), static_cast<int>(brace),
                                static_cast<int>(attr), static_cast<int>(element), static_cast<int>(markup), mlen,
                                static_cast<int>(meta), static_cast<int>(cut), dyn ? 1 : 0);
    if (!braces.empty()) k += "." + braces;
    if (script_text) k += fmt::format("/{}.{}", static_cast<int>(omarkup), omlen);
    return k;
  }
  // Wording for error messages. It shows only state, quoting, element and template literal depth,
  // so two contexts that differ elsewhere can read alike.
  std::string Describe() const {
    std::string s = fmt::format("{{{}", kStateNames[static_cast<int>(state)]);
    if (delim != Delim::kNone) s += delim == Delim::kDouble ? " quoted" : delim == Delim::kSingle ? " single-quoted" : " unquoted";
    if (element != Element::kNone) s += fmt::format(" in <{}>", kElementNames[static_cast<int>(element)]);
    if (size_t n = std::count(braces.begin(), braces.end(), '$'); n > 0) s += fmt::format(" in ${{ }} of depth {}", n);
    return s + "}";
  }
};

// Errors travel as a context, so transitions need no second result. Callers must test for
// State::kError before they use the other fields.
Ctx ErrorCtx(const char* msg) {
  Ctx c;
  c.state = State::kError;
  c.err = msg;
  return c;
}

bool IsHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
std::string LowerStr(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = AsciiLower(c);
  return r;
}
// Folds ASCII letters only, which is how HTML compares names; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

size_t EatSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsHTMLSpace(s[i])) ++i;
  return i;
}

// White space of JavaScript beyond ASCII (the Zs category and U+FEFF).
bool IsJSSpaceRune(uint32_t r) {
  return r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F || r == 0x205F || r == 0x3000 ||
         r == 0xFEFF;
}
bool IsJSLineEndRune(uint32_t r) { return r == 0x2028 || r == 0x2029; }

Element ElementByName(std::string_view name) {
  // Starts at 1 to pass over kNone's empty name. "script" stands in the table twice and the first
  // entry wins, so kScriptText is never found by name; AfterTextIn sets it once the type attribute
  // is known.
  for (int e = 1; e < static_cast<int>(std::size(kElementNames)); ++e) {
    if (EqualFold(name, kElementNames[e])) return static_cast<Element>(e);
  }
  return Element::kNone;
}

// kMeta has no content, and kScriptText is left out because its content is walked as HTML under
// script_text.
bool HasRawContent(Element e) { return e != Element::kNone && e != Element::kMeta && e != Element::kScriptText; }

// A tag name runs to white space, '/' or '>'.
size_t EatTagName(std::string_view s, size_t i) {
  while (i < s.size() && !IsHTMLSpace(s[i]) && s[i] != '/' && s[i] != '>') ++i;
  return i;
}

// Attribute names end at space, '=', '>' and '/' (quotes and '<', which
// browsers take into the name, are refused).
size_t EatAttrName(std::string_view s, size_t i, bool* bad) {
  *bad = false;
  for (size_t j = i; j < s.size(); ++j) {
    char c = s[j];
    if (IsHTMLSpace(c) || c == '=' || c == '>' || c == '/') return j;
    if (c == '"' || c == '\'' || c == '<') {
      *bad = true;
      return j;
    }
  }
  return s.size();
}

// A "data-" prefix or a namespace is dropped first, so data-href and xlink:href both count as
// href. An xmlns: name is settled before its prefix is cut, since its value is a URL whatever
// follows the colon.
Attr AttrType(std::string name) {
  name = LowerStr(name);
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
  // The document of an <iframe>: the model does not follow HTML inside an attribute.
  if (name == "srcdoc") return Attr::kSrcdoc;
  // From here on the spelling decides. Names starting with "on" are taken as event handlers, and
  // names containing src, uri or url as URLs: data-thumb-url is cut to thumb-url and read as a
  // URL.
  if (name.starts_with("on")) return Attr::kScript;
  if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("url") != std::string::npos) {
    return Attr::kURL;
  }
  return Attr::kNone;
}

// Names that mean something special on one element come before the general rules. A meta's content
// is read as a refresh only if http-equiv came earlier in the tag; for the other order AfterTextIn
// compares the two when http-equiv ends.
Attr AttrFor(const Ctx& c, std::string_view name) {
  if (c.element == Element::kScript && EqualFold(name, "type")) return Attr::kScriptType;
  if (c.element == Element::kMeta) {
    if (EqualFold(name, "http-equiv")) return Attr::kHTTPEquiv;
    if (EqualFold(name, "content")) return c.meta == Meta::kRefresh ? Attr::kRefresh : Attr::kMetaContent;
  }
  return AttrType(std::string(name));
}

bool IsJSType(std::string_view t) {
  std::string s = LowerStr(t);
  // Parameters and surrounding blanks do not count: " text/javascript ; charset=utf-8" still
  // matches. An empty type matches as well, and so do the JSON types, whose content then goes
  // through the JavaScript scanner.
  if (auto semi = s.find(';'); semi != std::string::npos) s.resize(semi);
  while (!s.empty() && IsHTMLSpace(s.back())) s.pop_back();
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

// Named character references whose text matters to the scanners of attribute
// values: ASCII punctuation, white space and line breaks. Any other named
// reference stands for a letter or symbol and is read as 'x'.
std::string_view NamedReference(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kRefs = {
      {"Tab", "\t"},       {"NewLine", "\n"},     {"excl", "!"},       {"quot", "\""},      {"QUOT", "\""},
      {"num", "#"},        {"dollar", "$"},       {"percnt", "%"},     {"amp", "&"},        {"AMP", "&"},
      {"apos", "'"},       {"lpar", "("},         {"rpar", ")"},       {"ast", "*"},        {"midast", "*"},
      {"plus", "+"},       {"comma", ","},        {"period", "."},     {"sol", "/"},        {"colon", ":"},
      {"semi", ";"},       {"lt", "<"},           {"LT", "<"},         {"equals", "="},     {"gt", ">"},
      {"GT", ">"},         {"quest", "?"},        {"commat", "@"},     {"lsqb", "["},       {"lbrack", "["},
      {"bsol", "\\"},      {"rsqb", "]"},         {"rbrack", "]"},     {"Hat", "^"},        {"lowbar", "_"},
      {"UnderBar", "_"},   {"grave", "`"},        {"DiacriticalGrave", "`"}, {"lcub", "{"}, {"lbrace", "{"},
      {"verbar", "|"},     {"vert", "|"},         {"VerticalLine", "|"}, {"rcub", "}"},     {"rbrace", "}"},
      {"nbsp", "\u00a0"},  {"NonBreakingSpace", "\u00a0"}, {"ensp", "\u2002"}, {"emsp", "\u2003"},
      {"emsp13", "\u2004"}, {"emsp14", "\u2005"}, {"numsp", "\u2007"}, {"puncsp", "\u2008"}, {"thinsp", "\u2009"},
      {"ThinSpace", "\u2009"}, {"hairsp", "\u200a"}, {"VeryThinSpace", "\u200a"}, {"MediumSpace", "\u205f"},
      {"ThickSpace", "\u205f\u200a"}, {"nvlt", "<\u20d2"}, {"nvgt", ">\u20d2"}, {"bne", "=\u20e5"},
      {"fjlig", "fj"},
  };
  // An empty view means the name is not listed, which DecodeEntities turns into 'x'. Other views
  // point into the static map and stay valid.
  auto it = kRefs.find(name);
  return it == kRefs.end() ? std::string_view() : std::string_view(it->second);
}

// Decodes the character references of an attribute value as the browser does,
// as far as the scanners of its content can tell the difference.
std::string DecodeEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      bool hex = j + 1 < s.size() && (s[j + 1] == 'x' || s[j + 1] == 'X');
      size_t k = j + (hex ? 2 : 1);
      size_t start = k;
      uint32_t cp = 0;
      bool big = false;
      while (k < s.size() && (hex ? std::isxdigit(static_cast<unsigned char>(s[k])) != 0 : IsAsciiDigit(s[k]))) {
        char d = AsciiLower(s[k]);
        // Digits build the code point from the left: 27 in hex gives 2, then 2 * 16 + 7 = 39, the
        // apostrophe.
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(IsAsciiDigit(d) ? d - '0' : d - 'a' + 10);
        // Pinned instead of growing on, so a long run of digits cannot wrap around uint32_t and
        // come out as some ordinary character. The flag remembers the overflow.
        if (cp > 0x10FFFF) big = true, cp = 0x110000;
        ++k;
      }
      // No digits followed, so the '&' is plain text and the loop goes on at the '#'.
      if (k == start) {
        out += s[i];
        continue;
      }
      // Zero, surrogates and numbers beyond Unicode become U+FFFD, as HTML prescribes.
      if (big || cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
      if (cp >= 0x80 && cp <= 0x9F) cp = 0xFFFD;  // windows-1252 symbols: none of them matter
      AppendUTF8(out, cp);
      // Left on the last character taken, because the loop's ++i steps past it. Numeric references
      // work without their ';' as well.
      i = (k < s.size() && s[k] == ';') ? k : k - 1;
      continue;
    }
    size_t k = j;
    while (k < s.size() && IsAsciiAlnum(s[k])) ++k;
    std::string_view name = s.substr(j, k - j);
    if (name.empty() || !IsAsciiAlpha(name[0])) {
      out += s[i];
      continue;
    }
    if (k < s.size() && s[k] == ';') {
      std::string_view text = NamedReference(name);
      out += text.empty() ? std::string_view("x") : text;
      i = k;
      continue;
    }
    // Without ';' only the legacy names are references, and in attribute
    // values not when a letter, digit or '=' follows.
    static const std::map<std::string, std::string, std::less<>> kLegacy = {
        {"amp", "&"}, {"AMP", "&"}, {"lt", "<"}, {"LT", "<"}, {"gt", ">"},
        {"GT", ">"},  {"quot", "\""}, {"QUOT", "\""}, {"nbsp", "\u00a0"}};
    bool decoded = false;
    // The name covers the whole run of letters and digits, so a shorter prefix always has one of
    // them after it and is given up. "&lt" before a space gives '<', while "&ltx" and "&lt=" stay
    // as written.
    for (size_t n = name.size(); n > 0; --n) {
      auto it = kLegacy.find(name.substr(0, n));
      if (it == kLegacy.end()) continue;
      size_t after = j + n;
      if (after < s.size() && (IsAsciiAlnum(s[after]) || s[after] == '=')) break;
      out += it->second;
      i = after - 1;
      decoded = true;
      break;
    }
    if (!decoded) out += s[i];
  }
  return out;
}

// ---- transitions: each consumes a prefix of s and gives the context after it.

using Transition = std::pair<Ctx, size_t>;

// Declarations, "<?" and malformed end tags: they run to the first '>' whatever stands between,
// dashes included.
Ctx Bogus() {
  Ctx n;
  n.state = State::kHTMLCmt;
  n.markup = Markup::kBogus;
  return n;
}

// Finds the next '<' that really opens markup. One before a blank or a digit, as in "a < b", is
// plain text and the search goes on. Markup gets a fresh Ctx, so nothing of the old context leaks
// into it; AfterText puts script_text back afterwards.
Transition TText(Ctx c, std::string_view s) {
  size_t k = 0;
  while (true) {
    size_t i = s.find('<', k);
    if (i == std::string_view::npos) return {c, s.size()};
    size_t j = i + 1;
    Ctx n;
    if (j == s.size()) {
      n.state = State::kTagName;
      return {n, s.size()};
    }
    char ch = s[j];
    if (ch == '!') {
      if (s.substr(j + 1).starts_with("--")) {
        n.state = State::kHTMLCmt;
        n.markup = Markup::kCmtStart;
        // j is at the '!', so this is just past the two dashes.
        return {n, j + 3};
      }
      // "<!" or "<!-" may still become a comment.
      if (j + 1 == s.size() || (s[j + 1] == '-' && j + 2 == s.size())) {
        c.cut = Cut::kMarkup;
        return {c, s.size()};
      }
      return {Bogus(), j + 1};
    }
    if (ch == '?') return {Bogus(), j};
    bool end = false;
    if (ch == '/') {
      if (j + 1 == s.size()) {
        n.state = State::kTagName;
        return {n, s.size()};
      }
      if (s[j + 1] == '>') {  // "</>" is dropped
        k = j + 2;
        continue;
      }
      if (!IsAsciiAlpha(s[j + 1])) return {Bogus(), j + 1};
      end = true;
      // Steps over the '/' so that EatTagName starts on the name's first letter.
      ++j;
    } else if (!IsAsciiAlpha(ch)) {
      k = j;
      continue;
    }
    size_t t = EatTagName(s, j);
    // A name that reaches the end of the text may go on in the next node, so it stays in kTagName,
    // where Action refuses to print. An end tag records no element, so its '>' leads back to plain
    // text.
    n.state = t == s.size() ? State::kTagName : State::kTag;
    n.element = end ? Element::kNone : ElementByName(s.substr(j, t - j));
    return {n, t};
  }
}

// When the text starts with a delimiter, j is 0 and only the state changes. EscapeText accepts a
// step that takes nothing as long as the context moves.
Transition TTagName(Ctx c, std::string_view s) {
  size_t j = EatTagName(s, 0);
  if (j < s.size()) c.state = State::kTag;
  return {c, j};
}

// The context of an element's content once its start tag ends.
Ctx ContentCtx(Element e) {
  Ctx n;
  n.element = e;
  switch (e) {
    case Element::kScript:
      n.state = State::kJS;
      n.line = JSLine::kScriptStart;
      break;
    case Element::kStyle: n.state = State::kCSS; break;
    // The content is read as HTML from here on, and script_text makes AfterText watch for the end
    // tag that closes the surrounding script.
    case Element::kScriptText: n.script_text = true; [[fallthrough]];
    case Element::kNone:
    case Element::kMeta: n.element = Element::kNone; break;
    default: n.state = State::kRCDATA; break;
  }
  return n;
}

// Takes one piece for each call: a '>', a '/', or the name of the next attribute. A name gets a
// fresh Ctx with only element and meta carried over, so what the previous value left behind does
// not reach the next one.
Transition TTag(Ctx c, std::string_view s) {
  size_t i = EatSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  if (s[i] == '>') return {ContentCtx(c.element), i + 1};
  if (s[i] == '/') {
    // HTML ignores "/>" on elements that have content: <script/> opens a script.
    if (i + 1 < s.size() && s[i + 1] == '>') return {ContentCtx(c.element), i + 2};
    return {c, i + 1};
  }
  bool bad;
  size_t j = EatAttrName(s, i, &bad);
  // i == j means an empty name, as for a stray '='. Going on would take no text at all, so it is
  // an error.
  if (bad || i == j) return {ErrorCtx("malformed attribute name in tag"), s.size()};
  Ctx n;
  n.element = c.element;
  n.meta = c.meta;
  n.attr = AttrFor(c, s.substr(i, j - i));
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

// Without a '=' the attribute has no value. The character found belongs to whatever comes next in
// the tag, so it is left for TTag.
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
    case Attr::kRefresh: return State::kMetaDelay;
    default: return State::kAttr;
  }
}

// Resets what the content scanners track but keeps attr, element and meta, which AfterTextIn needs
// when the value ends.
Ctx StartValue(Ctx c, Delim d) {
  c.state = AttrStartState(c.attr);
  c.delim = d;
  c.url = URLPart::kNone;
  c.js = JSCtx::kRegexp;
  // An event handler's body is compiled after a line break.
  c.line = JSLine::kLineStart;
  c.brace = JSBrace::kBlock;
  c.braces.clear();
  c.dyn = false;
  c.mlen = 0;
  return c;
}

Transition TBeforeValue(Ctx c, std::string_view s) {
  size_t i = EatSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  // An unquoted value begins on the current character, so only a quote is stepped over. For "a=>"
  // the value is empty, and AfterTextIn ends it at the '>' at once.
  Delim d = Delim::kSpaceOrTagEnd;
  if (s[i] == '"') {
    d = Delim::kDouble;
    ++i;
  } else if (s[i] == '\'') {
    d = Delim::kSingle;
    ++i;
  }
  return {StartValue(c, d), i};
}

Transition THTMLCmt(Ctx c, std::string_view s) {
  if (c.markup == Markup::kBogus) {
    size_t i = s.find('>');
    if (i == std::string_view::npos) return {c, s.size()};
    return {Ctx{}, i + 1};
  }
  if (c.markup == Markup::kCmtStart) {
    // "<!-->" and "<!--->" are whole comments.
    if (s[0] == '>') return {Ctx{}, 1};
    if (s.starts_with("->")) return {Ctx{}, 2};
    c.markup = Markup::kNone;
    // A '>' next would end the comment as "<!--->", so the start stays open and the cut keeps any
    // other node from following.
    if (s == "-") {
      c.markup = Markup::kCmtStart;
      c.cut = Cut::kMarkup;
      return {c, 1};
    }
  }
  // A comment ends at "-->" or "--!>".
  size_t k = 0;
  while (true) {
    size_t p = s.find('-', k);
    if (p == std::string_view::npos) return {c, s.size()};
    size_t q = p;
    while (q < s.size() && s[q] == '-') ++q;
    // Any run of two or more dashes may close the comment, so "--->" does too. If the text stops
    // after a dash or after "--!", what follows could complete the end, hence the cut. Otherwise
    // the search resumes behind the whole run.
    if (q - p >= 2) {
      if (q < s.size() && s[q] == '>') return {Ctx{}, q + 1};
      if (q + 1 < s.size() && s[q] == '!' && s[q + 1] == '>') return {Ctx{}, q + 2};
      if (q == s.size() || (s[q] == '!' && q + 1 == s.size())) {
        c.cut = Cut::kMarkup;
        return {c, s.size()};
      }
    } else if (q == s.size()) {
      c.cut = Cut::kMarkup;
      return {c, s.size()};
    }
    k = q;
  }
}

// Raw text and plain attribute values have no inner structure to follow. Their end is found by
// ScanRaw or by the search for the delimiter in AfterTextIn.
Transition TNop(Ctx c, std::string_view s) { return {c, s.size()}; }

// A '?' or '#' puts the rest of the URL in its query or fragment, and no later text leads back.
// Other text moves kNone to kPreQuery unless it is all blank, so an action after leading blanks
// still stands at the URL's start. kUnknown stays until a '?' or '#' settles it.
Transition TURL(Ctx c, std::string_view s) {
  if (s.find_first_of("#?") != std::string_view::npos) {
    c.url = URLPart::kQueryOrFrag;
  } else if (EatSpace(s, 0) != s.size() && c.url == URLPart::kNone) {
    c.url = URLPart::kPreQuery;
  }
  return {c, s.size()};
}

// The delay of a refresh: blanks, digits and dots, then white space, ';' or ','
// lead to its URL, optionally after "url=" and a quote. Anything else makes the
// browser ignore the refresh. mlen tells whether the delay has begun.
Transition TMetaDelay(Ctx c, std::string_view s) {
  size_t i = 0;
  for (; i < s.size(); ++i) {
    if (IsAsciiDigit(s[i]) || s[i] == '.') {
      c.mlen = 1;
    } else if (!(IsHTMLSpace(s[i]) && c.mlen == 0)) {
      break;
    }
  }
  if (i == s.size()) return {c, i};
  char ch = s[i];
  if (!(ch == ';' || ch == ',' || IsHTMLSpace(ch))) {
    c.state = State::kAttr;
    c.mlen = 0;
    return {c, s.size()};
  }
  // For "5; url=/a" i stops at the ';' and j lands on the 'u'. The word and the '=' are then
  // matched, and k ends on the '/', where the URL begins.
  size_t j = EatSpace(s, i);
  if (j < s.size() && (s[j] == ';' || s[j] == ',')) j = EatSpace(s, j + 1);
  c.state = State::kURL;
  c.url = URLPart::kNone;
  c.mlen = 0;
  // "url" and "=" may stand before the URL; a text that stops inside them
  // leaves it open where the URL starts.
  auto open = [&c, &s] {
    c.url = URLPart::kUnknown;
    c.cut = Cut::kToken;
    return Transition{c, s.size()};
  };
  size_t k = j;
  constexpr std::string_view kWord = "url";
  size_t m = 0;
  while (m < kWord.size() && k < s.size() && AsciiLower(s[k]) == kWord[m]) ++m, ++k;
  // No "url" word: the address begins right at j.
  if (m == 0) return {c, j};
  if (m < kWord.size()) return k < s.size() ? Transition{c, j} : open();  // "ux..." is the URL itself
  k = EatSpace(s, k);
  if (k == s.size()) return open();
  if (s[k] != '=') return {c, j};
  k = EatSpace(s, k + 1);
  if (k < s.size() && (s[k] == '\'' || s[k] == '"')) ++k;
  return {c, k};
}

// Words after which an expression begins, so that a '/' opens a regexp: "return /x/" against "a
// /x/".
bool IsRegexpPrecederKeyword(std::string_view w) {
  static const std::set<std::string, std::less<>> kWords = {
      "await", "break",      "case",   "continue", "delete", "do",   "else", "finally",
      "in",    "instanceof", "return", "throw",    "try",    "typeof", "void", "yield"};
  return kWords.count(w) > 0;
}

// A backslash and bytes from 0x80 up count as parts of a name, since identifiers may hold Unicode
// escapes and letters beyond ASCII.
bool IsWordByte(unsigned char c) { return IsAsciiAlnum(static_cast<char>(c)) || c == '_' || c == '$' || c == '\\' || c >= 0x80; }

// The end of the word or number at s[i].
size_t EatJSWord(std::string_view s, size_t i) {
  // A number may hold dots and a signed exponent, a word may not: "1.5e+3" is one token, while
  // "a.b" stops at the dot.
  bool number = IsAsciiDigit(s[i]) || s[i] == '.';
  size_t j = i;
  while (j < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[j]);
    if (c >= 0x80) {
      size_t len;
      uint32_t r = DecodeUTF8(s, j, &len);
      if (IsJSSpaceRune(r) || IsJSLineEndRune(r)) break;
      j += len;
      continue;
    }
    if (IsWordByte(c) || (number && c == '.')) {
      ++j;
      continue;
    }
    // The 0x test keeps a hex digit from passing for an exponent: "0xe+1" is the number 0xe, a
    // plus and a 1.
    if (number && (c == '+' || c == '-') && (s[j - 1] == 'e' || s[j - 1] == 'E') && !(s[i] == '0' && j > i + 1 && AsciiLower(s[i + 1]) == 'x')) {
      ++j;
      continue;
    }
    break;
  }
  return j;
}

// Reads code token by token, keeping just what is needed to judge the next '/' (js), the next '{'
// (brace) and the comments that depend on the line start (line). It runs on through words and
// punctuation and returns when another scanner must take over, the text ends, or the reading is
// ambiguous.
Transition TJS(Ctx c, std::string_view s) {
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char ch = static_cast<unsigned char>(s[i]);
    if (c.line == JSLine::kScriptStart || c.line == JSLine::kUnknown) {
      if (ch == '#') {
        // The '!' could still follow. Until then the '#' is read as elsewhere in this function, as
        // the start of a private name.
        if (i + 1 == n) {
          c.cut = Cut::kToken;
          c.js = JSCtx::kAfterDot;
          c.line = JSLine::kMid;
          return {c, n};
        }
        if (s[i + 1] == '!') {
          if (c.line == JSLine::kUnknown) return {ErrorCtx("'#!' may or may not start the script"), n};
          c.state = State::kJSLineCmt;
          c.line = JSLine::kMid;
          return {c, i + 2};
        }
      }
    }
    if (ch == ' ' || ch == '\t' || ch == '\v' || ch == '\f') {
      // "#!" must be the script's very first characters, so one blank ends that chance. It is
      // still the start of a line, which matters for "-->".
      if (c.line == JSLine::kScriptStart) c.line = JSLine::kLineStart;
      continue;
    }
    if (ch == '\n' || ch == '\r') {
      // js is left alone: a line break does not end an expression by itself, so a '/' on the line
      // after an operand still divides.
      c.line = JSLine::kLineStart;
      continue;
    }
    if (ch >= 0x80) {
      size_t len;
      uint32_t r = DecodeUTF8(s, i, &len);
      if (IsJSSpaceRune(r) || IsJSLineEndRune(r)) {
        if (IsJSLineEndRune(r) || c.line == JSLine::kScriptStart) c.line = JSLine::kLineStart;
        i += len - 1;
        continue;
      }
    }
    // Any token puts the scanner mid-line. The old value is kept for the two cases that need it,
    // "-->" and block comments.
    JSLine line = c.line;
    c.line = JSLine::kMid;
    switch (ch) {
      case '<':
        // "<!--" opens a line comment in classic scripts.
        if (s.substr(i).starts_with("<!--")) {
          c.state = State::kJSLineCmt;
          return {c, i + 4};
        }
        c.js = JSCtx::kRegexp;
        c.brace = JSBrace::kObject;
        // A text that ends in "<", "<!" or "<!-" could still grow into the comment opener.
        if (std::string_view("<!--").starts_with(s.substr(i))) {
          c.cut = Cut::kToken;
          return {c, n};
        }
        continue;
      case '-':
      case '+': {
        if (ch == '-' && line != JSLine::kMid) {
          // So does "-->" at the start of a line.
          if (s.substr(i).starts_with("-->")) {
            if (line == JSLine::kUnknown) return {ErrorCtx("'-->' may or may not start a line"), n};
            c.state = State::kJSLineCmt;
            return {c, i + 3};
          }
          if (std::string_view("-->").starts_with(s.substr(i))) c.cut = Cut::kToken;
        }
        size_t j = i;
        while (j < n && static_cast<unsigned char>(s[j]) == ch) ++j;
        // An even run is taken as ++ or -- after an operand, an odd one as ending in a plain
        // operator. In "a++ /b" the '/' divides, in "a+ /b/" it opens a regexp; "+++" has length 3
        // and counts as odd.
        c.js = ((j - i) & 1) == 1 ? JSCtx::kRegexp : JSCtx::kDivOp;
        c.brace = JSBrace::kObject;
        // The run may continue one from before the seam, so its parity is not known.
        if (i == 0 && c.seam) c.js = JSCtx::kUnknown;
        i = j - 1;
        continue;
      }
      case '"':
      case '\'':
      case '`':
        c.state = ch == '"' ? State::kJSDqStr : ch == '\'' ? State::kJSSqStr : State::kJSTmpl;
        return {c, i + 1};
      case '/':
        if (i + 1 < n && s[i + 1] == '/') {
          c.state = State::kJSLineCmt;
          return {c, i + 2};
        }
        if (i + 1 < n && s[i + 1] == '*') {
          c.state = State::kJSBlockCmt;
          // Put back, because a block comment without a line break leaves the position on the line
          // as it was; TBlockCmt looks for the break.
          c.line = line;
          return {c, i + 2};
        }
        if (i + 1 == n) c.cut = Cut::kToken;  // "//" or "/*" could follow
        c.brace = JSBrace::kObject;
        switch (c.js) {
          // A division wants another operand, so a '/' after it would open a regexp.
          case JSCtx::kDivOp: c.js = JSCtx::kRegexp; continue;
          case JSCtx::kUnknown: return {ErrorCtx("'/' could start a division or regexp"), n};
          default: c.state = State::kJSRegexp; return {c, i + 1};
        }
      case '{':
        if (c.braces.size() >= kMaxBraces) return {ErrorCtx("braces nested too deep"), n};
        // Remembers what was opened, so that the matching '}' can tell how a '/' after it reads.
        c.braces += c.brace == JSBrace::kBlock ? 'b' : c.brace == JSBrace::kObject ? 'o' : '?';
        c.js = JSCtx::kRegexp;
        c.brace = JSBrace::kBlock;
        continue;
      case '}': {
        // An unmatched '}' is read as the end of a block.
        char open = c.braces.empty() ? 'b' : c.braces.back();
        if (!c.braces.empty()) c.braces.pop_back();
        c.brace = JSBrace::kBlock;
        if (open == '$') {  // the end of a ${ } of a template literal
          c.state = State::kJSTmpl;
          return {c, i + 1};
        }
        // After an object literal a '/' divides, after a block it opens a regexp. In "x = {} / 2"
        // the '=' made the brace an object; in "if (a) {} /re/" the ')' made it a block.
        c.js = open == 'o' ? JSCtx::kDivOp : open == 'b' ? JSCtx::kRegexp : JSCtx::kUnknown;
        continue;
      }
      case ';':
        c.js = JSCtx::kRegexp;
        c.brace = JSBrace::kBlock;
        continue;
      case '=':
        c.js = JSCtx::kRegexp;
        c.brace = JSBrace::kObject;
        if (i + 1 < n && s[i + 1] == '>') {  // an arrow's body
          c.brace = JSBrace::kBlock;
          ++i;
        }
        continue;
      case '.':
        // This break leaves only the switch: the word scan below then takes ".5" as a whole.
        if (i + 1 < n && IsAsciiDigit(s[i + 1])) break;  // a number
        c.brace = JSBrace::kObject;
        // Spread: an expression follows the three dots.
        if (i + 2 < n && s[i + 1] == '.' && s[i + 2] == '.') {
          c.js = JSCtx::kRegexp;
          i += 2;
          continue;
        }
        c.js = JSCtx::kAfterDot;
        continue;
      case '?':
        c.brace = JSBrace::kObject;
        // "?." before a digit is a conditional and a number, as in "a?.5:1", and not optional
        // chaining.
        if (i + 1 < n && s[i + 1] == '.' && !(i + 2 < n && IsAsciiDigit(s[i + 2]))) {
          c.js = JSCtx::kAfterDot;
          ++i;
          continue;
        }
        c.js = JSCtx::kRegexp;
        continue;
      case '#':
        c.js = JSCtx::kAfterDot;
        c.brace = JSBrace::kObject;
        continue;
      case ')':
        c.js = JSCtx::kDivOp;
        // A '{' after ')' is the body of an if, a loop or a function.
        c.brace = JSBrace::kBlock;
        continue;
      case ']':
        c.js = JSCtx::kDivOp;
        c.brace = JSBrace::kObject;
        continue;
      default: break;
    }
    if (IsWordByte(ch) || ch == '.') {
      size_t j = EatJSWord(s, i);
      std::string_view w = s.substr(i, j - i);
      // Must be worked out before js is overwritten below: after a dot the word is a property
      // name, so in "a.return / 2" the '/' divides.
      bool keyword = c.js != JSCtx::kAfterDot && !IsAsciiDigit(w[0]) && w[0] != '.' && IsRegexpPrecederKeyword(w);
      // At a seam after an operand the word may be the end of a longer one.
      bool open = i == 0 && c.seam && (c.js == JSCtx::kDivOp || c.js == JSCtx::kUnknown);
      c.js = open ? JSCtx::kUnknown : keyword ? JSCtx::kRegexp : JSCtx::kDivOp;
      bool block_word = c.js != JSCtx::kAfterDot && (w == "else" || w == "do" || w == "try" || w == "finally" || w == "static");
      c.brace = open ? JSBrace::kUnknown : block_word ? JSBrace::kBlock : JSBrace::kObject;
      i = j - 1;
      continue;
    }
    c.js = JSCtx::kRegexp;  // any other punctuator
    c.brace = JSBrace::kObject;
  }
  return {c, n};
}

Transition TJSDelimited(Ctx c, std::string_view s) {
  // Strings and regexps share this scan, which stops only at characters that can end the literal
  // or hide its end. A '/' inside a regexp's [...] does not end it. Strings never set in_charset,
  // as '[' is not among their characters.
  const char* specials = c.state == State::kJSDqStr   ? "\\\""
                         : c.state == State::kJSSqStr ? "\\'"
                                                      : "\\/[]";
  bool in_charset = false;
  size_t k = 0;
  while (true) {
    size_t i = s.find_first_of(specials, k);
    if (i == std::string_view::npos) break;
    switch (s[i]) {
      case '\\':
        ++i;
        // The backslash would act on the first character of whatever the next node prints.
        if (i == s.size()) return {ErrorCtx("unfinished escape sequence in JS string"), s.size()};
        break;
      case '[': in_charset = true; break;
      case ']': in_charset = false; break;
      default:
        if (!in_charset) {
          // Letters right after a regexp are its flags.
          if (c.state == State::kJSRegexp) {
            while (i + 1 < s.size() && (IsAsciiAlnum(s[i + 1]) || s[i + 1] == '_' || s[i + 1] == '$')) ++i;
          }
          c.state = State::kJS;
          // A finished literal is an operand, so a '/' after it divides.
          c.js = JSCtx::kDivOp;
          c.line = JSLine::kMid;
          c.brace = JSBrace::kObject;
          return {c, i + 1};
        }
    }
    k = i + 1;
  }
  // Whether a character class is open is not part of Ctx, so it could not be carried over to the
  // next text.
  if (in_charset) return {ErrorCtx("unfinished JS regexp charset"), s.size()};
  return {c, s.size()};
}

// Template literals: their text up to the closing backquote or a "${".
Transition TJSTmpl(Ctx c, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    switch (s[i]) {
      case '\\':
        ++i;
        if (i == s.size()) return {ErrorCtx("unfinished escape sequence in JS template literal"), s.size()};
        break;
      case '`':
        c.state = State::kJS;
        c.js = JSCtx::kDivOp;
        c.line = JSLine::kMid;
        c.brace = JSBrace::kObject;
        return {c, i + 1};
      case '$':
        if (i + 1 == s.size()) {
          // A '{' next would open a substitution.
          c.cut = Cut::kToken;
          return {c, s.size()};
        }
        if (s[i + 1] == '{') {
          if (c.braces.size() >= kMaxBraces) return {ErrorCtx("braces nested too deep"), s.size()};
          // The '$' on the stack leads the matching '}' in TJS back into this literal, which lets
          // literals nest inside each other's substitutions.
          c.braces.push_back('$');
          c.state = State::kJS;
          c.js = JSCtx::kRegexp;
          c.line = JSLine::kMid;
          c.brace = JSBrace::kObject;
          return {c, i + 2};
        }
        break;
    }
  }
  return {c, s.size()};
}

Transition TBlockCmt(Ctx c, std::string_view s) {
  size_t i = s.find("*/");
  bool js = c.state == State::kJSBlockCmt;
  std::string_view body = s.substr(0, i == std::string_view::npos ? s.size() : i);
  // A comment that holds a line break counts as one itself, so a "-->" after it opens a line
  // comment.
  if (js && (body.find_first_of("\n\r") != std::string_view::npos || body.find("\u2028") != std::string_view::npos ||
             body.find("\u2029") != std::string_view::npos)) {
    c.line = JSLine::kLineStart;
  }
  if (i == std::string_view::npos) {
    // A '/' next would close the comment.
    if (s.ends_with('*')) c.cut = Cut::kToken;
    return {c, s.size()};
  }
  c.state = js ? State::kJS : State::kCSS;
  return {c, i + 2};
}

Transition TLineCmt(Ctx c, std::string_view s) {
  size_t i;
  if (c.state == State::kJSLineCmt) {
    // Line terminators of JavaScript: also U+2028 and U+2029.
    i = s.find_first_of("\n\r");
    // find gives npos, the largest size_t, when there is no hit, so min picks the first real line
    // end.
    for (std::string_view sep : {"\u2028", "\u2029"}) i = std::min(i, s.find(sep));
  } else {
    i = s.find_first_of("\n\f\r");
  }
  if (i == std::string_view::npos) return {c, s.size()};
  c.state = c.state == State::kJSLineCmt ? State::kJS : State::kCSS;
  return {c, i};  // the line end itself belongs to the code
}

bool EndsWithCSSKeyword(std::string_view b, std::string_view kw) {
  if (b.size() < kw.size()) return false;
  // Only b is lowered, so kw must be given in lower case.
  if (LowerStr(b.substr(b.size() - kw.size())) != kw) return false;
  if (b.size() == kw.size()) return true;
  // "#url(", "1url(" and "-url(" are a hash, a dimension and an other name.
  char c = b[b.size() - kw.size() - 1];
  return !(IsAsciiAlnum(c) || c == '-' || c == '_' || c == '#' || c == '@' || c == '\\' ||
           static_cast<unsigned char>(c) >= 0x80);
}

Transition TCSS(Ctx c, std::string_view s) {
  // A backslash escapes what follows it, here the value after the text.
  size_t slashes = 0;
  while (slashes < s.size() && s[s.size() - 1 - slashes] == '\\') ++slashes;
  // Backslashes pair up from the left, so only an odd run leaves one open: two are complete, three
  // are not.
  if (slashes % 2 == 1) return {ErrorCtx("unfinished escape sequence in CSS"), s.size()};
  size_t k = 0;
  while (true) {
    size_t i = s.find_first_of("(\"'/", k);
    if (i == std::string_view::npos) return {c, s.size()};
    switch (s[i]) {
      case '(': {
        // "url(" is one token: "url (" is a name and a parenthesis. At a seam
        // "url" may end a longer name, or not, as the value before it has it.
        if (EndsWithCSSKeyword(s.substr(0, i), "url")) {
          // i == 3 means the text begins with "url(", so nothing in it shows which character
          // stands before the name.
          if (i == 3 && c.seam) return {ErrorCtx("\"url(\" right after a CSS value or {{if}} may or may not be a URL"), s.size()};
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
          // Unquoted address: TCSSStr ends it at white space or at the ')'.
          c.state = State::kCSSURL;
          return {c, j};
        }
        break;
      }
      case '/':
        if (i + 1 == s.size()) {
          c.cut = Cut::kToken;  // "/*" could follow
          return {c, s.size()};
        }
        if (s[i + 1] == '/') {
          c.state = State::kCSSLineCmt;
          return {c, i + 2};
        }
        if (s[i + 1] == '*') {
          c.state = State::kCSSBlockCmt;
          return {c, i + 2};
        }
        break;
      case '"':
        c.state = State::kCSSDqStr;
        // Ordinary strings track the URL part too, as @import takes its address as a plain string.
        // Action picks the escapers for CSS strings by this field.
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

// Runs to the closing quote, or to white space or ')' for an unquoted address. The text passed on
// the way is fed to TURL, so that url notices a '?' or '#'.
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
      // After a quoted address the ')' is still to come; TCSS passes over it.
      return {c, i + 1};
    }
    c = TURL(c, s.substr(0, i + 1)).first;
    k = i + 1;
  }
}

// One move of the scanner that belongs to the current state. s must not be empty. A count below
// its size means the caller has to come back with the rest and the new context.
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
    case State::kMetaDelay: return TMetaDelay(c, s);
    case State::kJS: return TJS(c, s);
    case State::kJSDqStr:
    case State::kJSSqStr:
    case State::kJSRegexp: return TJSDelimited(c, s);
    case State::kJSTmpl: return TJSTmpl(c, s);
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

// ---- the HTML tokenizer inside raw-text content: where the element ends.

bool InRawContent(const Ctx& c) {
  // element is already set while the start tag itself is being read, so the tag states and
  // attribute values are ruled out: they stand before the content.
  if (c.delim != Delim::kNone || !HasRawContent(c.element)) return false;
  switch (c.state) {
    case State::kTagName:
    case State::kTag:
    case State::kAttrName:
    case State::kAfterName:
    case State::kBeforeValue: return false;
    default: return true;
  }
}

// Outcome of one pass of ScanRaw: the place of an end tag, the tokenizer state to carry into the
// next step, or an error.
struct RawScan {
  bool found = false;
  size_t start = 0;     // where the end tag begins (0 when it began in an earlier text)
  size_t name_end = 0;  // just after its name
  Markup markup = Markup::kNone;
  uint8_t mlen = 0;
  const char* err = nullptr;
};

bool EndsTagName(char c) { return IsHTMLSpace(c) || c == '/' || c == '>'; }

// Follows only the HTML tokenizer, apart from the JS or CSS reading of the same bytes, since the
// browser ends the element at its end tag even inside a string. m and k continue from the previous
// step, so an end tag spread over two steps is still found. name_end is the place of the delimiter
// after the name.
RawScan ScanRaw(Element e, Markup m, uint8_t k, std::string_view s) {
  RawScan r;
  // No end tag exists for this element, so nothing in the text can leave it.
  if (e == Element::kPlaintext) {
    r.markup = m;
    return r;
  }
  std::string_view name = kElementNames[static_cast<int>(e)];
  constexpr std::string_view kScript = "script";
  const bool script = e == Element::kScript;
  // Place of the last '<' that could begin an end tag. It stays npos when the tag began in an
  // earlier step, which is then reported as start 0.
  size_t lt = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    bool again = true;
    // again handles the same character once more in the new state, as the HTML standard does when
    // it reconsumes one.
    while (again) {
      again = false;
      switch (m) {
        case Markup::kNone:
          if (ch == '<') m = Markup::kDataLt, lt = i;
          break;
        case Markup::kDataLt:
          if (ch == '/') {
            m = Markup::kEndTagOpen;
          } else if (script && ch == '!') {
            m = Markup::kEscStart;
          } else {
            m = Markup::kNone, again = true;
          }
          break;
        case Markup::kEndTagOpen:
        case Markup::kEscEndTagOpen: {
          bool esc = m == Markup::kEscEndTagOpen;
          if (IsAsciiAlpha(ch)) {
            m = esc ? Markup::kEscEndTagName : Markup::kEndTagName, k = 0;
          } else {
            m = esc ? Markup::kEsc : Markup::kNone;
          }
          again = true;
          break;
        }
        case Markup::kEndTagName:
        case Markup::kEscEndTagName: {
          bool esc = m == Markup::kEscEndTagName;
          // k counts the letters matched so far. A letter too many, as in "</scripts", fails both
          // tests and drops back to plain data.
          if (IsAsciiAlpha(ch) && k < name.size() && AsciiLower(ch) == name[k]) {
            ++k;
            break;
          }
          if (k == name.size() && EndsTagName(ch)) {
            r.found = true;
            r.start = lt == std::string_view::npos ? 0 : lt;
            r.name_end = i;
            return r;
          }
          m = esc ? Markup::kEsc : Markup::kNone, again = true;
          break;
        }
        case Markup::kEscStart:
          if (ch == '-') {
            m = Markup::kEscStartDash;
          } else {
            m = Markup::kNone, again = true;
          }
          break;
        case Markup::kEscStartDash:
          if (ch == '-') {
            // The opener's own dashes count towards the end, so "<!-->" leaves the escaped state
            // at once.
            m = Markup::kEscDashDash;
          } else {
            m = Markup::kNone, again = true;
          }
          break;
        case Markup::kEscMaybeDash:
        case Markup::kDblMaybeDash:
          if (ch == '>') {
            r.err = "'>' right after an action in a script after \"<!--\" may or may not end the \"<!--\"";
            return r;
          }
          // More dashes leave the doubt as it is; any other character settles it.
          if (ch == '-') break;
          m = m == Markup::kEscMaybeDash ? Markup::kEsc : Markup::kDbl, again = true;
          break;
        case Markup::kEsc:
        case Markup::kEscDash:
        case Markup::kEscDashDash:
          if (ch == '-') {
            m = m == Markup::kEsc ? Markup::kEscDash : Markup::kEscDashDash;
          } else if (ch == '<') {
            m = Markup::kEscLt, lt = i;
          } else if (ch == '>' && m == Markup::kEscDashDash) {
            m = Markup::kNone;
          } else {
            m = Markup::kEsc;
          }
          break;
        case Markup::kEscLt:
          if (ch == '/') {
            m = Markup::kEscEndTagOpen;
          } else if (IsAsciiAlpha(ch)) {
            // A script start tag inside the escaped state opens a second level. There a script end
            // tag closes only that level and not the element.
            m = Markup::kDblStart, k = 0, again = true;
          } else {
            m = Markup::kEsc, again = true;
          }
          break;
        case Markup::kDblStart:
        case Markup::kDblEnd: {
          bool start = m == Markup::kDblStart;
          if (EndsTagName(ch)) {
            // Both states read a name and compare it with "script". For kDblStart a full match
            // goes to kDbl and a miss to kEsc; for kDblEnd it is the reverse. With k == 6, true ==
            // true gives kDbl at the start and true == false gives kEsc at the end.
            m = (k == kScript.size()) == start ? Markup::kDbl : Markup::kEsc;
            break;
          }
          if (IsAsciiAlpha(ch) && k < kScript.size() && AsciiLower(ch) == kScript[k]) {
            ++k;
            break;
          }
          m = start ? Markup::kEsc : Markup::kDbl, again = true;
          break;
        }
        case Markup::kDbl:
        case Markup::kDblDash:
        case Markup::kDblDashDash:
          if (ch == '-') {
            m = m == Markup::kDbl ? Markup::kDblDash : Markup::kDblDashDash;
          } else if (ch == '<') {
            m = Markup::kDblLt;
          } else if (ch == '>' && m == Markup::kDblDashDash) {
            // "-->" leaves both escaped levels in one go.
            m = Markup::kNone;
          } else {
            m = Markup::kDbl;
          }
          break;
        case Markup::kDblLt:
          if (ch == '/') {
            m = Markup::kDblEnd, k = 0;
          } else {
            m = Markup::kDbl, again = true;
          }
          break;
        case Markup::kCmtStart:
        case Markup::kBogus: break;
      }
    }
  }
  r.markup = m;
  r.mlen = k;
  return r;
}

// Whether an action may follow raw-text markup the text ended in: not after
// '<' or a part of an end tag, except a JS value (which starts with a space,
// a quote or a bracket) where no whole name waits for its delimiter.
Cut MarkupCut(Element e, Markup m, uint8_t mlen) {
  const bool script = e == Element::kScript;
  switch (m) {
    case Markup::kDataLt:
    case Markup::kEndTagOpen:
    case Markup::kEscStart:
    case Markup::kEscStartDash:
    case Markup::kEscLt:
    case Markup::kEscEndTagOpen:
    case Markup::kDblLt: return script ? Cut::kScriptMarkup : Cut::kMarkup;
    case Markup::kEndTagName:
    case Markup::kEscEndTagName:
    case Markup::kDblStart:
    case Markup::kDblEnd:
      // After "</scrip" a JS value cannot complete the name. After the whole "</script" its
      // leading space would be just the delimiter that ends the element, so no value may follow.
      return script && mlen != std::strlen(kElementNames[static_cast<int>(e)]) ? Cut::kScriptMarkup : Cut::kMarkup;
    default: return Cut::kNone;
  }
}

// Two scans can be open at once: one for a raw-text element within the HTML, and one for a script
// around that HTML under script_text. Cut's values rise in strictness, so max keeps the stricter
// answer.
Cut RawCut(const Ctx& c) {
  Cut inner = InRawContent(c) ? MarkupCut(c.element, c.markup, c.mlen) : Cut::kNone;
  Cut outer = c.script_text ? MarkupCut(Element::kScript, c.omarkup, c.omlen) : Cut::kNone;
  return std::max(inner, outer);
}

// The script markup state after a value: a JS value ends any markup begun
// before it; other values may end in dashes.
Markup AfterValue(Markup m, bool js_value) {
  switch (m) {
    case Markup::kNone:
    case Markup::kDataLt:
    case Markup::kEndTagOpen:
    case Markup::kEndTagName:
    case Markup::kEscStart:
    case Markup::kEscStartDash: return Markup::kNone;
    case Markup::kDbl:
    case Markup::kDblDash:
    case Markup::kDblDashDash:
    case Markup::kDblMaybeDash:
    case Markup::kDblLt:
    case Markup::kDblEnd: return js_value ? Markup::kDbl : Markup::kDblMaybeDash;
    default: return js_value ? Markup::kEsc : Markup::kEscMaybeDash;
  }
}

Transition AfterTextIn(Ctx c, std::string_view s);

// One step, with the end of a surrounding non-JavaScript script taking precedence over the HTML
// reading. The text is limited to what stands before that end tag, the step runs on this part, and
// the outer markup state then advances over just the k bytes taken.
Transition AfterText(Ctx c, std::string_view s) {
  c.cut = Cut::kNone;
  if (!c.script_text) return AfterTextIn(c, s);
  RawScan r = ScanRaw(Element::kScript, c.omarkup, c.omlen, s);
  if (r.err) return {ErrorCtx(r.err), s.size()};
  // The end tag opens this text or began in an earlier one. Either way the script is over, and a
  // fresh context goes on inside the tag after its name.
  if (r.found && r.start == 0) {
    Ctx n;
    n.state = State::kTag;
    return {n, r.name_end};
  }
  auto [c2, k] = AfterTextIn(c, s.substr(0, r.found ? r.start : s.size()));
  if (c2.state == State::kError) return {c2, s.size()};
  // The first scan looked at the whole text to find the end tag; this one stops where the step
  // did, so no byte is counted twice.
  RawScan m = ScanRaw(Element::kScript, c.omarkup, c.omlen, s.substr(0, k));
  if (m.err) return {ErrorCtx(m.err), s.size()};
  // Set again because transitions such as TText return fresh contexts that have lost these fields.
  c2.script_text = true;
  c2.omarkup = m.markup;
  c2.omlen = m.mlen;
  return {c2, k};
}

// Outside attribute values, raw text looks for its end tag before it is stepped, and other states
// step directly. Inside a value the delimiter is searched for in the undecoded text first, because
// it ends the value whatever the content scanner is in the middle of. Only then is the content
// decoded and scanned.
Transition AfterTextIn(Ctx c, std::string_view s) {
  if (c.delim == Delim::kNone) {
    if (!InRawContent(c)) return Step(c, s);
    RawScan r = ScanRaw(c.element, c.markup, c.mlen, s);
    if (r.err) return {ErrorCtx(r.err), s.size()};
    if (r.found && r.start == 0) {
      Ctx n;
      n.state = State::kTag;
      return {n, r.name_end};
    }
    size_t lim = r.found ? r.start : s.size();
    auto [c2, k] = Step(c, s.substr(0, lim));
    if (c2.state == State::kError) return {c2, s.size()};
    RawScan m = ScanRaw(c.element, c.markup, c.mlen, s.substr(0, k));
    if (m.err) return {ErrorCtx(m.err), s.size()};
    c2.markup = m.markup;
    c2.mlen = m.mlen;
    // More known text follows, so a token that looked cut at the limit was not.
    if (k < s.size()) c2.cut = Cut::kNone;
    return {c2, k};
  }
  size_t i = c.delim == Delim::kDouble   ? s.find('"')
             : c.delim == Delim::kSingle ? s.find('\'')
                                         : s.find_first_of(" \t\n\f\r>");
  if (i == std::string_view::npos && c.delim == Delim::kSpaceOrTagEnd &&
      s.find_first_of("\"'<=`") != std::string_view::npos) {
    return {ErrorCtx("unexpected character in unquoted attribute value"), s.size()};
  }
  {
    // Follow the value's decoded content, to its end if it ends here: what
    // the model cannot read is refused there too.
    std::string decoded = DecodeEntities(s.substr(0, i));
    std::string_view u = decoded;
    int stalls = 0;
    while (!u.empty()) {
      c.cut = Cut::kNone;
      auto [c2, n] = Step(c, u);
      // A step may change the state without taking text (a comment ending at a line break).
      if (n == 0 && (c2 == c || ++stalls > 2)) {
        return {ErrorCtx("internal: escaper made no progress"), s.size()};
      }
      if (n > 0) stalls = 0;
      c = c2;
      if (c.state == State::kError) return {c, s.size()};
      u.remove_prefix(n);
    }
    // No delimiter yet: the value goes on in a later node from where its scanner now stands.
    if (i == std::string_view::npos) return {c, s.size()};
  }
  // The value is over, and only element and meta survive into the rest of the tag.
  Ctx n;
  n.state = State::kTag;
  n.element = c.element;
  n.meta = c.meta;
  std::string value;
  // This text holds the whole value as long as no action or branch stands in it, which is what dyn
  // records.
  if (c.attr == Attr::kScriptType || c.attr == Attr::kHTTPEquiv) value = DecodeEntities(s.substr(0, i));
  // A script whose type holds actions goes on being read as JavaScript.
  if (c.attr == Attr::kScriptType && !c.dyn && !IsJSType(value)) n.element = Element::kScriptText;
  if (c.attr == Attr::kHTTPEquiv) {
    size_t b = EatSpace(value, 0), e = value.size();
    while (e > b && IsHTMLSpace(value[e - 1])) --e;
    // An http-equiv with actions in it may turn out to be a refresh, so it is treated as one.
    bool refresh = c.dyn || EqualFold(std::string_view(value).substr(b, e - b), "refresh");
    if (refresh && c.meta == Meta::kContentDyn) {
      return {ErrorCtx("<meta> has a refresh http-equiv after a content that holds actions"), s.size()};
    }
    // kContentDyn is kept, so that a further http-equiv in the same tag is still checked against
    // it.
    if (c.meta != Meta::kContentDyn) n.meta = refresh ? Meta::kRefresh : Meta::kPlain;
  }
  // Only while no http-equiv has been seen. With kPlain the tag is known not to be a refresh, and
  // with kRefresh the content was scanned as one.
  if (c.attr == Attr::kMetaContent && c.dyn && c.meta == Meta::kNone) n.meta = Meta::kContentDyn;
  // A closing quote belongs to the value and is stepped over, while a space or '>' is left for
  // TTag.
  if (c.delim != Delim::kSpaceOrTagEnd) ++i;
  return {n, i};
}

// Drives AfterText until the text is used up. A step may take nothing if it changes the context;
// the third step that does neither ends the loop with an error instead of letting it run forever.
Expected<Ctx> EscapeText(Ctx c, std::string_view s, bool seam) {
  c.seam = seam;
  size_t i = 0;
  int stalls = 0;
  while (i < s.size()) {
    auto [c2, n] = AfterText(c, s.substr(i));
    if (c2.state == State::kError) return Unexpected(Error::New(c2.err ? c2.err : "bad HTML"));
    if (n == 0 && c2 == c && ++stalls > 2) return Unexpected(Error::New("internal: escaper made no progress"));
    c = c2;
    c.seam = false;
    i += n;
  }
  return c;
}

// Moves on without reading text to a context that another branch may have reached. With {{if
// .T}}checked {{end}} in a tag, one branch ends in kAfterName and the empty one in kTag; both
// nudge to kAttrName and can then be joined.
Ctx Nudge(Ctx c) {
  switch (c.state) {
    case State::kTag:
      c.state = State::kAttrName;
      break;
    case State::kBeforeValue:
      c = StartValue(c, Delim::kSpaceOrTagEnd);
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

// The context that covers both a and b, if one does.
std::optional<Ctx> Join(Ctx a, Ctx b) {
  if (a == b) return a;
  // Parts that widen to "unknown" (an action there is then refused) or to the
  // more careful of the two.
  Ctx x = a, y = b;
  if (x.url != y.url) x.url = y.url = URLPart::kUnknown;
  if (x.js != y.js) x.js = y.js = JSCtx::kUnknown;
  if (x.line != y.line) x.line = y.line = JSLine::kUnknown;
  if (x.brace != y.brace) x.brace = y.brace = JSBrace::kUnknown;
  if (x.dyn != y.dyn) x.dyn = y.dyn = true;
  // Relies on the order of Meta, in which the larger value is the more careful reading.
  if (x.meta != y.meta) x.meta = y.meta = std::max(x.meta, y.meta);
  // Branches that differ only in how many dashes they ended with meet in the MaybeDash state,
  // where ScanRaw refuses just a '>' that follows.
  auto widen = [](Markup m) {
    switch (m) {
      case Markup::kEsc:
      case Markup::kEscDash:
      case Markup::kEscDashDash: return Markup::kEscMaybeDash;
      case Markup::kDbl:
      case Markup::kDblDash:
      case Markup::kDblDashDash: return Markup::kDblMaybeDash;
      default: return m;
    }
  };
  if (x.markup != y.markup && widen(x.markup) == widen(y.markup)) x.markup = y.markup = widen(x.markup);
  if (x.omarkup != y.omarkup && widen(x.omarkup) == widen(y.omarkup)) x.omarkup = y.omarkup = widen(x.omarkup);
  if (x == y) return x;
  // Last try, with both sides nudged. A nudged context does not move again, so the recursion ends
  // after one more round.
  Ctx na = Nudge(a), nb = Nudge(b);
  if (!(na == a && nb == b)) return Join(na, nb);
  return std::nullopt;
}

const char* Keyword(NodeType t) {
  switch (t) {
    case NodeType::kIf: return "if";
    case NodeType::kWith: return "with";
    case NodeType::kRange: return "range";
    case NodeType::kTemplate: return "template";
    case NodeType::kBreak: return "break";
    case NodeType::kContinue: return "continue";
    default: return "action";
  }
}

// Whether the text's first character ends a tag name that stands before it.
bool StartsAttributes(std::string_view text) {
  return !text.empty() && (IsHTMLSpace(text[0]) || text[0] == '/' || text[0] == '>');
}

// Makes one escaped copy of a template for each start context it is reached in. The source trees
// stay unchanged: nodes that receive escapers, new lists or a new name are copied, the others are
// shared with the result. Serves for one Run, which moves the finished trees out.
class Escaper {
 public:
  explicit Escaper(const std::map<std::string, TreePtr>& src) : src_(src) {}

  // Escapes each template as if it were run by itself from plain text; copies for other contexts
  // arise on the way, at the calls. Names of templates that do not end in plain text again are put
  // in non_text_end.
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
  // Contexts where a loop body is left early.
  struct Loop {
    std::vector<Ctx> breaks, continues;
  };

  // A plain start keeps the bare name; any other context is appended after a '$'.
  static std::string KeyFor(const std::string& name, const Ctx& c) {
    if (c == Ctx{}) return name;
    return name + "$" + c.Key();
  }

  // Escapes template name for start context c; gives its end context.
  Expected<Ctx> Template(const std::string& name, Ctx c, const std::string& file, int line) {
    std::string key = KeyFor(name, c);
    // Either finished earlier or still being walked further up the stack. In the second case the
    // answer is the assumption made below.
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
    // A called template's loops are its own.
    std::vector<Loop*> saved;
    saved.swap(loops_);
    auto end = List(c, src->second->root, &tree->root, *src->second);
    loops_.swap(saved);
    if (!end) return end;
    // A call inside the body used the assumed end context and the real one differs, so the text
    // after that call was escaped for the wrong place.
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

  // For nodes other than text and actions, which may follow no cut at all. Action makes its own,
  // finer test, as a value may follow some cuts.
  Status CheckCut(const Ctx& c, const Node& n, const Tree& tree) const {
    if (c.cut == Cut::kNone) return Ok();
    return Unexpected(At(tree, n.line, fmt::format("{{{{{}}}}} splits a token of the text around it", Keyword(n.type))));
  }

  // Escapes nodes in order, each starting in the context the one before it left. out may be null,
  // for Branch's second look at a loop body, where only the end context counts.
  Expected<Ctx> List(Ctx c, const NodeList& in, NodeList* out, const Tree& tree) {
    int last_line = in.empty() ? 0 : in.back()->line;
    for (size_t k = 0; k < in.size(); ++k) {
      const auto& n = in[k];
      switch (n->type) {
        case NodeType::kText: {
          // Text cut by comments or declarations is one text to the browser.
          size_t m = k + 1;
          auto silent = [](const Node& x) {
            return x.type == NodeType::kText || (x.type == NodeType::kAction && !x.pipe->decl.empty());
          };
          while (m < in.size() && silent(*in[m])) ++m;
          std::string joined;
          std::string_view text = n->text;
          if (m > k + 1) {
            for (size_t j = k; j < m; ++j) {
              if (in[j]->type == NodeType::kText) joined += in[j]->text;
            }
            text = joined;
          }
          // After {{if}} and the like, and after a CSS value, the text is
          // joined to what the browser sees before it at an unknown letter.
          // (A list's start follows the text before its {{if}} or {{template}}.)
          bool seam = k == 0 || in[k - 1]->type != NodeType::kAction || !in[k - 1]->pipe->decl.empty() ||
                      c.state == State::kCSS;
          auto r = EscapeText(c, text, seam);
          if (!r) return Unexpected(At(tree, n->line, r.error().Message()));
          c = *r;
          // The nodes go out as they are, declarations included; only the scan saw their text
          // joined.
          if (out) out->insert(out->end(), in.begin() + static_cast<std::ptrdiff_t>(k), in.begin() + static_cast<std::ptrdiff_t>(m));
          k = m - 1;
          break;
        }
        case NodeType::kAction: {
          if (!n->pipe->decl.empty()) {
            if (out) out->push_back(n);
            break;
          }
          auto copy = std::make_shared<Node>(*n);
          // Escapers are added to a copy, because the same source node is visited again for each
          // further start context.
          auto r = Action(c, copy->escapers);
          if (!r) return Unexpected(At(tree, n->line, r.error().Message()));
          c = *r;
          if (out) out->push_back(std::move(copy));
          break;
        }
        case NodeType::kIf:
        case NodeType::kWith:
        case NodeType::kRange: {
          ORVALO_TRY(CheckCut(c, *n, tree));
          if (c.state == State::kTagName) {
            // <input{{if .T}} checked{{end}}>: the branches add whole attributes.
            auto adds = [](const NodeList& l) {
              return l.empty() || (l[0]->type == NodeType::kText && StartsAttributes(l[0]->text));
            };
            // The tag name is known to be complete only if each branch that is not empty, and the
            // text after {{end}}, begin with a delimiter.
            bool next = k + 1 < in.size() && in[k + 1]->type == NodeType::kText && StartsAttributes(in[k + 1]->text);
            if (!adds(n->list) || !adds(n->else_list) || !next) {
              return Unexpected(At(tree, n->line, "action in a tag name"));
            }
            c.state = State::kTag;
          }
          // The value now depends on which branch runs, so AfterTextIn must not judge it from its
          // last piece of text.
          if (c.delim != Delim::kNone) c.dyn = true;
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
          ORVALO_TRY(CheckCut(c, *n, tree));
          if (c.state == State::kTagName) return Unexpected(At(tree, n->line, "action in a tag name"));
          if (c.delim != Delim::kNone) c.dyn = true;
          std::string key = KeyFor(n->text, c);
          // A key stands in ends_ but not in out_ only while its template is being walked, so this
          // call is recursive. Template later checks the assumed end for these keys.
          if (auto it = ends_.find(key); it != ends_.end() && !out_.count(key)) recursed_.insert(key);
          auto r = Template(n->text, c, tree.file, n->line);
          if (!r) return r;
          c = *r;
          auto copy = std::make_shared<Node>(*n);
          // The call now leads to the copy that was escaped for this very context.
          copy->text = key;
          if (out) out->push_back(std::move(copy));
          break;
        }
        case NodeType::kBreak:
        case NodeType::kContinue:
          ORVALO_TRY(CheckCut(c, *n, tree));
          // Notes the context in which the loop is left or starts over, for Branch to join with
          // the others.
          if (!loops_.empty()) (n->type == NodeType::kBreak ? loops_.back()->breaks : loops_.back()->continues).push_back(c);
          if (out) out->push_back(n);
          break;
      }
    }
    // What comes after the list, be it text after {{end}} or the caller's, could finish the token.
    if (c.cut != Cut::kNone) return Unexpected(At(tree, last_line, "template text ends inside a token"));
    return c;
  }

  // Registers loop for the length of the walk, so that a {{break}} or {{continue}} under any depth
  // of {{if}} finds its innermost loop at the back of loops_.
  Expected<Ctx> Body(Ctx c, const NodeList& body, NodeList* out, const Tree& tree, Loop& loop) {
    loops_.push_back(&loop);
    auto r = List(c, body, out, tree);
    loops_.pop_back();
    return r;
  }

  // Joins c with the contexts loop exits left; the message names the exit.
  Expected<Ctx> JoinAll(Ctx c, const std::vector<Ctx>& others, const Node& n, const Tree& tree, NodeType exit) {
    for (const Ctx& o : others) {
      auto j = Join(c, o);
      if (!j) {
        return Unexpected(At(tree, n.line,
                             exit == NodeType::kBreak
                                 ? fmt::format("{{{{break}}}} leaves the {{{{range}}}} loop in {} but its end is in {}",
                                               o.Describe(), c.Describe())
                                 : fmt::format("{{{{continue}}}} starts the next round in {} but the body ends in {}",
                                               o.Describe(), c.Describe())));
      }
      c = *j;
    }
    return c;
  }

  // Escapes both lists from the same start and joins their ends. A {{range}} body may run many
  // times, so it is walked twice: once from c to write the output, and once from where a round
  // ends, to check that a further round fits on.
  Expected<Ctx> Branch(Ctx c, const Node& n, Node& out, const Tree& tree) {
    const char* kw = Keyword(n.type);
    Expected<Ctx> c0 = c;
    if (n.type == NodeType::kRange) {
      Loop first;
      c0 = Body(c, n.list, &out.list, tree, first);
      if (!c0) return c0;
      // The next round starts where the body ends or where a {{continue}} left it.
      auto again = JoinAll(*c0, first.continues, n, tree, NodeType::kContinue);
      if (!again) return again;
      Loop second;
      auto c1 = Body(*again, n.list, nullptr, tree, second);
      if (!c1) return c1;
      // Entering the second round and leaving it must agree, or the context would drift with each
      // further round.
      auto j = Join(*again, *c1);
      if (!j) {
        return Unexpected(At(tree, n.line,
                             fmt::format("on range loop re-entry: {{{{range}}}} body ends in {} but starts in {}",
                                         c1->Describe(), again->Describe())));
      }
      auto loop_end = JoinAll(*j, second.continues, n, tree, NodeType::kContinue);
      if (!loop_end) return loop_end;
      // The loop is left at its end or at a {{break}}.
      std::vector<Ctx> breaks = first.breaks;
      breaks.insert(breaks.end(), second.breaks.begin(), second.breaks.end());
      c0 = JoinAll(*loop_end, breaks, n, tree, NodeType::kBreak);
      if (!c0) return c0;
    } else {
      c0 = List(c, n.list, &out.list, tree);
      if (!c0) return c0;
    }
    // Starts from c for {{range}} as well, since it runs when there is nothing to loop over.
    // Without an {{else}} the list is empty and c itself is joined, the case in which nothing is
    // printed.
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
    if (c.cut == Cut::kMarkup) {
      return Unexpected(Error::New("action right after '<', '<!' or in '-->' could form markup"));
    }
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
      case State::kMetaDelay:
        s.push_back(Esc::kRefreshDelay);
        // The printed value counts as the start of the delay, so a blank after it ends the delay.
        c.mlen = 1;
        break;
      case State::kJS:
        // Where a statement may start, an object is put in parentheses: a
        // '{' there would open a block.
        s.push_back(c.brace == JSBrace::kObject ? Esc::kJSVal : Esc::kJSValStatement);
        // The value is an operand: a '/' after it divides.
        c.js = JSCtx::kDivOp;
        c.line = JSLine::kMid;
        c.brace = JSBrace::kObject;
        break;
      case State::kJSDqStr:
      case State::kJSSqStr: s.push_back(Esc::kJSStr); break;
      case State::kJSTmpl: s.push_back(Esc::kJSTmpl); break;
      case State::kJSRegexp: s.push_back(Esc::kJSRegexp); break;
      case State::kCSS: s.push_back(Esc::kCSSValue); break;
      case State::kText: s.push_back(Esc::kHTML); break;
      case State::kRCDATA: s.push_back(Esc::kRCDATA); break;
      // Pushes nothing itself, as the delimiter below adds Esc::kAttr.
      case State::kAttr:
        if (c.attr == Attr::kSrcdoc) return Unexpected(Error::New("action in a srcdoc attribute"));
        break;
      case State::kTag:
      case State::kAttrName:
      case State::kAfterName:
        // The output is part of an attribute name, so text right after it continues that name.
        // What kind of attribute it will be is not known.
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
    // Values inside a script's strings, template literals and regexps use other escapers and do
    // not count, as their output can begin with any character that escaper lets through.
    const bool js_value = !s.empty() && (s[0] == Esc::kJSVal || s[0] == Esc::kJSValStatement);
    Cut raw = RawCut(c);
    if (raw == Cut::kMarkup || (raw == Cut::kScriptMarkup && !js_value)) {
      return Unexpected(Error::New("action right after '<' or a part of an end tag could form markup"));
    }
    if (InRawContent(c) && c.element == Element::kScript) {
      c.markup = AfterValue(c.markup, js_value);
      c.mlen = 0;
    } else if (InRawContent(c)) {
      c.markup = Markup::kNone;
    }
    if (c.script_text) {
      c.omarkup = AfterValue(c.omarkup, js_value);
      c.omlen = 0;
    }
    // A printed value settles an open token, so the text after it starts without a cut.
    c.cut = Cut::kNone;
    switch (c.delim) {
      case Delim::kNone: break;
      // A blank printed here would end the value and turn the rest into attributes.
      case Delim::kSpaceOrTagEnd: return Unexpected(Error::New("action in an unquoted attribute value"));
      default:
        s.push_back(Esc::kAttr);
        c.dyn = true;
    }
    return c;
  }

  // Borrowed from EscapeSet's caller, so the map must outlive this object.
  const std::map<std::string, TreePtr>& src_;
  // Finished trees under their KeyFor names; an entry appears only when its template has been
  // walked to the end.
  std::map<std::string, TreePtr> out_;
  // End contexts under the same keys, holding the assumed one while a template is still being
  // walked.
  std::map<std::string, Ctx> ends_;
  // Keys that were called again during their own walk, for which the assumed end has to hold.
  std::set<std::string> recursed_;
  // Loops around the current node, innermost last. The Loop objects live on Branch's stack frames.
  std::vector<Loop*> loops_;
};

}  // namespace

// All or nothing: one refused template fails the whole set, and the error names its place.
Expected<EscapedSet> EscapeSet(const std::map<std::string, TreePtr>& trees) {
  EscapedSet out;
  Escaper e(trees);
  ORVALO_TRY(e.Run(out));
  return out;
}

namespace {
// Goes down into both lists of each node whether or not that branch would ever run, so a call to
// an unknown name is found before anything is executed.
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

// Does only the name check, without following contexts or building copies.
Status CheckReferences(const std::map<std::string, TreePtr>& trees) {
  for (const auto& [name, t] : trees) ORVALO_TRY(CheckList(t->root, trees, *t));
  return Ok();
}

}  // namespace orvalo::views::detail
