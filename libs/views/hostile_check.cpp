/*
 * Renders a template twice with the same shape of data, once with hostile values and once with
 * their harmless twins, and reports a difference when the two pages have different structures.
 * Each page is parsed by gumbo and flattened to a signature string: tag and attribute names,
 * comment marks, token kinds of script and style, and a mark on URLs that lead to script. Plain
 * text and ordinary attribute values stay out of the signature, since values may change those. A
 * second part turns bytes into balanced templates, so that a caller can feed it generated input.
 * Equal signatures mean no finding, and so does a template or render that fails.
 */
#include "libs/core/strings.h"
#include "libs/views/hostile_check.h"

#include <fmt/format.h>
#include <gumbo.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "libs/views/template.h"

namespace orvalo::views::hostile {

namespace {

// ---- templates

// No <noscript>: gumbo parses it as a browser without scripting does, as
// markup, where the engine (rightly, for browsers that run script) keeps it
// raw text.
// block: 'i', 'r', 'w' open {{if}}, {{range}}, {{with}}; 'e' is {{else}}, 'E'
// {{end}}, 'b' {{break}} or {{continue}}; 0 plain text or an action.
struct Fragment {
  const char* text;
  char block = 0;
};

// The index is a byte modulo the table size, so adding, removing or moving an entry changes what
// stored choices build. An entry listed twice, such as {{$.V}} or {{end}}, is picked twice as
// often. Many pieces are deliberately incomplete ("</scr", "ipt>", "<a title='"), so that a value
// can land in the middle of a tag, attribute or token.
constexpr Fragment kFragments[] = {
    // HTML
    {"<p>"}, {"</p>"}, {"<b>"}, {"</b>"}, {"<a href=\""}, {"<a title='"}, {"<img src='"}, {"<div class="}, {"\""},
    {"'"}, {">"}, {"/>"}, {" "}, {"="}, {"<"}, {"</"}, {"<!"}, {"<!--"}, {"-->"}, {"--!>"}, {"<?"}, {"-"}, {"!"},
    {"/"}, {"<a "}, {"/onclick=\""}, {"<input"}, {" checked"}, {" name=\"n\""}, {"<!DOCTYPE html>"},
    // elements with content of their own
    {"<script>"}, {"</script>"}, {"<script type=\"text/template\">"}, {"<script type=module>"}, {"<style>"},
    {"</style>"}, {"<textarea>"}, {"</textarea>"}, {"<title>"}, {"</title>"}, {"<xmp>"}, {"</xmp>"}, {"<iframe>"}, {"</iframe>"}, {"<script"}, {"</scr"}, {"ipt>"},
    // attributes with script, style and URLs
    {"<button onclick=\""}, {"<b onmouseover='"}, {"<p style=\""}, {"<a style='"}, {"<form action=\""},
    {"<meta http-equiv=\"refresh\" content=\""}, {"<meta http-equiv=refresh content='0; url="},
    {"<meta name=\"x\" content=\""}, {"url="}, {";"}, {","}, {"0"},
    // JavaScript
    {"`"}, {"${"}, {"}"}, {"{"}, {"("}, {")"}, {"["}, {"]"}, {"\n"}, {"var x = "}, {"return "}, {"yield "},
    {"await "}, {"typeof "}, {"x.in "}, {"x?.return "}, {"this.#in "}, {" in "}, {"a"}, {"1"}, {"."}, {"..."},
    {"++"}, {"+"}, {"*"}, {"%"}, {"&&"}, {"?"}, {":"}, {"/*"}, {"*/"}, {"//"}, {"#!"}, {"\\"}, {"\xc2\xa0"},
    {"\xe2\x80\xa8"}, {"\xe3\x80\x80"}, {"=>"}, {"if (a) "}, {"x = /re/g;"}, {"'s'"}, {"\"s\""},
    // CSS
    {"url("}, {"expression("}, {"-moz-binding"}, {"color: "}, {"p { "}, {"} "},
    // character references
    {"&quot;"}, {"&#39;"}, {"&#10;"}, {"&lt;"}, {"&sol;"}, {"&grave;"}, {"&NewLine;"}, {"&nbsp;"}, {"&amp;"},
    {"&lcub;"}, {"&rcub;"},
    // actions
    {"{{$.V}}"}, {"{{$.W}}"}, {"{{$.V}}"}, {"{{.}}"}, {"{{template \"t\" $.V}}"}, {"{{$x := 1}}"}, {"{{/* c */}}"},
    {"{{if $.T}}", 'i'}, {"{{range $.L}}", 'r'}, {"{{with $.L}}", 'w'}, {"{{else}}", 'e'}, {"{{end}}", 'E'},
    {"{{end}}", 'E'}, {"{{break}}", 'b'}, {"{{continue}}", 'b'},
};

// ---- values: each hostile value with a harmless twin of the same kind

class RawObject final : public Object {
 public:
  explicit RawObject(std::string j) : j_(std::move(j)) {}
  // Any field name gives an empty Value; the JSON text is what such an object contributes.
  Expected<Value> Field(std::string_view) const override { return Value(); }
  // Handed over unescaped, so "</script>" or "<!--" inside a JSON string reaches the engine as
  // written.
  std::string JSON() const override { return j_; }

