// The escapers run when a page executes: each makes a value safe for one kind
// of place, as chosen at compile time.

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "libs/core/strings.h"
#include "libs/views/escape.h"

namespace orvalo::views::detail {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr std::string_view kFiltered = "ZgotmplZ";


constexpr auto kHTMLSpecial = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'&', '<', '>', '"', '\'', '\0'}) t[c] = true;
  return t;
}();

// The index of the first byte from i on that HTML escaping changes, or n.
// Most text has none: look at 16 bytes at a time where the CPU can.
size_t NextHTMLSpecial(const char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>');
  const __m128i dq = _mm_set1_epi8('"'), sq = _mm_set1_epi8('\''), nul = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, lt)),
                             _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, dq)));
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, sq), _mm_cmpeq_epi8(v, nul)));
    if (int mask = _mm_movemask_epi8(m); mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < n; ++i) {
    if (kHTMLSpecial[static_cast<unsigned char>(p[i])]) return i;
  }
  return n;
}

void HTMLEscapeInto(std::string& out, std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t last = 0;
  while (true) {
    size_t i = NextHTMLSpecial(p, last, n);
    out.append(p + last, i - last);
    if (i == n) return;
    switch (static_cast<unsigned char>(p[i])) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += "\xEF\xBF\xBD"; break;
    }
    last = i + 1;
  }
}

bool URLSchemeSafe(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  size_t stop = s.find_first_of("/?#");
  if (stop != std::string_view::npos && stop < colon) return true;
  std::string scheme(s.substr(0, colon));
  for (auto& c : scheme) c = AsciiLower(c);
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Percent-encodes all but the unreserved characters, and when norm also keeps
// what a URL may hold as it is (reserved characters and '%'). With attr the
// result goes into a quoted attribute at once: of what is kept only '&' needs
// escaping there.
void URLProcess(std::string& out, std::string_view s, bool norm, bool attr = false) {
  static constexpr auto kKeep = [] {
    std::array<uint8_t, 256> t{};  // 1: unreserved, 2: kept when normalizing
    for (int c = 0; c < 256; ++c) {
      if (IsAsciiAlnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') t[c] = 1;
    }
    for (char c : std::string_view("!#$&*+,/:;=?@[]%")) t[static_cast<unsigned char>(c)] = 2;
    return t;
  }();
  const uint8_t mask = norm ? 3 : 1;
  const char* p = s.data();
  size_t last = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if ((kKeep[c] & mask) && !(attr && c == '&')) continue;
    out.append(p + last, i - last);
    if (c == '&' && (kKeep[c] & mask)) {
      out += "&amp;";
    } else {
      char esc[3] = {'%', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, 3);
    }
    last = i + 1;
  }
  out.append(p + last, s.size() - last);
}

enum class JSMode { kString, kTemplate, kRegexp };

void HexEscape(std::string& out, unsigned char c) {
  out += "\\u00";
  out += kLowerHex[c >> 4];
  out += kLowerHex[c & 15];
}

bool IsLineSeparator(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]) == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8;
}

// Writes the character at s[i] as it may stand in a JS string, template
// literal or regular expression inside HTML; gives the bytes it took.
size_t JSChar(std::string& out, std::string_view s, size_t i, JSMode mode) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  switch (c) {
    case '\\': out += "\\\\"; return 1;
    case '\n': out += "\\n"; return 1;
    case '\r': out += "\\r"; return 1;
    case '\t': out += "\\t"; return 1;
    case '\f': out += "\\f"; return 1;
    case '\b': out += "\\b"; return 1;
    case '/': out += "\\/"; return 1;
    case '"': case '\'': case '`': case '<': case '>': case '&': case '+': case '$': case '=':
      HexEscape(out, c);
      return 1;
    default: break;
  }
  if (mode == JSMode::kTemplate && (c == '{' || c == '}')) {
    HexEscape(out, c);
  } else if (mode == JSMode::kRegexp && std::strchr("^.*?()[]{}|", c) && c != 0) {
    out += '\\';
    out += static_cast<char>(c);
  } else if (c < 0x20 || c == 0x7F) {
    HexEscape(out, c);
  } else if (IsLineSeparator(s, i)) {
    out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    return 3;
  } else {
    out += static_cast<char>(c);
  }
  return 1;
}

