/*
 * Turns field tags into labels, visibility, attributes and fieldset choices, converts values to
 * the text shown in inputs, and takes posted text back into the built-in element types. A
 * process-wide registry maps a type descriptor to hooks, functions that turn an untyped pointer
 * into the interface or text a field type offers; ToString asks it before it looks at the value's
 * kind. Registration happens during static initialization, and lookups follow under the same
 * mutex. Custom elements build their node under a key and later consume the posted value under
 * that same key.
 */
#include "libs/formulate/field.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "libs/core/strings.h"
#include "libs/formulate/encoder.h"

namespace orvalo::formulate {

namespace {

// Pieces are copied as they stand, with no trimming and with empty ones kept: "x, adminOnly"
// yields a second piece that starts with a space, and "a,,b" yields three.
std::vector<std::string> SplitComma(std::string_view s) {
  auto parts = Split(s, ',');
  return {parts.begin(), parts.end()};
}

// The pointer must refer to a T. It is cast to T first and only then converted to its string base,
// so the compiler applies the right base offset.
template <typename T>
ElementHooks TextMarker(const char* input_type) {
  ElementHooks h;
  h.text = [](void* p) -> std::string* { return static_cast<T*>(p); };
  h.input_type = input_type;
  return h;
}

// Keys are descriptor addresses, so lookups depend on TypeOf returning the same object for a type
// each time. The marker types are entered here because RegisterElement sets no input_type;
// registering one of them again that way would replace its entry and lose it.
struct Registry {
  std::mutex mu;
  std::map<const record::Type*, ElementHooks> hooks;
  Registry() {
    hooks[&record::TypeOf<Email>()] = TextMarker<Email>("email");
    hooks[&record::TypeOf<Password>()] = TextMarker<Password>("password");
    hooks[&record::TypeOf<Tel>()] = TextMarker<Tel>("tel");
    hooks[&record::TypeOf<URL>()] = TextMarker<URL>("url");
  }
};

// Created on first use, because ORVALO_FORM_ELEMENT registers from static initializers in other
// source files, whose order relative to this one is not fixed. The object is never deleted, so it
// can still be used while other statics are being destroyed.
Registry& GetRegistry() {
  static Registry* r = new Registry();
  return *r;
}

// Exists for its side effect at start-up. RegisterElement returns true, so && goes on to the
// second registration.
const bool kBuiltins [[maybe_unused]] = RegisterElement<Raw>() && RegisterElement<BoolNumber>();

}  // namespace

// The pointer stays valid after the lock is released: std::map doesn't move its nodes when others
// are inserted, and nothing here erases an entry.
const ElementHooks* HooksFor(const record::Type& t) {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.hooks.find(&t);
  return it == r.hooks.end() ? nullptr : &it->second;
}

// A second registration for the same type replaces all of its hooks; the two sets are not merged.
void RegisterHooks(const record::Type& t, ElementHooks hooks) {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mu);
  r.hooks[&t] = hooks;
}

// True when the name starts with an upper-case letter. ASCII is decided from the first byte; other
// names are decoded as UTF-8, so "É" counts and "é" does not. Malformed UTF-8 gives a length that
// isn't positive, and the answer is false.
bool StructField::IsExported() const {
  if (!field || field->name.empty()) return true;  // the root record
  unsigned char c = static_cast<unsigned char>(field->name[0]);
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(field->name.data()),
                            static_cast<utf8proc_ssize_t>(field->name.size()), &cp);
  return n > 0 && utf8proc_category(cp) == UTF8PROC_CATEGORY_LU;
}

// "-" has to be tested before the general case, or it would itself become the label. Without a tag
// the label comes from the field name, as in UDPPort giving "UDP Port".
std::string StructField::GetName() const {
  std::string_view n = Tag("name");
  if (n == "-") return "";
  if (!n.empty()) return std::string(n);
  return SplitName(Name());
}

