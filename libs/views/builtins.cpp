/*
 * Implements the template language's built-in functions behind one name-to-function table.
 * Builtins() fills the table once, and each entry captures its own name and forwards to Fn, which
 * picks the behaviour by that name and checks the arguments itself. Comparisons meet in Equal and
 * Compare, which share AsNum and CompareNum so that numbers of different kinds are compared by
 * value. Text output goes through Sprint and Sprintf, the latter turning Go's verbs into fmt
 * specs. Failures travel back as Unexpected errors, and fmt's own format errors are caught inside
 * Sprintf.
 */
#include "libs/views/builtins.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>

#include "libs/views/escape.h"
#include "libs/views/utf8.h"

namespace orvalo::views::detail {

namespace {

// A number lifted out of a Value: k says which of i, u and d holds it, and the other two stay
// zero.
struct Num {
  enum K { kInt, kUint, kDouble } k;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};

// Durations are lifted as signed counts, so they compare with plain numbers. Other kinds, bool and
// text among them, give nullopt, which callers use as their test for "not a number".
std::optional<Num> AsNum(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt: return Num{Num::kInt, v.AsInt()};
    case Kind::kDuration: return Num{Num::kInt, v.AsDuration().Count()};
    case Kind::kUint: return Num{Num::kUint, 0, v.AsUint()};
    case Kind::kDouble: return Num{Num::kDouble, 0, 0, v.AsDouble()};
    default: return std::nullopt;
  }
}

// Orders by value across kinds and returns -1, 0 or 1. One double turns both sides into doubles;
// otherwise the integers are compared exactly.
int CompareNum(const Num& a, const Num& b) {
  if (a.k == Num::kDouble || b.k == Num::kDouble) {
    double x = a.k == Num::kDouble ? a.d : a.k == Num::kInt ? static_cast<double>(a.i) : static_cast<double>(a.u);
    double y = b.k == Num::kDouble ? b.d : b.k == Num::kInt ? static_cast<double>(b.i) : static_cast<double>(b.u);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.k == Num::kInt && b.k == Num::kInt) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
  if (a.k == Num::kUint && b.k == Num::kUint) return a.u < b.u ? -1 : a.u > b.u ? 1 : 0;
  if (a.k == Num::kInt) {
    // A negative int is below any uint64_t. Without this test the cast would turn -1 into
    // 18446744073709551615 and order it above nearly everything.
    if (a.i < 0) return -1;
    uint64_t x = static_cast<uint64_t>(a.i);
    return x < b.u ? -1 : x > b.u ? 1 : 0;
  }
  // Only a uint against an int is left. Swapping the operands lands in the branch above, so the
  // recursion is one level deep, and the minus turns the answer back.
  return -CompareNum(b, a);
}

Error Incompatible(const Value& a, const Value& b) {
  return Error::Format("incompatible types for comparison: {} and {}", a.TypeName(), b.TypeName());
}

Expected<Value> ArgCount(std::string_view fn, size_t want, std::span<const Value> args) {
  return Unexpected(Error::Format("wrong number of args for {}: want {} got {}", fn, want, args.size()));
}

// Only integer kinds can index: doubles and durations are refused although AsNum takes them. A
// uint above INT64_MAX is refused too, as it has no int64_t form. Negative values pass, so callers
// that need a range check it themselves.
Expected<int64_t> AsIndex(const Value& v) {
  if (v.kind() == Kind::kInt) return v.AsInt();
  if (v.kind() == Kind::kUint && v.AsUint() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v.AsUint());
  return Unexpected(Error::Format("cannot index with type {}", v.TypeName()));
}

// One step of "index". Lists and strings fail on an index out of range, while a key missing from a
// map gives a default Value and no error.
Expected<Value> IndexOne(const Value& item, const Value& key) {
  switch (item.kind()) {
    case Kind::kList: {
      auto i = AsIndex(key);
      if (!i) return Unexpected(i.error());
      const auto& l = item.AsList();
      if (*i < 0 || static_cast<uint64_t>(*i) >= l.size()) return Unexpected(Error::Format("index out of range: {}", *i));
      return l[static_cast<size_t>(*i)];
    }
    case Kind::kString:
    case Kind::kTrusted: {
      auto i = AsIndex(key);
      if (!i) return Unexpected(i.error());
      const auto& s = item.AsString();
      if (*i < 0 || static_cast<uint64_t>(*i) >= s.size()) return Unexpected(Error::Format("index out of range: {}", *i));
      // Strings are indexed by byte, as in Go, and the result is a number: index 0 of "A" gives
      // 65. Going through unsigned char keeps bytes from 0x80 up from turning negative where char
      // is signed.
      return Value(static_cast<int64_t>(static_cast<unsigned char>(s[static_cast<size_t>(*i)])));
    }
    case Kind::kMap: {
      const auto& m = item.AsMap();
      // A text key is looked up as it stands. Any other key must pass AsIndex, so a bool or double
      // key is an error rather than a miss.
      if (key.IsText()) {
        auto it = m.find(std::string_view(key.AsString()));
        return it == m.end() ? Value() : it->second;
      }
      auto i = AsIndex(key);
      if (!i) return Unexpected(i.error());
      auto it = m.find(MapKey(*i));
      return it == m.end() ? Value() : it->second;
    }
    case Kind::kObject:
      if (key.IsText()) return item.AsObject().Field(key.AsString());
      return Unexpected(Error::Format("cannot index {} with {}", item.TypeName(), key.TypeName()));
    case Kind::kNil: return Unexpected(Error::New("index of untyped nil"));
    default: return Unexpected(Error::Format("can't index item of type {}", item.TypeName()));
  }
}

// Double-quoted form for %q. Control bytes without a short escape become two hex digits, and bytes
// from 0x80 up pass unchanged, which keeps UTF-8 readable. The loop variable must be unsigned: as
// negative chars those bytes would test below 0x20.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Go's %!verb(type=value) for a value the verb does not fit.
std::string BadVerb(char verb, const Value& v) { return fmt::format("%!{}({}={})", verb, v.TypeName(), v.String()); }

// Spacing follows Go: without ln a space goes between two operands only if neither is text, so 1
// and 2 give "1 2" but "a" and 1 give "a1". With ln there is a space between all operands and a
// line break at the end.
std::string Sprint(std::span<const Value> args, bool ln) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && (ln || (!args[i].IsText() && !args[i - 1].IsText()))) out += ' ';
    args[i].AppendTo(out);
  }
  if (ln) out += '\n';
  return out;
}

