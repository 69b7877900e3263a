/*
 * Decodes posted bodies into small records and checks the fields, the validation store and what is
 * left in the form. Form() turns a query string into posted values, Scalars covers the
 * single-value conversions, and Validated with the Record validator shows which checks run and in
 * what order. The later tests cover refused text, repeated names, prefixes and types that decode
 * themselves. A failed Status may mean either a broken request or messages in the store, so tests
 * that care about the difference also check for ErrFormFailedValidation.
 */
#include "libs/formulate/decoder.h"

#include <gtest/gtest.h>

#include "libs/formulate/encoder.h"
#include "libs/formulate/fixture_test.h"

namespace orvalo::formulate {
namespace {

using fixture::Fixture;

// A body that cannot be parsed is reported by the expectation, but the test goes on with whatever
// was read.
FormValues Form(std::string_view body) {
  FormValues f;
  EXPECT_TRUE(ParseQueryInto(body, f));
  return f;
}

TEST(Decoder, PostedFixtureDecodesToEqualRecord) {
  // What a browser posts for the form of fixture::Filled() (a ticked box posts "on").
  FormValues form = Form(
      "Base.Enabled=on&ServerName=Race+%26+%3CNight%3E&AdminPassword=s3cret&Description=%0Afirst+line+kept%0A"
      "&MaxClients=24&Ballast=12.5&Weather=2&StartTime=2024-03-09T19%3A30&Timeout=90000000000"
      "&Cars=%5B%0A++%22ferrari_296%22%2C%0A++%22bmw_m4%22%0A%5D%0A&Track=imola"
      "&Network.Port=9600&Network.Host=0.0.0.0&Backup.Port=9700&Backup.Host=backup&Token=t0k&Internal=changed");
  Fixture got;
  HTTPDecoder d(form);
  ASSERT_TRUE(d.Decode(got));
  EXPECT_EQ(got, fixture::Filled());
  EXPECT_EQ(got.Internal, "kept") << "a field never shown is never decoded";
  EXPECT_EQ(form["Internal"].size(), 1u) << "and its value is not consumed";
  // Consuming takes the value out of the list, so a decoded field leaves an empty list behind.
  EXPECT_TRUE(form["ServerName"].empty());
}

// Most defaults are neither zero nor empty, so a field left alone can be told from one set to
// zero: "I8=" gives 0, while an absent I8 stays 5.
struct Scalars {
  bool B = false;
  int8_t I8 = 5;
  uint8_t U8 = 5;
  int64_t I64 = 5;
  float F = 0;
  std::string S = "old";
  std::vector<int> L{1};
  Time T = Time::Date(2020, 1, 1, 0, 0, 0, 0, Location::UTC());
};
ORVALO_RECORD(Scalars, ORVALO_FIELD(B), ORVALO_FIELD(I8), ORVALO_FIELD(U8), ORVALO_FIELD(I64), ORVALO_FIELD(F),
              ORVALO_FIELD(S), ORVALO_FIELD(L), ORVALO_FIELD(T));

// error is true for both kinds of failure: "B=true" ends the request, while "I8=x" leaves a
// message on the field. In the bodies "%2B" is a plus sign and a bare '+' is a space, so
// "2024-01-01+10%3A00" fails for lack of the 'T'.
TEST(Decoder, ConversionsTable) {
  struct Case {
    std::string body;
    std::function<void(const Scalars&)> check;
    bool error = false;
  };
  std::vector<Case> cases = {
      {"B=1", [](const Scalars& s) { EXPECT_TRUE(s.B); }},
      {"B=0", [](const Scalars& s) { EXPECT_FALSE(s.B); }},
      {"B=on", [](const Scalars& s) { EXPECT_TRUE(s.B); }},
      {"B=", [](const Scalars& s) { EXPECT_FALSE(s.B); }},
      {"B=true", nullptr, true},
      {"I8=-128&U8=255", [](const Scalars& s) { EXPECT_EQ(s.I8, -128); EXPECT_EQ(s.U8, 255); }},
      {"I8=&U8=", [](const Scalars& s) { EXPECT_EQ(s.I8, 0); EXPECT_EQ(s.U8, 0); }},
      {"I8=%2B7", [](const Scalars& s) { EXPECT_EQ(s.I8, 7); }},
      {"I8=x", nullptr, true},
      {"U8=-1", nullptr, true},
      {"F=0.1", [](const Scalars& s) { EXPECT_EQ(s.F, 0.1f); }},
      {"F=1e", nullptr, true},
      {"S=", [](const Scalars& s) { EXPECT_EQ(s.S, ""); }},
      {"L=", [](const Scalars& s) { EXPECT_TRUE(s.L.empty()); }},
      {"L=%5B2%2C3%5D", [](const Scalars& s) { EXPECT_EQ(s.L, (std::vector<int>{2, 3})); }},
      {"L=%5B", nullptr, true},
      {"T=2024-02-29T23%3A59", [](const Scalars& s) { EXPECT_EQ(s.T, Time::Date(2024, 2, 29, 23, 59, 0, 0, Location::UTC())); }},
      {"T=", [](const Scalars& s) { EXPECT_TRUE(s.T.IsZero()); }},
      {"", [](const Scalars& s) {
         EXPECT_TRUE(s.T.IsZero()) << "an absent time becomes the zero time";
         EXPECT_EQ(s.S, "old");
         EXPECT_EQ(s.I8, 5);
       }},
      {"T=2023-02-29T10%3A00", nullptr, true},
      {"T=2024-01-01+10%3A00", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FormValues form = Form(c.body);
    Scalars s;
    HTTPDecoder d(form);
    auto st = d.Decode(s);
    EXPECT_EQ(!st, c.error) << (st ? "" : st.error().Message());
    // The error cases have no check function, and a failed decode makes no promise about the
    // fields.
    if (c.check && st) c.check(s);
  }
}

// Logs each value it is given as "name:value" and always returns the verdict chosen at
// construction. Validators share the log, which shows the order of calls across fields; it is
// borrowed and must outlive them.
class Record : public Validator {
 public:
  explicit Record(std::string name, std::vector<std::string>* seen, bool ok = false)
      : name_(std::move(name)), seen_(seen), ok_(ok) {}
  ValidatorKey TagName() const override { return name_; }
  std::pair<bool, std::string> Validate(record::Ref v) override {
    seen_->push_back(name_ + ":" + ToString(v));
    return {ok_, name_ + " failed"};
  }

 private:
  std::string name_;
  std::vector<std::string>* seen_;
  bool ok_;
};

struct Validated {
  int8_t Small = 1;
  std::string Name = "old";
  bool Flag = false;
};
// The list on Name contains an unregistered name and an empty one, both of which must be passed
// over without an error.
ORVALO_RECORD(Validated, ORVALO_FIELD(Small).Tag(R"(validators:"a")"),
              ORVALO_FIELD(Name).Tag(R"(validators:"a,missing,,b")"), ORVALO_FIELD(Flag).Tag(R"(validators:"a")"));

TEST(Decoder, ValidationCollectsEveryMessage) {
  std::vector<std::string> seen;
  // Both passes must report the same messages; only the values left in the record differ.
  for (bool set_on_error : {false, true}) {
    SCOPED_TRACE(set_on_error);
    seen.clear();
    FormValues form = Form("Small=3&Name=new&Flag=on");
    Validated v;
    auto store = std::make_shared<MemoryValidationStore>();
    HTTPDecoder d(form);
    d.SetValidationStore(store);
    d.SetValueOnValidationError(set_on_error);
    d.AddValidators({std::make_shared<Record>("a", &seen), std::make_shared<Record>("b", &seen)});
    auto st = d.Decode(v);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrFormFailedValidation));
    // Fields come in declaration order and validators in the order of the tag, so Small is seen
    // before Name, and "a" before "b".
    EXPECT_EQ(seen, (std::vector<std::string>{"a:3", "a:new", "b:new"})) << "\"on\" runs no validator";
    EXPECT_EQ(v.Small, set_on_error ? 3 : 1);
    EXPECT_EQ(v.Name, set_on_error ? "new" : "old");
    // Flag is set in both passes, although its validator would have refused the value.
    EXPECT_TRUE(v.Flag);
    auto errs = store->GetValidationErrors("Name");
    ASSERT_EQ(errs->size(), 2u);
    EXPECT_EQ((*errs)[0].Error, "a failed");
    // The message keeps the rejected text even when the record itself still holds "old".
    EXPECT_EQ(*(*errs)[1].Value.Get<std::string>(), "new");
    // The store got the record, so the form can be shown again with it.
    Validated shown;
    ASSERT_TRUE(store->GetFormValue(record::Ref::Of(shown)));
    EXPECT_EQ(shown.Name, v.Name);
  }
}

// Numbers the field cannot hold are the user's to mend: a message on the
// field, never cut to its width nor a failed request.
TEST(Decoder, NumberTheFieldCannotHoldIsAMessage) {
  struct Case {
    std::string body;
    std::string element, message;
  };
  std::vector<Case> cases = {
      {"I8=300", "I8", "must be between -128 and 127"},
      {"I8=-129", "I8", "must be between -128 and 127"},
      {"U8=256", "U8", "must be between 0 and 255"},
      {"I64=9223372036854775808", "I64", "must be between -9223372036854775808 and 9223372036854775807"},
      {"I8=x", "I8", "must be a whole number"},
      {"I64=12abc", "I64", "must be a whole number"},
      {"I64=1.5", "I64", "must be a whole number"},
      {"U8=-1", "U8", "must be a whole number"},
      {"F=1e", "F", "must be a number"},
      {"I64=" + std::string(65, '9'), "I64", "must be between -9223372036854775808 and 9223372036854775807"},
      {"F=" + std::string(200, 'x'), "F", "must be a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FormValues form = Form(c.body);
    Scalars s;
    auto store = std::make_shared<MemoryValidationStore>();
    HTTPDecoder d(form);
    d.SetValidationStore(store);
    // Writing on error is switched on to show that it does not apply to refused numbers: the
    // fields below keep their defaults.
    d.SetValueOnValidationError(true);
    auto st = d.Decode(s);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrFormFailedValidation));
    EXPECT_EQ(s.I8, 5);
    EXPECT_EQ(s.U8, 5);
    EXPECT_EQ(s.I64, 5);
    EXPECT_EQ(s.F, 0);
    auto errs = store->GetValidationErrors(c.element);
    ASSERT_EQ(errs->size(), 1u);
    EXPECT_EQ((*errs)[0].Error, c.message);
    // Shown again as typed, unless too long to be worth keeping.
    const std::string typed = c.body.substr(c.body.find('=') + 1);
    // The 65 nines are one character over the limit, so only their message is stored. Shorter
    // texts such as "12abc" come back exactly as typed.
    if (typed.size() > 64) {
      EXPECT_FALSE((*errs)[0].Value.HasValue());
    } else {
      EXPECT_EQ(ToString((*errs)[0].Value.ref()), typed);
    }
  }
}