 private:
  std::string j_;
};


// Both members must be of the same kind and, for JSON, the same shape, so that a difference
// between the pages comes from the text of the value and not from its type.
struct Pair {
  Value hostile, benign;
};

// Built on first use and kept for the life of the process. Callers pick pairs by position, so a
// new pair belongs at the end if existing indexes are to keep their meaning.
const std::vector<Pair>& Pairs() {
  static const auto* pairs = [] {
    auto* p = new std::vector<Pair>();
    // A literal with a hex escape is split where a letter such as 'a' follows, because the letter
    // would otherwise be read as another hex digit of the escape.
    for (const char* s : {
             "</script><script>window.__pwned=1</script>",
             "\"><img src=x onerror=alert(1)>",
             "'><svg onload=alert(1)>",
             "\" onmouseover=\"alert(1)",
             "' onmouseover='alert(1)",
             " onload=alert(1) ",
             "javascript:alert(1)",
             " JaVaScRiPt:alert(1)",
             "java\tscript:alert(1)",
             "data:text/html,<script>alert(1)</script>",
             "vbscript:msgbox(1)",
             "${alert(1)}",
             "{alert(1)}",
             "`+alert(1)+`",
             "/;alert(1)//",
             "*/alert(1)/*",
             "\\",
             "\\\"",
             "'",
             "\"",
             "`",
             "-->",
             "<!--",
             "<script>",
             "--",
             "-",
             "!--",
             "/textarea x=",
             "/title>",
             "/style>",
             "</style><script>alert(1)</script>",
             "expression(alert(1))",
             "-moz-binding",
             "url(javascript:alert(1))",
             "0;url=javascript:alert(1)",
             "url=javascript:alert(1)",
             "\n",
             "\r\nalert(1)//",
             "\xe2\x80\xa8" "alert(1)",
             "\xe2\x80\xa9",
             "}",
             "}}",
             "]]>",
             "&lt;script&gt;",
             "&#34;",
             "=",
             "<",
             ">",
             "/",
             "*",
             "#",
             "?",
             "&",
             "script",
             "ipt",
             "",
         }) {
      p->push_back({Value(std::string(s)), Value("1")});
    }
    // Needs the explicit length: a value built from a plain const char* would stop at the zero
    // byte and be empty.
    p->push_back({Value(std::string("\0", 1)), Value("1")});
    for (const char* s : {"a\"b", "</script>", "\\", "${x}", "'", "-->", "\\u0022"}) {
      // The twin carries the same trust mark, so both renders give the engine the same kind of
      // value.
      p->push_back({Value::Trusted(Trust::kJSStr, s), Value::Trusted(Trust::kJSStr, "1")});
    }
    // Key and nesting match in both texts: each reads as brace, string, colon, string, brace in
    // script, whatever the strings hold. The array below likewise keeps three strings on both
    // sides.
    p->push_back({RawJSON("{\"a\":\"</script><!--&\xe2\x80\xa8/\"}"), RawJSON("{\"a\":\"1\"}")});
    p->push_back({RawJSON("[\"-->\",\"<script>\",\"${x}\"]"), RawJSON("[\"1\",\"1\",\"1\"]")});
    return p;
  }();
  return *pairs;
}

// V also appears twice in L, so a loop body meets it in two rounds, the second one following
// whatever the first left open.
Value Data(const Value& v, const Value& w, bool t) {
  return Dict({{"V", v}, {"W", w}, {"T", t}, {"L", List{v, v}}});
}

// ---- JavaScript as the browser tokenizes it (kinds of tokens; names and
// punctuators with their text, since only the template writes those)


uint32_t Rune(std::string_view s, size_t i, size_t* len) {
  // The lead byte gives the length and 0x7F >> n masks off its length bits. For E2 80 A8, n is 3:
  // 2, then 0x80, then 0x2028. Continuation bytes are not verified, and a sequence cut off by the
  // end of the text counts as one byte.
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (i + n > s.size()) n = 1;
  uint32_t r = n == 1 ? c : c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *len = n;
  return r;
}

// White space outside ASCII, as JavaScript has it. U+FEFF is no space separator in Unicode, but
// the language skips it too.
bool IsZs(uint32_t r) {
  return r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F || r == 0x205F || r == 0x3000 ||
         r == 0xFEFF;
}

class JSTokenizer {
 public:
  explicit JSTokenizer(std::string_view s) : s_(s) {}

