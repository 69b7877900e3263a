// Lexer and parser of the template syntax: text with {{ actions }}.

#include <fmt/format.h>

#include <cstdlib>
#include <set>

#include "libs/core/strings.h"
#include "libs/views/ast.h"
#include "libs/views/utf8.h"

namespace orvalo::views::detail {

namespace {

// What val holds depends on the type: kField has the name without its dot, kVariable keeps the $,
// kString has the text with escapes resolved, and kChar has the code point in decimal digits.
enum class Tok {
  kText,
  kLeft,   // {{
  kRight,  // }}
  kIdent,
  kKeyword,
  kField,     // .Name
  kVariable,  // $x or $
  kDot,
  kString,
  kNumber,
  kChar,
  kBool,
  kNil,
  kLParen,
  kRParen,
  kPipe,
  kDeclare,
  kAssign,
  kComma,
  kEOF,
};

struct Token {
  Tok type;
  std::string val;
  int line;
  // Set when whitespace or the opening delimiter comes before the token. The parser needs it to
  // tell $x.A, a field of $x, from $x .A, two separate operands.
  bool space_before = false;
};

// Bounds the recursion of List and ParsePipe, so that deep nesting ends in an error and not in an
// exhausted stack. Depth 100 still parses, 101 fails.
constexpr int kMaxDepth = 100;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as name characters, so UTF-8 names pass through without decoding. The
// cast is needed because char may be signed, which would make those bytes negative.
bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Words the lexer marks as kKeyword. Operand has no case for that type, so a function with one of
// these names can't be called from a template.
const std::set<std::string, std::less<>> kKeywords = {"if",    "else",     "end",      "range", "with",
                                                      "define", "block",   "template", "break", "continue"};

// Splits the source in one pass: Run takes the text up to the next {{ and hands over to Action,
// which lexes to the closing delimiter. It refers to the file name and the source without copying
// them, so both must outlive it. Run moves the tokens out and is good for one call.
class Lexer {
 public:
  Lexer(const std::string& file, std::string_view s) : file_(file), s_(s) {}

  Expected<std::vector<Token>> Run() {
    // Carries a closing -}} over to the text that follows it, which is read on the next turn of
    // the loop.
    bool trim_next = false;
    while (pos_ < s_.size()) {
      size_t open = s_.find("{{", pos_);
      size_t text_end = open == std::string_view::npos ? s_.size() : open;
      // The minus trims only when whitespace follows it. {{- 3}} trims the text before and gives
      // 3, while {{-3}} trims nothing and gives the number -3.
      bool trim_left = open != std::string_view::npos && open + 3 < s_.size() + 1 && s_.substr(open + 2, 1) == "-" &&
                       open + 3 < s_.size() && IsSpace(s_[open + 3]);
      std::string_view text = s_.substr(pos_, text_end - pos_);
      int text_line = line_;
      // Counts the text before it is trimmed, as dropped newlines still move the lines of all
      // later tokens.
      line_ += Count(text);
      if (trim_next) {
        size_t k = 0;
        while (k < text.size() && IsSpace(text[k])) ++k;
        text_line += Count(text.substr(0, k));
        text.remove_prefix(k);
      }
      if (trim_left) {
        while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
      }
      // Text that is empty, or trimmed to nothing, leaves no token.
      if (!text.empty()) toks_.push_back({Tok::kText, std::string(text), text_line});
      if (open == std::string_view::npos) break;
      // Skips {{ or {{- but leaves the whitespace after the minus for Action, which allows for it
      // before a comment.
      pos_ = open + (trim_left ? 3 : 2);
      auto r = Action();
      if (!r) return Unexpected(r.error());
      trim_next = *r;
    }
    // The parser relies on this last token: Peek and Next stop at it, so the list must not be
    // empty.
    toks_.push_back({Tok::kEOF, "", line_});
    return std::move(toks_);
  }

 private:
  static int Count(std::string_view s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
  }

  // Uses the line reached so far. An unclosed action is therefore reported where the text ends,
  // not at its {{.
  Error Fail(std::string_view msg) const { return Error::Format("views: {}:{}: {}", file_, line_, msg); }