void JSStrEscapeInto(std::string& out, std::string_view s, JSMode mode) {
  for (size_t i = 0; i < s.size();) i += JSChar(out, s, i, mode);
}

// Trusted string content keeps its escape sequences, but quotes, markup and
// line breaks are still escaped, and a trailing backslash cannot swallow the
// closing quote.
void TrustedJSStrInto(std::string& out, std::string_view s, JSMode mode) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      i += JSChar(out, s, i, mode);
      continue;
    }
    if (i + 1 == s.size()) {
      out += "\\\\";
      break;
    }
    char n = s[i + 1];
    if (n == '\n' || n == '\r') {  // a line continuation stands for nothing
      i += (n == '\r' && i + 2 < s.size() && s[i + 2] == '\n') ? 3 : 2;
      continue;
    }
    if (IsLineSeparator(s, i + 1)) {
      i += 4;
      continue;
    }
    // "\x" stands for x: write x as it must be written here.
    std::string one;
    JSChar(one, s, i + 1, mode);
    if (one.size() > 1 || n == '\\') {
      out += one;
    } else {
      out += '\\';
      out += n;
    }
    i += 2;
  }
}

// JSON text with '/' escaped (outside escape sequences), so that a string is
// never the end of a regular expression the browser may read it in.
void AppendSlashEscaped(std::string& out, std::string_view j) {
  for (size_t i = 0; i < j.size(); ++i) {
    if (j[i] == '\\' && i + 1 < j.size()) {
      out += j[i];
      out += j[++i];
    } else if (j[i] == '/') {
      out += "\\/";
    } else {
      out += j[i];
    }
  }
}

void JSValInto(std::string& out, const Value& v, bool statement) {
  if (v.IsTrusted(Trust::kJS)) {
    out += v.AsString();
    return;
  }
  std::string j;
  if (v.IsTrusted(Trust::kJSStr)) {
    j += '"';
    TrustedJSStrInto(j, v.AsString(), JSMode::kString);
    j += '"';
  } else {
    v.AppendJSON(j);
    if (statement && !j.empty() && j.front() == '{') j = "(" + j + ")";
  }
  // A space keeps a value from merging with the token before or after it.
  auto open = [](char c) { return c == '"' || c == '[' || c == '{'; };
  auto close = [](char c) { return c == '"' || c == ']' || c == '}'; };
  bool pad = j.empty() || !open(j.front()) || !close(j.back());
  if (pad) out += ' ';
  AppendSlashEscaped(out, j);
  if (pad) out += ' ';
}

bool CSSValueSafe(std::string_view s) {
  std::string id;
  for (unsigned char c : s) {
    if (c >= 0x80) continue;
    if (IsAsciiAlnum(c)) {
      id += AsciiLower(static_cast<char>(c));
      continue;
    }
    if (std::strchr(" \t#%+,-._", c) && c != 0) continue;
    return false;
  }
  // "--" would make "<!--" or "-->" with the text around it.
  if (s.find("--") != std::string_view::npos) return false;
  // Script-running names, however they are cut up ("-moz-binding").
  return id.find("expression") == std::string::npos && id.find("mozbinding") == std::string::npos;
}

