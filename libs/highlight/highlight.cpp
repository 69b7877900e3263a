/*
 * Turns a text into HTML one line at a time. Highlight cuts the code into lines, the lexer picked
 * by LexerFor appends Tokens for the line through Push, and each token is then written in the
 * Palette colour of its Kind. Tokens are views into the caller's code, so no text is copied before
 * it is escaped into the output. A lexer has to pass on every byte of its line in order, with
 * Kind::Text for what it does not recognise, or the page would lose text. Only YAML carries state
 * between lines, in a YAMLState that lives for one Highlight call.
 */
#include "libs/highlight/highlight.h"
#include "libs/core/html.h"
#include "libs/core/strings.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace orvalo::highlight {
namespace {

// The values index Palette::kinds, so a new kind needs its colour at the same position in both
// palettes. kCount has to stay last because it sizes that array.
enum class Kind {
  Text,
  Punctuation,
  Key,
  String,
  Number,
  Constant,  // true, false, null
  Comment,
  Section,   // [section], document markers
  Label,     // YAML anchors, aliases and tags
  Heading,
  Subheading,
  Inserted,
  Deleted,
  Date,
  LevelError,
  LevelWarn,
  LevelInfo,
  LevelDebug,
  kCount,
};

// An empty entry in kinds means the text is written without a span, in the wrapper's colour.
// Entries missing at the end of an initialiser would also be empty.
struct Palette {
  std::string_view pre;          // the wrapper's colours
  std::string_view line_number;  // colour of the numbers
  std::array<std::string_view, static_cast<size_t>(Kind::kCount)> kinds;
};

// Index order follows Kind.
constexpr Palette kDark = {
    "color:#d0d0d0;background-color:#202020",
    "#686868",
    {"", "", "color:#6ab825", "color:#ed9d13", "color:#3677a9", "color:#6ab825;font-weight:bold",
     "color:#999999;font-style:italic", "color:#447fcf;font-weight:bold", "color:#bbbbbb", "color:#ffffff;font-weight:bold",
     "color:#ffffff;font-weight:bold", "color:#589819", "color:#d22323", "color:#a48fe1",
     "color:#ff6b6b;font-weight:bold", "color:#e5c07b;font-weight:bold", "color:#40a0ff", "color:#888888"}};

// Same order as kDark: the two palettes are indexed by the same Kind value.
constexpr Palette kLight = {
    "color:#24292e;background-color:#ffffff",
    "#7f7f7f",
    {"", "", "color:#22863a", "color:#032f62", "color:#005cc5", "color:#d73a49;font-weight:bold",
     "color:#6a737d;font-style:italic", "color:#6f42c1;font-weight:bold", "color:#e36209", "color:#6f42c1;font-weight:bold",
     "color:#005cc5;font-weight:bold", "color:#22863a;background-color:#f0fff4", "color:#b31d28;background-color:#ffeef0",
     "color:#005cc5", "color:#cb2431;font-weight:bold", "color:#b08800;font-weight:bold", "color:#005cc5",
     "color:#6a737d"}};

// The text is not owned: it points into the code given to Highlight and is valid only as long as
// that buffer is.
struct Token {
  Kind kind;
  std::string_view text;
};

using Tokens = std::vector<Token>;

// Appends a piece, or lengthens the last token when the kind is the same and the piece directly
// follows it. This lets the lexers push single characters: "}}" in JSON is pushed twice but ends
// as one token. Empty pieces are dropped, so callers need not check for them.
void Push(Tokens& out, Kind kind, std::string_view text) {
  if (text.empty()) return;
  // The pieces of one line are views into one buffer, so equal addresses mean that they are
  // neighbours in the text.
  if (!out.empty() && out.back().kind == kind && out.back().text.data() + out.back().text.size() == text.data()) {
    out.back().text = std::string_view(out.back().text.data(), out.back().text.size() + text.size());
    return;
  }
  out.push_back({kind, text});
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t'; }
// With '-' and '.' included, "v1.2.3" is one word in a log line. The cast is needed because
// std::isalnum is undefined for negative char values.
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; }

// A quoted string starting at line[i]; gives its length including the quotes
// (to the end of the line when it does not close).
size_t QuotedLength(std::string_view line, size_t i) {
  const char quote = line[i];
  size_t j = i + 1;
  while (j < line.size()) {
    // Backslash escapes count in double quotes only. A backslash at the very end is not skipped as
    // a pair, so j cannot pass the end. In single quotes, YAML's doubled quote needs no case here:
    // 'it''s' is read as two strings, which Push joins again.
    if (line[j] == '\\' && quote == '"' && j + 1 < line.size()) {
      j += 2;
      continue;
    }
    if (line[j] == quote) return j + 1 - i;
    ++j;
  }
  return line.size() - i;
}

// A number as JSON writes it: -12, 3.5, 1e-9.
bool IsNumber(std::string_view s) {
  // The whole of s has to match. Besides the JSON forms this takes a leading '+', leading zeros
  // and a point with digits on one side only, such as ".5" or "5.".
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  // Digits before and after the point are counted together, so "-" and "." fail here while ".5"
  // passes.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp;
    // An exponent mark needs digits after it: "1e" and "1e-" are not numbers.
    if (exp == 0) return false;
  }
  // Anything left over rejects the string: "1.2.3" stops at the second point with i = 3 of 5.
  return i == s.size();
}

