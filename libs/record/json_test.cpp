/*
 * Pins the stored JSON form to literal texts and checks how that text is decoded back over values
 * that already hold something. Most tests fill an Everything, run Encode or Decode on it and
 * compare fields or whole strings; a few call JsonWriter or the base64 helpers directly. Expected
 * texts are exact to the byte, so a change in key order, escaping or number spelling shows up as a
 * failure here. Since Decode merges into its target, several tests depend on what the target held
 * before the call.
 */
#include "libs/record/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace orvalo::jtest {

// Two members, so that a text naming only one of them shows whether the other was kept or reset.
struct Sub {
  int A = 0;
  int B = 0;
};
ORVALO_RECORD(Sub, ORVALO_FIELD(A), ORVALO_FIELD(B));

// Holds a field of each kind the tests exercise. The literals in StoredFormOfEveryKind follow this
// order, so a field added or moved here needs the ORVALO_RECORD list and both literals changed
// with it.
struct Everything {
  bool Bool = false;
  int8_t I8 = 0;
  uint16_t U16 = 0;
  int64_t I64 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string Text;
  record::Bytes Raw;
  Time When;
  Duration Span;
  Uuid ID;
  GroupID Group;
  std::vector<int> List;
  std::set<std::string> Set;
  std::optional<std::set<std::string>> MaybeSet;
  std::map<int, Sub> ByNumber;
  std::map<std::string, int> ByName;
  Sub Nested;
  record::Any Payload;
  std::string Hidden;
};
// Text is stored under the key "text" while its neighbours use their member names, and Hidden is
// registered but left out of the stored form.
ORVALO_RECORD(Everything, ORVALO_FIELD(Bool), ORVALO_FIELD(I8), ORVALO_FIELD(U16), ORVALO_FIELD(I64),
              ORVALO_FIELD(U64), ORVALO_FIELD(F32), ORVALO_FIELD(F64), ORVALO_FIELD(Text).Json("text"),
              ORVALO_FIELD(Raw), ORVALO_FIELD(When), ORVALO_FIELD(Span), ORVALO_FIELD(ID), ORVALO_FIELD(Group),
              ORVALO_FIELD(List), ORVALO_FIELD(Set), ORVALO_FIELD(MaybeSet), ORVALO_FIELD(ByNumber),
              ORVALO_FIELD(ByName), ORVALO_FIELD(Nested), ORVALO_FIELD(Payload), ORVALO_FIELD(Hidden).NotStored());

// A type with hooks of its own: stored as "x,y".
struct Point {
  int x = 0, y = 0;
};
// String adds the quotes and escaping, so the hook passes only the bare text: x = 3, y = 4 is
// stored as "3,4".
Status OrvaloToJson(const Point& p, record::JsonWriter& w) {
  w.String(std::to_string(p.x) + "," + std::to_string(p.y));
  return Ok();
}
// The type check comes first because get<std::string> throws on a JSON value that is not a string.
// sscanf returns how many numbers it converted, so "5" gives 1 and is refused, while "5,6" gives
// 2.
Status OrvaloFromJson(Point& p, const record::Json& j) {
  if (!j.is_string()) return Unexpected(record::ErrDecode);
  if (std::sscanf(j.get<std::string>().c_str(), "%d,%d", &p.x, &p.y) != 2) return Unexpected(record::ErrDecode);
  return Ok();
}
struct WithPoint {
  Point Where;
};
ORVALO_RECORD(WithPoint, ORVALO_FIELD(Where));

