/*
 * Converts template values to truth, printed text, JSON and type names, and gives objects their
 * default behaviour. Each conversion switches on kind(), the index of the variant, so Kind and the
 * variant's alternatives must keep the same order. Text and JSON are appended to one string handed
 * down the recursion through lists and maps; String and JSON start it with an empty one. Objects
 * answer through their virtual methods.
 */
#include "libs/views/value.h"

#include <fmt/format.h>

#include <cmath>

namespace orvalo::views {

const Error ErrNoField = Error::New("views: no such field");

Value Value::Trusted(Trust kind, std::string text) {
  Value v;
  // The text is kept as given, without checks or escaping; kind is a label for later comparison.
  // Assigning v_ directly matters, since the string constructors would yield a plain kString.
  v.v_ = TrustedText{kind, std::make_shared<const std::string>(std::move(text))};
  return v;
}

const std::string& Value::AsString() const {
  // The two text kinds sit in different alternatives of the variant. For a kind that is neither,
  // std::get below throws std::bad_variant_access.
  if (kind() == Kind::kTrusted) return *std::get<TrustedText>(v_).text;
  return *std::get<StringPtr>(v_);
}

bool Value::Truth() const {
  switch (kind()) {
    case Kind::kNil: return false;
    case Kind::kBool: return AsBool();
    case Kind::kInt: return AsInt() != 0;
    case Kind::kUint: return AsUint() != 0;
    // NaN counts as true, because NaN != 0 holds; -0.0 counts as false.
    case Kind::kDouble: return AsDouble() != 0;
    case Kind::kString:
    // Emptiness alone decides, so the strings "0" and "false" are true.
    case Kind::kTrusted: return !AsString().empty();
    case Kind::kTime: return true;
    case Kind::kDuration: return AsDuration().Count() != 0;
    case Kind::kList: return !AsList().empty();
    case Kind::kMap: return !AsMap().empty();
    case Kind::kObject: return AsObject().Truth();
  }
  return false;
}

namespace detail {
void AppendDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Shortest round-trip digits laid out as Go's %v does: exponent form below
  // 1e-4 and from 1e21 on, plain digits between.
  std::string s = fmt::format("{}", d);
  double a = std::fabs(d);
  // fmt turns to exponents at 1e16, earlier than wanted here, so 1e20 arrives as "1e+20" and is
  // printed again as 100000000000000000000. Doubles this large have no fraction, so dropping the
  // decimals loses nothing. 1e21 and 0.00001 keep their exponents.
  if (s.find('e') != std::string::npos && a >= 1e-4 && a < 1e21) s = fmt::format("{:.0f}", d);
  out += s;
}
}  // namespace detail