// ---- JSON -----------------------------------------------------------------

void LexJSON(std::string_view line, Tokens& out) {
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '"') {
      size_t n = QuotedLength(line, i);
      // A string is a key when the next non-blank character on the same line is a colon. Lines are
      // lexed one by one, so a colon on the next line leaves it a String.
      size_t k = i + n;
      while (k < line.size() && IsSpace(line[k])) ++k;
      Push(out, k < line.size() && line[k] == ':' ? Kind::Key : Kind::String, line.substr(i, n));
      i += n;
    } else if (c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':') {
      Push(out, Kind::Punctuation, line.substr(i, 1));
      ++i;
    } else if (IsDigit(c) || c == '-' || std::isalpha(static_cast<unsigned char>(c))) {
      size_t j = i;
      // Takes the longest run of number and word characters before judging it, so "1.2.3" stays
      // plain as a whole instead of showing a number 1.2 with a rest.
      while (j < line.size() && (std::isalnum(static_cast<unsigned char>(line[j])) || line[j] == '-' ||
                                 line[j] == '+' || line[j] == '.')) {
        ++j;
      }
      std::string_view word = line.substr(i, j - i);
      Kind kind = Kind::Text;
      if (word == "true" || word == "false" || word == "null") kind = Kind::Constant;
      else if (IsNumber(word)) kind = Kind::Number;
      Push(out, kind, word);
      i = j;
    } else {
      // Blanks and other bytes go out one at a time, and Push joins them again, so consecutive
      // bytes of a multi-byte character end up in one token.
      Push(out, Kind::Text, line.substr(i, 1));
      ++i;
    }
  }
}

// ---- YAML -----------------------------------------------------------------

struct YAMLState {
  bool in_block = false;  // inside a literal or folded block scalar
  // Indent of the key that opened the block. Lines indented deeper belong to the block.
  size_t block_indent = 0;
};

// Counts leading blanks, a tab as one. The result equals line.size() for an empty or blank line,
// which LexYAML uses to recognise one.
size_t Indent(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && IsSpace(line[i])) ++i;
  return i;
}

