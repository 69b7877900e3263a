/*
 * Builds the table of functions that page templates call, together with the formatters behind it.
 * TemplateFuncs loads the general helpers first and then adds the program's own entries, which
 * replace a general one of the same name. An entry gets its arguments as a span of values, checks
 * their number where it is fixed, converts them with the small argument helpers and hands plain
 * C++ values to a formatter; a failed step comes back as an error result. Links go through
 * AssetHelper or AppendQuery, which share the query parser, and AppendQuery changes the live
 * request that later calls read.
 */
#include "orvalo/templates_funcs.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "libs/core/strings.h"
#include "libs/highlight/highlight.h"
#include "libs/markdown/markdown.h"
#include "libs/views/escape.h"
#include "orvalo/store_manager.h"
#include "orvalo/version.h"
#include "pkg/formhelpers/elems/local_time.h"
#include "pkg/logging/logging.h"

namespace orvalo {

using views::Trust;
using views::Value;

namespace {

// Indexed by month number minus one, so the order is fixed. RFC822TimeFormat cuts these names to
// three letters, which is why they are stored in full English form.
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// Digits and the underscore belong to a word, so Title turns "a_b" into "A_b", while an apostrophe
// or a hyphen starts a new word.
bool IsSeparator(unsigned char c) {
  if (c >= 0x80) return false;  // letters of other scripts count as letters
  return !(std::isalnum(c) || c == '_');
}

// First letter of each word upper case, the rest as given.
std::string Title(std::string s) {
  bool start = true;
  for (char& c : s) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are parts of multi-byte UTF-8 characters and stay as they are; changing
    // one alone could break the character.
    if (start && u < 0x80) c = static_cast<char>(std::toupper(u));
    start = IsSeparator(u);
  }
  return s;
}

// Runs of white space become one blank; the ends are trimmed.
std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool pending = false;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      // White space is noted here and written only when another character follows. That drops it
      // at the end, and the test on out drops it at the start.
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += c;
  }
  return out;
}

// The first UTF-8 character of s.
std::string_view FirstChar(std::string_view s) {
  if (s.empty()) return s;
  auto c = static_cast<unsigned char>(s[0]);
  // The lead byte tells the length: 0xC3 shifted right by 5 is 6, so the character has two bytes.
  // A byte that cannot lead a character counts as one, and the min below covers text that ends in
  // the middle of a character.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  return s.substr(0, std::min(n, s.size()));
}

// Cuts the last name to its first character: "Ana" and "Lopez" give "Ana L". With no last name the
// final word of first is cut instead, so "Ana Maria Lopez" gives "Ana Maria L" and a single word
// stays whole. Names ending in "(AI)" or "(KI)" come back untouched. The words are split at single
// blanks, so callers collapse white space beforehand.
std::string ShortenSingle(std::string first, std::string last) {
  if (first.ends_with("(AI)") || first.ends_with("(KI)")) return first;
  if (!last.empty()) {
    if (first.empty()) return std::string(FirstChar(last));
    return first + " " + std::string(FirstChar(last));
  }
  auto pieces = Split(first, " ");
  std::vector<std::string> words(pieces.begin(), pieces.end());
  if (words.size() <= 1) return first;
  words.back() = std::string(FirstChar(words.back()));
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

// Bytes that make url.Parse refuse a reference.
bool ParsesAsURL(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // A percent sign needs two hex digits after it: "%41" passes, "%4" and "%zz" do not. The
    // length test comes first so that the digits are not read past the end.
    if (c == '%' && (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0)) return false;
  }
  // A first segment with a colon reads as a scheme and must be one.
  auto colon = s.find(':');
  auto slash = s.find('/');
  if (colon == 0) return false;
  // A colon after the first slash is plain path text, so "a/b:c" passes. Before it, the text must
  // start with a letter and go on with letters, digits, plus, minus or dot: "1a:b" is refused.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    for (size_t i = 0; i < colon; ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if (!(std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.')))) return false;
    }
  }
  return true;
}