Expected<Value> Fn(std::string_view name, std::span<const Value> args);

}  // namespace

// Nil is settled first: it equals nil and differs from anything else without an error. Pairs that
// no rule covers are errors in two wordings: different kinds are incompatible, while two of one
// kind, such as two lists, cannot be compared at all.
Expected<bool> Equal(const Value& a, const Value& b) {
  if (a.IsNil() || b.IsNil()) return a.IsNil() && b.IsNil();
  auto na = AsNum(a), nb = AsNum(b);
  if (na && nb) return CompareNum(*na, *nb) == 0;
  if (a.IsText() && b.IsText()) return a.AsString() == b.AsString();
  if (a.kind() == Kind::kBool && b.kind() == Kind::kBool) return a.AsBool() == b.AsBool();
  if (a.kind() == Kind::kTime && b.kind() == Kind::kTime) return a.AsTime().Equal(b.AsTime());
  if (a.kind() != b.kind()) return Unexpected(Incompatible(a, b));
  return Unexpected(Error::Format("invalid type for comparison: {}", a.TypeName()));
}

// Orders numbers, text and times only. Bools, which Equal accepts, are an error here.
Expected<int> Compare(const Value& a, const Value& b) {
  auto na = AsNum(a), nb = AsNum(b);
  if (na && nb) return CompareNum(*na, *nb);
  if (a.IsText() && b.IsText()) {
    int c = a.AsString().compare(b.AsString());
    // std::string's compare promises only a sign, so the result is folded to -1, 0 or 1.
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.kind() == Kind::kTime && b.kind() == Kind::kTime) {
    return a.AsTime() < b.AsTime() ? -1 : b.AsTime() < a.AsTime() ? 1 : 0;
  }
  // Chooses the message. A number against text is incompatible, as both can be ordered but not
  // together. Otherwise the message names a, or b when a is itself a number or text.
  bool ordered_a = na || a.IsText(), ordered_b = nb || b.IsText();
  if (ordered_a && ordered_b) return Unexpected(Incompatible(a, b));
  return Unexpected(Error::Format("invalid type for comparison: {}", ordered_a ? b.TypeName() : a.TypeName()));
}

