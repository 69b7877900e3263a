/*
 * Writes described values as JSON and reads JSON back into them, guided by the Type behind each
 * Ref. Encode walks a value through JsonWriter. Decode runs Reader over the text; Reader reports
 * each token to SaxDecoder, which stores it straight into the target or, where a whole document is
 * needed, builds a Json and passes it to DecodeValue. Parse goes through nlohmann's parser
 * instead, after CheckInput. Both ways turn invalid UTF-8 into U+FFFD and bound the nesting by
 * kMaxDepth.
 */
#include "libs/record/json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>

#include "libs/core/strings.h"

namespace orvalo::record {

const Error ErrEncode = Error::New("json: unsupported value");
const Error ErrDecode = Error::New("json: cannot decode");

template <>
const Type& TypeOf<Json>() {
  // Built on the first call and never freed, so the reference stays good for the whole run, even
  // in destructors of static objects.
  static const Type* t = [] {
    auto* n = new Type();
    detail::MakeType<Json>(*n);
    return n;
  }();
  return *t;
}

Status DecodeString(const Json& j, std::string& out) {
  if (!j.is_string()) return Unexpected(ErrDecode);
  out = j.get<std::string>();
  return Ok();
}

Status DecodeInt(const Json& j, int& out) {
  if (!j.is_number_integer()) return Unexpected(ErrDecode);
  out = j.get<int>();
  return Ok();
}

namespace {

// CheckInput and Reader::Value share this limit. Reader::Value and WriteRaw recurse once for each
// level, so raising it raises their stack use.
constexpr int kMaxDepth = 1000;
constexpr const char* kHex = "0123456789abcdef";

// The code point at s[i] and its length, or -1 and 1 for an invalid sequence.
std::pair<int32_t, int> DecodeRune(std::string_view s, size_t i) {
  // i must be below s.size(); cont checks the bounds of the bytes after it. A bad sequence reports
  // length 1 so that the caller resumes at the very next byte: E2 82 41 gives two failures and
  // then 'A'.
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]) & 0x3F; };
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(i + 1)) return {-1, 1};
    return {((b0 & 0x1F) << 6) | at(i + 1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return {-1, 1};
    // For example, E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is U+20AC.
    int32_t r = ((b0 & 0x0F) << 12) | (at(i + 1) << 6) | at(i + 2);
    // Below 0x800 the form is overlong, and D800 to DFFF are surrogates; UTF-8 allows neither.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return {-1, 1};
    int32_t r = ((b0 & 0x07) << 18) | (at(i + 1) << 12) | (at(i + 2) << 6) | at(i + 3);
    // F0 can start an overlong form and F4 can go past U+10FFFF, so both ends are checked.
    if (r < 0x10000 || r > 0x10FFFF) return {-1, 1};
    return {r, 4};
  }
  return {-1, 1};
}

// Writes four hex digits, so v must be below 0x10000. String passes only ASCII, U+2028, U+2029 or
// U+FFFD.
void AppendU(std::string& o, unsigned v) {
  o += "\\u";
  o.push_back(kHex[(v >> 12) & 15]);
  o.push_back(kHex[(v >> 8) & 15]);
  o.push_back(kHex[(v >> 4) & 15]);
  o.push_back(kHex[v & 15]);
}

Error DecodeError(std::string_view what, const Json& j, const Type& t) {
  return ErrDecode.Wrapf("{} {} into {}", what, j.type_name(), t.name);
}

}  // namespace

// Valid sequences are copied as they stand, so valid input comes back unchanged; CheckInput relies
// on that when it compares the two texts.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      // U+FFFD takes three bytes for one bad byte, so the result can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// ---- Base64 ----

std::string Base64Encode(const Bytes& b) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out.push_back(tbl[v >> 18]);
    out.push_back(tbl[(v >> 12) & 63]);
    out.push_back(tbl[(v >> 6) & 63]);
    out.push_back(tbl[v & 63]);
  }
  // At most two bytes are left over here. One byte, such as 'M' (0x4D), gives v = 0x4D0000 and the
  // indexes 19 and 16, hence "TQ==". With nothing left, neither branch runs, and empty input gives
  // an empty string.
  if (i + 1 == b.size()) {
    uint32_t v = b[i] << 16;
    out.push_back(tbl[v >> 18]);
    out.push_back(tbl[(v >> 12) & 63]);
    out += "==";
  } else if (i + 2 == b.size()) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
    out.push_back(tbl[v >> 18]);
    out.push_back(tbl[(v >> 12) & 63]);
    out.push_back(tbl[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// Requires full padding. CR and LF may stand anywhere, since they are dropped before the length is
// checked, but a blank is an error. Empty text gives empty bytes.
Expected<Bytes> Base64Decode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return Unexpected(ErrDecode.Wrap("illegal base64 length"));
  Bytes out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = clean[i + k];
      // Padding counts only in the last two places of the final group; elsewhere '=' falls through
      // to val, which refuses it.
      if (c == '=' && i + 4 == clean.size() && k >= 2) {
        v[k] = 0;
        pad++;
        continue;
      }
      // Refuses data after a pad, as in "TQ=A".
      if (pad) return Unexpected(ErrDecode.Wrap("illegal base64 data"));
      v[k] = val(c);
      if (v[k] < 0) return Unexpected(ErrDecode.Wrap("illegal base64 data"));
    }
    uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(uint8_t(w >> 16));
    // Each pad drops one byte: "TQ==" has pad 2, so only the top byte, 0x4D, comes out.
    if (pad < 2) out.push_back(uint8_t(w >> 8));
    if (pad < 1) out.push_back(uint8_t(w));
  }
  return out;
}

// ---- Writer ----

