/*
 * Exercises record descriptions on small structs. The ORVALO_RECORD lines describe each struct,
 * and the tests then inspect the descriptor from TypeOf, write into live objects through Ref, hold
 * copies in Any and run Check over the result. Outer is the well-formed case, mixing a base, an
 * embedded member, containers, an optional and an enum, while Clash and BadTag carry conflicts
 * that Check must report. The expected lists follow the field order and options given in the
 * descriptions, so a change there has to be carried into the tests.
 */
#include "libs/record/record.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orvalo::rtest {

struct Inner {
  std::string Label;
  int Count = 0;
};
// The raw string keeps its backslashes, so the tag parser sees the escaped quotes and has to turn
// them into plain ones.
ORVALO_RECORD(Inner, ORVALO_FIELD(Label).Tag(R"(name:"The \"label\"" help:"shown")"), ORVALO_FIELD(Count));

struct Base {
  std::string Name;
  bool Flag = false;
};
ORVALO_RECORD(Base, ORVALO_FIELD(Name), ORVALO_FIELD(Flag));

enum class Colour : uint8_t { kRed = 1, kBlue = 2 };

// Holds two Inner members so that both forms of access are covered: Nested keeps its own level,
// while Promoted is embedded and lends its Label and Count to Outer.
struct Outer : Base {
  Inner Nested;
  Inner Promoted;
  std::vector<Inner> Rows;
  std::map<int, std::string> ByNumber;
  std::set<std::string> Keys;
  std::optional<int> Maybe;
  Colour Shade = Colour::kRed;
  int8_t Small = 0;
  std::string Token;
  std::string Scratch;
};
ORVALO_RECORD(Outer,
              ORVALO_BASE(Base),
              ORVALO_FIELD(Nested),
              ORVALO_FIELD(Promoted).Embedded(),
              ORVALO_FIELD(Rows),
              ORVALO_FIELD(ByNumber),
              ORVALO_FIELD(Keys),
              ORVALO_FIELD(Maybe),
              ORVALO_FIELD(Shade),
              ORVALO_FIELD(Small),
              ORVALO_FIELD(Token).Json("token").Secret(),
              ORVALO_FIELD(Scratch).NotStored());

// Hides Base::Name with its own Name, so both fields claim the same JSON key once the base is
// flattened.
struct Clash : Base {
  std::string Name;
};
struct BadTag {
  int X = 0;
};

TEST(TagTest, Parse) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  // An empty text is valid and gives no pairs, and a repeated key is kept twice in order. Extra
  // spaces are accepted, but two pairs with no space between them are not.
  const Case cases[] = {
      {"", true, {}},
      {R"(name:"A b")", true, {{"name", "A b"}}},
      {R"(name:"A" help:"x \"y\"" show:"-")", true, {{"name", "A"}, {"help", "x \"y\""}, {"show", "-"}}},
      {R"(  min:"0"   max:"10" )", true, {{"min", "0"}, {"max", "10"}}},
      {R"(name:"" name:"second")", true, {{"name", ""}, {"name", "second"}}},
      {R"(name:A)", false, {}},
      {R"(name:"open)", false, {}},
      {R"(:"x")", false, {}},
      {R"(name:"a"help:"b")", false, {}},
      {R"(name:"\q")", false, {}},
  };
  for (const auto& c : cases) {
    auto r = record::ParseTag(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) continue;
    // Has to hold before the loop, which indexes the result by the expected count.
    ASSERT_EQ(r->size(), c.pairs.size()) << c.text;
    for (size_t i = 0; i < c.pairs.size(); i++) {
      EXPECT_EQ((*r)[i].key, c.pairs[i].first);
      EXPECT_EQ((*r)[i].value, c.pairs[i].second);
    }
  }
}

TEST(RecordTest, DescriptorListsFieldsInOrderWithFlags) {
  const record::Type& t = record::TypeOf<Outer>();
  ASSERT_EQ(t.kind, record::Kind::kRecord);
  std::vector<std::string> names;
  for (const auto& f : t.fields) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Base", "Nested", "Promoted", "Rows", "ByNumber", "Keys", "Maybe",
                                             "Shade", "Small", "Token", "Scratch"}));
  EXPECT_TRUE(t.FindField("Base")->Embedded());
  EXPECT_TRUE(t.FindField("Token")->Secret());
  EXPECT_EQ(t.FindField("Token")->json_key, "token");
  EXPECT_FALSE(t.FindField("Scratch")->Stored());
  // An enum is described by the kind of its underlying type, here uint8_t, with is_enum telling it
  // from a plain number.
  EXPECT_EQ(t.FindField("Shade")->type().kind, record::Kind::kUint);
  EXPECT_TRUE(t.FindField("Shade")->type().is_enum);
  EXPECT_EQ(t.FindField("Small")->type().name, "int8");
  EXPECT_EQ(t.FindField("Rows")->type().elem().name, "Inner");
  EXPECT_EQ(t.FindField("ByNumber")->type().key().kind, record::Kind::kInt);
  EXPECT_EQ(record::TypeOf<Inner>().FindField("Label")->Tag("name"), "The \"label\"");
  EXPECT_EQ(record::TypeOf<Inner>().FindField("Label")->Tag("missing"), "");

  std::vector<std::string> keys;
  for (const auto& f : t.Flat()) keys.emplace_back(f.json_key);
  // Eleven fields become twelve keys: Base and Promoted each give way to their two members in
  // place, and Scratch, which is not stored, drops out. Nested stays a single key.
  EXPECT_EQ(keys, (std::vector<std::string>{"Name", "Flag", "Nested", "Label", "Count", "Rows", "ByNumber", "Keys",
                                            "Maybe", "Shade", "Small", "token"}));
  EXPECT_TRUE(record::Check(t).empty());
}