// The class name goes in as it is, so callers pass literals, while the formatted time is escaped
// for both the tooltip and the visible text. The data-time attribute holds the instant in UTC,
// whatever zone the visible text uses.
std::string SpanOf(const char* cls, const Time& t) {
  std::string full = FullTimeFormat(t);
  std::string out;
  out += "<span class=\"";
  out += cls;
  out += "\" data-toggle=\"tooltip\" data-time=\"";
  out += t.UTC().RFC3339();
  out += "\" title=\"Translated to your timezone from ";
  views::detail::EscapeHTML(out, full);
  out += "\">";
  views::detail::EscapeHTML(out, full);
  out += "</span>";
  return out;
}

// ---- argument conversions ----

Error ArgError(std::string_view fn, std::string_view what) { return Error::Format("{}: {}", fn, what); }

// Asks for an exact count. Entries call it before they index the span, because the span itself
// does no bounds check.
Status Want(std::string_view fn, std::span<const Value> a, size_t n) {
  if (a.size() != n) return Unexpected(ArgError(fn, fmt::format("wrong number of args: want {} got {}", n, a.size())));
  return {};
}

// Accepts the numeric kinds and durations, which give their raw count. A double loses its fraction
// toward zero, so 2.9 becomes 2 and -2.9 becomes -2. Text is refused even when it holds digits.
Expected<int64_t> Int(std::string_view fn, const Value& v) {
  switch (v.kind()) {
    case views::Kind::kInt: return v.AsInt();
    case views::Kind::kUint: return static_cast<int64_t>(v.AsUint());
    case views::Kind::kDouble: return static_cast<int64_t>(v.AsDouble());
    case views::Kind::kDuration: return v.AsDuration().Count();
    default: return Unexpected(ArgError(fn, "expected an integer, got " + v.TypeName()));
  }
}
// Kinds other than double go through Int, so a wrong argument here is also reported as "expected
// an integer".
Expected<double> Float(std::string_view fn, const Value& v) {
  if (v.kind() == views::Kind::kDouble) return v.AsDouble();
  auto i = Int(fn, v);
  if (!i) return Unexpected(i.error());
  return static_cast<double>(*i);
}
// No truth test is applied: a number or a text in place of a bool is an error, not true or false.
Expected<bool> Bool(std::string_view fn, const Value& v) {
  if (v.kind() == views::Kind::kBool) return v.AsBool();
  return Unexpected(ArgError(fn, "expected a bool, got " + v.TypeName()));
}
// Has no error path: a value that is not text gives its String() form, so text parameters take
// numbers and other kinds too.
std::string Text(const Value& v) { return v.IsText() ? v.AsString() : v.String(); }
Expected<Time> TimeArg(std::string_view fn, const Value& v) {
  if (v.kind() == views::Kind::kTime) return v.AsTime();
  return Unexpected(ArgError(fn, "expected a time, got " + v.TypeName()));
}
// A bare number is taken as a raw duration count, the reverse of what Int does with a duration.
Expected<Duration> DurationArg(std::string_view fn, const Value& v) {
  if (v.kind() == views::Kind::kDuration) return v.AsDuration();
  auto i = Int(fn, v);
  if (!i) return Unexpected(i.error());
  return Duration(*i);
}

using Fn = std::function<Expected<Value>(std::span<const Value>)>;

// Adapters for the common shapes.
template <typename F>
Fn TimeToText(const char* name, F f) {
  // The name is captured as a pointer and not copied, so it must outlive the table; the callers
  // pass string literals.
  return [name, f](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want(name, a, 1));
    auto t = TimeArg(name, a[0]);
    if (!t) return Unexpected(t.error());
    return Value(f(*t));
  };
}