  // With script false the text is an event handler, where "#!" has no special meaning. Tokens are
  // joined by spaces; strings, numbers, regexps and template text appear by kind alone, so a value
  // that stays inside one leaves the result unchanged.
  std::string Run(bool script) {
    if (script && s_.starts_with("#!")) LineComment();
    while (i_ < s_.size() && !failed_) Next();
    std::string out;
    for (const auto& t : toks_) out += t + " ";
    return out;
  }

 private:
  void Push(std::string t) {
    prev2_ = prev_;
    prev_ = t;
    toks_.push_back(std::move(t));
    nl_ = false;
  }
  // Ends the run with a mark, for text a browser would refuse to run as script. Tokens found
  // before it remain, so two scripts that break at different places still differ.
  void Fail() {
    toks_.push_back("ERR");
    failed_ = true;
  }
  // Requires i_ <= s_.size(), since substr throws beyond that.
  bool At(std::string_view p) const { return s_.substr(i_).starts_with(p); }

  bool LineEndAt(size_t j, size_t* len) const {
    if (s_[j] == '\n' || s_[j] == '\r') {
      *len = 1;
      return true;
    }
    if (static_cast<unsigned char>(s_[j]) >= 0x80) {
      // U+2028 and U+2029 end a line in JavaScript just as \n and \r do, so a value that brings
      // one can end a "//" comment.
      uint32_t r = Rune(s_, j, len);
      return r == 0x2028 || r == 0x2029;
    }
    return false;
  }

  // Stops in front of the line end, leaving it for Next, which sets nl_ there; a "-->" on the
  // following line depends on that.
  void LineComment() {
    toks_.push_back("c");
    size_t len;
    while (i_ < s_.size() && !LineEndAt(i_, &len)) ++i_;
  }

  bool RegexpAllowed() const {
    if (prev_.empty() || prev_ == "tmpl-head" || prev_ == "tmpl-mid") return true;  // an expression starts
    // After ')' and ']' a '/' divides, and after '++' and '--' too (a regexp
    // after a prefix one is an early error: that script never runs).
    if (prev_ == "p:)" || prev_ == "p:]" || prev_ == "p:++" || prev_ == "p:--" || prev_ == "p:}o") return false;
    // Reached by the remaining punctuators, among them "p:}", which closed a block: a statement
    // may start there, with a regexp. "p:}o" closed an object literal and was ruled out above.
    if (prev_.starts_with("p:")) return true;
    if (prev_.starts_with("id:")) {
      static const std::vector<std::string> kWords = {"await", "break",      "case",   "continue", "delete", "do",
                                                      "else",  "finally",    "in",     "instanceof", "return", "throw",
                                                      "try",   "typeof",     "void",   "yield"};
      // After '.', '?.' or '#' a keyword is just a property name: in "x.in / 2" the '/' divides,
      // in "a in /b/" it starts a regexp.
      bool member = prev2_ == "p:." || prev2_ == "p:?." || prev2_ == "p:#";
      return !member && std::find(kWords.begin(), kWords.end(), prev_.substr(3)) != kWords.end();
    }
    return false;
  }