void JsonWriter::Sep() {
  // Runs before each value and key. For {"a":1,"b":2} the flag is clear at "a" (after BeginObject)
  // and at 1 (after Key), and still set from the 1 at "b", which therefore gets the comma.
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}
void JsonWriter::Null() { Sep(); out_ += "null"; }
void JsonWriter::Bool(bool v) { Sep(); out_ += v ? "true" : "false"; }
void JsonWriter::Int(int64_t v) {
  Sep();
  // The longest 64-bit integer, signed or unsigned, takes 20 characters, so to_chars cannot run
  // out of room and its error code needs no test.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void JsonWriter::Uint(uint64_t v) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
Status JsonWriter::Float(double v, int bits) {
  if (!std::isfinite(v)) return Unexpected(ErrEncode.Wrapf("{}", v));
  Sep();
  char buf[64];
  double a = std::abs(v);
  bool exp = false;
  // Zero stays in fixed form. Otherwise 0.000001 is still fixed, while 1e-7 and 1e21 take an
  // exponent. A 32-bit value is compared as a float, since rounding could carry it across a limit.
  if (a != 0) {
    if (bits == 32) {
      float f = static_cast<float>(a);
      exp = f < 1e-6f || f >= 1e21f;
    } else {
      exp = a < 1e-6 || a >= 1e21;
    }
  }
  auto fmt = exp ? std::chars_format::scientific : std::chars_format::fixed;
  std::to_chars_result r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), fmt)
                                      : std::to_chars(buf, buf + sizeof buf, v, fmt);
  size_t n = r.ptr - buf;
  // "1e-07" is written "1e-7".
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // Moves the last digit over the 0 and drops the final place. An exponent such as -10 does not
    // match the test and keeps both digits.
    buf[n - 2] = buf[n - 1];
    n--;
  }
  out_.append(buf, n);
  return Ok();
}
// start marks the first byte not yet written: each escape first writes the run before it, then
// moves start past itself. The characters <, >, &, U+2028 and U+2029 are escaped too, which JSON
// allows but does not require.
void JsonWriter::String(std::string_view s) {
  Sep();
  out_.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      i++;
      continue;
    }
    if (c < 0x80) {
      out_.append(s.substr(start, i - start));
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        default: AppendU(out_, c);
      }
      i++;
      start = i;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    if (r < 0 || r == 0x2028 || r == 0x2029) {
      out_.append(s.substr(start, i - start));
      // A bad byte goes out as the escape for U+FFFD, so the output is valid UTF-8 whatever s
      // holds.
      AppendU(out_, r < 0 ? 0xFFFD : unsigned(r));
      i += n;
      start = i;
      continue;
    }
    // Other valid non-ASCII characters stay in the pending run and are copied as they are.
    i += n;
  }
  out_.append(s.substr(start));
  out_.push_back('"');
}
void JsonWriter::BeginObject() { Sep(); out_.push_back('{'); need_comma_ = false; }
void JsonWriter::Key(std::string_view k) {
  // String writes any comma due before the key. The flag is cleared afterwards, or the value would
  // get a comma right after the colon.
  String(k);
  out_.push_back(':');
  need_comma_ = false;
}
// The flag is still clear after an empty object; setting it here gives the next sibling its comma.
void JsonWriter::EndObject() { out_.push_back('}'); need_comma_ = true; }
void JsonWriter::BeginArray() { Sep(); out_.push_back('['); need_comma_ = false; }
void JsonWriter::EndArray() { out_.push_back(']'); need_comma_ = true; }

namespace {

// Goes through w, so a raw document gets the same escaping and number forms as described values.
// An error returns at once and leaves the enclosing containers open in w.
Status WriteRaw(JsonWriter& w, const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: w.Null(); return Ok();
    case Json::value_t::boolean: w.Bool(j.get<bool>()); return Ok();
    case Json::value_t::number_integer: w.Int(j.get<int64_t>()); return Ok();
    case Json::value_t::number_unsigned: w.Uint(j.get<uint64_t>()); return Ok();
    case Json::value_t::number_float: return w.Float(j.get<double>());
    case Json::value_t::string: w.String(j.get_ref<const std::string&>()); return Ok();
    case Json::value_t::array:
      w.BeginArray();
      for (const auto& e : j) ORVALO_TRY(WriteRaw(w, e));
      w.EndArray();
      return Ok();
    case Json::value_t::object:
      w.BeginObject();
      for (const auto& [k, v] : j.items()) {
        w.Key(k);
        ORVALO_TRY(WriteRaw(w, v));
      }
      w.EndObject();
      return Ok();
    default:
      // Binary and discarded values have no JSON form and become null.
      w.Null();
      return Ok();
  }
}

// JSON keys are strings, so the number 7 is written as "7". A kind other than string or signed
// integer is read as unsigned.
void WriteKeyText(JsonWriter& w, Ref k) {
  if (k.kind() == Kind::kString) {
    w.Key(k.GetString());
  } else if (k.kind() == Kind::kInt) {
    w.Key(std::to_string(k.GetInt()));
  } else {
    w.Key(std::to_string(k.GetUint()));
  }
}

}  // namespace

// Chooses the form by kind and recurses for contained values. After an error the output holds an
// unfinished text, so it is of use only after Ok; Encode takes it only then.
Status JsonWriter::Value(Ref v) {
  const Type& t = v.type();
  switch (t.kind) {
    case Kind::kBool: Bool(v.GetBool()); return Ok();
    case Kind::kInt: Int(v.GetInt()); return Ok();
    case Kind::kUint: Uint(v.GetUint()); return Ok();
    case Kind::kFloat: return Float(v.GetFloat(), t.bits);
    case Kind::kString: String(v.GetString()); return Ok();
    case Kind::kBytes: String(Base64Encode(v.As<Bytes>())); return Ok();
    case Kind::kTime: String(v.As<Time>().RFC3339Nano()); return Ok();
    case Kind::kDuration: Int(v.As<Duration>().Count()); return Ok();
    case Kind::kUuid: String(v.As<Uuid>().String()); return Ok();
    case Kind::kGroupID:
      BeginArray();
      for (uint8_t b : v.As<GroupID>().bytes) Uint(b);
      EndArray();
      return Ok();
    case Kind::kList: {
      BeginArray();
      Status st = Ok();
      v.ForEachElem([&](Ref e) {
        // The callback has no way to stop the walk, so after a failure the remaining elements are
        // visited but not written.
        if (st) st = Value(e);
      });
      ORVALO_TRY(st);
      EndArray();
      return Ok();
    }
    case Kind::kSet:
      // A set becomes an object with an empty object for each member, as in {"a":{},"b":{}}; both
      // decoders take the members from the keys.
      BeginObject();
      v.ForEachElem([&](Ref e) {
        WriteKeyText(*this, e);
        BeginObject();
        EndObject();
      });
      EndObject();
      return Ok();
    case Kind::kMap: {
      BeginObject();
      Status st = Ok();
      v.ForEachEntry([&](Ref k, Ref e) {
        if (!st) return;
        WriteKeyText(*this, k);
        st = Value(e);
      });
      ORVALO_TRY(st);
      EndObject();
      return Ok();
    }
    case Kind::kOptional:
      if (!v.HasValue()) {
        Null();
        return Ok();
      }
      return Value(v.Value());
    case Kind::kRecord:
      BeginObject();
      for (const FlatField& f : t.Flat()) {
        Key(f.json_key);
        // Each record level adds its own name and key as the error passes, so a deep failure shows
        // its path.
        if (auto st = Value(v.FlatAt(f)); !st) return Unexpected(st.error().Wrapf("{}.{}", t.name, f.json_key));
      }
      EndObject();
      return Ok();
    case Kind::kAny: {
      // The held value is written without any mark of its type, so reading the text back into an
      // empty Any gives a Json, not the original type.
      Ref held = v.AnyValue();
      if (!held) {
        Null();
        return Ok();
      }
      return Value(held);
    }
    case Kind::kJson: return WriteRaw(*this, v.As<Json>());
    case Kind::kCustom: return t.ops.to_json(v.ptr(), *this);
  }
  return Unexpected(ErrEncode.Wrap(t.name));
}