namespace {

// Integer keys are written as bare digits and strings without quotes; AppendJSON adds the quotes
// itself.
void AppendKey(std::string& out, const MapKey& k) {
  if (k.index() == 0) {
    out += fmt::format("{}", std::get<0>(k));
  } else {
    out += std::get<1>(k);
  }
}

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          // U+2028 and U+2029 end lines in older JavaScript.
          out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          // The escape stands for all three bytes; the loop's own step passes the first, this the
          // other two.
          i += 2;
        } else {
          // Bytes from 0x80 up are copied unchanged, so other UTF-8 sequences come through whole.
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// JSON made by an object, with what could end a script or a line in one
// escaped (within JSON they can only stand inside strings).
void AppendScriptSafe(std::string& out, std::string_view j) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Quotes, backslashes and control bytes pass as they are: the input is already JSON, and
  // escaping its quotes again would break its structure.
  for (size_t i = 0; i < j.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(j[i]);
    if (c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == 0xE2 && i + 2 < j.size() && static_cast<unsigned char>(j[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(j[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(j[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

void Value::AppendTo(std::string& out) const {
  switch (kind()) {
    // Nil adds nothing, even inside a list, where its separators remain: 1, nil, 2 prints as [1
    // 2] with two spaces.
    case Kind::kNil: return;
    case Kind::kBool: out += AsBool() ? "true" : "false"; return;
    case Kind::kInt: {
      fmt::format_int f(AsInt());
      out.append(f.data(), f.size());
      return;
    }
    case Kind::kUint: {
      fmt::format_int f(AsUint());
      out.append(f.data(), f.size());
      return;
    }
    case Kind::kDouble: detail::AppendDouble(out, AsDouble()); return;
    case Kind::kString:
    case Kind::kTrusted: out += AsString(); return;
    case Kind::kTime: out += AsTime().RFC3339Nano(); return;
    case Kind::kDuration: out += AsDuration().String(); return;
    case Kind::kList: {
      out += '[';
      bool first = true;
      for (const auto& e : AsList()) {
        if (!first) out += ' ';
        first = false;
        e.AppendTo(out);
      }
      out += ']';
      return;
    }
    case Kind::kMap: {
      out += "map[";
      bool first = true;
      // Entries come in key order, not insertion order: b=1, a=2 prints as map[a:2 b:1].
      for (const auto& [k, e] : AsMap()) {
        if (!first) out += ' ';
        first = false;
        AppendKey(out, k);
        out += ':';
        e.AppendTo(out);
      }
      out += ']';
      return;
    }
    case Kind::kObject: out += AsObject().String(); return;
  }
}

std::string Value::String() const {
  std::string s;
  AppendTo(s);
  return s;
}

void Value::AppendJSON(std::string& out) const {
  switch (kind()) {
    case Kind::kNil: out += "null"; return;
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kUint: AppendTo(out); return;
    case Kind::kDouble: {
      double d = AsDouble();
      // JSON has no NaN or infinity.
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      // Exponent forms such as 1e+16 are valid JSON numbers, so the layout work of AppendDouble
      // isn't needed.
      fmt::format_to(std::back_inserter(out), "{}", d);
      return;
    }
    case Kind::kString:
    case Kind::kTrusted: AppendJSONString(out, AsString()); return;
    case Kind::kTime: AppendJSONString(out, AsTime().RFC3339Nano()); return;
    // A duration is a bare number here, its Count(), unlike the String() form that AppendTo
    // prints.
    case Kind::kDuration: fmt::format_to(std::back_inserter(out), "{}", AsDuration().Count()); return;
    case Kind::kList: {
      out += '[';
      bool first = true;
      for (const auto& e : AsList()) {
        if (!first) out += ',';
        first = false;
        e.AppendJSON(out);
      }
      out += ']';
      return;
    }
    case Kind::kMap: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : AsMap()) {
        if (!first) out += ',';
        first = false;
        // JSON member names must be strings, so the key is built apart and then quoted: integer 7
        // becomes "7".
        std::string key;
        AppendKey(key, k);
        AppendJSONString(out, key);
        out += ':';
        e.AppendJSON(out);
      }
      out += '}';
      return;
    }
    case Kind::kObject: AppendScriptSafe(out, AsObject().JSON()); return;
  }
}

std::string Value::JSON() const {
  std::string s;
  AppendJSON(s);
  return s;
}

std::string Value::TypeName() const {
  switch (kind()) {
    case Kind::kNil: return "nil";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kUint: return "uint";
    case Kind::kDouble: return "float64";
    case Kind::kString: return "string";
    case Kind::kTrusted: {
      // Indexed by the value of Trust, so the names must follow that enum's order; a new kind
      // needs its name here.
      static constexpr const char* kNames[] = {"HTML", "HTMLAttr", "CSS", "JS", "JSStr", "URL"};
      return kNames[static_cast<int>(TrustKind())];
    }
    case Kind::kTime: return "Time";
    case Kind::kDuration: return "Duration";
    case Kind::kList: return "list";
    case Kind::kMap: return "map";
    case Kind::kObject: return AsObject().TypeName();
  }
  return "?";
}

Value Dict(std::initializer_list<std::pair<std::string, Value>> entries) {
  Map m;
  // With duplicate keys the last entry wins. Elements of an initializer_list are const, so they
  // are copied, but larger payloads stay shared.
  for (const auto& [k, v] : entries) m.insert_or_assign(MapKey(k), v);
  return Value(std::move(m));
}

Expected<Value> Object::Call(std::string_view name, std::span<const Value>) const {
  // Also the fallback of TypeTable's wrappers for unknown methods; TypeName() is virtual, so the
  // message names the derived type.
  return Unexpected(ErrNoField.Wrapf("{} has no method {}", TypeName(), name));
}

std::string Object::String() const {
  // Gives the type name in braces, such as {User}, so that printing an object without its own text
  // form shows what it is.
  std::string s = TypeName();
  s.insert(s.begin(), '{');
  s.push_back('}');
  return s;
}

Status Object::Range(const std::function<Status(const Value&, const Value&)>&) const {
  // Pairs with the default Iterable() of false; a class that overrides one should override the
  // other.
  return Unexpected(Error::Format("views: range can't iterate over {}", TypeName()));
}

}  // namespace orvalo::views