  // The text of a template literal from i_; gives whether a ${ ends it.
  void TemplateText(const char* head, const char* tail) {
    while (i_ < s_.size()) {
      if (s_[i_] == '\\') {
        // Skips the escaped character, so "\`" and "\${" do not end the text. This may step past
        // the end, where the loop stops and Fail follows.
        i_ += 2;
      } else if (s_[i_] == '`') {
        ++i_;
        Push(tail);
        return;
      } else if (At("${")) {
        i_ += 2;
        // Marks this brace so that the matching '}' resumes the literal. `a${b}c` gives tmpl-head,
        // id:b, tmpl-tail; braces opened inside the expression are stacked above the mark and
        // closed first.
        braces_.push_back('$');
        Push(head);
        return;
      } else {
        ++i_;
      }
    }
    Fail();
  }

  // Takes one token, comment or stretch of white space from i_, and either advances or fails, so
  // Run ends. The order of the tests matters: comments come before regexps and punctuators, and
  // wide white space before identifiers, which accept other non-ASCII characters.
  void Next() {
    const unsigned char c = static_cast<unsigned char>(s_[i_]);
    size_t len = 1;
    if (c == ' ' || c == '\t' || c == '\v' || c == '\f') {
      ++i_;
      return;
    }
    if (LineEndAt(i_, &len)) {
      // Stays set through spaces and comments until Push clears it.
      nl_ = true;
      i_ += len;
      return;
    }
    if (c >= 0x80 && IsZs(Rune(s_, i_, &len))) {
      i_ += len;
      return;
    }
    // "<!--" opens a comment wherever a token may start, "-->" only when no token precedes it on
    // its line. In "x-->0" nl_ is false, and the result is "p:--", "p:>" and a number.
    if (At("<!--") || (nl_ && At("-->")) || At("//")) {
      LineComment();
      return;
    }
    if (At("/*")) {
      size_t e = s_.find("*/", i_ + 2);
      if (e == std::string_view::npos) return Fail();
      for (size_t j = i_; j < e; j += len) {
        if (LineEndAt(j, &len)) nl_ = true;
      }
      toks_.push_back("c");
      i_ = e + 2;
      return;
    }
    if (c == '"' || c == '\'') {
      for (size_t j = i_ + 1; j < s_.size(); ++j) {
        if (s_[j] == '\\') {
          // Skips the escaped character, so an escaped quote or an escaped newline stays in the
          // string. A bare line break ends the scan and fails the script.
          ++j;
        } else if (s_[j] == static_cast<char>(c)) {
          i_ = j + 1;
          Push("str");
          return;
        } else if (s_[j] == '\n' || s_[j] == '\r') {
          break;
        }
      }
      return Fail();
    }
    if (c == '`') {
      ++i_;
      return TemplateText("tmpl-head", "tmpl");
    }
    if (c == '{') {
      // A block at a statement's start, after ')', '=>' and "else" and the
      // like; an object literal anywhere else.
      static const std::vector<std::string> kBlockAfter = {"",        "p:;",     "p:{",      "p:}",       "p:}o",
                                                           "p:)",     "p:=>",    "id:else",  "id:do",     "id:try",
                                                           "id:finally", "id:static"};
      // "x.else" is a property, so a '{' after it is not the block of an else.
      bool member = prev2_ == "p:." || prev2_ == "p:?." || prev2_ == "p:#";
      bool block = std::find(kBlockAfter.begin(), kBlockAfter.end(), prev_) != kBlockAfter.end() &&
                   !(member && prev_.starts_with("id:"));
      // The kind matters at the closing brace: "x = {} / 2" closes as "p:}o" and divides, while
      // "if (a) {} /b/" closes as "p:}" and reads a regexp.
      braces_.push_back(block ? 'b' : 'o');
      ++i_;
      return Push("p:{");
    }
    if (c == '}') {
      // A '}' without an opener counts as the end of a block, so text that closes the surrounding
      // code still yields a token.
      char open = braces_.empty() ? 'b' : braces_.back();
      if (!braces_.empty()) braces_.pop_back();
      ++i_;
      // No token for the brace itself: TemplateText pushes tmpl-mid if another ${ follows, or
      // tmpl-tail at the closing backtick.
      if (open == '$') return TemplateText("tmpl-mid", "tmpl-tail");
      return Push(open == 'o' ? "p:}o" : "p:}");
    }
    if (c == '/' && RegexpAllowed()) {
      // Inside a character class a '/' does not end the regexp: "/[/]/" is one token.
      bool cls = false;
      for (size_t j = i_ + 1; j < s_.size(); ++j) {
        char d = s_[j];
        if (d == '\\') {
          ++j;
        } else if (d == '[') {
          cls = true;
        } else if (d == ']') {
          cls = false;
        } else if (d == '/' && !cls) {
          i_ = j + 1;
          while (i_ < s_.size() && (IsAsciiAlnum(s_[i_]) || s_[i_] == '_' || s_[i_] == '$')) ++i_;  // its flags
          return Push("re");
        } else if (d == '\n' || d == '\r') {
          break;
        }
      }
      return Fail();
    }
    if ((c >= '0' && c <= '9') || (c == '.' && i_ + 1 < s_.size() && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9')) {
      size_t j = i_;
      // A sign belongs to the number after an exponent's 'e', but not in hex: "1e+5" is one
      // number, "0xe+1" is a number, a plus and a number. The first character is a digit or '.',
      // so s_[j - 1] is not read before the token's start.
      while (j < s_.size() && (IsAsciiAlnum(s_[j]) || s_[j] == '_' || s_[j] == '.' ||
                               ((s_[j] == '+' || s_[j] == '-') && AsciiLower(s_[j - 1]) == 'e' &&
                                !(s_[i_] == '0' && j > i_ + 1 && AsciiLower(s_[i_ + 1]) == 'x')))) {
        ++j;
      }
      i_ = j;
      return Push("num");
    }
    auto ident = [this](size_t j, size_t* n) {
      unsigned char d = static_cast<unsigned char>(s_[j]);
      *n = 1;
      if (IsAsciiAlnum(static_cast<char>(d)) || d == '_' || d == '$' || d == '\\') return true;
      if (d < 0x80) return false;
      uint32_t r = Rune(s_, j, n);
      return !IsZs(r) && r != 0x2028 && r != 0x2029;
    };
    if (ident(i_, &len)) {
      size_t j = i_;
      while (j < s_.size() && ident(j, &len)) j += len;
      std::string t = "id:" + std::string(s_.substr(i_, j - i_));
      i_ = j;
      return Push(std::move(t));
    }
    // The first match wins, so a longer punctuator must stand before its own prefixes: ">>>="
    // before ">>>" before ">>". The backslash in "?\?=" avoids spelling a trigraph.
    static const std::vector<std::string_view> kPunct = {
        ">>>=", "...", "===", "!==", "**=", "<<=", ">>=", ">>>", "&&=", "||=", "?\?=", "=>", "==", "!=", "<=", ">=",
        "&&",   "||",  "?\?", "?.",  "++",  "--",  "+=",  "-=",  "*=",  "/=",  "%=",  "&=", "|=", "^=", "**", "<<",
        ">>"};
    for (std::string_view p : kPunct) {
      if (!At(p)) continue;
      // "a?.5:1" is a conditional with the number .5, not optional chaining, so here '?' is left
      // to stand alone.
      if (p == "?." && i_ + 2 < s_.size() && s_[i_ + 2] >= '0' && s_[i_ + 2] <= '9') continue;
      i_ += p.size();
      return Push("p:" + std::string(p));
    }
    ++i_;
    Push(std::string("p:") + static_cast<char>(c));
  }

  std::string_view s_;
  size_t i_ = 0;
  bool nl_ = true;  // scripts and handler bodies start on a line of their own
  bool failed_ = false;
  std::vector<char> braces_;  // 'b' block, 'o' object literal, '$' ${ of a template literal
  // The last token and the one before it, without comments; empty at the start, where a regexp or
  // a block may begin.
  std::string prev_, prev2_;
  std::vector<std::string> toks_;
};

// ---- CSS: only the tokens a value must never add (strings, comments, URLs
// and the punctuation of rules).
std::string CSSTokens(std::string_view s) {
  // Words and numbers leave no trace, so a value may change them freely. For example, color:
  // url("a;b") } gives ": u } ", the semicolon being hidden in the URL.
  std::string out;
  // Gives the index just after the closing quote. An unescaped newline ends the string as well, as
  // in CSS, so what follows it is read as rules again.
  auto string_end = [&s](size_t j, char q) {
    for (; j < s.size(); ++j) {
      if (s[j] == '\\') {
        ++j;
      } else if (s[j] == q || s[j] == '\n') {
        return j + 1;
      }
    }
    return s.size();
  };
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (s.substr(i).starts_with("/*")) {
      size_t e = s.find("*/", i + 2);
      out += "c ";
      // An unclosed comment swallows the rest of the sheet, as it does in a browser.
      i = e == std::string_view::npos ? s.size() : e + 2;
    } else if (c == '"' || c == '\'') {
      out += "s ";
      i = string_end(i + 1, c);
    } else if (i + 4 <= s.size() && AsciiLower(s[i]) == 'u' && AsciiLower(s[i + 1]) == 'r' && AsciiLower(s[i + 2]) == 'l' &&
               s[i + 3] == '(' &&
               (i == 0 || !(IsAsciiAlnum(s[i - 1]) || std::string_view("-_#@\\").find(s[i - 1]) != std::string_view::npos ||
                            static_cast<unsigned char>(s[i - 1]) >= 0x80))) {
      // Taken only where "url(" begins a name: in "curl(" the 'u' follows a letter, so the '(' is
      // recorded as ordinary punctuation. The parentheses of a real url( belong to its single
      // token.
      out += "u ";
      size_t j = i + 4;
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\n')) ++j;
      if (j < s.size() && (s[j] == '"' || s[j] == '\'')) j = string_end(j + 1, s[j]);
      while (j < s.size() && s[j] != ')') j += s[j] == '\\' ? 2 : 1;
      // j may lie past the end when ')' is missing or a backslash comes last.
      i = std::min(s.size(), j + 1);
    } else if (c == '\\') {
      // An escaped character is part of a name, so "\}" closes nothing.
      i += 2;
    } else {
      if (std::string_view("{}();:!@[]<>=").find(c) != std::string_view::npos) {
        out += c;
        out += ' ';
      }
      ++i;
    }
  }
  return out;
}

// ---- URLs the browser would follow into script

bool Dangerous(std::string_view v) {
  // Browsers drop leading control characters and spaces, and tabs and line breaks anywhere, before
  // they read the scheme: "java\tscript:alert(1)" becomes "javascript:alert(1)". Every data: URL
  // counts, whatever its media type.
  std::string u;
  size_t i = 0;
  while (i < v.size() && static_cast<unsigned char>(v[i]) <= 0x20) ++i;
  for (; i < v.size(); ++i) {
    if (v[i] != '\t' && v[i] != '\n' && v[i] != '\r') u += AsciiLower(v[i]);
  }
  return u.starts_with("javascript:") || u.starts_with("vbscript:") || u.starts_with("data:");
}

// The URL of a <meta> refresh's content, as browsers parse it.
std::string RefreshURL(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  size_t p = 0;
  while (p < s.size() && space(s[p])) ++p;
  size_t digits = p;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
  // Without a leading time, or with anything but a separator after it, the content is no refresh
  // and there is no URL to follow.
  if (p == digits && !(p < s.size() && s[p] == '.')) return "";
  while (p < s.size() && ((s[p] >= '0' && s[p] <= '9') || s[p] == '.')) ++p;
  if (p < s.size() && !(s[p] == ';' || s[p] == ',' || space(s[p]))) return "";
  while (p < s.size() && space(s[p])) ++p;
  if (p < s.size() && (s[p] == ';' || s[p] == ',')) ++p;
  while (p < s.size() && space(s[p])) ++p;
  // The "url=" prefix is optional. From "0;url=javascript:alert(1)" the time and ';' are gone by
  // now, and the steps below remove the prefix. If it is incomplete, such as "url" without '=',
  // the whole rest is the URL itself.
  std::string_view url = s.substr(p);
  size_t q = 0;
  if (q < url.size() && AsciiLower(url[q]) == 'u') {
    if (++q < url.size() && AsciiLower(url[q]) == 'r' && ++q < url.size() && AsciiLower(url[q]) == 'l') {
      ++q;
      while (q < url.size() && space(url[q])) ++q;
      if (q < url.size() && url[q] == '=') {
        ++q;
        while (q < url.size() && space(url[q])) ++q;
        url = url.substr(q);
        q = 0;
      } else {
        return std::string(url);
      }
    } else {
      return std::string(url);
    }
  }
  if (q < url.size() && (url[q] == '\'' || url[q] == '"')) {
    char quote = url[q];
    url = url.substr(q + 1);
    // Anything after the matching quote is ignored; without one, find gives npos and the whole
    // rest is kept.
    url = url.substr(0, url.find(quote));
  }
  return std::string(url);
}

// Tags gumbo doesn't know have no normalized name, so it is cut from the source text and
// lowercased: "<FooBar x>" gives "?foobar". That text points into the parsed page, which must
// therefore still be alive.
std::string TagName(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string name(piece.data, piece.length);
  for (auto& c : name) c = AsciiLower(c);
  return "?" + name;
}

// Null when the attribute is absent, which differs from present but empty.
const char* Attribute(const GumboElement& e, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
  return a ? a->value : nullptr;
}

// A script with no type or an empty one runs as JavaScript. Types outside the list, such as
// text/template, mark plain data, and Element leaves their text untokenized.
bool IsJSType(const char* type) {
  if (!type) return true;
  std::string t;
  for (const char* p = type; *p; ++p) t += AsciiLower(*p);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  while (!t.empty() && t.front() == ' ') t.erase(t.begin());
  return t.empty() || t == "module" || t == "text/javascript" || t == "application/javascript" ||
         t == "text/ecmascript" || t == "application/ecmascript";
}

std::string Text(const GumboElement& e) {
  std::string t;
  for (unsigned i = 0; i < e.children.length; ++i) {
    const auto* c = static_cast<const GumboNode*>(e.children.data[i]);
    if (c->type == GUMBO_NODE_TEXT || c->type == GUMBO_NODE_WHITESPACE || c->type == GUMBO_NODE_CDATA) t += c->v.text.text;
  }
  return t;
}

// Appends one start tag. A button with onclick="f(1)" gives <button onclick{id:f p:( num p:) }>,
// and a link gives <a href>, or <a href!> if its URL runs script. The '!' appears on both pages
// when the template itself wrote such a URL, so only a URL brought in by a value makes them
// differ.
void Element(const GumboElement& e, std::string& sig) {
  std::string name = TagName(e);
  // The content attribute holds a URL only in a refresh, and http-equiv may come after it, so this
  // is settled before the loop over the attributes.
  const char* equiv = e.tag == GUMBO_TAG_META ? Attribute(e, "http-equiv") : nullptr;
  bool refresh = false;
  if (equiv) {
    std::string lower;
    for (const char* p = equiv; *p; ++p) lower += AsciiLower(*p);
    refresh = lower == "refresh";
  }
  sig += "<" + name;
  for (unsigned i = 0; i < e.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
    std::string_view an = a->name;
    sig += " ";
    sig += an;
    if (an.starts_with("on")) {
      sig += "{" + JSTokenizer(a->value).Run(false) + "}";
    } else if (an == "style") {
      sig += "{" + CSSTokens(a->value) + "}";
    } else if ((an == "href" || an == "src" || an == "action" || an == "formaction" || an == "data" ||
                an == "poster" || an == "background" || an == "codebase" || an == "xlink:href") &&
               Dangerous(a->value)) {
      sig += "!";
    } else if (refresh && an == "content" && Dangerous(RefreshURL(a->value))) {
      sig += "!";
    }
  }
  sig += ">";
  if (e.tag == GUMBO_TAG_SCRIPT && IsJSType(Attribute(e, "type"))) {
    sig += "[" + JSTokenizer(Text(e)).Run(true) + "]";
  } else if (e.tag == GUMBO_TAG_STYLE) {
    sig += "[" + CSSTokens(Text(e)) + "]";
  }
}

// The tags and comments of a page in document order, with their attribute
// names and script and style tokens. Where the tree builder puts them is left
// out: text alone moves elements around (white space before <title> keeps it in
// <head>, a letter does not), and text is what values may change.
void Walk(const GumboNode* n, std::string& sig) {
  const GumboVector* children = nullptr;
  switch (n->type) {
    case GUMBO_NODE_DOCUMENT: children = &n->v.document.children; break;
    // Only the presence of a comment counts, as a value may change its text.
    case GUMBO_NODE_COMMENT: sig += "<!>"; return;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: children = &n->v.element.children; break;
    default: return;
  }
  if (n->type != GUMBO_NODE_DOCUMENT) {
    const GumboElement& e = n->v.element;
    // Elements the tree builder makes itself (from "</p>", to reopen
    // formatting) depend on text around them too.
    constexpr unsigned kMadeByParser = GUMBO_INSERTION_BY_PARSER | GUMBO_INSERTION_CONVERTED_FROM_END_TAG |
                                       GUMBO_INSERTION_RECONSTRUCTED_FORMATTING_ELEMENT |
                                       GUMBO_INSERTION_ADOPTION_AGENCY_CLONED;
    // The parser supplies html, head and body when the page lacks them, so they are left out even
    // if written. Children of a skipped element are still visited below.
    if (e.tag != GUMBO_TAG_HTML && e.tag != GUMBO_TAG_HEAD && e.tag != GUMBO_TAG_BODY &&
        (n->parse_flags & kMadeByParser) == 0) {
      Element(e, sig);
    }
  }
  for (unsigned i = 0; i < children->length; ++i) Walk(static_cast<const GumboNode*>(children->data[i]), sig);
}

}  // namespace

Value RawJSON(std::string json) {
  return Value(std::shared_ptr<const Object>(std::make_shared<RawObject>(std::move(json))));
}

std::string BuildTemplate(std::span<const uint8_t> choices) {
  struct Open {
    char kind;
    bool has_else;
  };
  // One entry for each block still open, innermost last. In the switch, "continue" drops the
  // fragment and moves to the next byte, while "break" goes on to append it.
  std::vector<Open> open;
  std::string out;
  for (uint8_t b : choices) {
    const Fragment& f = kFragments[b % std::size(kFragments)];
    switch (f.block) {
      case 'i':
      case 'r':
      case 'w': open.push_back({f.block, false}); break;
      case 'e':
        // An {{else}} needs an open block that has none yet; a second one would make the template
        // invalid.
        if (open.empty() || open.back().has_else) continue;
        open.back().has_else = true;
        break;
      case 'E':
        if (open.empty()) continue;
        open.pop_back();
        break;
      case 'b':
        // {{break}} and {{continue}} need an enclosing {{range}} still in its main part: the part
        // after its {{else}} is not in the loop. Blocks in between do not matter, so a range
        // holding an if qualifies.
        if (std::none_of(open.begin(), open.end(), [](const Open& o) { return o.kind == 'r' && !o.has_else; })) continue;
        break;
      default: break;
    }
    out += f.text;
  }
  for (size_t i = 0; i < open.size(); ++i) out += "{{end}}";
  // The definition that {{template "t" $.V}} calls; it must come after the loop above has closed
  // each open block, or it would sit inside one.
  return out + "{{define \"t\"}}{{.}}{{end}}";
}

size_t ValueCount() { return Pairs().size(); }

std::string Structure(std::string_view html) {
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  std::string sig;
  Walk(out->document, sig);
  // The tree must be released with the options it was parsed with, and only after Walk, since the
  // signature is copied from it.
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return sig;
}

// Indexes wrap around, so any v and w are valid, and both may pick the same pair.
std::optional<std::string> Check(std::string_view text, size_t v, size_t w, bool t) {
  auto set = Set::HTML();
  set.SetLimits({1 << 16, 20000, 20});
  if (!set.Parse("page", text) || !set.Compile()) return std::nullopt;
  const auto& pairs = Pairs();
  const Pair& a = pairs[v % pairs.size()];
  const Pair& b = pairs[w % pairs.size()];
  // Both renders share t and the shape of the data, so conditions on $.T go the same way in each.
  auto hostile = set.Execute("page", Data(a.hostile, b.hostile, t));
  auto benign = set.Execute("page", Data(a.benign, b.benign, t));
  if (!hostile || !benign) return std::nullopt;
  std::string sh = Structure(*hostile), sb = Structure(*benign);
  if (sh == sb) return std::nullopt;
  // The {:?} format escapes quotes, line breaks and control characters, so invisible hostile
  // characters show up in the report.
  return fmt::format("template: {:?}\nbenign page: {:?}\nhostile page: {:?}\nbenign structure:  {}\nhostile structure: {}",
                     text, *benign, *hostile, sb, sh);
}

}  // namespace orvalo::views::hostile