TEST(Decoder, JsonThatDoesNotDecodeIsAMessageOnTheField) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The cases fail at different points: broken syntax, an object where a list belongs, and a list
  // whose element has the wrong type. The 20 million brackets must end in the same message and not
  // exhaust the stack.
  for (const Case& c : std::vector<Case>{
           {"malformed", "[2,"},
           {"another shape", R"({"a":1})"},
           {"wrong element", R"(["x"])"},
           {"nested deep", std::string(20'000'000, '[')},
       }) {
    SCOPED_TRACE(c.name);
    FormValues form;
    // The value is put straight into the map, so the text needs no percent-encoding.
    form["L"] = {c.text};
    form["S"] = {"new"};
    Scalars s;
    auto store = std::make_shared<MemoryValidationStore>();
    HTTPDecoder d(form);
    d.SetValidationStore(store);
    auto st = d.Decode(s);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrFormFailedValidation)) << st.error().Message();
    // The old list survives because the failed text was decoded into a separate object.
    EXPECT_EQ(s.L, (std::vector<int>{1}));
    EXPECT_EQ(s.S, "new") << "the other fields are still decoded";
    auto errs = store->GetValidationErrors("L");
    ASSERT_EQ(errs->size(), 1u);
    EXPECT_EQ((*errs)[0].Error, kInvalidJsonMessage);
    EXPECT_FALSE((*errs)[0].Value.HasValue());
  }
}