  // After {{: lexes to the closing delimiter. Gives whether it trims what follows.
  Expected<bool> Action() {
    int start_line = line_;
    // A comment fills the whole action.
    size_t p = pos_;
    while (p < s_.size() && IsSpace(s_[p]) && p - pos_ < 1) ++p;
    if (s_.substr(pos_).starts_with("/*") || (p > pos_ && s_.substr(p).starts_with("/*"))) {
      size_t c = s_.find("*/", p + 2);
      if (c == std::string_view::npos) return Unexpected(Fail("unclosed comment"));
      line_ += Count(s_.substr(pos_, c - pos_));
      size_t q = c + 2;
      bool trim = false;
      if (s_.substr(q).starts_with(" -}}")) {
        trim = true;
        q += 4;
      } else if (s_.substr(q).starts_with("}}")) {
        q += 2;
      } else {
        return Unexpected(Fail("comment ends before closing delimiter"));
      }
      pos_ = q;
      // No token is pushed for a comment, so the parser doesn't see it, and the text on its two
      // sides stays two tokens.
      return trim;
    }
    toks_.push_back({Tok::kLeft, "{{", start_line});
    // The opening delimiter counts as space, so the first operand may follow it directly.
    bool space = true;
    while (true) {
      if (pos_ >= s_.size()) return Unexpected(Fail("unclosed action"));
      char c = s_[pos_];
      // Whitespace is taken one character at a time, so the closing trim mark is recognised only
      // right after some. In {{x-}} the minus is reported as unexpected.
      if (IsSpace(c)) {
        if (c == '\n') ++line_;
        ++pos_;
        space = true;
        // " -}}" trims the text after.
        if (s_.substr(pos_).starts_with("-}}")) {
          toks_.push_back({Tok::kRight, "}}", line_});
          pos_ += 3;
          return true;
        }
        continue;
      }
      if (s_.substr(pos_).starts_with("}}")) {
        toks_.push_back({Tok::kRight, "}}", line_});
        pos_ += 2;
        return false;
      }
      // Takes the line and the space flag before the token is read, so a raw string over several
      // lines keeps the line it began on. The type is a placeholder that each branch below
      // replaces unless it fails.
      Token t{Tok::kEOF, "", line_, space};
      space = false;
      if (c == '(' || c == ')' || c == '|' || c == ',') {
        t.type = c == '(' ? Tok::kLParen : c == ')' ? Tok::kRParen : c == '|' ? Tok::kPipe : Tok::kComma;
        t.val = std::string(1, c);
        ++pos_;
      } else if (c == ':' ) {
        if (!s_.substr(pos_).starts_with(":=")) return Unexpected(Fail("expected :="));
        t.type = Tok::kDeclare;
        pos_ += 2;
      } else if (c == '=') {
        t.type = Tok::kAssign;
        ++pos_;
      } else if (c == '"') {
        auto r = QuotedString();
        if (!r) return Unexpected(r.error());
        t.type = Tok::kString;
        t.val = std::move(*r);
      } else if (c == '`') {
        // Raw strings have no escapes and may span lines, so line_ catches up once the closing
        // quote is found.
        size_t e = s_.find('`', pos_ + 1);
        if (e == std::string_view::npos) return Unexpected(Fail("unterminated raw quoted string"));
        t.type = Tok::kString;
        t.val = std::string(s_.substr(pos_ + 1, e - pos_ - 1));
        line_ += Count(t.val);
        pos_ = e + 1;
      } else if (c == '\'') {
        auto r = CharConstant();
        if (!r) return Unexpected(r.error());
        t.type = Tok::kChar;
        // Written as decimal digits so that the parser can treat it like any number: 'a' becomes
        // "97".
        t.val = std::to_string(*r);
      } else if (c == '$') {
        // A lone $ gives the name "$", which the parser declares at the start of each template.
        size_t e = pos_ + 1;
        while (e < s_.size() && IsIdentChar(s_[e])) ++e;
        t.type = Tok::kVariable;
        t.val = std::string(s_.substr(pos_, e - pos_));
        pos_ = e;
      } else if (c == '.') {
        size_t e = pos_ + 1;
        // A digit after the dot means a number such as .5, otherwise the dot stands alone or
        // starts a field name.
        if (e < s_.size() && IsAsciiDigit(s_[e])) {
          t.type = Tok::kNumber;
          t.val = Number();
        } else {
          while (e < s_.size() && IsIdentChar(s_[e])) ++e;
          // With no name character after the dot, e is still pos_ + 1 and the token is the bare
          // dot.
          t.type = e == pos_ + 1 ? Tok::kDot : Tok::kField;
          t.val = std::string(s_.substr(pos_ + 1, e - pos_ - 1));
          pos_ = e;
        }
      } else if (IsAsciiDigit(c) || ((c == '-' || c == '+') && pos_ + 1 < s_.size() &&
                                (IsAsciiDigit(s_[pos_ + 1]) || s_[pos_ + 1] == '.'))) {
        // A sign belongs to the number only when a digit or a dot follows it directly.
        t.type = Tok::kNumber;
        t.val = Number();
      } else if (IsIdentChar(c)) {
        size_t e = pos_;
        while (e < s_.size() && IsIdentChar(s_[e])) ++e;
        t.val = std::string(s_.substr(pos_, e - pos_));
        pos_ = e;
        if (t.val == "true" || t.val == "false") {
          t.type = Tok::kBool;
        } else if (t.val == "nil") {
          t.type = Tok::kNil;
        } else if (kKeywords.count(t.val)) {
          t.type = Tok::kKeyword;
        } else {
          t.type = Tok::kIdent;
        }
      } else {
        return Unexpected(Fail(fmt::format("unexpected {:?} in action", std::string(1, c))));
      }
      toks_.push_back(std::move(t));
    }
  }

