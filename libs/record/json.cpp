#include "libs/record/json.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace orvalo::record {

const Error ErrEncode = Error::New("json: unsupported value");
const Error ErrDecode = Error::New("json: cannot decode");

namespace {

constexpr int kMaxDepth = 1000;
constexpr const char* kHex = "0123456789abcdef";

// The code point at s[i] and its length, or -1 and 1 for an invalid sequence.
std::pair<int32_t, int> DecodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]) & 0x3F; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(i + 1)) return {-1, 1};
    return {((b0 & 0x1F) << 6) | at(i + 1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return {-1, 1};
    int32_t r = ((b0 & 0x0F) << 12) | (at(i + 1) << 6) | at(i + 2);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return {-1, 1};
    int32_t r = ((b0 & 0x07) << 18) | (at(i + 1) << 12) | (at(i + 2) << 6) | at(i + 3);
    if (r < 0x10000 || r > 0x10FFFF) return {-1, 1};
    return {r, 4};
  }
  return {-1, 1};
}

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

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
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
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out.push_back(tbl[v >> 18]);
    out.push_back(tbl[(v >> 12) & 63]);
    out.push_back(tbl[(v >> 6) & 63]);
    out.push_back(tbl[v & 63]);
  }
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
      if (c == '=' && i + 4 == clean.size() && k >= 2) {
        v[k] = 0;
        pad++;
        continue;
      }
      if (pad) return Unexpected(ErrDecode.Wrap("illegal base64 data"));
      v[k] = val(c);
      if (v[k] < 0) return Unexpected(ErrDecode.Wrap("illegal base64 data"));
    }
    uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(uint8_t(w >> 16));
    if (pad < 2) out.push_back(uint8_t(w >> 8));
    if (pad < 1) out.push_back(uint8_t(w));
  }
  return out;
}

// ---- Writer ----

void JsonWriter::Sep() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}
void JsonWriter::Null() { Sep(); out_ += "null"; }
void JsonWriter::Bool(bool v) { Sep(); out_ += v ? "true" : "false"; }
void JsonWriter::Int(int64_t v) {
  Sep();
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
    buf[n - 2] = buf[n - 1];
    n--;
  }
  out_.append(buf, n);
  return Ok();
}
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
      AppendU(out_, r < 0 ? 0xFFFD : unsigned(r));
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out_.append(s.substr(start));
  out_.push_back('"');
}
void JsonWriter::BeginObject() { Sep(); out_.push_back('{'); need_comma_ = false; }
void JsonWriter::Key(std::string_view k) {
  String(k);
  out_.push_back(':');
  need_comma_ = false;
}
void JsonWriter::EndObject() { out_.push_back('}'); need_comma_ = true; }
void JsonWriter::BeginArray() { Sep(); out_.push_back('['); need_comma_ = false; }
void JsonWriter::EndArray() { out_.push_back(']'); need_comma_ = true; }

namespace {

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
      w.Null();
      return Ok();
  }
}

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
        if (st) st = Value(e);
      });
      ORVALO_TRY(st);
      EndArray();
      return Ok();
    }
    case Kind::kSet:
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
        if (auto st = Value(v.FlatAt(f)); !st) return Unexpected(st.error().Wrapf("{}.{}", t.name, f.json_key));
      }
      EndObject();
      return Ok();
    case Kind::kAny: {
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
  out.push_back('\n');
  return out;
}

// ---- Reader ----

Expected<Json> Parse(std::string_view text) {
  // Mend invalid UTF-8 and bound the nesting before the parser sees it.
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
  std::string mended;
  if (!ascii) {
    mended = ValidUTF8(text);
    text = mended;
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Unexpected(ErrDecode.Wrap(e.what()));
  }
}

Status DecodeValue(const Json& j, Ref v) {
  const Type& t = v.type();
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
        void* fresh = vt.ops.construct();
        Ref fr(&vt, fresh);
        Status st = DecodeValue(e, fr);
        if (st) {
          auto slot = v.MapEntry(k);
          if (slot) vt.ops.assign(slot->ptr(), fresh);
          else st = Unexpected(ErrDecode.Wrap(slot.error().Message()));
        }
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
        if (!f) continue;
        if (auto st = DecodeValue(e, v.FlatAt(*f)); !st) {
          return Unexpected(st.error().Wrapf("{}.{}", t.name, f->json_key));
        }
      }
      return Ok();
    }
    case Kind::kAny: {
      Ref held = v.AnyValue();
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

Status Decode(std::string_view text, Ref v) {
  auto j = Parse(text);
  if (!j) return Unexpected(j.error());
  return DecodeValue(*j, v);
}

}  // namespace orvalo::record