// A field is shown only if every condition registered under any of its keys holds; the first that
// returns false hides it. Only a tag that is exactly "-" hides unconditionally, not a "-" within a
// list.
bool StructField::Hidden(const ShowConditions& c) const {
  std::string_view show = Tag("show");
  if (show == "-") return true;
  auto keys = SplitComma(show);
  const auto& conds = c.Conditions();
  // Global conditions are stored under "*" and added here for every field that gets this far, with
  // or without a show tag.
  if (conds.count("*")) keys.emplace_back("*");
  for (const auto& k : keys) {
    auto it = conds.find(k);
    // Unknown keys don't hide anything. The words "contents" and "fieldset" share this tag and are
    // meant for BuildFieldset, so they normally end here.
    if (it == conds.end()) continue;
    for (const auto& f : it->second) {
      if (!f(*this)) return true;
    }
  }
  return false;
}

std::string StructField::InputType(std::string_view def) const {
  std::string_view t = Tag("type");
  return std::string(t.empty() ? def : t);
}

// Repeated keys collect their values in tag order: "data-a=1,data-a=2" gives data-a the values 1
// and 2. Since entries are cut at commas, a value can't contain one.
std::map<std::string, std::vector<std::string>> StructField::Attrs() const {
  std::map<std::string, std::vector<std::string>> out;
  std::string_view a = Tag("attrs");
  if (a.empty()) return out;
  for (const auto& entry : SplitComma(a)) {
    auto eq = entry.find('=');
    // Only entries with exactly one "=" are kept, so "none" and "a=b=c" are both skipped without
    // an error.
    if (eq == std::string::npos || entry.find('=', eq + 1) != std::string::npos) continue;
    out[entry.substr(0, eq)].push_back(entry.substr(eq + 1));
  }
  return out;
}

// The first of the two words in the tag wins, so "contents,fieldset" gives no fieldset. With
// neither, an embedded record goes without one and other fields get one.
bool StructField::BuildFieldset() const {
  for (const auto& e : SplitComma(Tag("show"))) {
    if (e == "contents") return false;
    if (e == "fieldset") return true;
  }
  return !Embedded();
}

std::vector<std::string> StructField::Validators() const {
  std::string_view v = Tag("validators");
  if (v.empty()) return {};
  return SplitComma(v);
}

// Works in three passes: classify the characters, group neighbours of the same class, then hand
// the last capital of a run to the lower-case letters after it. The pieces are finally joined with
// spaces.
std::string SplitName(std::string_view name) {
  const auto* s = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  auto len = static_cast<utf8proc_ssize_t>(name.size());
  // Characters with their classes: 1 lower, 2 upper, 3 digit, 4 other.
  std::vector<std::pair<std::string, int>> chars;
  for (utf8proc_ssize_t i = 0; i < len;) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(s + i, len - i, &cp);
    if (n <= 0) return std::string(name);  // not valid UTF-8: one word
    int cls = 4;
    switch (utf8proc_category(cp)) {
      case UTF8PROC_CATEGORY_LL: cls = 1; break;
      case UTF8PROC_CATEGORY_LU: cls = 2; break;
      case UTF8PROC_CATEGORY_ND: cls = 3; break;
      default: break;
    }
    chars.emplace_back(std::string(name.substr(static_cast<size_t>(i), static_cast<size_t>(n))), cls);
    i += n;
  }
  // Pieces of neighbouring characters of one class; each piece a list of characters.
  std::vector<std::vector<std::pair<std::string, int>>> pieces;
  for (auto& c : chars) {
    if (pieces.empty() || pieces.back().back().second != c.second) pieces.emplace_back();
    pieces.back().push_back(std::move(c));
  }
  // "UDPPort" is grouped as UDPP and ort; moving the last P gives UDP and Port. One move per
  // boundary is enough, because neighbouring pieces differ in class and a lower-case piece is
  // never followed by another.
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (!pieces[i].empty() && pieces[i][0].second == 2 && !pieces[i + 1].empty() && pieces[i + 1][0].second == 1) {
      pieces[i + 1].insert(pieces[i + 1].begin(), pieces[i].back());
      pieces[i].pop_back();
    }
  }
  std::string out;
  for (const auto& p : pieces) {
    // A single capital leaves its piece empty once it has moved, as the M of "Max" does. Skipping
    // such pieces avoids doubled spaces.
    if (p.empty()) continue;
    if (!out.empty()) out += ' ';
    for (const auto& c : p) out += c.first;
  }
  return out;
}

