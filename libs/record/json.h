#pragma once
// The stored JSON form of described records: one compact line and a line feed;
// "<", ">" and "&" escaped; fields in declaration order; times in RFC 3339 with
// nanoseconds in the value's own zone; bytes in base64; sets as objects of {};
// integers as exact 64-bit numbers; floats as the shortest text that reads back.
//
// Decoding goes *over* an existing value: keys absent from the text keep the
// value's current content, unknown keys are ignored.

#include <string>
#include <string_view>

#include "libs/record/record.h"

namespace orvalo::record {

extern const Error ErrEncode;  // "json: unsupported value" (NaN, infinity)
extern const Error ErrDecode;  // "json: cannot decode"

// A streaming writer of the stored form. Commas are placed automatically.
class JsonWriter {
 public:
  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  Status Float(double v, int bits = 64);
  void String(std::string_view s);  // invalid UTF-8 becomes U+FFFD
  void BeginObject();
  void Key(std::string_view k);
  void EndObject();
  void BeginArray();
  void EndArray();
  // Any described value.
  Status Value(Ref v);

  std::string& str() { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Sep();
  std::string out_;
  bool need_comma_ = false;
};

// The stored form of a value, with its final line feed.
Expected<std::string> Encode(Ref v);
template <typename T>
Expected<std::string> Encode(const T& v) {
  return Encode(Ref::Of(v));
}

// Parses text (invalid UTF-8 read as U+FFFD) and decodes it over v.
Status Decode(std::string_view text, Ref v);
template <typename T>
Status Decode(std::string_view text, T& v) {
  return Decode(text, Ref::Of(v));
}
// Decodes a parsed value over v.
Status DecodeValue(const Json& j, Ref v);

// For JSON hooks, without the document's full header: the value as text or as an
// integer; ErrDecode when it is not one.
Status DecodeString(const Json& j, std::string& out);
Status DecodeInt(const Json& j, int& out);

// Parses text the way Decode does (UTF-8 mended, nesting bounded).
Expected<Json> Parse(std::string_view text);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string ValidUTF8(std::string_view s);

std::string Base64Encode(const Bytes& b);
Expected<Bytes> Base64Decode(std::string_view s);

}  // namespace orvalo::record