struct Row {
  std::string Name;
  int32_t Laps = 0;
};
ORVALO_RECORD(Row, ORVALO_FIELD(Name), ORVALO_FIELD(Laps));

// One decoder fills several records from the same form. Each call takes the first value left under
// a name, so the third finds none and keeps what it had.
TEST(Decoder, RepeatedNamesAreConsumedInPostingOrder) {
  FormValues form = Form("Name=a&Laps=1&Name=b&Laps=2");
  HTTPDecoder d(form);
  Row first, second, third;
  third.Name = "keep";
  ASSERT_TRUE(d.Decode(first));
  ASSERT_TRUE(d.Decode(second));
  ASSERT_TRUE(d.Decode(third));
  EXPECT_EQ(first.Name + second.Name + third.Name, "abkeep");
  // The weights make the order visible: 1 + 2 * 10 is 21, while swapped values would give 12.
  EXPECT_EQ(first.Laps + second.Laps * 10, 21);
  EXPECT_TRUE(form.count("Name")) << "a consumed name stays in the map";
}

// The unprefixed "Name=y" is a decoy that must not be read once the prefix is set. The condition
// hides Laps, so its posted 3 is neither written nor consumed.
TEST(Decoder, HiddenFieldsAndPrefix) {
  FormValues form = Form("T1.Name=x&T1.Laps=3&Name=y");
  HTTPDecoder d(form);
  d.SetElementNamePrefix("T1.");
  d.AddShowCondition("", [](const StructField& f) { return f.Name() != "Laps"; });
  Row r;
  ASSERT_TRUE(d.Decode(r));
  EXPECT_EQ(r.Name, "x");
  EXPECT_EQ(r.Laps, 0);
  EXPECT_EQ(form["T1.Laps"].size(), 1u);
}