TEST(JsonTest, StoredFormOfEveryKind) {
  Everything e;
  // The form of untouched fields: an optional without a value is null while an empty set is {},
  // and the zero time is in year 1. The final "\n" belongs to the expected text.
  std::string want_zero =
      R"({"Bool":false,"I8":0,"U16":0,"I64":0,"U64":0,"F32":0,"F64":0,"text":"","Raw":"",)"
      R"("When":"0001-01-01T00:00:00Z","Span":0,"ID":"00000000-0000-0000-0000-000000000000",)"
      R"("Group":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"List":[],"Set":{},"MaybeSet":null,"ByNumber":{},)"
      R"("ByName":{},"Nested":{"A":0,"B":0},"Payload":null})"
      "\n";
  EXPECT_EQ(record::Encode(e).value(), want_zero);

  e.Bool = true;
  e.I8 = -5;
  e.U16 = 65535;
  e.I64 = std::numeric_limits<int64_t>::min();
  e.U64 = 18446744073709551615ull;
  // Must be written as a 32-bit float: widened to double, the shortest text would be
  // 0.10000000149011612 and not 0.1.
  e.F32 = 0.1f;
  e.F64 = 3;
  // Mixes the HTML-sensitive characters, a quote, a line feed, a control byte and U+2028, each of
  // which has to come out escaped.
  e.Text = "<a href=\"x\">&\n\x01\u2028";
  // Three bytes fill four base64 digits without padding: the bits of ff 00 10 split into 63, 48,
  // 0, 16, which are "/wAQ".
  e.Raw = {0xff, 0x00, 0x10};
  // 120000000 ns prints as ".12" because trailing zeros are dropped, and the offset of 3600
  // seconds prints as "+01:00".
  e.When = Time::Date(2024, 3, 9, 17, 5, 42, 120000000, Location::Fixed("", 3600));
  e.Span = Duration::Seconds(2);
  e.ID = *Uuid::Parse("cb1cddec-b92e-4d8f-8df6-54a631423aed");
  e.Group.bytes[0] = 203;
  e.Group.bytes[15] = 237;
  e.List = {3, 1};
  e.Set = {"b", "a"};
  // Engaged but empty, so it is stored as {} and stays distinct from the null of an optional
  // without a value.
  e.MaybeSet.emplace();
  // Integer keys are written in numeric order, 2 before 10, although as text "10" would sort
  // first.
  e.ByNumber[10] = Sub{1, 2};
  e.ByNumber[2] = Sub{};
  e.ByName["k"] = 1;
  e.Payload = record::Any::Of(Sub{9, 8});
  e.Hidden = "never written";
  std::string want =
      R"({"Bool":true,"I8":-5,"U16":65535,"I64":-9223372036854775808,"U64":18446744073709551615,"F32":0.1,)"
      R"("F64":3,"text":"\u003ca href=\"x\"\u003e\u0026\n\u0001\u2028","Raw":"/wAQ",)"
      R"("When":"2024-03-09T17:05:42.12+01:00","Span":2000000000,"ID":"cb1cddec-b92e-4d8f-8df6-54a631423aed",)"
      R"("Group":[203,0,0,0,0,0,0,0,0,0,0,0,0,0,0,237],"List":[3,1],"Set":{"a":{},"b":{}},"MaybeSet":{},)"
      R"("ByNumber":{"2":{"A":0,"B":0},"10":{"A":1,"B":2}},"ByName":{"k":1},"Nested":{"A":0,"B":0},)"
      R"("Payload":{"A":9,"B":8}})"
      "\n";
  EXPECT_EQ(record::Encode(e).value(), want);

  // And back again, value for value.
  Everything back;
  // Holding a Sub beforehand gives the payload a type to decode into.
  back.Payload = record::Any::Of(Sub{});
  ASSERT_TRUE(record::Decode(want, back).has_value());
  EXPECT_EQ(record::Encode(back).value(), want);
  EXPECT_EQ(back.Hidden, "");
  EXPECT_TRUE(back.When == e.When);
}