  // Takes all that could belong to a number and leaves the checking to ParseNumber. So 12abc is
  // one token that fails there, not 12 followed by a name. A sign inside is taken only after e or
  // E, as in 1e+5.
  std::string Number() {
    size_t e = pos_;
    if (s_[e] == '+' || s_[e] == '-') ++e;
    while (e < s_.size() && (IsIdentChar(s_[e]) || s_[e] == '.' ||
                             ((s_[e] == '+' || s_[e] == '-') && (s_[e - 1] == 'e' || s_[e - 1] == 'E')))) {
      ++e;
    }
    std::string v(s_.substr(pos_, e - pos_));
    pos_ = e;
    return v;
  }

  // Starts with pos_ on the opening quote and moves it past the closing one only on success. A
  // plain newline before that is an error, which is why line_ needs no update here.
  Expected<std::string> QuotedString() {
    std::string out;
    size_t i = pos_ + 1;
    while (true) {
      if (i >= s_.size() || s_[i] == '\n') return Unexpected(Fail("unterminated quoted string"));
      char c = s_[i];
      if (c == '"') break;
      if (c != '\\') {
        out += c;
        ++i;
        continue;
      }
      if (i + 1 >= s_.size()) return Unexpected(Fail("unterminated quoted string"));
      char e = s_[i + 1];
      i += 2;
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case '\'': out += '\''; break;
        case 'x':
        case 'u':
        case 'U': {
          size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          if (i + n > s_.size()) return Unexpected(Fail("invalid escape in quoted string"));
          std::string hex(s_.substr(i, n));
          char* end = nullptr;
          unsigned long cp = std::strtoul(hex.c_str(), &end, 16);
          if (end != hex.c_str() + n) return Unexpected(Fail("invalid escape in quoted string"));
          i += n;
          if (e == 'x') {
            out += static_cast<char>(cp);
          } else {
            // Surrogates and numbers above 0x10FFFF are not characters and have no valid UTF-8
            // form.
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return Unexpected(Fail("invalid escape in quoted string"));
            AppendUTF8(out, static_cast<int64_t>(cp));
          }
          break;
        }
        default: return Unexpected(Fail("invalid escape in quoted string"));
      }
    }
    pos_ = i + 1;
    return out;
  }