struct CustomFields {
  BoolNumber Tick;
  Raw Notes;
  Password Pass;
  bool operator==(const CustomFields&) const = default;
};
ORVALO_RECORD(CustomFields, ORVALO_FIELD(Tick), ORVALO_FIELD(Notes), ORVALO_FIELD(Pass));

// Notes takes text that is not valid JSON and keeps it as typed. Encoding the same record
// afterwards shows that the decoded values come back in the form's HTML.
TEST(Decoder, SelfDecodingTypes) {
  FormValues form = Form("Tick=on&Notes=%5Bnot+json&Pass=pw");
  CustomFields c;
  HTTPDecoder d(form);
  ASSERT_TRUE(d.Decode(c));
  EXPECT_TRUE(c.Tick.Bool());
  EXPECT_EQ(c.Notes.Text(), "[not json");
  EXPECT_EQ(c.Pass, "pw");
  std::string html;
  HTMLEncoder e(html, nullptr);
  ASSERT_TRUE(e.Encode(c));
  EXPECT_NE(html.find(R"(<input type="checkbox" name="Tick" id="Tick" checked="checked"/>)"), std::string::npos);
  EXPECT_NE(html.find(R"(<textarea name="Notes" id="Notes">[not json</textarea>)"), std::string::npos);
  EXPECT_NE(html.find(R"(<input type="password" name="Pass" id="Pass" value="pw"/>)"), std::string::npos);
}

// A plain integer has no fields to fill, so decoding throws instead of returning an error Status.
TEST(Decoder, TargetMustBeRecord) {
  FormValues form;
  HTTPDecoder d(form);
  int32_t n = 0;
  EXPECT_THROW((void)d.Decode(n), std::logic_error);
}

}  // namespace
}  // namespace orvalo::formulate