TEST(JsonTest, Floats) {
  struct Case {
    double v;
    int bits;
    const char* text;
  };
  // Whole numbers carry no ".0". Plain digits last up to 1e20 and down to 0.000001; 1e21 and 1e-7
  // switch to an exponent, which has no leading zeros. The 32-bit rows pass a float widened to
  // double, and bits = 32 brings back the short text.
  const Case cases[] = {
      {3, 64, "3"},          {-0.5, 64, "-0.5"},     {0.1, 64, "0.1"},   {1e21, 64, "1e+21"},
      {1e20, 64, "100000000000000000000"},           {1e-7, 64, "1e-7"}, {0.000001, 64, "0.000001"},
      {123456789.125, 64, "123456789.125"},          {0.1f, 32, "0.1"},  {16777216.0f, 32, "16777216"},
  };
  for (const auto& c : cases) {
    record::JsonWriter w;
    ASSERT_TRUE(w.Float(c.v, c.bits).has_value());
    EXPECT_EQ(w.str(), c.text);
  }
  // JSON has no spelling for these, so one such field makes the whole Encode fail.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    Everything e;
    e.F64 = bad;
    auto r = record::Encode(e);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(record::ErrEncode));
  }
  // A float field takes every number spelling.
  for (const char* text : {R"({"F64":3})", R"({"F64":3.0})", R"({"F64":3e0})"}) {
    Everything e;
    ASSERT_TRUE(record::Decode(text, e).has_value()) << text;
    EXPECT_EQ(e.F64, 3.0);
  }
}

TEST(JsonTest, DecodesOverTheCurrentValue) {
  Everything e;
  e.Text = "kept";
  e.Nested = Sub{1, 2};
  e.List = {7, 8, 9};
  e.Set = {"old"};
  e.MaybeSet = std::set<std::string>{"x"};
  e.Payload = record::Any::Of(Sub{5, 6});
  // Each key tests a different merge rule: Nested is updated member by member, List is replaced,
  // Set gains entries, and null empties the optional. Null for the integer I8 is accepted too.
  ASSERT_TRUE(record::Decode(R"({"Nested":{"B":20},"Unknown":{"deep":[1]},"List":[1],"Set":{"new":{}},)"
                             R"("MaybeSet":null,"Payload":{"A":50},"I8":null})",
                             e)
                  .has_value());
  EXPECT_EQ(e.Text, "kept");
  EXPECT_EQ(e.Nested.A, 1);
  EXPECT_EQ(e.Nested.B, 20);
  EXPECT_EQ(e.List, std::vector<int>{1});
  EXPECT_EQ(e.Set, (std::set<std::string>{"new", "old"}));
  EXPECT_FALSE(e.MaybeSet.has_value());
  ASSERT_NE(e.Payload.Get<Sub>(), nullptr);
  EXPECT_EQ(e.Payload.Get<Sub>()->A, 50);
  EXPECT_EQ(e.Payload.Get<Sub>()->B, 6);

  // Keys match without regard to case when no key matches exactly.
  ASSERT_TRUE(record::Decode(R"({"TEXT":"upper"})", e).has_value());
  EXPECT_EQ(e.Text, "upper");

  // With nothing held, the payload keeps its raw JSON and writes it back as it was.
  Everything raw;
  ASSERT_TRUE(record::Decode(R"({"Payload":{"z":1,"a":[true,"<"]}})", raw).has_value());
  EXPECT_NE(record::Encode(raw).value().find(R"("Payload":{"z":1,"a":[true,"\u003c"]})"), std::string::npos);
}