void AddGeneral(views::FuncMap& m) {
  auto add = [&](const char* name, Fn f) { m[name] = views::Plain(std::move(f)); };
  add("dict", [](std::span<const Value> a) -> Expected<Value> {
    if (a.size() % 2) return Unexpected(ArgError("dict", "odd number of arguments"));
    views::Map out;
    // Keys are turned into text, so 1 and "1" are the same key. When a key is repeated the later
    // pair wins.
    for (size_t i = 0; i < a.size(); i += 2) out.insert_or_assign(views::MapKey(Text(a[i])), a[i + 1]);
    return Value(std::move(out));
  });
  add("list", [](std::span<const Value> a) -> Expected<Value> { return Value(views::List(a.begin(), a.end())); });
  add("join", [](std::span<const Value> a) -> Expected<Value> {
    // join sep list
    ORVALO_TRY(Want("join", a, 2));
    std::string out;
    const std::string sep = Text(a[0]);
    // A list is joined with the separator between its elements; another kind of value is returned
    // as its text, and the separator is not used.
    if (a[1].kind() == views::Kind::kList) {
      bool first = true;
      for (const auto& e : a[1].AsList()) {
        if (!first) out += sep;
        first = false;
        out += Text(e);
      }
    } else {
      out = Text(a[1]);
    }
    return Value(std::move(out));
  });
  add("trunc", [](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("trunc", a, 2));
    auto n = Int("trunc", a[0]);
    if (!n) return Unexpected(n.error());
    std::string s = Text(a[1]);
    // The count is in bytes. A positive one keeps the head and a negative one the tail: 3 with
    // "abcdef" gives "abc", -2 gives "ef". A count at least as long as the text leaves it whole.
    if (*n >= 0 && static_cast<size_t>(*n) < s.size()) s.resize(static_cast<size_t>(*n));
    if (*n < 0 && static_cast<size_t>(-*n) < s.size()) s = s.substr(s.size() - static_cast<size_t>(-*n));
    return Value(std::move(s));
  });
  add("plural", [](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("plural", a, 3));
    auto n = Int("plural", a[2]);
    if (!n) return Unexpected(n.error());
    // The order is singular, plural, count. Zero and negative counts take the plural form.
    return *n == 1 ? a[0] : a[1];
  });
  // Folds the arguments from the left, so sub 10 3 2 gives 5, and one argument comes back as a
  // number. The operation returns an optional, whose empty state is reported as a division by
  // zero.
  auto arith = [&](const char* name, auto op) {
    add(name, [name, op](std::span<const Value> a) -> Expected<Value> {
      if (a.empty()) return Unexpected(ArgError(name, "no arguments"));
      bool floating = false;
      // A single double anywhere moves the whole calculation to floating point: div 7 2 gives 3,
      // but with 7.0 it gives 3.5.
      for (const auto& v : a) floating |= v.kind() == views::Kind::kDouble;
      if (floating) {
        auto acc = Float(name, a[0]);
        if (!acc) return Unexpected(acc.error());
        double r = *acc;
        for (size_t i = 1; i < a.size(); ++i) {
          auto x = Float(name, a[i]);
          if (!x) return Unexpected(x.error());
          auto y = op(r, *x);
          if (!y) return Unexpected(ArgError(name, "division by zero"));
          r = *y;
        }
        return Value(r);
      }
      auto acc = Int(name, a[0]);
      if (!acc) return Unexpected(acc.error());
      int64_t r = *acc;
      for (size_t i = 1; i < a.size(); ++i) {
        auto x = Int(name, a[i]);
        if (!x) return Unexpected(x.error());
        auto y = op(r, *x);
        if (!y) return Unexpected(ArgError(name, "division by zero"));
        r = *y;
      }
      return Value(r);
    });
  };
  arith("add", [](auto x, auto y) { return std::optional(x + y); });
  arith("sub", [](auto x, auto y) { return std::optional(x - y); });
  arith("mul", [](auto x, auto y) { return std::optional(x * y); });
  // The test covers integers and doubles alike, so a zero divisor ends as a template error instead
  // of undefined behaviour or an infinity.
  arith("div", [](auto x, auto y) { return y == 0 ? std::nullopt : std::optional(x / y); });
  add("toString", [](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("toString", a, 1));
    return Value(Text(a[0]));
  });
  add("default", [](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("default", a, 2));
    // The fallback comes first and the value second. Whatever Truth() counts as false is replaced,
    // not just a missing value.
    return a[1].Truth() ? a[1] : a[0];
  });
  add("upper", [](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("upper", a, 1));
    return Value(ToUpper(Text(a[0])));
  });
  add("lower", [](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("lower", a, 1));
    return Value(ToLower(Text(a[0])));
  });
  add("contains", [](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("contains", a, 2));
    return Value(Text(a[1]).find(Text(a[0])) != std::string::npos);
  });
  add("hasPrefix", [](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("hasPrefix", a, 2));
    return Value(Text(a[0]).rfind(Text(a[1]), 0) == 0);
  });
}

}  // namespace