  // Gives the code point between single quotes, and moves pos_ only once the closing quote is
  // seen.
  Expected<int64_t> CharConstant() {
    size_t i = pos_ + 1;
    if (i >= s_.size()) return Unexpected(Fail("unterminated character constant"));
    int64_t v;
    if (s_[i] == '\\') {
      if (i + 2 >= s_.size()) return Unexpected(Fail("unterminated character constant"));
      char e = s_[i + 1];
      // Other escaped characters stand for themselves, which is how an escaped quote or backslash
      // works.
      v = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == '0' ? 0 : e;
      i += 2;
    } else {
      // One UTF-8 sequence.
      unsigned char c = static_cast<unsigned char>(s_[i]);
      // The lead byte sets the length, the mask drops its length bits, and each further byte adds
      // six bits. For C3 A9, n is 2, C3 & 1F is 3, and 3 * 64 + 0x29 gives 233.
      int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      if (i + n > s_.size()) return Unexpected(Fail("unterminated character constant"));
      v = n == 1 ? c : c & (0x7F >> n);
      for (int k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s_[i + k]) & 0x3F);
      i += n;
    }
    // Exactly one character may stand between the quotes, so 'ab' fails here.
    if (i >= s_.size() || s_[i] != '\'') return Unexpected(Fail("unterminated character constant"));
    pos_ = i + 1;
    return v;
  }

  const std::string& file_;
  std::string_view s_;
  size_t pos_ = 0;
  // Line of pos_, counted from 1. Code that moves pos_ over a newline must add it here.
  int line_ = 1;
  std::vector<Token> toks_;
};

// Picks the type by the spelling and size: int64 where it fits, uint64 above that, double with a
// dot or an exponent. Base 0 reads prefixes, so 0x1F is 31 and 010 is 8.
Expected<Value> ParseNumber(std::string_view text) {
  std::string s(text);
  errno = 0;
  char* end = nullptr;
  // The letter e is a digit in hex, so a number with x in second place, or in third after a sign,
  // stays an integer: 0xe is 14.
  bool is_float = s.find_first_of(".eE") != std::string::npos && !(s.size() > 1 && (s[1] == 'x' || s[1] == 'X')) &&
                  !(s.size() > 2 && (s[2] == 'x' || s[2] == 'X'));
  if (!is_float) {
    long long v = std::strtoll(s.c_str(), &end, 0);
    if (errno == 0 && end == s.c_str() + s.size() && !s.empty()) return Value(static_cast<int64_t>(v));
    // strtoll leaves ERANGE behind for a number that is too large, and a successful strtoull would
    // not clear it. 9223372036854775808 gets its uint64 value this way.
    errno = 0;
    unsigned long long u = std::strtoull(s.c_str(), &end, 0);
    // strtoull accepts a minus and wraps the result, so a number below the int64 range would turn
    // positive without the sign test.
    if (errno == 0 && end == s.c_str() + s.size() && s[0] != '-') return Value(static_cast<uint64_t>(u));
    return Unexpected(Error::New("bad number syntax: " + s));
  }
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || s.empty()) return Unexpected(Error::New("bad number syntax: " + s));
  return Value(d);
}

// Recursive descent over the tokens. List reads nodes and calls Control for keywords, which goes
// through Branch or Definition back to List for the bodies. ParsePipe and Operand call each other
// for parentheses. Errors end the whole parse, so state is not restored on those paths. The file
// name and the function check are held by reference and must outlive the parser.
class Parser {
 public:
  Parser(const std::string& file, std::vector<Token> toks, const std::function<bool(std::string_view)>& known)
      : file_(file), toks_(std::move(toks)), known_(known) {}

  Expected<ParseResult> Run() {
    vars_ = {"$"};
    auto top = std::make_shared<Tree>();
    top->name = file_;
    top->file = file_;
    std::string stop;
    auto r = List(top->root, /*top=*/true, stop, 0);
    if (!r) return Unexpected(r.error());
    // The file's own text is stored under the file name, even when blank, so a file of definitions
    // alone still has a tree. The exception is a blank one where a definition already took that
    // name.
    if (!IsEmptyList(top->root) || !result_.trees.count(file_)) result_.trees[file_] = top;
    return std::move(result_);
  }