// Where a " #" comment starts outside quotes, or npos.
size_t CommentStart(std::string_view line, size_t from) {
  char quote = 0;
  for (size_t i = from; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      // A quote opens a string only where a scalar can begin, so the apostrophe in "don't" does
      // not hide a later comment. The test for i == from comes first and keeps line[i - 1] from
      // being read before the start of the line.
      if (i == from || IsSpace(line[i - 1]) || line[i - 1] == '[' || line[i - 1] == '{' || line[i - 1] == ',') quote = c;
    } else if (c == '#' && (i == from || IsSpace(line[i - 1]))) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Expects the scalar without surrounding blanks, as "off " would match none of the words. Plain
// words such as gt3 count as strings.
Kind YAMLScalarKind(std::string_view v) {
  const std::string l = ToLower(v);
  if (l == "true" || l == "false" || l == "yes" || l == "no" || l == "on" || l == "off" || l == "null" || l == "~") {
    return Kind::Constant;
  }
  if (IsNumber(v)) return Kind::Number;
  return Kind::String;
}

void LexYAMLValue(std::string_view line, size_t i, size_t key_indent, YAMLState& st, Tokens& out) {
  // The comment is cut off first and pushed last, so the loop below sees the value alone and no
  // scalar can run into the comment.
  const size_t comment = CommentStart(line, i);
  std::string_view body = line.substr(0, comment == std::string_view::npos ? line.size() : comment);
  while (i < body.size()) {
    const char c = body[i];
    if (IsSpace(c)) {
      size_t j = i;
      while (j < body.size() && IsSpace(body[j])) ++j;
      Push(out, Kind::Text, body.substr(i, j - i));
      i = j;
    } else if (c == '"' || c == '\'') {
      size_t n = std::min(QuotedLength(body, i), body.size() - i);
      Push(out, Kind::String, body.substr(i, n));
      // '|' or '>' opens a block only if nothing but chomping signs, digits and blanks follows, as
      // in "|-" or ">2". With other text after it, the character starts a plain scalar. The
      // block's lines are handled by LexYAML, through st.
      i += n;
    } else if ((c == '|' || c == '>') && body.substr(i + 1).find_first_not_of("-+0123456789 \t") == std::string_view::npos) {
      Push(out, Kind::Punctuation, body.substr(i));
      st.in_block = true;
      st.block_indent = key_indent;
      i = body.size();
    } else if (c == '&' || c == '*' || c == '!') {
      size_t j = i + 1;
      while (j < body.size() && !IsSpace(body[j])) ++j;
      Push(out, Kind::Label, body.substr(i, j - i));
      i = j;
    } else if (c == '[' || c == ']' || c == '{' || c == '}' || c == ',') {
      Push(out, Kind::Punctuation, body.substr(i, 1));
      ++i;
    } else {
      // A plain scalar runs to the end, or to a flow indicator inside brackets.
      size_t j = i;
      while (j < body.size() && body[j] != ',' && body[j] != ']' && body[j] != '}') ++j;
      // Blanks before the end or a flow indicator are kept out of the scalar, or "2 " in "[2 ]"
      // would fail the number test. They still go out as Text.
      size_t end = j;
      while (end > i && IsSpace(body[end - 1])) --end;
      std::string_view scalar = body.substr(i, end - i);
      Push(out, YAMLScalarKind(scalar), scalar);
      Push(out, Kind::Text, body.substr(end, j - end));
      i = j;
    }
  }
  if (comment != std::string_view::npos) Push(out, Kind::Comment, line.substr(comment));
}

// The end of a mapping key starting at i ("key:" followed by a blank or the end),
// or npos when the rest is not a key.
size_t YAMLKeyEnd(std::string_view line, size_t i) {
  if (i >= line.size()) return std::string_view::npos;
  size_t j = i;
  if (line[j] == '"' || line[j] == '\'') {
    j += QuotedLength(line, j);
    // After a quoted key the colon has to follow the closing quote directly. An unclosed quote
    // runs to the end of the line and so gives npos.
    return j < line.size() && line[j] == ':' && (j + 1 == line.size() || IsSpace(line[j + 1])) ? j
                                                                                                  : std::string_view::npos;
  }
  if (line[j] == '#' || line[j] == '[' || line[j] == '{' || line[j] == '&' || line[j] == '*' || line[j] == '!' ||
      line[j] == '|' || line[j] == '>') {
    return std::string_view::npos;
  }
  for (; j < line.size(); ++j) {
    if (line[j] == ':' && (j + 1 == line.size() || IsSpace(line[j + 1]))) return j;
    // A comment that starts before any key colon ends the search: "a #b: c" has no key.
    if (line[j] == '#' && j > i && IsSpace(line[j - 1])) return std::string_view::npos;
  }
  return std::string_view::npos;
}

void LexYAML(std::string_view line, YAMLState& st, Tokens& out) {
  const size_t indent = Indent(line);
  // The block test has to come before all others, because '#', "---" or "a: b" inside a block
  // scalar is plain content. After "note: |" at indent 0, a line at indent 2 is content, and so is
  // a blank line of any length. The first other line at indent 0 ends the block and is then lexed
  // as usual.
  if (st.in_block) {
    if (indent == line.size() || indent > st.block_indent) {
      Push(out, Kind::String, line);
      return;
    }
    st.in_block = false;
  }
  Push(out, Kind::Text, line.substr(0, indent));
  std::string_view rest = line.substr(indent);
  if (indent == 0 && (rest == "---" || rest == "..." || rest.substr(0, 4) == "--- ")) {
    Push(out, Kind::Section, rest.substr(0, 3));
    // A document marker may be followed by a value, tag or comment on its line. For a bare "---"
    // there is nothing left and this pushes nothing.
    LexYAMLValue(line, 3, 0, st, out);
    return;
  }
  if (!rest.empty() && rest[0] == '#') {
    Push(out, Kind::Comment, rest);
    return;
  }
  if (!rest.empty() && rest[0] == '%') {  // directives
    Push(out, Kind::Section, rest);
    return;
  }
  size_t i = indent;
  // Sequence entries, possibly nested ("- - a").
  while (i < line.size() && line[i] == '-' && (i + 1 == line.size() || IsSpace(line[i + 1]))) {
    Push(out, Kind::Punctuation, line.substr(i, 1));
    ++i;
    size_t j = i;
    while (j < line.size() && IsSpace(line[j])) ++j;
    Push(out, Kind::Text, line.substr(i, j - i));
    i = j;
  }
  // Column after the dashes, not of the first dash. In "- note: |" it is 2, so a following line "
  // x: 1" ends the block and is read as the next key of the same entry.
  const size_t key_indent = i;
  if (size_t end = YAMLKeyEnd(line, i); end != std::string_view::npos) {
    Push(out, Kind::Key, line.substr(i, end - i));
    Push(out, Kind::Punctuation, line.substr(end, 1));
    i = end + 1;
  }
  LexYAMLValue(line, i, key_indent == indent ? indent : key_indent, st, out);
}

// ---- INI ------------------------------------------------------------------

void LexINI(std::string_view line, Tokens& out) {
  const size_t indent = Indent(line);
  Push(out, Kind::Text, line.substr(0, indent));
  std::string_view rest = line.substr(indent);
  if (rest.empty()) return;
  if (rest[0] == ';' || rest[0] == '#') {
    Push(out, Kind::Comment, rest);
    return;
  }
  // The whole line takes the section colour, with whatever follows the bracket.
  if (rest[0] == '[') {
    Push(out, Kind::Section, rest);
    return;
  }
  // The first separator of either sort wins, so "a=b:c" has the key a and the value "b:c".
  size_t eq = rest.find_first_of("=:");
  if (eq == std::string_view::npos) {
    Push(out, Kind::Text, rest);
    return;
  }
  // Blanks on both sides of the separator are split off as Text, so that the key and value tokens
  // hold only their words. The value has to be trimmed before its kind is chosen, or "9600 " would
  // not be a number.
  size_t key_end = eq;
  while (key_end > 0 && IsSpace(rest[key_end - 1])) --key_end;
  Push(out, Kind::Key, rest.substr(0, key_end));
  Push(out, Kind::Text, rest.substr(key_end, eq - key_end));
  Push(out, Kind::Punctuation, rest.substr(eq, 1));
  size_t v = eq + 1;
  size_t vs = v;
  while (vs < rest.size() && IsSpace(rest[vs])) ++vs;
  Push(out, Kind::Text, rest.substr(v, vs - v));
  std::string_view value = rest.substr(vs);
  size_t ve = value.size();
  while (ve > 0 && IsSpace(value[ve - 1])) --ve;
  std::string_view trimmed = value.substr(0, ve);
  Kind kind = Kind::String;
  const std::string l = ToLower(trimmed);
  if (IsNumber(trimmed)) kind = Kind::Number;
  else if (l == "true" || l == "false" || l == "yes" || l == "no" || l == "on" || l == "off") kind = Kind::Constant;
  Push(out, kind, trimmed);
  Push(out, Kind::Text, value.substr(ve));
}

// ---- diff -----------------------------------------------------------------

void LexDiff(std::string_view line, Tokens& out) {
  Kind kind = Kind::Text;
  // The headings are tested before the single '+' and '-', or "--- a/x" would show as a deleted
  // line and "+++ b/x" as an inserted one.
  if (line.starts_with("diff ") || line.starts_with("index ") || line.starts_with("Index: ") ||
      line.starts_with("+++ ") || line.starts_with("--- ") || line.starts_with("===")) {
    kind = Kind::Heading;
  } else if (line.starts_with("@@")) {
    kind = Kind::Subheading;
  } else if (line.starts_with("+")) {
    kind = Kind::Inserted;
  } else if (line.starts_with("-")) {
    kind = Kind::Deleted;
  } else if (line.starts_with("\\")) {
    kind = Kind::Comment;
  }
  Push(out, kind, line);
}

// ---- log ------------------------------------------------------------------

size_t Digits(std::string_view s, size_t i, size_t n) {
  // Gives n when n digits stand at i, else 0, so the result serves as a condition. It checks the
  // bounds itself, also for an i past the end.
  for (size_t k = 0; k < n; ++k) {
    if (i + k >= s.size() || !IsDigit(s[i + k])) return 0;
  }
  return n;
}

// hh:mm[:ss[.fff]] at i; its length or 0.
int Two(std::string_view s, size_t i) { return (s[i] - '0') * 10 + (s[i + 1] - '0'); }

// Two reads two characters without a bounds check, so each call here comes after a Digits call for
// the same place. "10:61" gives 0 because minutes end at 59.
size_t ClockLength(std::string_view s, size_t i) {
  size_t j = i;
  if (!Digits(s, j, 2) || j + 2 >= s.size() || s[j + 2] != ':' || !Digits(s, j + 3, 2)) return 0;
  if (Two(s, j) > 23 || Two(s, j + 3) > 59) return 0;
  j += 5;
  // Seconds may be 60, for a leap second. When they do not fit, the hh:mm part still counts:
  // "14:07:99" gives 5. A fraction is taken after '.' or ',' if a digit follows.
  if (j < s.size() && s[j] == ':' && Digits(s, j + 1, 2) && Two(s, j + 1) <= 60) {
    j += 3;
    if (j < s.size() && (s[j] == '.' || s[j] == ',') && j + 1 < s.size() && IsDigit(s[j + 1])) {
      ++j;
      while (j < s.size() && IsDigit(s[j])) ++j;
    }
  }
  return j - i;
}

// A date (yyyy-mm-dd or yyyy/mm/dd), a date and time, or a time, at i; its length or 0.
size_t TimestampLength(std::string_view s, size_t i) {
  // A timestamp cannot start inside a word or number, or "12024-03-05" would be read as a date
  // from its second digit.
  if (i > 0 && (std::isalnum(static_cast<unsigned char>(s[i - 1])))) return 0;
  size_t j = i;
  // Both separators have to be the same character. Month and day are checked for digits only, not
  // for their range.
  if (Digits(s, j, 4) && j + 4 < s.size() && (s[j + 4] == '-' || s[j + 4] == '/') && Digits(s, j + 5, 2) &&
      j + 7 < s.size() && s[j + 7] == s[j + 4] && Digits(s, j + 8, 2)) {
    j += 10;
    if (j + 1 < s.size() && (s[j] == 'T' || s[j] == ' ')) {
      // The clock is joined only when it is valid, else the date stands alone with length 10.
      // "2024-03-05T14:07:09.5Z" gives 10 + 1 + 10 + 1 = 22.
      if (size_t c = ClockLength(s, j + 1)) {
        j += 1 + c;
        if (j < s.size() && s[j] == 'Z') {
          ++j;
        } else if (j < s.size() && (s[j] == '+' || s[j] == '-') && Digits(s, j + 1, 2)) {
          size_t k = j + 3;
          if (k < s.size() && s[k] == ':') ++k;
          // An offset needs hours and minutes, "+0200" or "+02:00". After a bare "+02", j has not
          // moved and the token ends at the clock.
          if (Digits(s, k, 2)) j = k + 2;
        }
      }
    }
    return j - i;
  }
  return ClockLength(s, i);
}

// Compares whole words, ignoring case, so "fails" is not a level although "fail" is.
Kind LevelKind(std::string_view word) {
  const std::string l = ToLower(word);
  if (l == "error" || l == "err" || l == "fatal" || l == "panic" || l == "critical" || l == "crit" || l == "fail" ||
      l == "failed" || l == "failure") {
    return Kind::LevelError;
  }
  if (l == "warn" || l == "warning") return Kind::LevelWarn;
  if (l == "info" || l == "notice") return Kind::LevelInfo;
  if (l == "debug" || l == "trace" || l == "verbose") return Kind::LevelDebug;
  return Kind::Text;
}

void LexLog(std::string_view line, Tokens& out) {
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    // A digit that starts no timestamp falls through to the last step and goes out as Text.
    if (IsDigit(c)) {
      if (size_t n = TimestampLength(line, i)) {
        Push(out, Kind::Date, line.substr(i, n));
        i += n;
        continue;
      }
    }
    if (c == '"') {
      size_t n = QuotedLength(line, i);
      Push(out, Kind::String, line.substr(i, n));
      i += n;
      continue;
    }
    // Words start only where no word character comes before, so the "error" in "2error" is not
    // taken for a level.
    if (std::isalpha(static_cast<unsigned char>(c)) && (i == 0 || !IsWordChar(line[i - 1]))) {
      size_t j = i;
      while (j < line.size() && IsWordChar(line[j])) ++j;
      std::string_view word = line.substr(i, j - i);
      // Only the key and '=' are consumed here. The value goes through the loop again, which is
      // how level=warning gets its warning colour.
      if (j < line.size() && line[j] == '=') {  // key=value fields
        Push(out, Kind::Key, word);
        Push(out, Kind::Punctuation, line.substr(j, 1));
        i = j + 1;
        continue;
      }
      Push(out, LevelKind(word), word);
      i = j;
      continue;
    }
    Push(out, Kind::Text, line.substr(i, 1));
    ++i;
  }
}