// Strings come straight from the text or, with escapes or bad bytes, rebuilt;
// keys likewise, and in any order.
TEST(JsonTest, StringsAndKeysInEveryForm) {
  struct Case {
    std::string text;
    std::string want_text;
    int want_a;
  };
  const Case cases[] = {
      {R"({"text":"plain","Nested":{"A":1}})", "plain", 1},
      {R"({"Nested":{"B":2,"A":3},"text":"back\"slash\\"})", "back\"slash\\", 3},
      {R"({"t\u0065xt":"\u00e9\ud83d\ude00","N\u0065sted":{"\u0041":4}})", "\xc3\xa9\xf0\x9f\x98\x80", 4},
      {"{\"text\":\"a\xff\\n\xc3\",\"Nested\":{\"A\":5}}", "a\xEF\xBF\xBD\n\xEF\xBF\xBD", 5},
      {R"({"Unknown":"x","NESTED":{"a":6},"Text":"any case"})", "any case", 6},
      {R"({"text":"\ud800 lone"})", "\xEF\xBF\xBD lone", 0},
      // Keys that only start like the expected one, or run past it, are other keys.
      {R"({"tex":"a","textt":"b","Nested":{"AA":1,"A":8}})", std::string(40, 'x'), 8},
  };
  for (const auto& c : cases) {
    Everything e;
    e.Text.assign(40, 'x');  // a longer old value is replaced, not kept in part
    ASSERT_TRUE(record::Decode(c.text, e).has_value()) << c.text;
    EXPECT_EQ(e.Text, c.want_text) << c.text;
    EXPECT_EQ(e.Nested.A, c.want_a) << c.text;
  }
  // An escape or a non-ASCII byte at every place of the words the reader scans at once.
  for (size_t at = 0; at < 20; at++) {
    for (std::string_view special : {"\\n", "\xc3\xa9"}) {
      // The filler always totals 19 letters, so only the position of the special part varies: at =
      // 3 gives "aaa", the special part, then 16 b's.
      std::string text = std::string(at, 'a') + std::string(special) + std::string(19 - at, 'b');
      // The two-character escape decodes to one line feed, while the two bytes of é are copied
      // through.
      std::string want = std::string(at, 'a') + (special[0] == '\\' ? "\n" : std::string(special)) + std::string(19 - at, 'b');
      Everything e;
      ASSERT_TRUE(record::Decode(R"({"text":")" + text + R"("})", e).has_value()) << text;
      EXPECT_EQ(e.Text, want) << text;
    }
  }
  // A key rebuilt from escapes, then a string value rebuilt too: neither clobbers the other.
  Everything e;
  ASSERT_TRUE(record::Decode(R"({"ByName":{"k\u0031":1,"k\u0032":2},"text":"\u0041\u0042"})", e).has_value());
  EXPECT_EQ(e.ByName, (std::map<std::string, int>{{"k1", 1}, {"k2", 2}}));
  EXPECT_EQ(e.Text, "AB");
}

// Keys of each length the key compare handles apart (under 4 bytes, under 8,
// exactly 8, longer), each wrong in one byte at every place.
struct KeyLengths {
  // Zero means that no key matched the field, since the tests store 7.
  int K1 = 0, K5 = 0, K8 = 0, K19 = 0;
};
ORVALO_RECORD(KeyLengths, ORVALO_FIELD(K1).Json("k"), ORVALO_FIELD(K5).Json("key5x"), ORVALO_FIELD(K8).Json("key8char"),
              ORVALO_FIELD(K19).Json("a_key_of_19_bytes__"));

TEST(JsonTest, AKeyWrongInOneByteIsAnotherKey) {
  // Member pointers let one loop check the field that belongs to each key.
  const std::pair<std::string, int KeyLengths::*> keys[] = {
      {"k", &KeyLengths::K1}, {"key5x", &KeyLengths::K5}, {"key8char", &KeyLengths::K8}, {"a_key_of_19_bytes__", &KeyLengths::K19}};
  for (const auto& [key, field] : keys) {
    KeyLengths right;
    ASSERT_TRUE(record::Decode(R"({")" + key + R"(":7})", right).has_value());
    EXPECT_EQ(right.*field, 7) << key;
    for (size_t at = 0; at < key.size(); at++) {
      std::string wrong = key;
      // "#" occurs in none of the keys, so every replacement really changes the key.
      wrong[at] = '#';
      KeyLengths k;
      ASSERT_TRUE(record::Decode(R"({")" + wrong + R"(":7})", k).has_value()) << wrong;
      // Decoding still succeeds because unknown keys are ignored; only the untouched zero shows
      // that the key did not match.
      EXPECT_EQ(k.*field, 0) << wrong;
    }
  }
}