 private:
  // Looking past the end gives the last token, which is kEOF.
  const Token& Peek(size_t k = 0) const { return toks_[std::min(pos_ + k, toks_.size() - 1)]; }
  // Stays on the last token, so reading on at the end gives kEOF again. The reference remains good
  // because toks_ doesn't change while parsing.
  const Token& Next() {
    const Token& t = toks_[pos_];
    if (pos_ + 1 < toks_.size()) ++pos_;
    return t;
  }
  Error Fail(int line, std::string_view msg) const { return Error::Format("views: {}:{}: {}", file_, line, msg); }

  Status Expect(Tok t, std::string_view context) {
    if (Peek().type != t) {
      return Unexpected(Fail(Peek().line, fmt::format("unexpected {} in {}", Describe(Peek()), context)));
    }
    Next();
    return Ok();
  }

  static std::string Describe(const Token& t) {
    switch (t.type) {
      case Tok::kEOF: return "EOF";
      case Tok::kRight: return "\"}}\"";
      case Tok::kText: return "text";
      default: return fmt::format("{:?}", t.type == Tok::kField ? "." + t.val : t.val);
    }
  }

  // Parses nodes until {{end}}, {{else}} or EOF; stop gets the keyword that ended it.
  Status List(NodeList& out, bool top, std::string& stop, int depth) {
    if (depth > kMaxDepth) return Unexpected(Fail(Peek().line, "nesting too deep"));
    while (true) {
      const Token& t = Peek();
      if (t.type == Tok::kEOF) {
        // Inside a body the end of the text means that its {{end}} is missing.
        if (!top) return Unexpected(Fail(t.line, "unexpected EOF"));
        return Ok();
      }
      if (t.type == Tok::kText) {
        auto n = std::make_shared<Node>();
        n->type = NodeType::kText;
        n->line = t.line;
        n->text = t.val;
        out.push_back(std::move(n));
        Next();
        continue;
      }
      // An action.
      int line = t.line;
      // The token here is a kLeft, as each path that comes back to the loop has read its action's
      // closing delimiter.
      Next();
      const Token& k = Peek();
      if (k.type == Tok::kKeyword) {
        if (k.val == "end" || k.val == "else") {
          if (top) return Unexpected(Fail(k.line, fmt::format("unexpected {{{{{}}}}}", k.val)));
          stop = k.val;
          Next();
          // {{end}} is read to its delimiter, but after else the rest is left to Branch, since an
          // if or with may follow.
          if (stop == "end") return Expect(Tok::kRight, "end");
          return Ok();
        }
        auto r = Control(out, top, depth);
        if (!r) return r;
        continue;
      }
      auto n = std::make_shared<Node>();
      n->type = NodeType::kAction;
      n->line = line;
      auto p = ParsePipe("command", /*decl_ok=*/true, /*range=*/false, depth);
      if (!p) return Unexpected(p.error());
      n->pipe = std::move(*p);
      NoteRead(*n);
      ORVALO_TRY(Expect(Tok::kRight, "command"));
      out.push_back(std::move(n));
    }
  }