// Writes the shortest digits that read back as the same double, without an exponent. NaN and the
// infinities are handled first because they have no digits to rearrange.
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string s = fmt::format("{}", v);
  auto e = s.find_first_of("eE");
  if (e == std::string::npos) return s;
  // Shortest digits in exponent form: rewrite as plain decimal.
  std::string mant = s.substr(0, e);
  int exp = std::stoi(s.substr(e + 1));
  // The sign is set aside so that zeros can be put in front of the digits, and it is restored on
  // return.
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  int point = 0;
  for (char c : mant) {
    if (c == '.') {
      point = static_cast<int>(digits.size());
      continue;
    }
    digits += c;
  }
  if (mant.find('.') == std::string::npos) point = static_cast<int>(digits.size());
  // point is the number of digits before the decimal point and may leave the range of the digits.
  // For 1.5e-07 the digits are 15 and point goes from 1 to -6, giving "0.", six zeros and 15. For
  // 1e+21 point becomes 22, so 21 zeros follow the 1.
  point += exp;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return neg ? "-" + out : out;
}

// The text hook comes first, so marker types and choices built on strings yield their text
// whatever their kind. Optionals and Any values are unwrapped by recursion. The result is also
// what option values are matched against, so changing a format can change which options are
// preselected.
std::string ToString(record::Ref v) {
  if (!v) return "";
  if (const ElementHooks* h = HooksFor(v.type()); h && h->text) return *h->text(v.ptr());
  switch (v.kind()) {
    case record::Kind::kBool: return v.GetBool() ? "true" : "false";
    case record::Kind::kInt: return std::to_string(v.GetInt());
    case record::Kind::kUint: return std::to_string(v.GetUint());
    case record::Kind::kFloat: return FormatFloat(v.GetFloat());
    case record::Kind::kString: return v.GetString();
    case record::Kind::kDuration: return std::to_string(v.As<Duration>().Count());
    case record::Kind::kTime: return v.As<Time>().RFC3339Nano();
    case record::Kind::kUuid: return v.As<Uuid>().String();
    case record::Kind::kOptional: return v.HasValue() ? ToString(v.Value()) : "<nil>";
    case record::Kind::kAny: return ToString(v.AnyValue());
    // Remaining kinds are shown as JSON without its final newline; a value that can't be encoded
    // becomes an empty string.
    default: {
      auto j = record::Encode(v);
      if (!j) return "";
      std::string s = std::move(*j);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      return s;
    }
  }
}

// Tag classes are added to those already present, while any other key replaces an existing
// attribute, its values joined with spaces. "id" is refused because the element's id repeats its
// name and labels point to it.
void AddNodeAttributes(Node* n, const StructField& field) {
  auto attrs = field.Attrs();
  if (attrs.empty()) return;
  for (const auto& [key, values] : attrs) {
    if (key == "id") throw std::logic_error("formulate: cannot specify ID as an attribute");
    if (key == "class") {
      htmlutil::AppendClass(n, values);
      continue;
    }
    std::string joined;
    for (const auto& v : values) {
      if (!joined.empty()) joined += ' ';
      joined += v;
    }
    n->SetAttr(key, std::move(joined));
  }
  // Reached only when the tag supplied attributes, so elements without them keep the order in
  // which they were built.
  std::stable_sort(n->Attr.begin(), n->Attr.end(),
                   [](const htmlutil::Attribute& a, const htmlutil::Attribute& b) { return a.Key < b.Key; });
}

// The checked attribute goes in before AddNodeAttributes so that it takes part in the sorting. The
// returned node is already attached to parent, and the caller only decorates it.
Node* BuildCheckbox(Node* parent, std::string_view name, bool checked, const StructField& field) {
  Node* n = parent->NewElement("input", {{"", "type", "checkbox"}, {"", "name", std::string(name)}, {"", "id", std::string(name)}});
  if (checked) n->Attr.push_back({"", "checked", "checked"});
  AddNodeAttributes(n, field);
  parent->AppendChild(n);
  return n;
}