// ---- output ---------------------------------------------------------------

enum class Lexer { Plain, JSON, YAML, INI, Diff, Log };

Lexer LexerFor(std::string_view language) {
  const std::string l = ToLower(language);
  if (l == "json") return Lexer::JSON;
  if (l == "yaml" || l == "yml") return Lexer::YAML;
  if (l == "ini" || l == "cfg" || l == "conf") return Lexer::INI;
  if (l == "diff" || l == "patch" || l == "udiff") return Lexer::Diff;
  if (l == "log") return Lexer::Log;
  return Lexer::Plain;
}

// Token texts and line ends both reach the output through this call.
void Escape(std::string& out, std::string_view text) { AppendHTMLEscaped(out, text); }

}  // namespace

Style StyleForTheme(std::string_view theme) {
  if (theme == "auto" || theme == "dark") return Style::Dark;
  return Style::Light;
}

Style StyleByName(std::string_view name) { return name == "native" ? Style::Dark : Style::Light; }

std::string LanguageFromFileName(std::string_view file_name) {
  auto slash = file_name.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  auto dot = base.rfind('.');
  // A dot at the front counts like any other: ".profile" gives "profile".
  if (dot == std::string_view::npos || dot + 1 == base.size()) return "";
  return std::string(base.substr(dot + 1));
}