// Text-keyed map entries decode over a zero value, not the one held before;
// entries absent from the text stay.
TEST(JsonTest, MapEntriesDecodeOverZero) {
  Everything e;
  e.ByName = {{"kept", 1}, {"reset", 2}};
  e.ByNumber[1] = Sub{7, 8};
  ASSERT_TRUE(record::Decode(R"({"ByName":{"reset":5,"new":6},"ByNumber":{"1":{"B":9}}})", e).has_value());
  EXPECT_EQ(e.ByName, (std::map<std::string, int>{{"kept", 1}, {"new", 6}, {"reset", 5}}));
  // The held entry was {7, 8} and the text names only B, so a 7 here would mean the old entry had
  // leaked through.
  EXPECT_EQ(e.ByNumber[1].A, 0);
  EXPECT_EQ(e.ByNumber[1].B, 9);
  // Nested records inside a held payload, in a list, decode over their defaults.
  e.Payload = record::Any::Of(std::vector<Sub>{Sub{1, 1}, Sub{2, 2}, Sub{3, 3}});
  // List elements decode over the held element at the same index: {1, 1} with B = 10 becomes {1,
  // 10}, and {2, 2} with A = 20 becomes {20, 2}. The text has two elements, so the third is
  // dropped.
  ASSERT_TRUE(record::Decode(R"({"Payload":[{"B":10},{"A":20}]})", e).has_value());
  auto* subs = e.Payload.Get<std::vector<Sub>>();
  ASSERT_NE(subs, nullptr);
  ASSERT_EQ(subs->size(), 2u);
  EXPECT_EQ((*subs)[0].A, 1);
  EXPECT_EQ((*subs)[0].B, 10);
  EXPECT_EQ((*subs)[1].A, 20);
  EXPECT_EQ((*subs)[1].B, 2);
  // A wrong type deep inside a map entry must surface from the outer Decode call.
  auto st = record::Decode(R"({"ByName":{"a":"x"}})", e);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(record::ErrDecode));
}

TEST(JsonTest, IntegersAreExact) {
  Everything e;
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
  // would lose the last digit.
  ASSERT_TRUE(record::Decode(R"({"I64":9007199254740993,"U64":18446744073709551615})", e).has_value());
  EXPECT_EQ(e.I64, 9007199254740993);
  EXPECT_EQ(e.U64, 18446744073709551615ull);
  ASSERT_TRUE(record::Decode(R"({"I64":-9223372036854775808,"U16":65535,"F64":18446744073709551615})", e).has_value());
  EXPECT_EQ(e.I64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(e.U16, 65535);
  // The same digits in a float field round to the nearest double, 2^64.
  EXPECT_EQ(e.F64, 18446744073709551615.0);
  // Around the digit counts that cannot overflow.
  const std::pair<const char*, int64_t> exact[] = {
      {R"({"I64":0})", 0},
      {R"({"I64":-0})", 0},
      {R"({"I64":999999999999999999})", 999999999999999999},
      {R"({"I64":-999999999999999999})", -999999999999999999},
      {R"({"I64":1000000000000000000})", 1000000000000000000},
      {R"({"I64":-9223372036854775807})", -9223372036854775807},
  };
  // Any 18-digit number fits in int64_t, whereas 19 digits may or may not, so the cases sit on
  // both sides of that step.
  for (const auto& [text, want] : exact) {
    ASSERT_TRUE(record::Decode(text, e).has_value()) << text;
    EXPECT_EQ(e.I64, want) << text;
  }
  ASSERT_TRUE(record::Decode(R"({"I8":-128,"Span":-5})", e).has_value());
  EXPECT_EQ(e.I8, -128);
  // Spans are plain nanosecond counts and may be negative.
  EXPECT_EQ(e.Span, Duration(-5));
  ASSERT_TRUE(record::Decode(R"({"I8":127})", e).has_value());
  EXPECT_EQ(e.I8, 127);
  // One past either end of int64_t has to fail instead of wrapping around.
  for (const char* bad : {R"({"I64":9223372036854775808})", R"({"I64":-9223372036854775809})"}) {
    EXPECT_FALSE(record::Decode(bad, e).has_value()) << bad;
  }
}

TEST(JsonTest, DecodeErrors) {
  // Covers values just outside a range, wrong JSON types and malformed text. An integer field
  // refuses 3.0 even though it is whole, 256 does not fit a byte of Group, 1e300 exceeds a float,
  // and the top level must be an object.
  const char* cases[] = {
      R"({"I8":128})",
      R"({"I8":-129})",
      R"({"U16":-1})",
      R"({"Span":"1s"})",
      R"({"Span":1.5})",
      R"({"Span":9223372036854775808})",
      R"({"I64":1.5})",
      R"({"I64":3.0})",
      R"({"I64":"3"})",
      R"({"U64":18446744073709551616})",
      R"({"Bool":1})",
      R"({"text":5})",
      R"({"Raw":"not base64!"})",
      R"({"When":"yesterday"})",
      R"({"ID":"cb1cddecb92e4d8f8df654a631423aed0"})",
      R"({"Group":[256]})",
      R"({"List":{}})",
      R"({"ByNumber":{"x":{}}})",
      R"({"Nested":[]})",
      R"([])",
      R"({"F32":1e300})",
      R"({"text":"unterminated)",
      "",
  };
  for (const char* text : cases) {
    Everything e;
    auto st = record::Decode(text, e);
    ASSERT_FALSE(st.has_value()) << text;
    EXPECT_TRUE(st.error().Is(record::ErrDecode)) << text << ": " << st.error().Message();
  }
  // Nesting this deep must come back as an error and not exhaust the stack.
  std::string deep(5000, '[');
  Everything e;
  EXPECT_FALSE(record::Decode(deep, e).has_value());
}