  Status Control(NodeList& out, bool top, int depth) {
    const Token kw = Next();
    int line = kw.line;
    if (kw.val == "if" || kw.val == "with" || kw.val == "range") {
      auto n = std::make_shared<Node>();
      n->type = kw.val == "if" ? NodeType::kIf : kw.val == "with" ? NodeType::kWith : NodeType::kRange;
      n->line = line;
      ORVALO_TRY(Branch(*n, kw.val, depth));
      out.push_back(std::move(n));
      return Ok();
    }
    if (kw.val == "break" || kw.val == "continue") {
      // Zero means no range body is open in this template, so there is no loop to leave or
      // continue.
      if (range_depth_ == 0) return Unexpected(Fail(line, fmt::format("{{{{{}}}}} outside {{{{range}}}}", kw.val)));
      ORVALO_TRY(Expect(Tok::kRight, kw.val));
      auto n = std::make_shared<Node>();
      n->type = kw.val == "break" ? NodeType::kBreak : NodeType::kContinue;
      n->line = line;
      out.push_back(std::move(n));
      return Ok();
    }
    if (kw.val == "template" || kw.val == "block") {
      if (Peek().type != Tok::kString) {
        return Unexpected(Fail(line, fmt::format("unexpected {} in {} clause", Describe(Peek()), kw.val)));
      }
      std::string name = Next().val;
      auto n = std::make_shared<Node>();
      n->type = NodeType::kTemplate;
      n->line = line;
      n->text = name;
      if (Peek().type != Tok::kRight) {
        // Declarations are turned off here, so {{template "a" $x := 1}} is an error.
        auto p = ParsePipe(kw.val, false, false, depth);
        if (!p) return Unexpected(p.error());
        n->pipe = std::move(*p);
      } else if (kw.val == "block") {
        return Unexpected(Fail(line, "missing pipeline in block clause"));
      }
      ORVALO_TRY(Expect(Tok::kRight, kw.val + " clause"));
      // A block is a definition and a call in one. Its pipeline was read above with the variables
      // of the surrounding template, while the body gets a fresh scope. The call node is added
      // after that.
      if (kw.val == "block") ORVALO_TRY(Definition(name, line, depth));
      out.push_back(std::move(n));
      return Ok();
    }
    if (kw.val == "define") {
      // Definitions stand at the top level only, not in a branch nor in another definition.
      if (!top || depth > 0) return Unexpected(Fail(line, "unexpected {{define}} inside a control structure"));
      if (Peek().type != Tok::kString) return Unexpected(Fail(line, "define needs a quoted template name"));
      std::string name = Next().val;
      ORVALO_TRY(Expect(Tok::kRight, "define clause"));
      return Definition(name, line, depth);
    }
    return Unexpected(Fail(line, fmt::format("unexpected {{{{{}}}}}", kw.val)));
  }

  // The body of a define or block, up to its {{end}}.
  Status Definition(const std::string& name, int line, int depth) {
    auto tree = std::make_shared<Tree>();
    tree->name = name;
    tree->file = file_;
    // The body starts with just $ and outside any range, even for a block within one. Variables
    // around it are not visible, and a {{break}} in it can't reach the outer loop. Both are put
    // back after the body.
    auto saved_vars = std::move(vars_);
    int saved_range = range_depth_;
    vars_ = {"$"};
    range_depth_ = 0;
    std::string stop;
    ORVALO_TRY(List(tree->root, false, stop, depth + 1));
    if (stop != "end") return Unexpected(Fail(line, fmt::format("unexpected {{{{else}}}} in definition of {:?}", name)));
    vars_ = std::move(saved_vars);
    range_depth_ = saved_range;
    // Two definitions with content under one name are an error. When one of them is blank, the one
    // with content is kept, whichever came first.
    auto it = result_.trees.find(name);
    if (it != result_.trees.end() && !IsEmptyList(it->second->root) && !IsEmptyList(tree->root) &&
        defined_here_.count(name)) {
      return Unexpected(Fail(line, fmt::format("multiple definition of template {:?}", name)));
    }
    defined_here_.insert(name);
    if (it == result_.trees.end() || !IsEmptyList(tree->root)) result_.trees[name] = tree;
    return Ok();
  }

  // if/with/range after the keyword: pipeline, body, optional else, end.
  Status Branch(Node& n, const std::string& kw, int depth) {
    // Variables of the pipeline are visible in both the body and the else part. Cutting back to
    // this size at the end drops them.
    size_t mark = vars_.size();
    auto p = ParsePipe(kw, true, kw == "range", depth);
    if (!p) return Unexpected(p.error());
    n.pipe = std::move(*p);
    NoteRead(n);
    ORVALO_TRY(Expect(Tok::kRight, kw));
    size_t after_pipe = vars_.size();
    std::string stop;
    // Counts just the body. A {{break}} in the else part of a range belongs to a range further
    // out, if there is one.
    if (kw == "range") ++range_depth_;
    ORVALO_TRY(List(n.list, false, stop, depth + 1));
    if (kw == "range") --range_depth_;
    // Drops what the body declared but keeps the pipeline's variables for the else part.
    vars_.resize(after_pipe);
    if (stop == "else") {
      // {{else if ...}} / {{else with ...}} chain into a nested node.
      if ((kw == "if" || kw == "with") && Peek().type == Tok::kKeyword && Peek().val == kw) {
        int line = Peek().line;
        Next();
        auto inner = std::make_shared<Node>();
        inner->type = n.type;
        inner->line = line;
        // The inner call reads up to {{end}}, so one {{end}} closes the whole chain, however many
        // links it has. Depth grows with each link, which limits its length.
        ORVALO_TRY(Branch(*inner, kw, depth + 1));
        n.else_list.push_back(std::move(inner));
        vars_.resize(mark);
        return Ok();
      }
      ORVALO_TRY(Expect(Tok::kRight, "else"));
      ORVALO_TRY(List(n.else_list, false, stop, depth + 1));
      // A second {{else}} would end the list in the same way as {{end}}, so it is rejected here.
      if (stop != "end") return Unexpected(Fail(Peek().line, "expected {{end}}, found {{else}}"));
    }
    vars_.resize(mark);
    return Ok();
  }