Expected<std::string> Encode(Ref v) {
  JsonWriter w;
  ORVALO_TRY(w.Value(v));
  std::string out = w.Take();
  // Reader and Parse both take this newline as white space after the value.
  out.push_back('\n');
  return out;
}

// ---- Reader ----

namespace {
// Bounds the nesting and mends invalid UTF-8 (into mended, left empty when the
// text is fine as it is).
Status CheckInput(std::string_view text, std::string& mended) {
  // Brackets inside strings must not count as nesting, so strings are tracked here: a backslash
  // skips the byte after it, which keeps an escaped quote from ending the string. Unbalanced text
  // can take depth below zero; refusing it is left to the parser.
  bool ascii = true;
  int depth = 0;
  bool in_str = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (in_str) {
      if (c == '\\') i++;
      else if (c == '"') in_str = false;
    } else if (c == '"') {
      in_str = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return Unexpected(ErrDecode.Wrap("nesting too deep"));
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  // ASCII is valid UTF-8 already, so the copy and comparison are made only after a high byte was
  // seen.
  if (!ascii) {
    std::string m = ValidUTF8(text);
    if (m != text) mended = std::move(m);
  }
  return Ok();
}
}  // namespace

Expected<Json> Parse(std::string_view text) {
  // Must outlive the parse, because text may become a view of it.
  std::string mended;
  ORVALO_TRY(CheckInput(text, mended));
  if (!mended.empty()) text = mended;
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Unexpected(ErrDecode.Wrap(e.what()));
  }
}

// Merges into what v holds: record fields and map entries that j does not name stay as they are,
// and sets only gain members. An error stops the walk but does not undo the parts already stored.
Status DecodeValue(const Json& j, Ref v) {
  const Type& t = v.type();
  // Null is settled before the main switch, so an optional is emptied here and not filled below.
  // Custom hooks get to see the null themselves.
  if (j.is_null()) {
    switch (t.kind) {
      case Kind::kList: case Kind::kSet: case Kind::kMap: v.Clear(); break;
      case Kind::kOptional: case Kind::kAny: v.Reset(); break;
      case Kind::kJson: v.As<Json>() = nullptr; break;
      case Kind::kCustom: return t.ops.from_json(v.ptr(), j);
      default: break;  // null leaves other values as they are
    }
    return Ok();
  }
  switch (t.kind) {
    case Kind::kBool:
      if (!j.is_boolean()) return Unexpected(DecodeError("cannot decode", j, t));
      return v.SetBool(j.get<bool>());
    case Kind::kInt: case Kind::kUint: case Kind::kDuration: {
      // Holds for signed and unsigned integers but not for 1.0. Unsigned numbers are read
      // separately because those above the int64_t maximum would not survive get<int64_t>().
      if (!j.is_number_integer()) return Unexpected(DecodeError("cannot decode", j, t));
      auto st = j.is_number_unsigned() ? v.SetUint(j.get<uint64_t>()) : v.SetInt(j.get<int64_t>());
      if (!st) return Unexpected(ErrDecode.Wrap(st.error().Message()));
      return Ok();
    }
    case Kind::kFloat: {
      if (!j.is_number()) return Unexpected(DecodeError("cannot decode", j, t));
      auto st = v.SetFloat(j.get<double>());
      if (!st) return Unexpected(ErrDecode.Wrap(st.error().Message()));
      return Ok();
    }
    case Kind::kString:
      if (!j.is_string()) return Unexpected(DecodeError("cannot decode", j, t));
      return v.SetString(j.get<std::string>());
    case Kind::kBytes: {
      if (!j.is_string()) return Unexpected(DecodeError("cannot decode", j, t));
      auto b = Base64Decode(j.get_ref<const std::string&>());
      if (!b) return Unexpected(b.error());
      v.As<Bytes>() = std::move(*b);
      return Ok();
    }
    case Kind::kTime: {
      if (!j.is_string()) return Unexpected(DecodeError("cannot decode", j, t));
      auto tm = ParseRFC3339(j.get_ref<const std::string&>());
      if (!tm) return Unexpected(ErrDecode.Wrap(tm.error().Message()));
      v.As<Time>() = *tm;
      return Ok();
    }
    case Kind::kUuid: {
      if (!j.is_string()) return Unexpected(DecodeError("cannot decode", j, t));
      auto u = Uuid::Parse(j.get_ref<const std::string&>());
      if (!u) return Unexpected(ErrDecode.Wrapf("invalid UUID {:?}", j.get_ref<const std::string&>()));
      v.As<Uuid>() = *u;
      return Ok();
    }
    case Kind::kGroupID: {
      if (!j.is_array()) return Unexpected(DecodeError("cannot decode", j, t));
      // Filled aside and stored at the end, so a bad element leaves the target unchanged. Elements
      // past the 16th must still be valid bytes but are dropped; a short array leaves the
      // remaining bytes as a new GroupID has them.
      GroupID g;
      size_t i = 0;
      for (const auto& e : j) {
        if (!e.is_number_unsigned() || e.get<uint64_t>() > 255) return Unexpected(DecodeError("cannot decode", e, t));
        if (i < 16) g.bytes[i] = static_cast<uint8_t>(e.get<uint64_t>());
        i++;
      }
      v.As<GroupID>() = g;
      return Ok();
    }
    case Kind::kList: {
      if (!j.is_array()) return Unexpected(DecodeError("cannot decode", j, t));
      // Elements already there are decoded over, as the value's own defaults.
      t.ops.resize(v.ptr(), j.size());
      for (size_t i = 0; i < j.size(); i++) ORVALO_TRY(DecodeValue(j[i], v.Index(i)));
      return Ok();
    }
    case Kind::kSet: {
      if (!j.is_object()) return Unexpected(DecodeError("cannot decode", j, t));
      for (const auto& [k, e] : j.items()) {
        (void)e;
        if (auto st = v.InsertText(k); !st) return Unexpected(ErrDecode.Wrap(st.error().Message()));
      }
      return Ok();
    }
    case Kind::kMap: {
      if (!j.is_object()) return Unexpected(DecodeError("cannot decode", j, t));
      for (const auto& [k, e] : j.items()) {
        const Type& vt = t.elem();
        // The value is decoded into a fresh object, so nothing of an older entry mixes into it,
        // and a value that fails adds no entry for its key.
        void* fresh = vt.ops.construct();
        Ref fr(&vt, fresh);
        Status st = DecodeValue(e, fr);
        if (st) {
          auto slot = v.MapEntry(k);
          if (slot) vt.ops.assign(slot->ptr(), fresh);
          else st = Unexpected(ErrDecode.Wrap(slot.error().Message()));
        }
        // Comes before ORVALO_TRY can return, or a failed value would leak.
        vt.ops.destroy(fresh);
        ORVALO_TRY(st);
      }
      return Ok();
    }
    case Kind::kOptional: return DecodeValue(j, v.Emplace());
    case Kind::kRecord: {
      if (!j.is_object()) return Unexpected(DecodeError("cannot decode", j, t));
      for (const auto& [k, e] : j.items()) {
        const FlatField* f = t.FindJsonKey(k);
        // Unknown keys are passed over, so text with extra fields still loads.
        if (!f) continue;
        if (auto st = DecodeValue(e, v.FlatAt(*f)); !st) {
          return Unexpected(st.error().Wrapf("{}.{}", t.name, f->json_key));
        }
      }
      return Ok();
    }
    case Kind::kAny: {
      Ref held = v.AnyValue();
      // A held value fixes the type to decode into; an empty Any takes a copy of the document
      // itself.
      if (held) return DecodeValue(j, held);
      v.As<Any>() = Any::Of(Json(j));
      return Ok();
    }
    case Kind::kJson:
      v.As<Json>() = j;
      return Ok();
    case Kind::kCustom:
      return t.ops.from_json(v.ptr(), j);
  }
  return Unexpected(ErrDecode.Wrap(t.name));
}