// ---- AssetHelper ----

AssetHelper::AssetHelper(std::string base, std::string prefix, std::string suffix,
                         std::map<std::string, std::string> query)
    : prefix_(std::move(prefix)), suffix_(std::move(suffix)), query_(std::move(query)) {
  if (!ParsesAsURL(base)) {
    std::fprintf(stderr, "invalid base url: %s\n", base.c_str());
    std::abort();
  }
  if (auto p = base.find("://"); p != std::string::npos) {
    auto end = base.find('/', p + 3);
    scheme_host_ = base.substr(0, end);
  }
}

std::string AssetHelper::GetURL(std::string_view path) const {
  if (!ParsesAsURL(path)) return std::string(path);
  std::string_view rest = path;
  // The fragment goes before the query is looked for, so that a question mark inside the fragment
  // is not read as the start of a query.
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  std::string_view raw_query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    raw_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // A reference with a scheme or host of its own keeps only its path here.
  if (auto p = rest.find("://"); p != std::string_view::npos) {
    auto slash = rest.find('/', p + 3);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // Only the path is left by now. A plus stands for a blank in queries but not in paths, so it is
  // kept here.
  auto decoded = QueryUnescape(rest, /*plus_is_space=*/false);
  if (!decoded) return std::string(path);
  std::string joined;
  for (std::string_view part : {std::string_view(prefix_), std::string_view(*decoded), std::string_view(suffix_)}) {
    if (part.empty()) continue;
    // Doubled slashes from this join are removed by CleanPath: prefix "/static", path "/css/a.css"
    // and suffix "v1" join to "/static//css/a.css/v1" and end as "/static/css/a.css/v1".
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  // CleanPath turns empty text into ".", which would put a dot into the link, so an empty join
  // skips it.
  std::string clean = joined.empty() ? std::string() : CleanPath(joined);
  QueryValues q = ParseQuery(raw_query);
  // The helper's parameters replace those of the same name in the path: "a.js?v=1&x=2" with v set
  // to 9 ends in "v=9&x=2".
  for (const auto& [k, v] : query_) q[k] = {v};
  std::string out = scheme_host_ + clean;
  std::string enc = EncodeQuery(q);
  if (!enc.empty()) out += "?" + enc;
  return out;
}

// Repeated names collect their values in order, and a name without an equals sign gets an empty
// value. Empty pairs, and pairs whose name or value does not unescape, are dropped.
QueryValues ParseQuery(std::string_view raw) {
  QueryValues q;
  if (raw.empty()) return q;
  for (const auto& pair : Split(raw, "&")) {
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    auto v = eq == std::string_view::npos ? Expected<std::string>("") : QueryUnescape(pair.substr(eq + 1));
    if (!k || !v) continue;
    q[*k].push_back(*v);
  }
  return q;
}

// The map sorts the names while values of one name keep their order, so "b=2&a=1&b=3" comes back
// as "a=1&b=2&b=3". A bare name "a" comes back as "a=".
std::string EncodeQuery(const QueryValues& q) {
  std::string out;
  for (const auto& [k, vs] : q) {
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      AppendQueryEscaped(out, k);
      out += '=';
      AppendQueryEscaped(out, v);
    }
  }
  return out;
}

// Works on text alone and never looks at a file system. "/a/./b/../c" becomes "/a/c", "a/.."
// becomes ".", and a trailing slash is dropped.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // A ".." removes the segment before it. With nothing to remove it is kept in a relative
      // path, so "../x" stays, and is dropped at the root, so "/../x" becomes "/x". A kept ".."
      // must not be removed by the next one.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// ---- times ----

std::string FullTimeFormat(const Time& t) { return formhelpers::elems::LongForm(t); }

std::string RFC822TimeFormat(const Time& t) {
  auto f = t.Fields();
  // The precision of 3 cuts the month name, "March" to "Mar", and the remainder leaves two digits
  // of the year, 2024 to 24. The month must be from 1 to 12 to stay inside the array.
  return fmt::format("{:02d} {:.3} {:02d} {:02d}:{:02d} {}", f.day, kMonths[f.month - 1], f.year % 100, f.hour, f.minute,
                     f.abbrev);
}

std::string TimeFormat(const Time& t) {
  auto f = t.Fields();
  return fmt::format("{:02d}:{:02d}:{:02d}", f.hour, f.minute, f.second);
}

std::string DateFormat(const Time& t) {
  auto f = t.Fields();
  return fmt::format("{:02d}/{:02d}/{:04d}", f.day, f.month, f.year);
}

std::string LocalFormat(const Time& t) { return SpanOf("time-local", t); }
std::string LocalFormatHourAndZone(const Time& t) { return SpanOf("time-local-kitchen", t); }

// ---- numbers and names ----

std::string Ordinal(int64_t n) {
  // Takes the magnitude without overflow: the lowest int64 has no positive counterpart, so one is
  // added before negating and again afterwards as unsigned. For -21 this gives 20, then 21.
  uint64_t a = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  // The teens are tested before the last digit, because 112 ends in 2 but takes "th".
  switch (a % 100) {
    case 11: case 12: case 13: return "th";
  }
  switch (a % 10) {
    case 1: return "st";
    case 2: return "nd";
    case 3: return "rd";
  }
  return "th";
}

// A name with one digit gets that digit as a word: "shakedown3" becomes "shakedown Three" and then
// "Shakedown Three". Lower-casing comes before Title, since Title leaves the other letters as
// given.
std::string PrettifyStageName(std::string_view name) {
  static constexpr const char* kWords[] = {"Zero", "One", "Two", "Three", "Four",
                                           "Five", "Six", "Seven", "Eight", "Nine"};
  auto d = std::find_if(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (d == name.end()) return Title(ToLower(name));
  const std::string word = std::string(" ") + kWords[*d - '0'];
  std::string out;
  for (char c : name) {
    if (c >= '0' && c <= '9') {
      out += word;
    } else {
      out += c;
    }
  }
  return Title(ToLower(out));
}

// Splits at underscores and drops a leading "ks". With acronyms set, parts of up to three
// characters and short letter-digit codes become upper case: "ks_alpha_gt3" gives "Alpha GT3", and
// without it "Alpha Gt3".
std::string PrettifyName(std::string_view name, bool acronyms) {
  auto pieces = Split(name, "_");
  std::vector<std::string> parts(pieces.begin(), pieces.end());
  if (!parts.empty() && parts[0] == "ks") parts.erase(parts.begin());
  auto number_like = [](const std::string& p) {
    size_t i = 0;
    while (i < p.size() && i < 5 && std::isalpha(static_cast<unsigned char>(p[i]))) ++i;
    // Up to five letters, then at least one digit.
    for (size_t letters = i;; --letters) {
      // "abcd12" passes, as its four letters are followed by a digit. "season2" fails: the count
      // stops at five letters and the next character is still a letter.
      if (letters < p.size() && std::isdigit(static_cast<unsigned char>(p[letters]))) return true;
      if (letters == 0) return false;
    }
  };
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto& p = parts[i];
    if (i) out += ' ';
    if (acronyms && (p.size() <= 3 || number_like(p))) {
      out += ToUpper(p);
    } else {
      out += Title(ToLower(p));
    }
  }
  return out;
}

// Zero gives "None" with either setting of trim. Otherwise 3725.5 seconds gives "01:02:05.500".
// Trim drops the hours only when they are zero, then the minutes too: 65.25 seconds gives
// "01:05.250" and 5.25 gives "5.250".
std::string FormatDuration(Duration d, bool trim) {
  if (d.Count() == 0) return "None";
  int64_t hours = d.Count() / Duration::Hours(1).Count();
  int64_t minutes = d.Count() / Duration::Minutes(1).Count() - hours * 60;
  // Whole hours and minutes are taken off in floating point so that the fraction survives. The
  // width of 6 used below counts two digits, the point and three decimals.
  double seconds = d.SecondsF() - static_cast<double>(hours) * 3600 - static_cast<double>(minutes) * 60;
  if (trim && hours == 0) {
    if (minutes != 0) return fmt::format("{:02d}:{:06.3f}", minutes, seconds);
    return fmt::format("{:.3f}", seconds);
  }
  return fmt::format("{:02d}:{:02d}:{:06.3f}", hours, minutes, seconds);
}

std::string ShortenDriverName(std::string_view first, std::string_view last) {
  std::string f = CollapseSpace(first), l = CollapseSpace(last);
  // The second collapse removes the blank left at one end when either name is empty.
  if (!UseShortenedDriverNames()) return CollapseSpace(f + " " + l);
  return ShortenSingle(std::move(f), std::move(l));
}

// Each entry between ", " is a full name, passed with an empty last name so that its final word is
// cut: "Ana Lopez, Ben Ode" gives "Ana L, Ben O". With shortening off the list comes back
// unchanged.
std::string ShortenDriverNamesInList(std::string_view list) {
  if (!UseShortenedDriverNames()) return std::string(list);
  std::string out;
  bool first = true;
  for (const auto& name : Split(list, ", ")) {
    if (!first) out += ", ";
    first = false;
    out += ShortenDriverName(name, "");
  }
  return out;
}

std::string NL2BR(std::string_view text) {
  std::string esc;
  // Escaping has to come before the line breaks are replaced, or the inserted br tags would be
  // escaped as well.
  views::detail::EscapeHTML(esc, text);
  std::string out;
  for (char c : esc) {
    if (c == '\n') {
      out += "<br>";
    } else {
      out += c;
    }
  }
  return out;
}

// Blanks are replaced one for one, so two in a row give two hyphens: "Grand Tour 2" becomes
// "grand-tour-2".
std::string GameSlug(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == ' ') c = '-';
  }
  return ToLower(out);
}