bool HasLexer(std::string_view language) { return LexerFor(language) != Lexer::Plain; }

std::string Highlight(std::string_view language, std::string_view code, Style style) {
  const Palette& palette = style == Style::Dark ? kDark : kLight;
  const Lexer lexer = LexerFor(language);

  std::vector<std::string_view> lines;
  // Each line keeps its line feed, so a final one opens no extra line: "a\n" is one line. Empty
  // code gives no lines, and the output is the bare wrapper.
  for (size_t start = 0; start < code.size();) {
    size_t nl = code.find('\n', start);
    size_t end = nl == std::string_view::npos ? code.size() : nl + 1;
    lines.push_back(code.substr(start, end - start));
    start = end;
  }
  const size_t width = std::to_string(lines.size()).size();

  std::string out;
  out.reserve(code.size() * 2 + 256);
  out += "<pre style=\"";
  out += palette.pre;
  out += ";-moz-tab-size:4;-o-tab-size:4;tab-size:4;white-space:pre-wrap;word-break:break-word\"><code>";

  // Declared outside the loop because a block scalar spans lines. The tokens vector is merely
  // reused and has to be cleared for each line.
  YAMLState yaml;
  Tokens tokens;
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string_view line = lines[n];
    std::string_view eol;
    if (!line.empty() && line.back() == '\n') {
      eol = line.substr(line.size() - 1);
      line.remove_suffix(1);
      // The lexers must not see the '\r', or "---" and "true" at the end of a line would not
      // match. It is put back into eol from the uncut line, so "\r\n" comes out as it went in. A
      // '\r' without a line feed stays part of the line.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      eol = lines[n].substr(line.size());
    }
    tokens.clear();
    switch (lexer) {
      case Lexer::JSON: LexJSON(line, tokens); break;
      case Lexer::YAML: LexYAML(line, yaml, tokens); break;
      case Lexer::INI: LexINI(line, tokens); break;
      case Lexer::Diff: LexDiff(line, tokens); break;
      case Lexer::Log: LexLog(line, tokens); break;
      case Lexer::Plain: Push(tokens, Kind::Text, line); break;
    }
    const std::string number = std::to_string(n + 1);
    out += "<span style=\"display:flex\"><span style=\"white-space:pre;user-select:none;margin-right:0.4em;"
           "padding:0 0.4em 0 0.4em;color:";
    out += palette.line_number;
    out += "\">";
    // Pads to the digits of the last line number: with 10 lines, 1 to 9 get one space. The number
    // is never longer than width, so the subtraction cannot wrap.
    out.append(width - number.size(), ' ');
    out += number;
    out += "</span><span>";
    for (const Token& t : tokens) {
      std::string_view css = palette.kinds[static_cast<size_t>(t.kind)];
      if (css.empty()) {
        Escape(out, t.text);
        continue;
      }
      out += "<span style=\"";
      out += css;
      out += "\">";
      Escape(out, t.text);
      out += "</span>";
    }
    Escape(out, eol);
    out += "</span></span>";
  }
  out += "</code></pre>";
  return out;
}

}  // namespace orvalo::highlight