namespace {

// A byte that reads as itself inside a JSON string: no quote, backslash,
// control or non-ASCII byte.
constexpr bool IsPlainStringByte(char ch) {
  // Must agree with SpecialBytes below, since either one may decide where Reader::String stops.
  auto c = static_cast<unsigned char>(ch);
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// Decodes straight from the parser's events into the described value, without
// building a document first. Subtrees that need a document (raw JSON, custom
// hooks, an empty Any) are built and handed to DecodeValue. Keys and strings
// arrive as views that stay valid only for the call.
class SaxDecoder {
 public:
  explicit SaxDecoder(Ref root) : root_(root) { frames_.reserve(16); }

  Status Result() {
    if (err_) return Unexpected(err_);
    return Ok();
  }

  // An event that returns false tells Reader to stop; the cause is then in err_, and Result hands
  // it over.
  bool null() { return Scalar(Sc{Sc::kNull}); }
  bool boolean(bool v) {
    Sc sc{Sc::kBool};
    sc.b = v;
    return Scalar(sc);
  }
  bool number_integer(int64_t v) {
    Sc sc{Sc::kInt};
    sc.i = v;
    return Scalar(sc);
  }
  bool number_unsigned(uint64_t v) {
    Sc sc{Sc::kUint};
    sc.u = v;
    return Scalar(sc);
  }
  bool number_float(double v) {
    Sc sc{Sc::kFloat};
    sc.f = v;
    return Scalar(sc);
  }
  bool string(std::string_view v) {
    Sc sc{Sc::kStr};
    sc.s = v;
    return Scalar(sc);
  }

  bool start_object() { return Open(true); }
  bool end_object() { return Close(); }
  bool start_array() { return Open(false); }
  bool end_array() { return Close(); }

  // The key a record expects next (stored text lists the fields in order), or
  // empty when nothing is expected or the key's text would need a look of its
  // own (escapes, controls, non-ASCII).
  std::string_view ExpectedKey() const {
    if (frames_.empty()) return {};
    const Frame& f = frames_.back();
    if (f.mode != Mode::kRecord || f.index >= f.flat->size() || !(*f.plain)[f.index]) return {};
    return (*f.flat)[f.index].json_key;
  }
  // The expected key was read.
  bool expected_key() {
    // Takes the mode and the index as given, so it may be called only right after ExpectedKey gave
    // a non-empty key, with no other event between.
    Frame& f = frames_.back();
    const FlatField* ff = &(*f.flat)[f.index];
    f.index++;
    f.slot = f.target.FlatAt(*ff);
    f.field = ff;
    return true;
  }

  bool key(std::string_view k) {
    Frame& f = frames_.back();
    switch (f.mode) {
      case Mode::kRecord: {
        // Stored text lists the fields in order, so the one after the last match
        // is tried before a search.
        const FlatField* ff = nullptr;
        if (f.index < f.flat->size() && (*f.flat)[f.index].json_key == k) {
          ff = &(*f.flat)[f.index];
        } else {
          ff = f.target.type().FindJsonKey(k);
        }
        // Found by search or not, a match moves index past itself: a match at 4 sets it to 5. One
        // missing or extra key thus costs one search, and the order is picked up again. The
        // subtraction needs FindJsonKey to point into this same vector.
        if (ff) f.index = size_t(ff - f.flat->data()) + 1;
        // An unknown key leaves the slot empty, so its value is skipped whatever its shape.
        f.slot = ff ? f.target.FlatAt(*ff) : Ref();
        f.field = ff;
        return true;
      }
      case Mode::kSet: {
        if (auto st = f.target.InsertText(k); !st) return Fail(ErrDecode.Wrap(st.error().Message()));
        f.slot = Ref();  // the member's {} is skipped
        return true;
      }
      case Mode::kMap: {
        const Type& mt = f.target.type();
        if (mt.ops.zeroed_entry) {  // text keys: no temporaries
          f.slot = Ref(&mt.elem(), mt.ops.zeroed_entry(f.target.ptr(), k));
          return true;
        }
        auto slot = f.target.MapEntry(k);
        if (!slot) return Fail(ErrDecode.Wrap(slot.error().Message()));
        const Type& vt = slot->type();
        // The entry exists before its value is read, unlike in DecodeValue, so a value that fails
        // leaves it behind. Resetting it also lets the last of several equal keys win, with
        // nothing left of the earlier value.
        void* zero = vt.ops.construct();  // each value decodes into a zero value
        vt.ops.assign(slot->ptr(), zero);
        vt.ops.destroy(zero);
        f.slot = *slot;
        return true;
      }
      case Mode::kBuild:
        // Copied because k may be a view of the reader's scratch buffer, which the next rewritten
        // string overwrites.
        f.build->key.assign(k);
        return true;
      default:
        return true;
    }
  }

 private:
  enum class Mode { kRecord, kList, kSet, kMap, kGroupID, kSkip, kBuild };
  // A document under construction (kBuild).
  struct Build {
    // A container gains a new element only once its previous child is closed, so growth of an
    // array does not move a container still listed here.
    std::vector<Json*> open;  // open containers
    Json built;
    std::string key;
  };
  struct Frame {
    Mode mode;
    Ref target;   // the value this frame fills
    Ref slot;     // where the next value goes (empty: skip it)
    // Stays set after slot is taken, so that Context can still name the field when its value
    // fails.
    const FlatField* field = nullptr;
    const std::vector<FlatField>* flat = nullptr;  // kRecord: the target's stored fields
    const std::vector<char>* plain = nullptr;      // kRecord: which of their keys are plain text
    size_t index = 0;  // kList, kGroupID: the next element; kRecord: the next flat field
    int depth = 0;     // kSkip and kBuild: nesting inside the frame
    GroupID group;
    // On the heap, so that the pointer to built kept in open stays good when frames_ grows and
    // moves its frames.
    std::unique_ptr<Build> build;
  };

  bool Fail(Error e) {
    if (!err_) err_ = std::move(e);
    return false;
  }

  // The place the next value goes, or an empty Ref to skip it.
  Ref NextSlot() {
    if (frames_.empty()) {
      if (root_done_) return Ref();
      root_done_ = true;
      return root_;
    }
    Frame& f = frames_.back();
    if (f.mode == Mode::kList) {
      // Elements already there are filled as they stand, and the list grows by one when they run
      // out. With 3 old elements and 2 in the text, nothing is resized until Close cuts the list
      // to 2.
      size_t i = f.index++;
      const Type& lt = f.target.type();
      if (i >= lt.ops.size(f.target.ptr())) lt.ops.resize(f.target.ptr(), i + 1);
      return Ref(&lt.elem(), lt.ops.at(f.target.ptr(), i));
    }
    if (f.mode == Mode::kRecord || f.mode == Mode::kMap) {
      // Taken once and then cleared, so a value cannot land in the slot of an earlier key.
      Ref s = f.slot;
      f.slot = Ref();
      return s;
    }
    return Ref();
  }

  // Looks through optionals and held values to the value itself.
  static Ref Unwrap(Ref r) {
    // Every optional on the way is emplaced, so a null must be dealt with before this call. An
    // empty Any ends the walk and is returned itself, as it has no held type to go by.
    while (r) {
      if (r.kind() == Kind::kOptional) {
        r = r.Emplace();
      } else if (r.kind() == Kind::kAny) {
        Ref held = r.AnyValue();
        if (!held) break;
        r = held;
      } else {
        break;
      }
    }
    return r;
  }
  static bool NeedsDocument(Ref r) {
    // Asked after Unwrap, so a kAny here is an empty one, which will take the built document.
    return r.kind() == Kind::kJson || r.kind() == Kind::kCustom || (r.kind() == Kind::kAny && !r.AnyValue());
  }

  bool AddToBuild(Json v, bool container) {
    // The new value goes into the innermost open container, and a repeated key replaces the
    // earlier member. For a container the address of the placed value is pushed, not that of v, so
    // that later values land inside the tree.
    Build& b = *frames_.back().build;
    Json* parent = b.open.back();
    Json* placed;
    if (parent->is_object()) {
      placed = &(*parent)[b.key];
      *placed = std::move(v);
    } else {
      parent->push_back(std::move(v));
      placed = &parent->back();
    }
    if (container) b.open.push_back(placed);
    return true;
  }

  // One scalar as the reader saw it.
  struct Sc {
    enum T { kNull, kBool, kInt, kUint, kFloat, kStr } t;
    bool b = false;
    int64_t i = 0;
    uint64_t u = 0;
    double f = 0;
    std::string_view s = {};
    Json ToJson() const {
      switch (t) {
        case kBool: return Json(b);
        case kInt: return Json(i);
        case kUint: return Json(u);
        case kFloat: return Json(f);
        case kStr: return Json(std::string(s));
        default: return Json(nullptr);
      }
    }
    const char* Name() const {
      switch (t) {
        case kBool: return "boolean";
        case kInt: case kUint: case kFloat: return "number";
        case kStr: return "string";
        default: return "null";
      }
    }
  };

  // Expects a slot that is already unwrapped, since an optional would end in a mismatch, and a
  // value other than null. Its rules must stay in step with those of DecodeValue, which fills the
  // same types from a document.
  Status Apply(const Sc& sc, Ref slot) {
    const Type& t = slot.type();
    auto mismatch = [&] { return Unexpected(ErrDecode.Wrapf("cannot decode {} into {}", sc.Name(), t.name)); };
    auto wrap = [](Status st) -> Status {
      if (!st) return Unexpected(ErrDecode.Wrap(st.error().Message()));
      return st;
    };
    switch (t.kind) {
      case Kind::kBool:
        if (sc.t != Sc::kBool) return mismatch();
        return slot.SetBool(sc.b);
      case Kind::kInt: case Kind::kUint: case Kind::kDuration:
        if (sc.t == Sc::kInt) return wrap(slot.SetInt(sc.i));
        if (sc.t == Sc::kUint) return wrap(slot.SetUint(sc.u));
        return mismatch();
      case Kind::kFloat:
        // An integer is welcome in a floating field, so 3 and 3.0 read alike; the reverse, 3.0
        // into an integer field, is a mismatch.
        if (sc.t == Sc::kInt) return wrap(slot.SetFloat(double(sc.i)));
        if (sc.t == Sc::kUint) return wrap(slot.SetFloat(double(sc.u)));
        if (sc.t == Sc::kFloat) return wrap(slot.SetFloat(sc.f));
        return mismatch();
      case Kind::kString:
        if (sc.t != Sc::kStr) return mismatch();
        static_cast<std::string*>(slot.ptr())->assign(sc.s);  // keeps the string's storage
        return Ok();
      case Kind::kBytes: {
        if (sc.t != Sc::kStr) return mismatch();
        auto b = Base64Decode(sc.s);
        if (!b) return Unexpected(b.error());
        *static_cast<Bytes*>(slot.ptr()) = std::move(*b);
        return Ok();
      }
      case Kind::kTime: {
        if (sc.t != Sc::kStr) return mismatch();
        auto tm = ParseRFC3339(sc.s);
        if (!tm) return Unexpected(ErrDecode.Wrap(tm.error().Message()));
        *static_cast<Time*>(slot.ptr()) = std::move(*tm);
        return Ok();
      }
      case Kind::kUuid: {
        if (sc.t != Sc::kStr) return mismatch();
        auto u = Uuid::Parse(sc.s);
        if (!u) return Unexpected(ErrDecode.Wrapf("invalid UUID {:?}", std::string(sc.s)));
        *static_cast<Uuid*>(slot.ptr()) = *u;
        return Ok();
      }
      case Kind::kJson: case Kind::kCustom: case Kind::kAny:
        // A kAny that gets here is empty, so it ends up holding the scalar as a Json.
        return DecodeValue(sc.ToJson(), slot);
      default:
        return mismatch();
    }
  }

  // The scalars stored text holds most (text, flags, integers in range, spans)
  // set in place; false leaves everything else, errors included, to Apply.
  static bool SetPlain(const Sc& v, Ref slot) {
    // The slot may still be an optional or an Any: neither has a case here, so false sends it on
    // to be unwrapped. Nothing is written before false is returned, which lets Apply start afresh.
    const Type& t = slot.type();
    switch (t.kind) {
      case Kind::kString:
        if (v.t != Sc::kStr) return false;
        static_cast<std::string*>(slot.ptr())->assign(v.s);
        return true;
      case Kind::kBool:
        if (v.t != Sc::kBool) return false;
        *static_cast<bool*>(slot.ptr()) = v.b;
        return true;
      case Kind::kInt: case Kind::kDuration: {
        // Numbers without a minus sign arrive as kUint, so a signed field must take both forms.
        int64_t x;
        if (v.t == Sc::kInt) {
          x = v.i;
        } else if (v.t == Sc::kUint && v.u <= uint64_t(std::numeric_limits<int64_t>::max())) {
          x = static_cast<int64_t>(v.u);
        } else {
          return false;
        }
        if (t.kind == Kind::kDuration) {
          *static_cast<Duration*>(slot.ptr()) = Duration(x);
          return true;
        }
        if (t.bits < 64) {
          // For 8 bits lim is 128, so -128 to 127 pass and 200 is left to Apply. At 64 bits each x
          // fits and no test is made.
          int64_t lim = int64_t(1) << (t.bits - 1);
          if (x < -lim || x >= lim) return false;
        }
        t.ops.set_int(slot.ptr(), x);
        return true;
      }
      default:
        return false;
    }
  }

  bool Scalar(const Sc& v) {
    // Most values are a record's fields: set in place without the general walk.
    if (!frames_.empty() && frames_.back().mode == Mode::kRecord) [[likely]] {
      Frame& f = frames_.back();
      Ref slot = f.slot;
      f.slot = Ref();
      // An empty slot belongs to an unknown key: the value is dropped, though Reader has still
      // checked its syntax.
      if (!slot || SetPlain(v, slot)) return true;
      return SlotScalar(v, slot);
    }
    return OtherScalar(v);
  }

  // Frames that need no slot are settled first. What remains is the root, a list or a map, and
  // NextSlot finds the place for those.
  [[gnu::noinline]] bool OtherScalar(const Sc& v) {
    if (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.mode == Mode::kSkip) return true;
      if (f.mode == Mode::kBuild) return AddToBuild(v.ToJson(), false);
      if (f.mode == Mode::kGroupID) {
        // Negative numbers arrive as kInt and are refused too. As in DecodeValue, bytes past the
        // 16th are checked and then dropped.
        if (v.t != Sc::kUint || v.u > 255) return Fail(ErrDecode.Wrapf("{} in a GroupID", v.Name()));
        if (f.index < 16) f.group.bytes[f.index] = static_cast<uint8_t>(v.u);
        f.index++;
        return true;
      }
      if (f.mode == Mode::kSet) return true;
    }
    Ref slot = NextSlot();
    if (!slot) return true;
    if (SetPlain(v, slot)) return true;
    return SlotScalar(v, slot);
  }

  // A value SetPlain left: nulls, other kinds, and every error.
  [[gnu::noinline]] bool SlotScalar(const Sc& v, Ref slot) {
    Status st = Ok();
    if (v.t == Sc::kNull) {
      // The slot is passed without Unwrap, so null empties an optional instead of filling it.
      st = DecodeValue(Json(nullptr), slot);
    } else {
      st = Apply(v, Unwrap(slot));
    }
    if (!st) return Fail(Context(st.error()));
    return true;
  }

  Error Context(const Error& e) const {
    // Names the field only when the failing value sits directly in a record; inside a list or map
    // the error goes out as it is. DecodeValue differs in adding a name at each record level.
    if (!frames_.empty() && frames_.back().mode == Mode::kRecord && frames_.back().field) {
      return e.Wrapf("{}.{}", frames_.back().target.type().name, frames_.back().field->json_key);
    }
    return e;
  }

  bool Open(bool object) {
    if (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.mode == Mode::kSkip || f.mode == Mode::kBuild) {
        // Containers inside a skipped or built subtree get no frame of their own. depth counts
        // them, so that Close can tell which bracket ends the frame.
        f.depth++;
        if (f.mode == Mode::kBuild) return AddToBuild(object ? Json::object() : Json::array(), true);
        return true;
      }
      if (f.mode == Mode::kGroupID) return Fail(ErrDecode.Wrap("container in a GroupID"));
    }
    Ref slot = frames_.empty() || frames_.back().mode != Mode::kSet ? NextSlot() : Ref();
    // Adding a frame can move the others, so a reference to an earlier frame must not be used from
    // here on.
    Frame& nf = frames_.emplace_back();
    if (!slot) {
      nf.mode = Mode::kSkip;
      return true;
    }
    slot = Unwrap(slot);
    nf.target = slot;
    if (NeedsDocument(slot)) {
      nf.mode = Mode::kBuild;
      nf.build = std::make_unique<Build>();
      nf.build->built = object ? Json::object() : Json::array();
      nf.build->open.push_back(&nf.build->built);
      return true;
    }
    Kind k = slot.kind();
    if (object && k == Kind::kRecord) {
      nf.mode = Mode::kRecord;
      nf.flat = &slot.type().Flat();
      nf.plain = &PlainKeys(*nf.flat);
    } else if (object && k == Kind::kSet) {
      nf.mode = Mode::kSet;
    } else if (object && k == Kind::kMap) {
      nf.mode = Mode::kMap;
    } else if (!object && k == Kind::kList) {
      nf.mode = Mode::kList;
    } else if (!object && k == Kind::kGroupID) {
      nf.mode = Mode::kGroupID;
    } else {
      // The new frame goes first, so that Context looks at the frame around the container and can
      // name its field.
      frames_.pop_back();
      return Fail(Context(ErrDecode.Wrapf("cannot decode {} into {}", object ? "object" : "array", slot.type().name)));
    }
    return true;
  }