// Walks the format once, reading flags, width, precision and verb in that order after each '%'.
// Mistakes such as a missing argument or a verb that does not fit are written into the output in
// Go's "%!" notation; only a width or precision above the limit fails the call.
Expected<std::string> Sprintf(std::string_view f, std::span<const Value> args) {
  // Bounds the output a short format can ask for. Since the test runs after each digit, the int
  // cannot overflow either: the largest value ever formed is 1000 * 10 + 9 = 10009.
  constexpr int kMaxWidth = 1000;
  std::string out;
  size_t argi = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    ++i;
    bool minus = false, plus = false, space = false, zero = false, hash = false;
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-') minus = true;
      else if (c == '+') plus = true;
      else if (c == ' ') space = true;
      else if (c == '0') zero = true;
      else if (c == '#') hash = true;
      else break;
    }
    int width = -1, prec = -1;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      // -1 stands for "no width", so the first digit starts from 0. A leading 0 was already taken
      // as a flag: "%05d" gives zero and width 5.
      width = (width < 0 ? 0 : width) * 10 + (f[i] - '0');
      if (width > kMaxWidth) return Unexpected(Error::New("printf: width too large"));
      ++i;
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A '.' without digits means precision 0, which differs from -1 for none given.
      prec = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        prec = prec * 10 + (f[i] - '0');
        if (prec > kMaxWidth) return Unexpected(Error::New("printf: precision too large"));
        ++i;
      }
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i];
    // "%%" is handled before an argument is fetched, so it uses none up.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    const Value& v = args[argi++];
    // Puts the parsed flags in the order fmt's grammar wants: alignment, sign, '#', '0', width,
    // precision, type. "%+08.2f" becomes "{:+08.2f}". A precision goes only to floating types,
    // because fmt rejects one on an integer.
    auto spec = [&](bool numeric, std::string_view type) {
      std::string s = "{:";
      if (minus) s += '<';
      else if (!numeric) s += '>';
      if (numeric) {
        if (plus) s += '+';
        else if (space) s += ' ';
        if (hash) s += '#';
        if (zero && !minus) s += '0';
      }
      if (width >= 0) s += std::to_string(width);
      if (prec >= 0 && (!numeric || type.find_first_of("eEfFgG") != std::string_view::npos)) {
        s += '.' + std::to_string(prec);
      }
      s += type;
      return s + "}";
    };
    // Applies width and precision to values printed as text, both counted in bytes. Precision cuts
    // only text under %s and %v: "%.2s" of "hello" gives "he".
    auto pad = [&](const std::string& text) {
      std::string t = text;
      if (prec >= 0 && (verb == 's' || verb == 'v') && v.IsText() && static_cast<size_t>(prec) < t.size()) {
        t.resize(static_cast<size_t>(prec));
      }
      if (width < 0 || t.size() >= static_cast<size_t>(width)) return t;
      std::string fill(static_cast<size_t>(width) - t.size(), ' ');
      return minus ? t + fill : fill + t;
    };
    auto n = AsNum(v);
    std::string text;
    try {
      switch (verb) {
        case 'v':
          // %v hands a number to fmt only when a flag or precision asks for it; otherwise the
          // value's own String() decides its look. Durations stay on the String() path even with
          // flags.
          if (n && n->k == Num::kDouble && (prec >= 0 || plus)) {
            text = fmt::format(fmt::runtime(spec(true, "g")), n->d);
          } else if (n && (plus || zero) && v.kind() != Kind::kDuration) {
            text = n->k == Num::kInt ? fmt::format(fmt::runtime(spec(true, "d")), n->i)
                                     : fmt::format(fmt::runtime(spec(true, "d")), n->u);
          } else {
            text = pad(v.String());
          }
          break;
        case 's': text = pad(v.String()); break;
        case 'q':
          // An int under %q is a code point: 65 gives 'A' in single quotes.
          if (v.kind() == Kind::kInt) {
            std::string c;
            AppendUTF8(c, v.AsInt());
            text = pad("'" + c + "'");
          } else {
            text = pad(Quote(v.String()));
          }
          break;
        case 't':
          text = v.kind() == Kind::kBool ? pad(v.AsBool() ? "true" : "false") : BadVerb(verb, v);
          break;
        case 'c':
          if (n && n->k == Num::kInt) {
            AppendUTF8(text, n->i);
            text = pad(text);
          } else {
            text = BadVerb(verb, v);
          }
          break;
        case 'd':
        case 'b':
        case 'o':
        case 'x':
        case 'X': {
          std::string type = verb == 'd' ? "d" : std::string(1, verb);
          if (n && n->k == Num::kInt) {
            text = fmt::format(fmt::runtime(spec(true, type)), n->i);
          } else if (n && n->k == Num::kUint) {
            text = fmt::format(fmt::runtime(spec(true, type)), n->u);
          } else if ((verb == 'x' || verb == 'X') && v.IsText()) {
            // Text under %x is dumped byte by byte, two digits each: "hi" gives 6869. Width still
            // applies afterwards, precision does not.
            for (unsigned char c : v.AsString()) text += verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
            text = pad(text);
          } else {
            text = BadVerb(verb, v);
          }
          break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G': {
          if (n) {
            // Floating verbs accept integers too: "%.1f" of 3 prints 3.0.
            double d = n->k == Num::kDouble ? n->d : n->k == Num::kInt ? static_cast<double>(n->i)
                                                                       : static_cast<double>(n->u);
            std::string type(1, verb == 'F' ? 'f' : verb);
            if ((verb == 'f' || verb == 'F' || verb == 'e' || verb == 'E') && prec < 0) prec = 6;
            text = fmt::format(fmt::runtime(spec(true, type)), d);
          } else {
            text = BadVerb(verb, v);
          }
          break;
        }
        default: text = BadVerb(verb, v);
      }
    } catch (const fmt::format_error&) {
      // A spec that fmt refuses ends as a bad-verb note in the output, and the exception goes no
      // further.
      text = BadVerb(verb, v);
    }
    out += text;
  }
  // Arguments the format did not use are appended as type=value pairs instead of being dropped.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].TypeName() + "=" + args[k].String();
    }
    out += ")";
  }
  return out;
}