float Percentage(int64_t total, int64_t part) {
  // An empty total counts as 0 percent and avoids a division by zero. Otherwise a total of 8 and a
  // part of 2 give 25.
  if (total == 0) return 0;
  return static_cast<float>(part) / static_cast<float>(total) * 100.0f;
}

std::string FormatCode(std::string_view language, std::string_view code, std::string_view theme,
                       std::string_view file_name) {
  std::string lang = language.empty() ? highlight::LanguageFromFileName(file_name) : std::string(language);
  return highlight::Highlight(lang, code, highlight::StyleForTheme(theme));
}

// Earlier values of the name are all replaced: with "b=2&a=1&b=3", setting b to 9 leaves
// "a=1&b=9". Since the request keeps the result, a second call builds on the first.
std::string AppendQuery(httpd::Request& r, const std::string& name, const std::string& value) {
  QueryValues q = ParseQuery(r.raw_query);
  q[name] = {value};
  r.raw_query = EncodeQuery(q);
  r.target = r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query);
  return r.target;
}

// ---- the request ----

namespace {
// Holds a plain pointer to the request and does not own it, so a value made from it must not be
// used after the request is gone. Field is const, yet the request behind the pointer can change
// between two reads.
class RequestObject final : public views::Object {
 public:
  explicit RequestObject(httpd::Request* r) : r_(r) {}
  std::string TypeName() const override { return "Request"; }
  Expected<Value> Field(std::string_view name) const override {
    if (name == "Method") return Value(r_->method);
    if (name == "URL") {
      // The URL as it is now: appendQuery may have changed it.
      return views::Dict({{"Path", r_->path}, {"RawQuery", r_->raw_query}, {"RequestURI", r_->target}});
    }
    if (name == "RequestURI") return Value(r_->target);
    return Unexpected(views::ErrNoField.Wrapf("can't evaluate field {} in type Request", name));
  }
  httpd::Request* r_;
};
}  // namespace