  bool Close() {
    Frame& f = frames_.back();
    if (f.mode == Mode::kSkip || f.mode == Mode::kBuild) {
      // For [[1],2] read into a Json, the inner bracket raises depth to 1, its end brings it back
      // to 0, and the outer end then closes the frame.
      if (f.depth > 0) {
        f.depth--;
        if (f.mode == Mode::kBuild) f.build->open.pop_back();
        return true;
      }
    }
    // Taken off the stack before the work below, so that an error from DecodeValue is named after
    // the enclosing record's field.
    Frame done = std::move(frames_.back());
    frames_.pop_back();
    switch (done.mode) {
      case Mode::kList:
        // Drops old elements beyond those read; an empty array thus empties the list.
        done.target.type().ops.resize(done.target.ptr(), done.index);
        break;
      case Mode::kGroupID:
        done.target.As<GroupID>() = done.group;
        break;
      case Mode::kBuild:
        if (auto st = DecodeValue(done.build->built, done.target); !st) return Fail(Context(st.error()));
        break;
      default:
        break;
    }
    return true;
  }

  // Per record type, whether each stored key reads as itself in JSON text.
  const std::vector<char>& PlainKeys(const std::vector<FlatField>& flat) {
    for (const auto& [f, keys] : plain_keys_) {
      if (f == &flat) return keys;
    }
    std::vector<char> keys;
    for (const FlatField& f : flat) {
      keys.push_back(std::all_of(f.json_key.begin(), f.json_key.end(), IsPlainStringByte));
    }
    return plain_keys_.emplace_back(&flat, std::move(keys)).second;
  }

