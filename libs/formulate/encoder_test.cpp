/*
 * Checks the HTML form encoder from the outside: records are declared with tags, encoded, and the
 * text compared with exact strings, fragments or golden files. Most encoder tests go through
 * EncodeHTML, which builds an encoder over a local string, lets a callback configure it and then
 * encodes; tests that expect an error or an exception drive HTMLEncoder directly. The last tests
 * follow a posted request through Formulate, from body to decoded record, validation messages and
 * re-rendered page, and through ParseRequestForm alone. The record types and their registrations
 * must stand before the tests that encode them.
 */
#include "libs/formulate/encoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "libs/formulate/decorators/bootstrap.h"
#include "libs/formulate/fixture_test.h"

namespace orvalo::formulate {
namespace {

using fixture::Fixture;

// Returns the stored text for a golden file, or an empty string when it can't be opened, so a
// missing file shows up as a mismatch. In update mode the new text is written first and then read
// back, which makes the comparison pass.
std::string Golden(const std::string& name, const std::string& got) {
  const char* src = std::getenv("ORVALO_SOURCE_DIR");
  std::string path = std::string(src ? src : ".") + "/libs/formulate/testdata/" + name;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened again for reading.
  if (std::getenv("ORVALO_UPDATE_GOLDEN")) std::ofstream(path) << got;
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Encodes v with a fresh encoder and returns whatever was written. A failed encode is reported
// through EXPECT_TRUE, which doesn't stop the test, so the caller still gets the partial or empty
// text.
template <typename T>
std::string EncodeHTML(T& v, std::shared_ptr<Decorator> d = nullptr, bool format = false,
                       std::function<void(HTMLEncoder&)> setup = {}) {
  std::string out;
  HTMLEncoder e(out, nullptr, std::move(d));
  e.SetFormat(format);
  // Runs before Encode, so a prefix or validation store set by the callback is in place for the
  // whole form.
  if (setup) setup(e);
  auto s = e.Encode(v);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
  return out;
}

TEST(Encoder, FixtureMatchesGoldenFiles) {
  Fixture f = fixture::Filled();
  // The record is rendered twice, once as the result and once as the text to store in update mode,
  // so this also relies on encoding leaving the record's output unchanged.
  EXPECT_EQ(EncodeHTML(f, nullptr, true), Golden("fixture.html", EncodeHTML(f, nullptr, true)));
  auto bs = std::make_shared<decorators::BootstrapDecorator>();
  std::string got = EncodeHTML(f, bs, true);
  EXPECT_EQ(got, Golden("fixture_bootstrap.html", got));
}

struct Port {
  int32_t Port = 0;
};
ORVALO_RECORD(Port, ORVALO_FIELD(Port));
struct Shape {
  std::string Name;
  Port Network;
};
// The name tag changes only the legend shown to the user. Element names are still built from the
// field name, which is why the test below finds Network.Port and not Network Settings.
ORVALO_RECORD(Shape, ORVALO_FIELD(Name).Tag(R"(help:"Your name")"),
              ORVALO_FIELD(Network).Tag(R"(name:"Network Settings")"));

// Pins the exact nesting: the root fieldset has no legend, the nested record gets one, and the
// help div is written even when the help text is empty.
TEST(Encoder, ShapeOfNestedRecord) {
  Shape s;
  EXPECT_EQ(EncodeHTML(s),
            "<div><fieldset>"
            "<div><label for=\"Name\">Name</label><div><input type=\"text\" name=\"Name\" id=\"Name\" value=\"\"/>"
            "<div>Your name</div></div></div>"
            "<fieldset><legend>Network Settings</legend>"
            "<div><label for=\"Network.Port\">Port</label><div>"
            "<input type=\"number\" name=\"Network.Port\" id=\"Network.Port\" value=\"0\"/><div></div></div></div>"
            "</fieldset></fieldset></div>");
  // The prefix brings its own dot because it is joined to the element name without a separator:
  // "P1." and "Network.Port" give "P1.Network.Port".
  std::string prefixed = EncodeHTML(s, nullptr, false, [](HTMLEncoder& e) { e.SetElementNamePrefix("P1."); });
  EXPECT_NE(prefixed.find("name=\"P1.Network.Port\""), std::string::npos);
}

struct Hidden {
  std::string A;
  int32_t B = 7;
  Port Nested;
};
ORVALO_RECORD(Hidden, ORVALO_FIELD(A).Tag(R"(type:"hidden")"), ORVALO_FIELD(B).Tag(R"(type:"hidden")"),
              ORVALO_FIELD(Nested).Tag(R"(show:"never")"));

// Fields tagged hidden are written without a label or wrapping divs, while a field whose show
// condition fails leaves no trace, not even its legend.
TEST(Encoder, HiddenFieldsAndEmptyRecords) {
  Hidden h;
  std::string out;
  HTMLEncoder e(out, nullptr);
  // The key matches the show tag of Nested. One condition returning false is enough to hide a
  // field.
  e.AddShowCondition("never", [](const StructField&) { return false; });
  ASSERT_TRUE(e.Encode(h));
  EXPECT_EQ(out,
            "<div><fieldset><input type=\"hidden\" name=\"A\" id=\"A\" value=\"\"/>"
            "<input type=\"number\" name=\"B\" id=\"B\" value=\"7\"/></fieldset></div>");

  Port p;
  std::string all_hidden;
  HTMLEncoder e2(all_hidden, nullptr);
  // Drops the only field of Port. The expected text shows that a record with nothing left to show
  // loses its fieldset too and keeps just the outer div.
  e2.AddGlobalShowCondition([](const StructField& f) { return f.Name() != "Port"; });
  ASSERT_TRUE(e2.Encode(p));
  EXPECT_EQ(all_hidden, "<div></div>");
}

// Each default is picked for its text form. 0.1f is widened to double before printing, hence
// 0.10000000149011612, and the list has no input of its own, so it appears as indented JSON in a
// text area.
struct Kinds {
  float F32 = 0.1f;
  int64_t I = -3;
  std::vector<std::string> L{"a", "b"};
  std::string Dash;
  std::string Area = "\nx<y";
  Email Mail;
  URL Link;
};
// "True" differs from the "true" that Required() compares with, so Area gets no required
// attribute. On Link the type tag overrides the "url" input type of its marker type.
ORVALO_RECORD(Kinds, ORVALO_FIELD(F32), ORVALO_FIELD(I), ORVALO_FIELD(L), ORVALO_FIELD(Dash).Tag(R"(name:"-")"),
              ORVALO_FIELD(Area).Tag(R"(elem:"textarea" required:"True")"), ORVALO_FIELD(Mail),
              ORVALO_FIELD(Link).Tag(R"(type:"text")"));

// HTML parsers drop one newline directly after an opening textarea tag. The expected text for Area
// therefore has two: the first is lost in parsing and the second is the value's own.
TEST(Encoder, ElementsByKind) {
  Kinds k;
  std::string out = EncodeHTML(k);
  for (const char* want : {
           R"(<input type="number" name="F32" id="F32" value="0.10000000149011612" step="any"/>)",
           R"(<input type="number" name="I" id="I" value="-3"/>)",
           "<textarea name=\"L\" id=\"L\">[\n  &#34;a&#34;,\n  &#34;b&#34;\n]\n</textarea>",
           R"(<label for="Dash"></label>)",
           "<textarea name=\"Area\" id=\"Area\">\n\nx&lt;y</textarea>",
           R"(<input type="email" name="Mail" id="Mail" value=""/>)",
           R"(<input type="text" name="Link" id="Link" value=""/>)",
       }) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\nin\n" << out;
  }
}

// A list that is also a select: the vector holds the chosen values and the Select overrides
// describe the choices.
struct Multi : std::vector<std::string>, Select {
  bool SelectMultiple() const override { return true; }
  std::vector<Option> SelectOptions() const override {
    std::vector<Option> o{Option::Of(std::string("a"), "A"), Option::Of(std::string("b"), "B"),
                          Option::Of(std::string("c"), "C")};
    o[2].Disabled = true;
    // Checked preselects this option although "c" is not among the selected values, and being
    // disabled doesn't prevent that.
    o[2].Checked = true;
    o[0].Attr.push_back({"", "data-k", "1"});
    return o;
  }
  // Converts to the vector base, so the caller gets a copy of the list and not a reference into
  // this object.
  std::vector<std::string> SelectedValues() const override { return *this; }
};
inline Status OrvaloToJson(const Multi& v, record::JsonWriter& w) {
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
  return Ok();
}
// Accepts any JSON and leaves the value as it was; the test using this type only encodes.
inline Status OrvaloFromJson(Multi&, const record::Json&) { return Ok(); }
// Deriving from Select is not enough by itself. This stores the conversion to Select under the
// type's descriptor, where HooksFor looks it up.
ORVALO_FORM_ELEMENT(Multi);
struct WithSelect {
  Multi Cars;
  fixture::TrackChoice Track;
};
ORVALO_RECORD(WithSelect, ORVALO_FIELD(Cars), ORVALO_FIELD(Track).Tag(R"(attrs:"class=TrackSelector")"));

// The two selects differ in attribute order. Cars has no attrs tag and keeps the order in which
// its attributes were added, with the decorator's class last. Track has one, so AddNodeAttributes
// sorts its attributes by key, and the decorator then appends form-control to the class already
// there.
TEST(Encoder, SelectsGroupAndPreselect) {
  WithSelect w;
  w.Cars.push_back("b");
  w.Track = fixture::TrackChoice("spa");
  auto bs = std::make_shared<decorators::BootstrapDecorator>();
  std::string out = EncodeHTML(w, bs);
  EXPECT_NE(out.find(R"(<select name="Cars" id="Cars" multiple="" class="form-control">)"
                     R"(<option value="a" data-k="1">A</option><option value="b" selected="">B</option>)"
                     R"(<option value="c" disabled="" selected="">C</option></select>)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"(<select class="TrackSelector form-control" id="Track" name="Track">)"
                     R"(<option value="spa" selected="">Spa</option>)"
                     R"(<optgroup label="Italy"><option value="monza">Monza</option>)"
                     R"(<option value="imola">Imola</option></optgroup></select>)"),
            std::string::npos)
      << out;
}

// Messages are stored under the element name, joined with ", " in the order they were added, and
// placed between the input and the help div. Without messages that extra div is absent, as
// ShapeOfNestedRecord shows.
TEST(Encoder, MessagesFromStoreAndClearing) {
  Shape s;
  auto store = std::make_shared<MemoryValidationStore>();
  ASSERT_TRUE(store->AddValidationError("Network.Port", {"too low", {}}));
  ASSERT_TRUE(store->AddValidationError("Network.Port", {"not free", {}}));
  std::string out = EncodeHTML(s, nullptr, false, [&](HTMLEncoder& e) { e.SetValidationStore(store); });
  EXPECT_NE(out.find(R"(value="0"/><div>too low, not free</div><div></div>)"), std::string::npos) << out;
  EXPECT_TRUE(store->GetValidationErrors("Network.Port")->empty()) << "Encode clears the messages";
}

TEST(Encoder, RefusesNonRecordsAndIdAttributes) {
  int32_t n = 0;
  std::string out;
  HTMLEncoder e(out, nullptr);
  auto s = e.Encode(n);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "formulate: encode expects a struct value, got: int32");