  bool Declared(std::string_view name) const {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (*it == name) return true;
    }
    return false;
  }

  // Reads commands separated by | and leaves the closing delimiter or parenthesis for the caller
  // to check. New variables go into vars_ and stay there until the enclosing branch or definition
  // cuts it back.
  Expected<std::shared_ptr<const Pipe>> ParsePipe(const std::string& context, bool decl_ok, bool range, int depth) {
    if (depth > kMaxDepth) return Unexpected(Fail(Peek().line, "nesting too deep"));
    auto pipe = std::make_shared<Pipe>();
    pipe->line = Peek().line;
    // Declarations: $x := / $x = / (range) $i, $v :=
    if (decl_ok && Peek().type == Tok::kVariable) {
      // A variable at the start may be a target or a plain operand. Without := or = behind it, the
      // parser returns here and reads it again as an operand.
      size_t save = pos_;
      std::vector<std::string> names{Next().val};
      if (range && Peek().type == Tok::kComma) {
        Next();
        if (Peek().type == Tok::kVariable) names.push_back(Next().val);
      }
      if (Peek().type == Tok::kDeclare || Peek().type == Tok::kAssign) {
        pipe->assign = Peek().type == Tok::kAssign;
        Next();
        if (pipe->assign) {
          // Assignment needs variables that exist, while := may declare a name again and shadow
          // the earlier one.
          for (const auto& v : names) {
            if (!Declared(v)) return Unexpected(Fail(pipe->line, fmt::format("undefined variable {:?}", v)));
          }
        }
        pipe->decl = std::move(names);
      } else {
        pos_ = save;
      }
    }
    while (true) {
      Command cmd;
      cmd.line = Peek().line;
      while (Peek().type != Tok::kPipe && Peek().type != Tok::kRight && Peek().type != Tok::kRParen) {
        if (Peek().type == Tok::kEOF || Peek().type == Tok::kText) {
          return Unexpected(Fail(Peek().line, fmt::format("unclosed action in {}", context)));
        }
        // Operands need space between them, except before a parenthesis: f(1) is read as f with
        // the operand (1).
        if (!cmd.args.empty() && !Peek().space_before && Peek().type != Tok::kLParen) {
          return Unexpected(Fail(Peek().line, fmt::format("missing space before {}", Describe(Peek()))));
        }
        auto a = Operand(depth);
        if (!a) return Unexpected(a.error());
        cmd.args.push_back(std::move(*a));
      }
      if (cmd.args.empty()) return Unexpected(Fail(Peek().line, fmt::format("missing value for {}", context)));
      const Arg& first = cmd.args[0];
      // Only functions and field chains can take arguments. $x.A 1 and .A 1 pass, $x 1 and "a" 1
      // do not.
      if (cmd.args.size() > 1 && (first.type == ArgType::kLiteral || first.type == ArgType::kDot ||
                                  (first.type == ArgType::kPipe && first.fields.empty()) ||
                                  (first.type == ArgType::kVariable && first.fields.empty()))) {
        return Unexpected(Fail(cmd.line, "can't give argument to non-function"));
      }
      if (first.type == ArgType::kLiteral && first.literal.IsNil()) {
        return Unexpected(Fail(cmd.line, "nil is not a command"));
      }
      pipe->cmds.push_back(std::move(cmd));
      if (Peek().type != Tok::kPipe) break;
      Next();
    }
    // Declared after the commands are read, so in $x := $x the right side means an earlier $x, or
    // fails if there is none.
    for (const auto& v : pipe->decl) {
      if (!pipe->assign) vars_.push_back(v);
    }
    return std::shared_ptr<const Pipe>(std::move(pipe));
  }

  // Reads one operand together with the fields attached to it. Names of variables and functions
  // are checked here, so unknown ones fail at parse time and not at rendering.
  Expected<Arg> Operand(int depth) {
    const Token t = Next();
    Arg a;
    switch (t.type) {
      case Tok::kDot: a.type = ArgType::kDot; break;
      case Tok::kField:
        a.type = ArgType::kField;
        a.fields.push_back({t.val, {}});
        break;
      case Tok::kVariable:
        if (!Declared(t.val)) return Unexpected(Fail(t.line, fmt::format("undefined variable {:?}", t.val)));
        a.type = ArgType::kVariable;
        a.name = t.val;
        break;
      case Tok::kIdent:
        if (!known_(t.val)) return Unexpected(Fail(t.line, fmt::format("function {:?} not defined", t.val)));
        a.type = ArgType::kFunc;
        a.name = t.val;
        break;
      case Tok::kString:
        a.type = ArgType::kLiteral;
        a.literal = Value(t.val);
        break;
      case Tok::kNumber:
      case Tok::kChar: {
        auto v = ParseNumber(t.val);
        if (!v) return Unexpected(Fail(t.line, v.error().Message()));
        a.type = ArgType::kLiteral;
        a.literal = *v;
        break;
      }
      case Tok::kBool:
        a.type = ArgType::kLiteral;
        a.literal = Value(t.val == "true");
        break;
      // The literal keeps its default value, which ParsePipe tests with IsNil.
      case Tok::kNil: a.type = ArgType::kLiteral; break;
      case Tok::kLParen: {
        // The added depth lets the limit in ParsePipe stop long runs of nested parentheses.
        auto p = ParsePipe("parenthesized pipeline", true, false, depth + 1);
        if (!p) return Unexpected(p.error());
        ORVALO_TRY(Expect(Tok::kRParen, "parenthesized pipeline"));
        a.type = ArgType::kPipe;
        a.pipe = std::move(*p);
        break;
      }
      default: return Unexpected(Fail(t.line, fmt::format("unexpected {} in operand", Describe(t))));
    }
    // A field chain directly after the operand: $x.A.B, (pipe).A
    while (Peek().type == Tok::kField && !Peek().space_before) {
      // Literals and function names have no fields: "a".B is an error, while (f).B goes through a
      // pipeline and is allowed.
      if (a.type == ArgType::kLiteral || a.type == ArgType::kFunc) {
        return Unexpected(Fail(Peek().line, "unexpected . after term"));
      }
      if (a.type == ArgType::kDot) a.type = ArgType::kField;
      // Fields collect in reading order: .A.B starts with A from the first token and gets B here.
      a.fields.push_back({Next().val, {}});
    }
    return a;
  }

  const std::string& file_;
  std::vector<Token> toks_;
  size_t pos_ = 0;
  const std::function<bool(std::string_view)>& known_;
  // Names in scope, used as a stack. A shadowed name is in it twice, and branches cut it back to
  // an earlier size.
  std::vector<std::string> vars_;
  int range_depth_ = 0;
  std::set<std::string> defined_here_;
  ParseResult result_;
};

}  // namespace

// True for no nodes or for whitespace text alone. Comments leave no nodes, so a template of
// nothing but comments is blank too.
bool IsEmptyList(const NodeList& list) {
  for (const auto& n : list) {
    if (n->type != NodeType::kText) return false;
    for (char c : n->text) {
      if (!IsSpace(c)) return false;
    }
  }
  return true;
}

// The whole text is lexed before parsing starts, so a lexical error near the end is reported ahead
// of a syntax error near the top. Tokens own their strings, and known_func is used only during the
// call.
Expected<ParseResult> Parse(const std::string& file, std::string_view text,
                            const std::function<bool(std::string_view)>& known_func) {
  Lexer lexer(file, text);
  auto toks = lexer.Run();
  if (!toks) return Unexpected(toks.error());
  Parser parser(file, std::move(*toks), known_func);
  return parser.Run();
}

}  // namespace orvalo::views::detail