  Ref root_;
  bool root_done_ = false;
  // A deque, because frames keep pointers to these vectors and emplace_back on a deque leaves them
  // in place. Entries are found by the address of the field list, so that list must not move while
  // the decoder lives.
  std::deque<std::pair<const std::vector<FlatField>*, std::vector<char>>> plain_keys_;
  std::vector<Frame> frames_;
  Error err_;
};

// A strict JSON reader that feeds the decoder directly. Invalid UTF-8 inside
// strings is read as U+FFFD; lone surrogate escapes likewise.
class Reader {
 public:
  Reader(std::string_view s, SaxDecoder& d) : s_(s), d_(d) {}

  Status Run() {
    Skip();
    if (!Value(0)) return Failure();
    Skip();
    // A text holds exactly one value: whatever else follows is an error, although the value has
    // been stored by then.
    if (i_ != s_.size()) return Unexpected(ErrDecode.Wrapf("invalid character after top-level value at offset {}", i_));
    return Ok();
  }

 private:
  Status Failure() {
    // Value returns false both for bad syntax and for a refused value. The decoder's error comes
    // first because it tells what was refused.
    auto st = d_.Result();
    if (!st) return st;
    return Unexpected(ErrDecode.Wrapf("invalid JSON at offset {}", i_));
  }
  // Stored text is compact: most calls find no space at all, so that test
  // is made in place and only white space takes a call.
  [[gnu::always_inline]] void Skip() {
    // A byte above ' ' cannot be white space. SkipSpace passes over just the four JSON space
    // characters, so other control bytes stay for the caller to refuse.
    if (i_ < s_.size() && static_cast<unsigned char>(s_[i_]) > ' ') [[likely]] return;
    SkipSpace();
  }
  [[gnu::noinline]] void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) i_++;
  }
  // Whether the key at i_ (its opening quote) is, byte for byte, the one the
  // decoder expects; skips it when it is. Most keys are.
  bool ExpectedKeyFollows() {
    std::string_view want = d_.ExpectedKey();
    const size_t n = want.size();
    // There must be room for the key and both quotes, and the closing quote is tested first: for
    // the key id, n is 2 and the quote must be at i_ + 3. A key written with escapes misses here
    // and is matched by key() instead.
    if (n == 0 || s_.size() - i_ < n + 2 || s_[i_ + 1 + n] != '"') return false;
    if (!EqualShort(std::string_view(s_.data() + i_ + 1, n), want)) return false;
    i_ += n + 2;
    return true;
  }
  bool Lit(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool Value(int depth) {
    // depth counts the containers around this value, 0 at the top. On false, i_ stays near the
    // trouble for the offset in Failure.
    if (depth > kMaxDepth || i_ >= s_.size()) return false;
    char c = s_[i_];
    switch (c) {
      case '{': {
        i_++;
        if (!d_.start_object()) return false;
        Skip();
        // The empty object is handled apart because the loop insists on a key, which also makes a
        // comma before the closing brace an error.
        if (i_ < s_.size() && s_[i_] == '}') {
          i_++;
          return d_.end_object();
        }
        while (true) {
          Skip();
          if (i_ >= s_.size() || s_[i_] != '"') return false;
          if (ExpectedKeyFollows()) {
            if (!d_.expected_key()) return false;
          } else {
            std::string_view k;
            // k may point into scratch_, so key() has to take what it needs before the next string
            // is read.
            if (!String(k) || !d_.key(k)) return false;
          }
          Skip();
          if (i_ >= s_.size() || s_[i_] != ':') return false;
          i_++;
          Skip();
          if (!Value(depth + 1)) return false;
          Skip();
          if (i_ >= s_.size()) return false;
          if (s_[i_] == ',') { i_++; continue; }
          if (s_[i_] == '}') { i_++; return d_.end_object(); }
          return false;
        }
      }
      case '[': {
        i_++;
        if (!d_.start_array()) return false;
        Skip();
        // As with objects, the loop insists on a value. [1,] fails because Value meets ']' after
        // the comma and Number refuses it.
        if (i_ < s_.size() && s_[i_] == ']') {
          i_++;
          return d_.end_array();
        }
        while (true) {
          Skip();
          if (!Value(depth + 1)) return false;
          Skip();
          if (i_ >= s_.size()) return false;
          if (s_[i_] == ',') { i_++; continue; }
          if (s_[i_] == ']') { i_++; return d_.end_array(); }
          return false;
        }
      }
      case '"': {
        std::string_view v;
        return String(v) && d_.string(v);
      }
      case 't': return Lit("true") && d_.boolean(true);
      case 'f': return Lit("false") && d_.boolean(false);
      case 'n': return Lit("null") && d_.null();
      default: return Number();
    }
  }
  bool Number() {
    // The JSON form is checked by hand because from_chars accepts more, such as inf or a bare
    // trailing point. A leading zero ends the integer part, so 01 is read as 0 and the leftover 1
    // is then refused by the caller.
    size_t start = i_;
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '-') i_++;
    if (i_ >= s_.size()) return false;
    // The integer part's value as it is scanned; used only when it cannot have overflowed.
    uint64_t whole = 0;
    if (s_[i_] == '0') {
      i_++;
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') whole = whole * 10 + uint64_t(s_[i_++] - '0');
    } else {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      i_++;
      // Marks where the digits must begin, so that 1. is refused for having none; the exponent
      // below does the same for 1e.
      size_t d = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') i_++;
      if (i_ == d) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      i_++;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) i_++;
      size_t d = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') i_++;
      if (i_ == d) return false;
    }
    const char* b = s_.data() + start;
    const char* e = s_.data() + i_;
    if (!is_float) {
      // Up to 18 digits cannot overflow: read them directly.
      const bool neg = *b == '-';
      if (e - (b + (neg ? 1 : 0)) <= 18) {
        return neg ? d_.number_integer(-static_cast<int64_t>(whole)) : d_.number_unsigned(whole);
      }
      // With 19 digits or more the value may or may not fit. One that from_chars finds out of
      // range falls through to the double below, which an integer field then refuses as a
      // mismatch.
      if (*b == '-') {
        int64_t v;
        if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e) return d_.number_integer(v);
      } else {
        uint64_t v;
        if (auto r = std::from_chars(b, e, v); r.ec == std::errc() && r.ptr == e) return d_.number_unsigned(v);
      }
    }
    double v;
    auto r = std::from_chars(b, e, v);
    if (r.ptr != e) return false;
    if (r.ec == std::errc::result_out_of_range) {
      // Too large for a double: read as infinity, which no field accepts.
      v = (*b == '-') ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      // from_chars reports too large and too small alike, and strtod tells them apart: 1e999 gives
      // infinity and stays so, 1e-999 gives next to nothing and becomes 0. The copy supplies the
      // terminating zero strtod needs.
      if (std::abs(std::strtod(std::string(b, e).c_str(), nullptr)) < 1) v = 0;
    } else if (r.ec != std::errc()) {
      return false;
    }
    return d_.number_float(v);
  }
  static void PutRune(std::string& out, uint32_t r) {
    // r must be no surrogate and at most 0x10FFFF; String replaces lone surrogates before the
    // call. U+00E9 takes the second branch and gives C3 A9.
    if (r < 0x80) {
      out.push_back(char(r));
    } else if (r < 0x800) {
      out.push_back(char(0xC0 | (r >> 6)));
      out.push_back(char(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
      out.push_back(char(0xE0 | (r >> 12)));
      out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
      out.push_back(char(0x80 | (r & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (r >> 18)));
      out.push_back(char(0x80 | ((r >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
      out.push_back(char(0x80 | (r & 0x3F)));
    }
  }
  bool Hex4(uint32_t& out) {
    // On failure i_ may be left partway through the digits, which is why String saves it before
    // trying the second half of a pair.
    if (i_ + 4 > s_.size()) return false;
    out = 0;
    for (int k = 0; k < 4; k++) {
      char c = s_[i_++];
      out <<= 4;
      if (c >= '0' && c <= '9') out |= uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f') out |= uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= uint32_t(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  // The high bit of each of the eight bytes at p that needs a look of its own
  // (a quote, a backslash, a control or a non-ASCII byte). A borrow only leaves
  // a flagged byte, so the lowest bit set is exact; later ones may not be.
  static uint64_t SpecialBytes(const char* p) {
    uint64_t w;
    // memcpy reads at any alignment, but all eight bytes from p on must lie inside the text;
    // NextSpecial checks that.
    std::memcpy(&w, p, 8);
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    // The XOR below turns a matching byte into zero. Taking 1 from zero gives 0xFF, whose high bit
    // is kept, while ~x rules out bytes that had that bit set before.
    auto has_zero = [&](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    // A byte below 0x20 borrows through its high bit; bytes of 0x80 and up are caught by theirs.
    return has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHigh) | (w & kHigh);
  }
  // The first byte from p on that needs a look of its own, or end.
  static const char* NextSpecial(const char* p, const char* end) {
    while (end - p >= 8) {
      uint64_t special = SpecialBytes(p);
      if (special == 0) {
        p += 8;
        continue;
      }
      // In little-endian order the lowest flag belongs to the earliest byte: a quote at p[2] sets
      // bit 23, and 23 >> 3 is 2. With another byte order the loop below finds the byte within
      // these eight.
      if constexpr (std::endian::native == std::endian::little) return p + (std::countr_zero(special) >> 3);
      break;
    }
    while (p < end && IsPlainStringByte(*p)) p++;
    return p;
  }
  // A string at i_: a view into the text when it needs no rewriting, else into
  // scratch_ (valid until the next string).
  bool String(std::string_view& view) {
    i_++;  // the opening quote
    // run marks the start of the text not yet copied to scratch_. Without escapes or bad bytes
    // nothing is copied. For an escape between a and b, copy() saves a, the decoded character is
    // added, run moves to b, and the closing quote brings in b.
    size_t run = i_;
    size_t first = i_;
    bool copied = false;
    std::string& out = scratch_;
    auto copy = [&] {
      if (!copied) {
        out.clear();
        copied = true;
      }
      out.append(s_.substr(run, i_ - run));
    };
    while (i_ < s_.size()) {
      // Plain characters first, eight at a time.
      i_ = size_t(NextSpecial(s_.data() + i_, s_.data() + s_.size()) - s_.data());
      if (i_ >= s_.size()) break;
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        if (copied) {
          copy();
          view = out;
        } else {
          view = s_.substr(first, i_ - first);
        }
        i_++;
        return true;
      }
      // Control characters must be written as escapes in JSON, so a raw one ends the read.
      if (c < 0x20) return false;
      if (c == '\\') {
        copy();
        i_++;
        if (i_ >= s_.size()) return false;
        char e = s_[i_++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            uint32_t r;
            if (!Hex4(r)) return false;
            if (r >= 0xD800 && r < 0xDC00) {
              uint32_t lo;
              // A high surrogate needs a low one right behind it. If the next escape is something
              // else, i_ goes back here, the high half becomes U+FFFD and that escape is read on
              // its own.
              size_t save = i_;
              if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u' && (i_ += 2, Hex4(lo)) && lo >= 0xDC00 &&
                  lo < 0xE000) {
                // For example, D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                i_ = save;
                r = 0xFFFD;
              }
            } else if (r >= 0xDC00 && r < 0xE000) {
              r = 0xFFFD;
            }
            PutRune(out, r);
            break;
          }
          default: return false;
        }
        run = i_;
        continue;
      }
      if (c >= 0x80) {
        auto [r, n] = DecodeRune(s_, i_);
        if (r < 0) {
          copy();
          out += "\xEF\xBF\xBD";
          i_ += 1;
          run = i_;
          continue;
        }
        i_ += size_t(n);
        continue;
      }
      i_++;
    }
    // The text ended before the closing quote.
    return false;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string scratch_;
  SaxDecoder& d_;
};

}  // namespace

// Fills v while the text is being read, so an error, even one of syntax near the end, leaves v
// with whatever was stored before it. A caller that needs all or nothing should decode into a
// separate value first.
Status Decode(std::string_view text, Ref v) {
  SaxDecoder d(v);
  Reader r(text, d);
  auto st = r.Run();
  if (!st) return st;
  return d.Result();
}

}  // namespace orvalo::record