TEST(JsonTest, InvalidUTF8BecomesReplacement) {
  Everything e;
  // \xff can never start a character, and \xc3 needs a continuation byte that "(" is not. Each
  // becomes one U+FFFD, and the "(" itself is kept.
  ASSERT_TRUE(record::Decode("{\"text\":\"a\xff\xc3(b\"}", e).has_value());
  EXPECT_EQ(e.Text, "a\xEF\xBF\xBD\xEF\xBF\xBD(b");
  e.Text = "x\xed\xa0\x80y\xc3\xa9";  // a surrogate half, then a valid é
  EXPECT_NE(record::Encode(e).value().find(R"("text":"x\ufffd\ufffd\ufffdy)"
                                           "\xc3\xa9\""),
            std::string::npos);
}

TEST(JsonTest, CustomHooks) {
  WithPoint p{{3, 4}};
  EXPECT_EQ(record::Encode(p).value(), "{\"Where\":\"3,4\"}\n");
  ASSERT_TRUE(record::Decode(R"({"Where":"5,6"})", p).has_value());
  EXPECT_EQ(p.Where.x, 5);
  // The number 7 is turned down by the hook's own string check, and that failure reaches the
  // caller of Decode.
  EXPECT_FALSE(record::Decode(R"({"Where":7})", p).has_value());
  EXPECT_EQ(record::TypeOf<Point>().kind, record::Kind::kCustom);
}

TEST(JsonTest, Base64) {
  // Lengths 0 to 4 go through each padding case: one byte leaves two "=", two bytes leave one,
  // three leave none.
  const std::pair<record::Bytes, std::string> cases[] = {
      {{}, ""}, {{'f'}, "Zg=="}, {{'f', 'o'}, "Zm8="}, {{'f', 'o', 'o'}, "Zm9v"}, {{'f', 'o', 'o', 'b'}, "Zm9vYg=="}};
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(record::Base64Encode(bytes), text);
    EXPECT_EQ(record::Base64Decode(text).value(), bytes);
  }
  // In turn: padding one short, a lone digit that carries only 6 bits, data after the padding, and
  // a character outside the alphabet.
  for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9v!A=="}) EXPECT_FALSE(record::Base64Decode(bad).has_value()) << bad;
}

}  // namespace orvalo::jtest