TEST(RecordTest, RefReadsAndWritesByName) {
  Outer o;
  record::Ref r = record::Ref::Of(o);
  // Promoted through the base and through an embedded member.
  ASSERT_TRUE(r.Field("Name").SetString("n").has_value());
  ASSERT_TRUE(r.Field("Label").SetString("promoted").has_value());
  ASSERT_TRUE(r.Field("Nested").Field("Count").SetInt(7).has_value());
  EXPECT_EQ(o.Name, "n");
  EXPECT_EQ(o.Promoted.Label, "promoted");
  EXPECT_EQ(o.Nested.Count, 7);
  EXPECT_FALSE(r.Field("NoSuchField"));

  // An int8_t holds -128 to 127, so 128 is one past the top and must be refused rather than
  // wrapped.
  EXPECT_FALSE(r.Field("Small").SetInt(128).has_value());
  EXPECT_TRUE(r.Field("Small").SetInt(-128).has_value());
  EXPECT_FALSE(r.Field("Shade").SetInt(-1).has_value());
  ASSERT_TRUE(r.Field("Shade").SetInt(2).has_value());
  EXPECT_EQ(o.Shade, Colour::kBlue);
  EXPECT_FALSE(r.Field("Name").SetInt(1).has_value());

  // The returned Ref points at the new element, so writing through it must show up in o.Rows.
  record::Ref row = r.Field("Rows").Append();
  ASSERT_TRUE(row.Field("Label").SetString("row0").has_value());
  EXPECT_EQ(o.Rows.at(0).Label, "row0");
  EXPECT_EQ(r.Field("Rows").Len(), 1u);
  EXPECT_FALSE(r.Field("Rows").Index(1));

  ASSERT_TRUE(r.Field("Keys").InsertText("b").has_value());
  // The text key is converted to the map's int key, and the entry is created because ByNumber
  // starts empty. The text "x" is no number, so it fails further down.
  auto entry = r.Field("ByNumber").MapEntry("12");
  ASSERT_TRUE(entry.has_value());
  ASSERT_TRUE(entry->SetString("twelve").has_value());
  EXPECT_EQ(o.ByNumber.at(12), "twelve");
  EXPECT_FALSE(r.Field("ByNumber").MapEntry("x").has_value());

  EXPECT_FALSE(r.Field("Maybe").HasValue());
  ASSERT_TRUE(r.Field("Maybe").Emplace().SetInt(3).has_value());
  EXPECT_EQ(o.Maybe, 3);
  r.Field("Maybe").Reset();
  EXPECT_FALSE(o.Maybe.has_value());
  // Asking for the wrong C++ type throws, unlike the setters above, which report a mismatch in
  // their result.
  EXPECT_THROW(r.Field("Name").As<int>(), std::logic_error);
}

TEST(RecordTest, AnyCopiesDeeply) {
  Inner in{"a", 1};
  record::Any a = record::Any::Of(in);
  record::Any b = a;
  b.Get<Inner>()->Label = "b";
  EXPECT_EQ(a.Get<Inner>()->Label, "a");
  EXPECT_EQ(a.Get<Base>(), nullptr);
  EXPECT_EQ(b.ref().Field("Label").GetString(), "b");
  record::Any c = std::move(b);
  // Reading b after the move is intended: a moved-from Any must report itself empty.
  EXPECT_FALSE(b.HasValue());
  EXPECT_TRUE(c.HasValue());
}

}  // namespace orvalo::rtest

namespace orvalo::rtest {
ORVALO_RECORD(Clash, ORVALO_BASE(Base), ORVALO_FIELD(Name));
// X is listed twice, and its first entry has an unquoted tag value, a form that TagTest also
// expects to be refused.
ORVALO_RECORD(BadTag, ORVALO_FIELD(X).Tag("name:unquoted"), ORVALO_FIELD(X));

TEST(RecordTest, CheckFindsFaults) {
  auto clash = record::Check(record::TypeOf<Clash>());
  // The field names Base and Name differ, so the one fault comes from the keys after flattening.
  ASSERT_EQ(clash.size(), 1u);
  EXPECT_NE(clash[0].find("JSON key Name used twice"), std::string::npos);
  auto bad = record::Check(record::TypeOf<BadTag>());
  EXPECT_EQ(bad.size(), 3u);  // duplicate field, bad tag, duplicate key
}

TEST(RecordTest, RegistryHoldsDescribedTypes) {
  auto all = record::Registered();
  // Descriptors are compared by address, so TypeOf has to return the same object on each call.
  EXPECT_NE(std::find(all.begin(), all.end(), &record::TypeOf<Outer>()), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), &record::TypeOf<Inner>()), all.end());
  EXPECT_TRUE(record::SecretKeys().count("token"));
}
}  // namespace orvalo::rtest