  // An empty optional is refused under its own type name, *Port, instead of being treated as a
  // Port with default values.
  std::optional<Port> empty;
  std::string out2;
  HTMLEncoder e2(out2, nullptr);
  EXPECT_EQ(e2.Encode(empty).error().Message(), "formulate: encode expects a struct value, got: *Port");
}

struct IdAttr {
  std::string A;
};
ORVALO_RECORD(IdAttr, ORVALO_FIELD(A).Tag(R"(attrs:"id=x")"));

// The exception comes from AddNodeAttributes and passes through Encode, so a bad attrs tag is not
// reported through the returned status like a wrong value is.
TEST(Encoder, IdAttributeIsAProgrammingError) {
  IdAttr a;
  std::string out;
  HTMLEncoder e(out, nullptr);
  EXPECT_THROW((void)e.Encode(a), std::logic_error);
}

struct Account {
  std::string Name;
  Password Pass;
};
ORVALO_RECORD(Account, ORVALO_FIELD(Name), ORVALO_FIELD(Pass).Tag(R"(validators:"nonempty")"));

// Its tag name must equal the word in the validators tag of Account::Pass. The kind is tested
// before GetString is called, so a value of another kind is rejected without being read as text.
class NonEmpty : public Validator {
 public:
  ValidatorKey TagName() const override { return "nonempty"; }
  std::pair<bool, std::string> Validate(record::Ref v) override {
    if (v.kind() == record::Kind::kString && !v.GetString().empty()) return {true, ""};
    return {false, "must not be empty"};
  }
};

// Runs one record through four requests in turn: a rejected post, an accepted one, a malformed one
// and a GET. The record and the request are reused, so the order of the steps matters.
TEST(Formulate, RejectedPostComesBackWithValuesAndMessages) {
  auto enc = [](httpd::Request& r, std::string& out) { return std::make_unique<HTMLEncoder>(out, &r); };
  auto dec = [](httpd::Request&, FormValues& form) {
    auto d = std::make_unique<HTTPDecoder>(form);
    d->AddValidators({std::make_shared<NonEmpty>()});
    return d;
  };
  httpd::Request r;
  r.method = "POST";
  r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  // In this encoding "+" is a space and %26 is "&", so Name decodes to "Ann & Bo". Pass is posted
  // but empty, which triggers the validator.
  r.body = "Name=Ann+%26+Bo&Pass=";
  Account a;
  auto res = Formulate(r, record::Ref::Of(a), enc, dec);
  ASSERT_TRUE(res.status);
  EXPECT_FALSE(res.passed);
  // Name is written into the record although Pass failed, which lets the page come back with what
  // the user typed.
  EXPECT_EQ(a.Name, "Ann & Bo");
  EXPECT_NE(res.html.find(R"(value="Ann &amp; Bo")"), std::string::npos);
  EXPECT_NE(res.html.find("<div>must not be empty</div>"), std::string::npos);

  r.body = "Name=Cy&Pass=x";
  res = Formulate(r, record::Ref::Of(a), enc, dec);
  EXPECT_TRUE(res.passed);
  EXPECT_EQ(res.html.find("must not be empty"), std::string::npos);

  // "%zz" is not a valid escape. This counts as a failed request and not as a failed validation:
  // the status is an error and no page is produced.
  r.body = "Name=%zz";
  res = Formulate(r, record::Ref::Of(a), enc, dec);
  EXPECT_FALSE(res.status);
  EXPECT_TRUE(res.html.empty());

  // The body still holds the malformed text, so a non-empty page shows that it doesn't stop a GET.
  // Merely showing the form never counts as passed.
  r.method = "GET";
  res = Formulate(r, record::Ref::Of(a), enc, dec);
  EXPECT_FALSE(res.passed);
  EXPECT_FALSE(res.html.empty());
}

// Body values come before query values under the same name, so "a" yields 1, + and then q. A key
// without "=" gets an empty value, and "=e" is kept under the empty name.
TEST(ParseRequestForm, BodyBeforeQuery) {
  httpd::Request r;
  r.method = "POST";
  r.raw_query = "a=q&b=2";
  r.body = "a=1&a=%2B&c&=e";
  auto f = ParseRequestForm(r);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["a"], (std::vector<std::string>{"1", "+", "q"}));
  EXPECT_EQ((*f)["c"], (std::vector<std::string>{""}));
  EXPECT_EQ((*f)[""], (std::vector<std::string>{"e"}));
  // With a multipart type the same body is no longer read as URL-encoded pairs, so only the
  // query's "a" remains.
  r.headers.Set("Content-Type", "multipart/form-data; boundary=x");
  f = ParseRequestForm(r);
  EXPECT_EQ((*f)["a"], (std::vector<std::string>{"q"}));
}

}  // namespace
}  // namespace orvalo::formulate