namespace {

Expected<Value> Fn(std::string_view name, std::span<const Value> args) {
  if (name == "eq") {
    if (args.size() < 2) return Unexpected(Error::New("missing argument for comparison"));
    // True when the first argument equals any later one, so eq 3 1 3 is true. The loop stops at
    // the first match: an argument of an incomparable type is an error only when it comes before
    // that match.
    for (size_t i = 1; i < args.size(); ++i) {
      auto r = Equal(args[0], args[i]);
      if (!r) return Unexpected(r.error());
      if (*r) return Value(true);
    }
    return Value(false);
  }
  if (name == "ne") {
    if (args.size() != 2) return ArgCount(name, 2, args);
    auto r = Equal(args[0], args[1]);
    if (!r) return Unexpected(r.error());
    return Value(!*r);
  }
  if (name == "lt" || name == "le" || name == "gt" || name == "ge") {
    if (args.size() != 2) return ArgCount(name, 2, args);
    auto r = Compare(args[0], args[1]);
    if (!r) return Unexpected(r.error());
    bool b = name == "lt" ? *r < 0 : name == "le" ? *r <= 0 : name == "gt" ? *r > 0 : *r >= 0;
    return Value(b);
  }
  if (name == "not") {
    if (args.size() != 1) return ArgCount(name, 1, args);
    return Value(!args[0].Truth());
  }
  if (name == "len") {
    if (args.size() != 1) return ArgCount(name, 1, args);
    const Value& v = args[0];
    switch (v.kind()) {
      case Kind::kString:
      // Bytes, in step with how index and slice count.
      case Kind::kTrusted: return Value(static_cast<int64_t>(v.AsString().size()));
      case Kind::kList: return Value(static_cast<int64_t>(v.AsList().size()));
      case Kind::kMap: return Value(static_cast<int64_t>(v.AsMap().size()));
      default: return Unexpected(Error::Format("len of type {}", v.TypeName()));
    }
  }
  if (name == "index") {
    if (args.empty()) return Unexpected(Error::New("index of nothing"));
    // Replaced at each step, so two keys read a list inside a map. Without keys the item itself
    // comes back.
    Value item = args[0];
    for (size_t i = 1; i < args.size(); ++i) {
      auto r = IndexOne(item, args[i]);
      if (!r) return Unexpected(r.error());
      item = std::move(*r);
    }
    return item;
  }
  if (name == "slice") {
    if (args.empty() || args.size() > 3) return Unexpected(Error::New("wrong number of args for slice"));
    const Value& v = args[0];
    size_t size;
    if (v.kind() == Kind::kList) size = v.AsList().size();
    else if (v.IsText()) size = v.AsString().size();
    else return Unexpected(Error::Format("can't slice item of type {}", v.TypeName()));
    int64_t lo = 0, hi = static_cast<int64_t>(size);
    if (args.size() > 1) {
      auto r = AsIndex(args[1]);
      if (!r) return Unexpected(r.error());
      lo = *r;
    }
    if (args.size() > 2) {
      auto r = AsIndex(args[2]);
      if (!r) return Unexpected(r.error());
      hi = *r;
    }
    // Testing lo first and then hi against lo makes hi non-negative before its cast, and lo <= hi
    // <= size keeps substr and the iterators in range. Both may equal size, which gives an empty
    // result.
    if (lo < 0 || hi < lo || static_cast<uint64_t>(hi) > size) {
      return Unexpected(Error::Format("slice index out of range: {}:{}", lo, hi));
    }
    // Built from the bare string, so a slice of a kTrusted value does not carry its Trust over:
    // half a tag is no longer the markup that was marked.
    if (v.IsText()) return Value(v.AsString().substr(static_cast<size_t>(lo), static_cast<size_t>(hi - lo)));
    const auto& l = v.AsList();
    return Value(List(l.begin() + lo, l.begin() + hi));
  }
  if (name == "printf") {
    if (args.empty()) return Unexpected(Error::New("printf needs a format"));
    if (!args[0].IsText()) return Unexpected(Error::Format("printf format must be a string, not {}", args[0].TypeName()));
    auto r = Sprintf(args[0].AsString(), args.subspan(1));
    if (!r) return Unexpected(r.error());
    return Value(std::move(*r));
  }
  if (name == "print" || name == "println") return Value(Sprint(args, name == "println"));
  if (name == "html") {
    std::string out;
    EscapeHTML(out, Sprint(args, false));
    // Marked as HTML because the escaping is already done; js and urlquery return ordinary values.
    return Value::Trusted(Trust::kHTML, std::move(out));
  }
  if (name == "js") {
    std::string out;
    EscapeJSStr(out, Sprint(args, false));
    return Value(std::move(out));
  }
  if (name == "urlquery") {
    std::string out;
    EscapeURLQuery(out, Sprint(args, false));
    return Value(std::move(out));
  }
  // "and" and "or" would end here as well: their table entries forward to Fn like the others, but
  // no case above handles them.
  return Unexpected(Error::Format("function {:?} not defined", name));
}

}  // namespace

// Filled on first use, and C++ runs a local static's initializer once even with several threads.
// The table is never freed, so it can still be used while other statics are being destroyed.
const FuncTable& Builtins() {
  static const FuncTable* table = [] {
    auto* t = new FuncTable;
    for (const char* name : {"eq", "ne", "lt", "le", "gt", "ge", "not", "len", "index", "slice", "printf", "print",
                             "println", "html", "js", "urlquery", "and", "or"}) {
      // Each lambda owns a copy of its name, so one Fn can serve every entry.
      std::string n = name;
      (*t)[n] = FuncEntry{[n](const CallInfo&, std::span<const Value> args) { return Fn(n, args); }};
    }
    return t;
  }();
  return *table;
}

}  // namespace orvalo::views::detail