// With the prefix "P1.", a path "x.y.Network.Port" becomes "P1.Network.Port". A path with fewer
// than two dots has nothing to drop and is kept whole.
std::string FormElementName(std::string_view prefix, std::string_view path) {
  size_t first = path.find('.');
  size_t second = first == std::string_view::npos ? first : path.find('.', first + 1);
  if (second == std::string_view::npos) return std::string(prefix) + std::string(path);
  return std::string(prefix) + std::string(path.substr(second + 1));
}

Status Raw::BuildFormElement(std::string_view key, Node* parent, const StructField& field, Decorator& d) {
  Node* n = parent->NewElement("textarea", {{"", "name", std::string(key)}, {"", "id", std::string(key)}});
  n->AppendChild(n->NewText(Text()));
  parent->AppendChild(n);
  d.TextareaField(n, field);
  return Ok();
}

// The text is moved out before its slot is erased. A name whose values are used up stays in the
// map with an empty list and is then treated like one that was never posted.
std::optional<std::string> ConsumeFirst(FormValues& form, std::string_view name) {
  auto it = form.find(std::string(name));
  if (it == form.end() || it->second.empty()) return std::nullopt;
  std::string v = std::move(it->second.front());
  it->second.erase(it->second.begin());
  return v;
}

// A missing value returns false and keeps the old bytes, while a posted empty text returns true
// and clears them.
Expected<bool> Raw::DecodeFormValue(FormValues& form, std::string_view key, const std::vector<std::string>&) {
  auto v = ConsumeFirst(form, key);
  if (!v) return false;
  bytes.assign(v->begin(), v->end());
  return true;
}

// JSON strings carry Unicode text, so arbitrary bytes are written as Base64 here, although the
// text area shows them as they are.
Status OrvaloToJson(const Raw& v, record::JsonWriter& w) {
  w.String(record::Base64Encode(v.bytes));
  return Ok();
}
// Null clears the bytes. Decoding goes into a local first, so a wrong type or bad Base64 leaves v
// untouched.
Status OrvaloFromJson(Raw& v, const record::Json& j) {
  if (j.is_null()) {
    v.bytes.clear();
    return Ok();
  }
  if (!j.is_string()) return Unexpected(record::ErrDecode);
  auto b = record::Base64Decode(j.get<std::string>());
  if (!b) return Unexpected(b.error());
  v.bytes = std::move(*b);
  return Ok();
}

Status BoolNumber::BuildFormElement(std::string_view key, Node* parent, const StructField& field, Decorator& d) {
  Node* n = BuildCheckbox(parent, key, Bool(), field);
  d.CheckboxField(n, field);
  return Ok();
}

Expected<bool> BoolNumber::DecodeFormValue(FormValues& form, std::string_view key, const std::vector<std::string>&) {
  auto v = ConsumeFirst(form, key);
  if (!v) return false;
  value = (*v == "on" || *v == "1") ? 1 : 0;
  return true;
}

Status OrvaloToJson(const BoolNumber& v, record::JsonWriter& w) {
  w.Int(v.value);
  return Ok();
}
// Needs a JSON integer: true, 1.0 and null are rejected, unlike in Raw, where null means empty.
// Any integer is stored as it is, but only 1 shows as ticked.
Status OrvaloFromJson(BoolNumber& v, const record::Json& j) {
  if (!j.is_number_integer()) return Unexpected(record::ErrDecode);
  v.value = j.get<int64_t>();
  return Ok();
}

// A kind not listed here, including one added later, is treated as having its own element.
bool IsJsonKind(record::Kind k) {
  switch (k) {
    case record::Kind::kList:
    case record::Kind::kSet:
    case record::Kind::kMap:
    case record::Kind::kBytes:
    case record::Kind::kUuid:
    case record::Kind::kGroupID:
    case record::Kind::kJson:
      return true;
    default:
      return false;
  }
}

}  // namespace orvalo::formulate