void CSSEscapeInto(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || IsAsciiAlnum(c) || c == ' ' || c == '-' || c == '_' || c == '.' || c == ',' || c == '#' || c == '%') {
      out += static_cast<char>(c);
      continue;
    }
    out += '\\';
    if (c >= 16) out += kLowerHex[c >> 4];
    out += kLowerHex[c & 15];
    // A hex digit or space after the escape would be read as part of it.
    if (i + 1 < s.size()) {
      char n = s[i + 1];
      if (n == ' ' || n == '\t' || n == '\n' || n == '\f' || n == '\r' || (n >= '0' && n <= '9') ||
          (AsciiLower(n) >= 'a' && AsciiLower(n) <= 'f')) {
        out += ' ';
      }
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
    case Esc::kJSValStatement:
      if (v) {
        JSValInto(out, *v, e == Esc::kJSValStatement);
      } else {
        JSValInto(out, Value(s), e == Esc::kJSValStatement);
      }
      return;
    case Esc::kJSStr:
    case Esc::kJSTmpl: {
      JSMode mode = e == Esc::kJSTmpl ? JSMode::kTemplate : JSMode::kString;
      if (trusted(Trust::kJSStr)) {
        TrustedJSStrInto(out, s, mode);
      } else {
        JSStrEscapeInto(out, s, mode);
      }
      return;
    }
    case Esc::kJSRegexp:
      if (s.empty()) {
        out += "(?:)";
      } else {
        JSStrEscapeInto(out, s, JSMode::kRegexp);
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
    case Esc::kRefreshDelay:
      if (s.find_first_not_of("0123456789.") == std::string_view::npos) {
        out += s;
      } else {
        out += kFiltered;
      }
      return;
  }
}

}  // namespace

void EscapeHTML(std::string& out, std::string_view s) { HTMLEscapeInto(out, s); }
void EscapeJSStr(std::string& out, std::string_view s) { JSStrEscapeInto(out, s, JSMode::kString); }
void EscapeURLQuery(std::string& out, std::string_view s) { AppendQueryEscaped(out, s); }

// Whether every escaper of the chain leaves the text of a number or a bool as
// it is (digits, '-', letters): the JS value escapers pad it, the attribute
// name and comment ones drop it, the refresh delay takes digits only.
static bool KeepsPlainText(const std::vector<Esc>& chain) {
  for (Esc e : chain) {
    switch (e) {
      case Esc::kJSVal:
      case Esc::kJSValStatement:
      case Esc::kAttrName:
      case Esc::kComment:
      case Esc::kRefreshDelay: return false;
      default: break;
    }
  }
  return true;
}

void Emit(std::string& out, const Value& v, const std::vector<Esc>& chain, std::string (&scratch)[2]) {
  Kind k = v.kind();
  if (chain.empty() || ((k == Kind::kInt || k == Kind::kUint || k == Kind::kBool) && KeepsPlainText(chain))) {
    v.AppendTo(out);
    return;
  }
  // Most of a page: plain text, durations and numbers in element content or a
  // quoted attribute. The text of a duration or a number holds nothing that
  // HTML escaping changes.
  if (chain.size() == 1 && (chain[0] == Esc::kHTML || chain[0] == Esc::kRCDATA || chain[0] == Esc::kAttr)) {
    if (k == Kind::kString) {
      HTMLEscapeInto(out, v.AsString());
      return;
    }
    if (k == Kind::kDuration || k == Kind::kDouble) {
      v.AppendTo(out);
      return;
    }
  }
  std::string holder;
  std::string_view s;
  if (v.IsText()) {
    s = v.AsString();
  } else if (chain[0] != Esc::kJSVal && chain[0] != Esc::kJSValStatement) {
    v.AppendTo(holder);
    s = holder;
  }
  if (chain.size() == 1) {
    Apply(out, chain[0], &v, s);
    return;
  }
  // A URL or a part of one in a quoted attribute, in one pass.
  if (chain.size() == 2 && chain[1] == Esc::kAttr && (chain[0] == Esc::kURLNormalize || chain[0] == Esc::kURLEscape)) {
    URLProcess(out, s, chain[0] == Esc::kURLNormalize || v.IsTrusted(Trust::kURL), true);
    return;
  }
  if (chain.size() == 3 && chain[0] == Esc::kURLFilter && chain[1] == Esc::kURLNormalize && chain[2] == Esc::kAttr) {
    if (v.IsTrusted(Trust::kURL) || URLSchemeSafe(s)) {
      URLProcess(out, s, true, true);
    } else {
      out += "#";
      out += kFiltered;
    }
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

}  // namespace orvalo::views::detail