Value RequestValue(httpd::Request& r) { return Value(std::shared_ptr<const views::Object>(std::make_shared<RequestObject>(&r))); }

// Gives null for an object of another type, which callers must check.
httpd::Request* RequestOf(const views::Object& o) {
  auto* ro = dynamic_cast<const RequestObject*>(&o);
  return ro ? ro->r_ : nullptr;
}

// ---- the table ----

views::FuncMap TemplateFuncs(TemplateFuncDeps deps) {
  views::FuncMap m;
  AddGeneral(m);
  auto add = [&](const char* name, Fn f) { m[name] = views::Plain(std::move(f)); };
  // Shared because a std::function must be copyable; copies of the entry then use one helper
  // instead of copying its strings and map.
  auto assets = std::make_shared<AssetHelper>(std::move(deps.assets));

  // This entry and the next change how the value is marked, not its text: no escaping or filtering
  // happens here.
  add("htmlAttr", [](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("htmlAttr", a, 1));
    return Value::Trusted(Trust::kHTMLAttr, Text(a[0]));
  });
  add("trustHTML", [](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("trustHTML", a, 1));
    return Value::Trusted(Trust::kHTML, Text(a[0]));
  });
  add("asset", [assets](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("asset", a, 1));
    return Value(assets->GetURL(Text(a[0])));
  });
  add("Version", [](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("Version", a, 0));
    return Value(BuildVersion);
  });
  add("localFormat", [](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("localFormat", a, 1));
    auto t = TimeArg("localFormat", a[0]);
    if (!t) return Unexpected(t.error());
    // The formatter returns a span element, so the result is marked as HTML, unlike the plain text
    // forms registered below.
    return Value::Trusted(Trust::kHTML, LocalFormat(*t));
  });
  add("localFormatHourAndZone", [](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("localFormatHourAndZone", a, 1));
    auto t = TimeArg("localFormatHourAndZone", a[0]);
    if (!t) return Unexpected(t.error());
    return Value::Trusted(Trust::kHTML, LocalFormatHourAndZone(*t));
  });
  add("fullTimeFormat", TimeToText("fullTimeFormat", FullTimeFormat));
  add("rfc822TimeFormat", TimeToText("rfc822TimeFormat", RFC822TimeFormat));
  add("timeFormat", TimeToText("timeFormat", TimeFormat));
  add("dateFormat", TimeToText("dateFormat", DateFormat));
  add("appendQuery", [](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("appendQuery", a, 3));
    // The kind is tested before AsObject is called. A value that is no object and an object that
    // is no request both end as null and give the same error.
    auto* req = a[0].kind() == views::Kind::kObject ? RequestOf(a[0].AsObject()) : nullptr;
    if (!req) return Unexpected(ArgError("appendQuery", "expected a request, got " + a[0].TypeName()));
    return Value(AppendQuery(*req, Text(a[1]), Text(a[2])));
  });
  add("msToDuration", [](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("msToDuration", a, 1));
    auto ms = Int("msToDuration", a[0]);
    if (!ms) return Unexpected(ms.error());
    // The result is text and no longer a duration, so formatDuration would refuse it as an
    // argument.
    return Value(Duration::Milliseconds(*ms).String());
  });
  add("unixToTime", [](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("unixToTime", a, 1));
    auto s = Int("unixToTime", a[0]);
    if (!s) return Unexpected(s.error());
    return Value(Time::Unix(*s));
  });
  // Both names share one implementation; the name is captured so that an error reports the one the
  // template used.
  for (const char* name : {"ordinal", "ordinal64"}) {
    add(name, [name](std::span<const Value> a) -> Expected<Value> {
      ORVALO_TRY(Want(name, a, 1));
      auto n = Int(name, a[0]);
      if (!n) return Unexpected(n.error());
      return Value(Ordinal(*n));
    });
  }
  add("prettifyStageName", [](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("prettifyStageName", a, 1));
    return Value(PrettifyStageName(Text(a[0])));
  });
  add("nl2br", [](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("nl2br", a, 1));
    return Value::Trusted(Trust::kHTML, NL2BR(Text(a[0])));
  });
  add("prettify", [](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("prettify", a, 2));
    auto acr = Bool("prettify", a[1]);
    if (!acr) return Unexpected(acr.error());
    return Value(PrettifyName(Text(a[0]), *acr));
  });
  add("markdown", [](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("markdown", a, 1));
    return Value::Trusted(Trust::kHTML, markdown::Markdown(Text(a[0])));
  });
  add("formatDuration", [](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("formatDuration", a, 2));
    auto d = DurationArg("formatDuration", a[0]);
    if (!d) return Unexpected(d.error());
    auto trim = Bool("formatDuration", a[1]);
    if (!trim) return Unexpected(trim.error());
    return Value(FormatDuration(*d, *trim));
  });
  add("isBefore", [](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("isBefore", a, 1));
    auto t = TimeArg("isBefore", a[0]);
    if (!t) return Unexpected(t.error());
    // True while the given time still lies in the future: it is the current time that is tested
    // for being before the argument.
    return Value(Time::Now().Before(*t));
  });
  add("yn", [](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("yn", a, 1));
    auto b = Bool("yn", a[0]);
    if (!b) return Unexpected(b.error());
    return Value(*b ? "Yes" : "No");
  });
  add("now", [](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("now", a, 0));
    return Value(Time::Now());
  });
  add("guide", [guide = deps.guide](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("guide", a, 2));
    // An unset callback gives a default value, since calling an empty std::function would throw.
    return guide ? guide(a[0], a[1]) : Value();
  });
  add("changelogHTML", [changelog = deps.changelog_html](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("changelogHTML", a, 0));
    return Value::Trusted(Trust::kHTML, changelog ? changelog() : std::string());
  });
  add("shortenDriverName", [](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("shortenDriverName", a, 2));
    return Value(ShortenDriverName(Text(a[0]), Text(a[1])));
  });
  add("shortenDriverNamesInList", [](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("shortenDriverNamesInList", a, 1));
    return Value(ShortenDriverNamesInList(Text(a[0])));
  });
  add("formatCode", [](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("formatCode", a, 4));
    return Value::Trusted(Trust::kHTML, FormatCode(Text(a[0]), Text(a[1]), Text(a[2]), Text(a[3])));
  });
  add("percentage", [](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("percentage", a, 2));
    auto total = Int("percentage", a[0]);
    if (!total) return Unexpected(total.error());
    auto part = Int("percentage", a[1]);
    if (!part) return Unexpected(part.error());
    // The total is the first argument. The result is a double, so feeding it to add or div selects
    // their floating-point path.
    return Value(static_cast<double>(Percentage(*total, *part)));
  });
  add("gameSlug", [](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("gameSlug", a, 1));
    return Value(GameSlug(Text(a[0])));
  });
  add("toRawJSON", [](std::span<const Value> a) -> Expected<Value> {
    ORVALO_TRY(Want("toRawJSON", a, 1));
    // The JSON text is marked as script, not as HTML, so its place is inside script code.
    return Value::Trusted(Trust::kJS, a[0].JSON());
  });
  return m;
}

}  // namespace orvalo
