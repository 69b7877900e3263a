/*
 * Tests the form elements in both directions: the markup they build and the values they read back
 * from a posted form. Elements are built either through the form engine or alone, and the markup
 * is parsed into nodes again so that checks look at elements and attributes instead of raw text.
 * Round trips go from value to markup, to the form a browser would post, to a second value that
 * starts out different. Where the page's script would fill in or add an input, the test sets that
 * form value itself.
 */
#include "pkg/formhelpers/elems/elems.h"

#include <gtest/gtest.h>

#include <functional>

#include "libs/formulate/decorators/bootstrap.h"
#include "libs/htmlutil/htmlutil.h"
#include "libs/record/json.h"
#include "pkg/formhelpers/decorator.h"

namespace orvalo::formhelpers::elems {
namespace {

using formulate::FormValues;
using formulate::Node;
using formulate::StructField;

// ---- helpers ----

// Markup parsed back into nodes, kept alive with their arena.
struct Parsed {
  // Must stay declared before root, whose initialiser allocates from the arena.
  htmlutil::Arena arena;
  Node* root = arena.Element("div");
};

// The nodes belong to the returned object, so it has to be kept for as long as any pointer into
// the tree is used.
std::unique_ptr<Parsed> Parse(const std::string& html) {
  auto p = std::make_unique<Parsed>();
  EXPECT_TRUE(htmlutil::RenderHTMLToNode(html, p->root));
  return p;
}

// Visits a node before its children and so goes in document order. The starting node is not
// visited, and text nodes are skipped.
void Walk(const Node* n, const std::function<void(const Node*)>& f) {
  for (const Node* c = n->FirstChild; c; c = c->NextSibling) {
    if (c->Type != htmlutil::NodeType::kElement) continue;
    f(c);
    Walk(c, f);
  }
}

bool HasClass(const Node* n, std::string_view cls) {
  // Blanks on both sides make this a whole-word search: "tabs" is found in "tabs tabs-dynamic" but
  // not in "tabs-dynamic" alone.
  std::string classes = " " + n->GetAttr("class") + " ";
  return classes.find(" " + std::string(cls) + " ") != std::string::npos;
}

std::vector<const Node*> ByClass(const Node* root, std::string_view cls) {
  std::vector<const Node*> out;
  Walk(root, [&](const Node* n) {
    if (HasClass(n, cls)) out.push_back(n);
  });
  return out;
}

// Returns the first match in document order, or null if there is none. The walk can't be stopped
// early, hence the test of found.
const Node* ById(const Node* root, std::string_view id) {
  const Node* found = nullptr;
  Walk(root, [&](const Node* n) {
    if (!found && n->GetAttr("id") == id) found = n;
  });
  return found;
}

std::string Text(const Node* n) {
  std::string out;
  for (const Node* c = n->FirstChild; c; c = c->NextSibling) {
    // Text inside nested elements is included, joined without separators.
    out += c->Type == htmlutil::NodeType::kText ? c->Data : Text(c);
  }
  return out;
}

std::vector<std::string> AttrKeys(const Node* n) {
  std::vector<std::string> keys;
  for (const auto& a : n->Attr) keys.push_back(a.Key);
  return keys;
}

// What a browser posts for the markup, in document order: inputs with their
// value (a ticked box "on", an unticked one nothing), the selected option.
FormValues Post(const Node* root) {
  // Values are appended, so inputs that share a name keep their order in one list.
  FormValues form;
  Walk(root, [&](const Node* n) {
    std::string name = n->GetAttr("name");
    if (name.empty()) return;
    if (n->Data == "input") {
      if (n->GetAttr("type") == "checkbox") {
        if (n->FindAttr("checked")) form[name].push_back("on");
        return;
      }
      form[name].push_back(n->GetAttr("value"));
    } else if (n->Data == "select") {
      for (const Node* o = n->FirstChild; o; o = o->NextSibling) {
        // Only an option marked as selected is taken. A browser would fall back to the first
        // option of a plain select, so a missing mark shows up here as a missing value.
        if (o->Type == htmlutil::NodeType::kElement && o->FindAttr("selected")) form[name].push_back(o->GetAttr("value"));
      }
    } else if (n->Data == "textarea") {
      form[name].push_back(Text(n));
    }
  });
  return form;
}

// One element built on its own, as the encoder would call it for a field.
template <typename E>
std::string BuildOne(E& e, std::string_view key, const StructField& field = {},
                     formulate::Decorator* d = nullptr) {
  // The arena lives only for this call, so the nodes are rendered to text before it ends.
  htmlutil::Arena arena;
  Node* wrapper = arena.Element("div");
  // Stands in when the caller passes no decorator, which keeps Bootstrap classes out of the
  // markup.
  formulate::Decorator none;
  Status s = e.BuildFormElement(key, wrapper, field, d ? *d : none);
  EXPECT_TRUE(s) << (s ? "" : s.error().Message());
  std::string out;
  for (const Node* c = wrapper->FirstChild; c; c = c->NextSibling) out += htmlutil::Render(c);
  return out;
}

// A decorator that counts its calls, to see which hooks an element uses.
struct CountingDecorator : formulate::decorators::BootstrapDecorator {
  // Counts the five field hooks overridden below and then passes on to Bootstrap, so the markup
  // still gets its classes. Calls to other hooks are not noticed.
  int calls = 0;
  std::vector<std::string> hooks;
  void CheckboxField(Node* n, const StructField& f) override { Note("CheckboxField"); BootstrapDecorator::CheckboxField(n, f); }
  void NumberField(Node* n, const StructField& f) override { Note("NumberField"); BootstrapDecorator::NumberField(n, f); }
  void SelectField(Node* n, const StructField& f) override { Note("SelectField"); BootstrapDecorator::SelectField(n, f); }
  void TextField(Node* n, const StructField& f) override { Note("TextField"); BootstrapDecorator::TextField(n, f); }
  void TimeField(Node* n, const StructField& f) override { Note("TimeField"); BootstrapDecorator::TimeField(n, f); }
  void Note(std::string h) {
    ++calls;
    hooks.push_back(std::move(h));
  }
};

DualRangeInput Range(double lo, double hi, double step, double min_sel, double max_sel) {
  DualRangeInput r;
  r.MinRange = lo;
  r.MaxRange = hi;
  r.Step = step;
  r.MinSelectedValue = min_sel;
  r.MaxSelectedValue = max_sel;
  return r;
}

// Paris is one hour ahead of UTC in March before summer time, so this is 20:05 UTC. Expected
// values below use both forms.
Time Paris2105() {
  auto paris = Location::Load("Europe/Paris");
  EXPECT_TRUE(paris);
  return Time::Date(2026, 3, 3, 21, 5, 0, 0, *paris);
}

// ---- a form holding every element, through the form engine ----

struct EventForm {
  std::string Name;
  LocalTime Start;
  RaceLength<> Length;
  OptionalString<> Password;
  DualRangeInput Ballast;
  Recaptcha Captcha;
  bool operator==(const EventForm&) const = default;
};
ORVALO_RECORD(EventForm, ORVALO_FIELD(Name), ORVALO_FIELD(Start), ORVALO_FIELD(Length),
              ORVALO_FIELD(Password).Tag(R"(type:"password")"), ORVALO_FIELD(Ballast), ORVALO_FIELD(Captcha));

// Sends one form with each element through encode, post and decode, to show that the names written
// by the markup are the names the decoders look for.
TEST(Elements, AFormOfEveryElementSurvivesEncodeAndPost) {
  EventForm in;
  in.Name = "Sunday cup";
  in.Start = Paris2105();
  in.Length = {25, true};
  in.Password = OptionalString<>("s3cret");
  in.Ballast = Range(0, 1, 0.01, 0.25, 0.75);
  in.Captcha = Recaptcha("site-key");

  std::string html;
  formulate::HTMLEncoder enc(html, nullptr, std::make_shared<formulate::decorators::BootstrapDecorator>());
  ASSERT_TRUE(enc.Encode(in));
  auto page = Parse(html);

  // Each element stands in its field's wrapper, under the field's element name.
  EXPECT_TRUE(ById(page->root, "StartTime"));
  EXPECT_TRUE(ById(page->root, "Length-type"));
  EXPECT_TRUE(ById(page->root, "Password.Value"));
  // The type comes from the tag on the form's field, so the tag reaches the text input built
  // inside the element.
  EXPECT_EQ(ById(page->root, "Password.Value")->GetAttr("type"), "password");
  EXPECT_TRUE(ById(page->root, "Ballast.Min"));
  EXPECT_EQ(ByClass(page->root, "g-recaptcha").size(), 1u);

  FormValues form = Post(page->root);
  // The markup leaves this hidden input empty, and an empty zone is read as UTC. Without this line
  // the zone and the moment of Start would both come out wrong.
  form["StartTimezone"] = {"Europe/Paris"};  // the page script's part
  form["g-recaptcha-response"] = {"token-1"};
  form["Ballast.Min"] = {"0.5"};  // moved handles are not read back

  EventForm out;
  // The form brings back only the token; the site key has to be set by whoever decodes, and it
  // must survive the decoding.
  out.Captcha = Recaptcha("site-key");
  formulate::HTTPDecoder dec(form);
  ASSERT_TRUE(dec.Decode(out));
  EXPECT_EQ(out.Name, "Sunday cup");
  EXPECT_TRUE(out.Start.Equal(in.Start));
  EXPECT_EQ(out.Start.Loc(), in.Start.Loc());
  EXPECT_EQ(out.Length, in.Length);
  EXPECT_EQ(out.Password, in.Password);
  // The markup posted both handles and one was changed above, yet the decoded value is still the
  // default.
  EXPECT_EQ(out.Ballast, DualRangeInput{});
  EXPECT_EQ(out.Captcha.SiteKey, "site-key");
  EXPECT_EQ(out.Captcha.Token, "token-1");
}

// Pins the stored text of each element, including member order and the closing newline, because
// saved data depends on it. An unset password is stored as null under T, and the captcha is an
// empty object although key and token are both set.
TEST(Elements, StoredJSONOfEachElement) {
  EventForm in;
  in.Start = LocalTime(Time::Date(2026, 3, 3, 21, 5, 0, 0, Location::UTC()));
  in.Length = {45, false};
  in.Ballast = Range(0, 1, 0.01, 0.25, 0.75);
  in.Captcha = Recaptcha("site-key");
  in.Captcha.Token = "t";
  auto json = record::Encode(in);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"({"Name":"","Start":"2026-03-03T21:05:00Z","Length":{"Length":45,"IsLaps":false},"Password":{"T":null},)"
            R"("Ballast":{"MinRange":0,"MaxRange":1,"Step":0.01,"MinSelectedValue":0.25,"MaxSelectedValue":0.75},)"
            R"("Captcha":{}})"
            "\n");

  // Set only now, so that the expected text above covers the null case and the round trip covers a
  // string.
  in.Password = OptionalString<>("x");
  EventForm back;
  ASSERT_TRUE(record::Decode(*record::Encode(in), back));
  EXPECT_TRUE(back.Start.Equal(in.Start));
  EXPECT_EQ(back.Length, in.Length);
  EXPECT_EQ(back.Password, in.Password);
  EXPECT_EQ(back.Ballast, in.Ballast);
  EXPECT_EQ(back.Captcha, Recaptcha());  // neither key nor token is stored
}

// ---- DualRangeInput ----

TEST(DualRangeInput, BlockWithTwoRangeInputsAndShortestNumbers) {
  DualRangeInput r = Range(0, 1, 0.01, 0.2, 0.9);
  CountingDecorator d;
  auto p = Parse(BuildOne(r, "Ballast", {}, &d));
  // No counted field hook ran, so the block looks the same under any decorator.
  EXPECT_EQ(d.calls, 0);

  const Node* block = p->root->FirstChild;
  ASSERT_TRUE(block);
  EXPECT_EQ(block->GetAttr("class"), "dual-range");
  EXPECT_EQ(block->GetAttr("id"), "Ballast");
  std::vector<std::string> order;
  // The template's line breaks become text nodes between the elements, so only elements are
  // collected.
  for (const Node* c = block->FirstChild; c; c = c->NextSibling) {
    if (c->Type == htmlutil::NodeType::kElement) order.push_back(c->GetAttr("class"));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"min-selected-val", "max-selected-val", "dual-range-input"}));
  EXPECT_EQ(Text(ByClass(block, "min-selected-val")[0]), "0.2");
  EXPECT_EQ(Text(ByClass(block, "max-selected-val")[0]), "0.9");

  struct Want {
    const char* id;
    const char* value;
  };
  // Both inputs carry the same limits and step; only name, id and value tell them apart.
  for (Want w : {Want{"Ballast.Min", "0.2"}, Want{"Ballast.Max", "0.9"}}) {
    const Node* in = ById(block, w.id);
    ASSERT_TRUE(in) << w.id;
    EXPECT_EQ(in->Parent->GetAttr("class"), "dual-range-input");
    EXPECT_EQ(in->GetAttr("type"), "range");
    EXPECT_EQ(in->GetAttr("name"), w.id);
    EXPECT_EQ(in->GetAttr("min"), "0");
    EXPECT_EQ(in->GetAttr("max"), "1");
    EXPECT_EQ(in->GetAttr("step"), "0.01");
    EXPECT_EQ(in->GetAttr("value"), w.value);
  }

  // Very large and very small numbers, which shortest formatting would often write with an
  // exponent. 1e21 must come out as a 1 with 21 zeros, and 1e-7 as 0.0000001.
  DualRangeInput big = Range(-1000000, 1e21, 0.5, 1e-7, 12345678.5);
  auto q = Parse(BuildOne(big, "B"));
  EXPECT_EQ(ById(q->root, "B.Min")->GetAttr("max"), "1000000000000000000000");
  EXPECT_EQ(ById(q->root, "B.Min")->GetAttr("min"), "-1000000");
  EXPECT_EQ(ById(q->root, "B.Min")->GetAttr("value"), "0.0000001");
  EXPECT_EQ(ById(q->root, "B.Max")->GetAttr("value"), "12345678.5");
}

TEST(DualRangeInput, KeyIsEscapedInMarkup) {
  DualRangeInput r = Range(0, 1, 1, 0, 1);
  std::string html = BuildOne(r, "a\"><script>x</script>");
  EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
  auto p = Parse(html);
  // Finding the input by the original key shows that the odd characters were escaped and come back
  // on parsing, not removed.
  EXPECT_TRUE(ById(p->root, "a\"><script>x</script>.Min"));
}

// ---- LocalTime ----

TEST(LocalTime, LocalFormatSpanInTheTimesOwnZone) {
  // The three times cover the edges of the 12-hour clock: 21:05 is 9:05 PM, five past midnight is
  // 12:05 AM, and half past noon is 12:30 PM.
  EXPECT_EQ(LongForm(Paris2105()), "Tuesday, March 3, 2026 9:05 PM (CET)");
  EXPECT_EQ(LongForm(Time::Date(2024, 1, 7, 0, 5, 0, 0, Location::UTC())), "Sunday, January 7, 2024 12:05 AM (UTC)");
  EXPECT_EQ(LongForm(Time::Date(2024, 7, 1, 12, 30, 0, 0, Location::UTC())), "Monday, July 1, 2024 12:30 PM (UTC)");
  // The attribute the script reads is in UTC, 20:05, while the tooltip and the visible text keep
  // the time's own zone, 21:05.
  EXPECT_EQ(LocalFormat(Paris2105()),
            R"x(<span class="time-local" data-toggle="tooltip" data-time="2026-03-03T20:05:00Z" )x"
            R"x(title="Translated to your timezone from Tuesday, March 3, 2026 9:05 PM (CET)">)x"
            "Tuesday, March 3, 2026 9:05 PM (CET)</span>");
}

TEST(LocalTime, ComboShowsTheTimeAndDateInItsOwnZone) {
  LocalTime t(Paris2105());
  auto p = Parse(BuildOne(t, "Start"));
  const Node* combo = p->root->FirstChild;
  ASSERT_TRUE(combo);
  EXPECT_EQ(combo->GetAttr("class"), "datetime-combo");

  std::vector<const Node*> kids;
  for (const Node* c = combo->FirstChild; c; c = c->NextSibling) {
    if (c->Type == htmlutil::NodeType::kElement) kids.push_back(c);
  }
  // The order is fixed: the hidden value block, the time input, the date input, then the zone
  // input. The indexes below depend on it.
  ASSERT_EQ(kids.size(), 4u);
  EXPECT_EQ(kids[0]->GetAttr("class"), "datetime-combo-value d-none");
  const Node* span = kids[0]->FirstChild;
  ASSERT_TRUE(span);
  EXPECT_EQ(span->Data, "span");
  EXPECT_EQ(span->GetAttr("class"), "time-local");
  EXPECT_EQ(span->GetAttr("data-time"), "2026-03-03T20:05:00Z");

  struct Want {
    const char* type;
    const char* name;
    const char* value;
  };
  Want wants[] = {{"time", "StartTime", "21:05"}, {"date", "StartDate", "2026-03-03"}};
  for (size_t i = 0; i < 2; ++i) {
    // Skips the value block at index 0, so the time input is kids[1] and the date input kids[2].
    const Node* in = kids[i + 1];
    EXPECT_EQ(in->GetAttr("type"), wants[i].type);
    EXPECT_EQ(in->GetAttr("class"), "form-control");
    EXPECT_EQ(in->GetAttr("name"), wants[i].name);
    EXPECT_EQ(in->GetAttr("id"), wants[i].name);
    EXPECT_EQ(in->GetAttr("value"), wants[i].value);
  }
  EXPECT_EQ(kids[3]->GetAttr("type"), "hidden");
  EXPECT_EQ(kids[3]->GetAttr("name"), "StartTimezone");
  EXPECT_EQ(kids[3]->GetAttr("class"), "datetime-combo-timezone");
}

TEST(LocalTime, ZeroTimeShowsEmptyInputsAndNoValueBlock) {
  LocalTime zero;
  auto p = Parse(BuildOne(zero, "Start"));
  EXPECT_TRUE(ByClass(p->root, "datetime-combo-value").empty());
  EXPECT_TRUE(ByClass(p->root, "time-local").empty());
  // The attribute must be absent altogether, which FindAttr can tell; GetAttr would not show the
  // difference from an empty value.
  EXPECT_FALSE(ById(p->root, "StartTime")->FindAttr("value"));
  EXPECT_FALSE(ById(p->root, "StartDate")->FindAttr("value"));
}

TEST(LocalTime, DecodesInTheBrowsersZone) {
  Location local = Location::Local();
  struct Case {
    const char* zone;
    Location want;
  };
  // A known zone name is used, an empty one means UTC, and whatever else is posted falls back to
  // the server's own zone instead of failing.
  Case cases[] = {
      {"Europe/Paris", *Location::Load("Europe/Paris")},
      {"", Location::UTC()},
      {"Mars/Olympus_Mons", local},  // not in the database: the server's zone
      {"../../../../etc/passwd", local},
      {"/usr/share/zoneinfo/Asia/Tokyo", local},  // a path is never opened
      {"Europe/Paris/../../Asia/Tokyo", local},
  };
  for (const auto& c : cases) {
    FormValues form{{"StartTime", {"21:05"}}, {"StartDate", {"2026-03-03"}}, {"StartTimezone", {c.zone}}};
    LocalTime t;
    auto r = t.DecodeFormValue(form, "Start", {});
    ASSERT_TRUE(r) << c.zone;
    // The inner value reports that the field was set, apart from the outer result that reports
    // failure.
    EXPECT_TRUE(*r);
    EXPECT_EQ(t.Loc(), c.want) << c.zone;
    EXPECT_TRUE(t.Equal(Time::Date(2026, 3, 3, 21, 5, 0, 0, c.want))) << c.zone << " " << t.RFC3339();
    // Decoding takes the values out of the form but leaves the names, so the lists must be empty,
    // not gone. The tests with repeated rows build on this.
    for (const auto& [name, values] : form) EXPECT_TRUE(values.empty()) << name << " not consumed";
  }
}

TEST(LocalTime, EmptyDateOrTimeIsTheZeroTime) {
  for (auto [clock, date] : {std::pair{"", "2026-03-03"}, std::pair{"21:05", ""}, std::pair{"", ""}}) {
    FormValues form{{"StartTime", {clock}}, {"StartDate", {date}}, {"StartTimezone", {"Europe/Paris"}}};
    // Starts with a real time, so an element that merely left its value alone would fail the
    // check.
    LocalTime t(Paris2105());
    auto r = t.DecodeFormValue(form, "Start", {});
    ASSERT_TRUE(r);
    EXPECT_TRUE(t.IsZero()) << clock << "|" << date;
  }
}

TEST(LocalTime, MissingInputsAndBadTextFail) {
  auto decode = [](FormValues form) {
    LocalTime t;
    return t.DecodeFormValue(form, "Start", {});
  };
  // A complete form that decodes; each case below spoils a copy of it in one respect, so the
  // failure can only come from that change.
  FormValues full{{"StartTime", {"21:05"}}, {"StartDate", {"2026-03-03"}}, {"StartTimezone", {"UTC"}}};
  for (const char* missing : {"StartTime", "StartDate", "StartTimezone"}) {
    FormValues f = full;
    f.erase(missing);
    auto r = decode(f);
    ASSERT_FALSE(r) << missing;
    // A missing part of a time gives the same error value that RaceLength uses for its number,
    // message included. Code that tells errors apart can't learn from it which element failed.
    EXPECT_TRUE(r.error().Is(ErrCouldNotReadSessionLength));
    EXPECT_EQ(r.error().Message(), "elems: could not read session length");
    f = full;
    f[missing].clear();  // the name posted, its values used up
    EXPECT_FALSE(decode(f)) << missing;
  }
  // Hours, minutes, months and days need two digits, and seconds are refused. 25:00 is no time of
  // day, and 2026 is no leap year, so February 29 is refused as well.
  for (auto [clock, date] : {std::pair{"21:5", "2026-03-03"}, std::pair{"21:05:30", "2026-03-03"},
                             std::pair{"25:00", "2026-03-03"}, std::pair{"21:05", "2026-02-29"},
                             std::pair{"21:05", "03/03/2026"}, std::pair{"21:05", "2026-3-3"}}) {
    FormValues f = full;
    f["StartTime"] = {clock};
    f["StartDate"] = {date};
    auto r = decode(f);
    ASSERT_FALSE(r) << clock << " " << date;
    // Text that is present but can't be read gives some other error than a missing input does.
    EXPECT_FALSE(r.error().Is(ErrCouldNotReadSessionLength));
  }
  // 2028 is a leap year, so the same day and month pass here: the refusal above comes from the
  // calendar and not from the format.
  FormValues leap = full;
  leap["StartDate"] = {"2028-02-29"};
  EXPECT_TRUE(decode(leap));
}

// Rows of a list post the same names repeatedly. Each decode takes the first remaining value of
// all three lists, so the second row gets 11:30 on January 2, and rows must be decoded in the
// order they were posted.
TEST(LocalTime, RowsTakeSuccessiveValues) {
  FormValues form{{"StartTime", {"10:00", "11:30"}},
                  {"StartDate", {"2026-01-01", "2026-01-02"}},
                  {"StartTimezone", {"UTC", "UTC"}}};
  LocalTime a, b;
  ASSERT_TRUE(a.DecodeFormValue(form, "Start", {}));
  ASSERT_TRUE(b.DecodeFormValue(form, "Start", {}));
  EXPECT_EQ(a.RFC3339(), "2026-01-01T10:00:00Z");
  EXPECT_EQ(b.RFC3339(), "2026-01-02T11:30:00Z");
}

// ---- Recaptcha ----

TEST(Recaptcha, BoxCarriesTheSiteKeyAndTheInvalidState) {
  Recaptcha r("6Lc-key");
  CountingDecorator d;
  EXPECT_EQ(BuildOne(r, "Captcha", {}, &d), R"(<div class="g-recaptcha" data-sitekey="6Lc-key"></div>)");
  // Although the element is a div, it goes through the checkbox hook, and through no other counted
  // one.
  EXPECT_EQ(d.hooks, std::vector<std::string>{"CheckboxField"});

  StructField failed;
  // A single validation error on the field is enough for the invalid class; its text does not
  // appear in the element's own markup.
  failed.ValidationErrors.push_back({"verification failed", {}});
  EXPECT_EQ(BuildOne(r, "Captcha", failed, &d), R"(<div class="g-recaptcha is-invalid" data-sitekey="6Lc-key"></div>)");
}

TEST(Recaptcha, TokenFromTheFixedNameLeftInTheForm) {
  Recaptcha r("key");
  FormValues form{{"g-recaptcha-response", {"tok", "other"}}, {"Captcha", {"ignored"}}};
  // The values handed over for the field itself are ignored, as is the form entry under the
  // field's name.
  ASSERT_TRUE(r.DecodeFormValue(form, "Captcha", {"ignored"}));
  EXPECT_EQ(r.Token, "tok");
  EXPECT_EQ(r.SiteKey, "key");
  // Unlike the other elements, this one reads its value without using it up: both entries remain
  // and the first one wins.
  EXPECT_EQ(form["g-recaptcha-response"].size(), 2u);
  EXPECT_EQ(form["Captcha"].size(), 1u);

  FormValues none;
  // A form without a response must clear an earlier token; otherwise a second submission would
  // seem to carry the answer of the first.
  r.Token = "stale";
  auto changed = r.DecodeFormValue(none, "Captcha", {});
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(r.Token, "");
}

struct SignUp {
  std::optional<Recaptcha> Captcha;
};
ORVALO_RECORD(SignUp, ORVALO_FIELD(Captcha));

TEST(Recaptcha, WorksThroughAnOptionalField) {
  SignUp s;
  // The optional must be filled before encoding, since the site key for the markup comes from the
  // value in it.
  s.Captcha = Recaptcha("key");
  std::string html;
  formulate::HTMLEncoder enc(html, nullptr);
  ASSERT_TRUE(enc.Encode(s));
  EXPECT_NE(html.find(R"(<div class="g-recaptcha" data-sitekey="key"></div>)"), std::string::npos) << html;

  FormValues form{{"g-recaptcha-response", {"tok"}}};
  formulate::HTTPDecoder dec(form);
  ASSERT_TRUE(dec.Decode(s));
  // Decoding writes into the value already held by the optional; a freshly made one would have
  // lost the site key.
  EXPECT_EQ(s.Captcha->Token, "tok");
  EXPECT_EQ(s.Captcha->SiteKey, "key");
}

// ---- OptionalString ----

TEST(OptionalString, CheckboxAndTextInputInTheirGroups) {
  CountingDecorator d;
  OptionalString<> on("hello");
  auto p = Parse(BuildOne(on, "Pw", {}, &d));
  // The box is decorated before the text input, each by its usual hook, so decorators need no
  // special case for this element.
  EXPECT_EQ(d.hooks, (std::vector<std::string>{"CheckboxField", "TextField"}));
  const Node* group = p->root->FirstChild;
  ASSERT_TRUE(group);
  EXPECT_EQ(group->GetAttr("class"), "input-group-optional");
  const Node* box = group->FirstChild;
  EXPECT_EQ(box->GetAttr("type"), "checkbox");
  EXPECT_EQ(box->GetAttr("name"), "Pw.Enabled");
  EXPECT_EQ(box->GetAttr("id"), "Pw.Enabled");
  EXPECT_TRUE(box->FindAttr("checked"));
  const Node* part = box->NextSibling;
  ASSERT_TRUE(part);
  EXPECT_EQ(part->GetAttr("class"), "input-group-optional__input");
  const Node* text = part->FirstChild;
  // Checks the order of the attributes too: class comes last, after the value.
  EXPECT_EQ(AttrKeys(text), (std::vector<std::string>{"type", "name", "id", "value", "class"}));
  EXPECT_EQ(text->GetAttr("type"), "text");
  EXPECT_EQ(text->GetAttr("name"), "Pw.Value");
  EXPECT_EQ(text->GetAttr("value"), "hello");
  EXPECT_EQ(text->GetAttr("class"), "form-control");

  OptionalString<> off;
  auto q = Parse(BuildOne(off, "Pw"));
  // Unset shows as an unticked box, while the text input is still drawn so that the user can type
  // into it.
  EXPECT_FALSE(ById(q->root, "Pw.Enabled")->FindAttr("checked"));
  EXPECT_EQ(ById(q->root, "Pw.Value")->GetAttr("value"), "");
}

// Covers the two ways to ask for a password input: the type tag on a plain optional string, and
// the Password marker as the template argument.
struct Tagged {
  OptionalString<> Secret;
  OptionalString<formulate::Password> Marker;
};
ORVALO_RECORD(Tagged,
              ORVALO_FIELD(Secret).Tag(R"(type:"password" placeholder:"none" max:"20" attrs:"data-x=1")"),
              ORVALO_FIELD(Marker));

TEST(OptionalString, TextInputFollowsTheFieldsTagsAndMarker) {
  Tagged t;
  std::string html;
  formulate::HTMLEncoder enc(html, nullptr);
  ASSERT_TRUE(enc.Encode(t));
  auto p = Parse(html);
  const Node* secret = ById(p->root, "Secret.Value");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->GetAttr("type"), "password");
  EXPECT_EQ(secret->GetAttr("placeholder"), "none");
  EXPECT_EQ(secret->GetAttr("maxlength"), "20");
  EXPECT_EQ(secret->GetAttr("data-x"), "1");
  // The custom attribute from the field's tag lands on both inputs, so one that must be unique on
  // the page would not suit this element.
  EXPECT_EQ(ById(p->root, "Secret.Enabled")->GetAttr("data-x"), "1");  // built like any boolean field
  EXPECT_EQ(ById(p->root, "Marker.Value")->GetAttr("type"), "password");
}

// The decorator moves the input into a new group and puts that back under the input's former
// parent. The result is the input in its input-group within the optional part, so the box keeps
// its place outside the group.
TEST(OptionalString, PasswordGetsTheProgramsShowHideGroupInsideTheOptionalPart) {
  Tagged t;
  t.Secret = OptionalString<>("pw");
  std::string html;
  formulate::HTMLEncoder enc(html, nullptr, std::make_shared<CustomDecorator>());
  ASSERT_TRUE(enc.Encode(t));
  auto p = Parse(html);
  const Node* input = ById(p->root, "Secret.Value");
  ASSERT_TRUE(input);
  EXPECT_EQ(input->GetAttr("autocomplete"), "new-password");
  const Node* group = input->Parent;
  EXPECT_EQ(group->GetAttr("class"), "input-group");
  EXPECT_EQ(group->Parent->GetAttr("class"), "input-group-optional__input");
  EXPECT_EQ(ByClass(group, "show-hide-password").size(), 1u);
}

TEST(OptionalString, DecodeTakesTheTextOnlyWhenTicked) {
  struct Case {
    const char* name;
    FormValues form;
    std::optional<std::string> want;
  };
  // The box counts as ticked for "on" and for text that reads as the number 1, "+1" included;
  // "true" does not count. A ticked box with empty text gives an empty string, which is not the
  // same as unset.
  Case cases[] = {
      {"ticked by the script", {{"Pw.Value", {"abc"}}, {"Pw.Enabled", {"1"}}}, "abc"},
      {"ticked without the script", {{"Pw.Value", {"abc"}}, {"Pw.Enabled", {"on"}}}, "abc"},
      {"signed one", {{"Pw.Value", {"abc"}}, {"Pw.Enabled", {"+1"}}}, "abc"},
      {"ticked, empty text", {{"Pw.Value", {""}}, {"Pw.Enabled", {"1"}}}, ""},
      {"unticked", {{"Pw.Value", {"abc"}}, {"Pw.Enabled", {"0"}}}, std::nullopt},
      {"odd box value", {{"Pw.Value", {"abc"}}, {"Pw.Enabled", {"true"}}}, std::nullopt},
      {"box not posted", {{"Pw.Value", {"abc"}}}, std::nullopt},
      {"text not posted", {{"Pw.Enabled", {"1"}}}, std::nullopt},
      {"nothing posted", {}, std::nullopt},
  };
  for (auto& c : cases) {
    // Holds a value beforehand, so the unset cases prove that decoding clears it.
    OptionalString<> o("before");
    auto r = o.DecodeFormValue(c.form, "Pw", {});
    ASSERT_TRUE(r) << c.name;
    EXPECT_TRUE(*r) << c.name;
    EXPECT_EQ(o.T, c.want) << c.name;
  }

  // Without its text the box is left for whatever reads the name next.
  FormValues form{{"Pw.Enabled", {"1"}}};
  OptionalString<> o;
  ASSERT_TRUE(o.DecodeFormValue(form, "Pw", {}));
  // The box is used up only together with a text value. A missing text therefore gives an unset
  // string and leaves the form as it was.
  EXPECT_EQ(form["Pw.Enabled"], std::vector<std::string>{"1"});
}

TEST(OptionalString, EncodeThenPostRoundTrips) {
  // Three states must stay apart: text, an empty string and unset. The last two post the same
  // empty text and differ only in the tick.
  for (auto value : {std::optional<std::string>("x y"), std::optional<std::string>(""), std::optional<std::string>()}) {
    OptionalString<> in;
    in.T = value;
    auto p = Parse(BuildOne(in, "Pw"));
    FormValues form = Post(p->root);
    OptionalString<> out("junk");
    ASSERT_TRUE(out.DecodeFormValue(form, "Pw", {}));
    EXPECT_EQ(out.T, value);
  }
}

// ---- RaceLength ----

TEST(RaceLength, NumberAndUnitColumns) {
  CountingDecorator d;
  RaceLength<> laps(25, true);
  auto p = Parse(BuildOne(laps, "Race.Length", {}, &d));
  // No counted hook runs, so the form-control classes checked below are part of the element's own
  // markup.
  EXPECT_EQ(d.calls, 0);
  const Node* row = p->root->FirstChild;
  ASSERT_TRUE(row);
  EXPECT_EQ(row->GetAttr("class"), "race-length-input row");
  auto cols = ByClass(row, "col-6");
  ASSERT_EQ(cols.size(), 2u);
  for (const Node* c : cols) EXPECT_EQ(c->GetAttr("class"), "col-6 col-lg-3");

  const Node* num = ById(row, "Race.Length");
  ASSERT_TRUE(num);
  EXPECT_EQ(num->Parent, cols[0]);
  EXPECT_EQ(num->GetAttr("type"), "number");
  EXPECT_EQ(num->GetAttr("name"), "Race.Length");
  EXPECT_EQ(num->GetAttr("min"), "0");
  EXPECT_EQ(num->GetAttr("max"), "32767");
  EXPECT_EQ(num->GetAttr("class"), "form-control");
  EXPECT_EQ(num->GetAttr("value"), "25");

  // The unit's name is the whole key with "-type" added, and a key that holds a dot is used
  // unchanged.
  const Node* sel = ById(row, "Race.Length-type");
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->Parent, cols[1]);
  EXPECT_EQ(sel->Data, "select");
  EXPECT_EQ(sel->GetAttr("name"), "Race.Length-type");
  EXPECT_EQ(sel->GetAttr("class"), "form-control");
  std::vector<std::string> options;
  for (const Node* o = sel->FirstChild; o; o = o->NextSibling) {
    if (o->Type != htmlutil::NodeType::kElement) continue;
    // Writes each option as value=text with a star if selected, so one comparison covers order,
    // values, labels and the selection.
    options.push_back(o->GetAttr("value") + "=" + Text(o) + (o->FindAttr("selected") ? "*" : ""));
  }
  EXPECT_EQ(options, (std::vector<std::string>{"minutes=minutes", "laps=laps*"}));

  RaceLength<> minutes(10, false);
  // The parsed tree is a temporary that lives to the end of this statement, which is enough
  // because Post copies the strings.
  EXPECT_EQ(Post(Parse(BuildOne(minutes, "L"))->root)["L-type"], std::vector<std::string>{"minutes"});
}

TEST(RaceLength, DecodeCases) {
  struct Case {
    const char* length;
    const char* type;
    int want;
    bool laps;
  };
  // Unreadable or empty numbers count as 0 instead of failing, and "on" counts as 1. The unit is
  // compared exactly, so "Laps" means minutes.
  Case cases[] = {
      {"25", "laps", 25, true},   {"abc", "minutes", 0, false}, {"", "laps", 0, true},
      {"40000", "laps", 40000, true},  // no clamping to the markup's bounds
      {"-3", "minutes", -3, false},    {"on", "Laps", 1, false},     // only "laps" exactly counts laps
      {"99999999999", "laps", 2147483647, true},                      // saturates instead of wrapping
  };
  for (const auto& c : cases) {
    FormValues form{{"L", {c.length}}, {"L-type", {c.type}}};
    // Starts with another length and the opposite unit, so both have to be written for the check
    // to pass.
    RaceLength<> r(7, !c.laps);
    auto ok = r.DecodeFormValue(form, "L", {});
    ASSERT_TRUE(ok) << c.length;
    EXPECT_EQ(r.Length, c.want) << c.length;
    EXPECT_EQ(r.IsLaps, c.laps) << c.length;
    EXPECT_TRUE(form["L"].empty() && form["L-type"].empty());
  }
  // The limit follows the number type: the default stops at 2147483647, while a 64-bit length
  // holds 99999999999 in full.
  RaceLength<int64_t> wide;
  FormValues form{{"L", {"99999999999"}}, {"L-type", {"laps"}}};
  ASSERT_TRUE(wide.DecodeFormValue(form, "L", {}));
  EXPECT_EQ(wide.Length, 99999999999);
}

TEST(RaceLength, MissingValuesFail) {
  RaceLength<> r;
  FormValues no_length{{"L-type", {"laps"}}};
  auto a = r.DecodeFormValue(no_length, "L", {});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "elems: could not read session length");
  EXPECT_TRUE(a.error().Is(ErrCouldNotReadSessionLength));

  // A name that is present with no values left counts as missing. The number and the unit have
  // separate errors, so a caller can tell which one was absent.
  FormValues no_type{{"L", {"5"}}, {"L-type", {}}};
  auto b = r.DecodeFormValue(no_type, "L", {});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "elems: could not read session length type");
  EXPECT_TRUE(b.error().Is(ErrCouldNotReadSessionLengthType));
}

TEST(RaceLength, EncodeThenPostRoundTrips) {
  // Takes in both bounds of the number input, 0 and 32767, and both units.
  for (RaceLength<> in : {RaceLength<>(0, false), RaceLength<>(25, true), RaceLength<>(32767, false)}) {
    FormValues form = Post(Parse(BuildOne(in, "Len"))->root);
    RaceLength<> out(99, !in.IsLaps);
    ASSERT_TRUE(out.DecodeFormValue(form, "Len", {}));
    EXPECT_EQ(out, in);
  }
}

// ---- Tabs ----

struct SessionTab : TabRecord<SessionTab> {
  // Left out of the record below, so the key is not drawn as a field. It serves as the prefix of
  // the field names instead: Enabled on the Practice tab is posted as PracticeEnabled.
  std::string key;
  bool Enabled = false;
  int32_t Time = 0;
  SessionTab() = default;
  explicit SessionTab(std::string k) : key(std::move(k)) {}
  std::string TabKey() const override { return key; }
  std::string TabLabel() const override { return key + " session"; }
};
ORVALO_RECORD(SessionTab, ORVALO_FIELD(Enabled), ORVALO_FIELD(Time));

struct Sessions {
  SessionTab practice{"Practice"}, qualify{"Qualify"}, warmup{"WarmUp"}, race{"Race"};
  // The pointers lead into this object, so it must outlive the list, and decoding through them
  // changes its members directly.
  std::vector<Tab*> tabs() { return {&practice, &qualify, &warmup, &race}; }
};

TEST(Tabs, FirstTabIsActiveAndFieldsCarryTheTabKey) {
  Sessions s;
  s.race.Enabled = true;
  s.race.Time = 30;
  htmlutil::Arena arena;
  Node* parent = arena.Element("div");
  // Building must append after existing content, so the paragraph has to come out first and the
  // tabs second.
  parent->AppendChild(arena.Element("p"));  // something already there stays
  formulate::decorators::BootstrapDecorator d;
  ASSERT_TRUE(BuildTabFormElement(parent, d, s.tabs()));
  // The rendered parent is itself a div, so it comes back as the first child of the parse root and
  // not as the root.
  auto p = Parse(htmlutil::Render(parent));
  const Node* top = p->root->FirstChild;
  ASSERT_EQ(top->FirstChild->Data, "p");
  const Node* holder = top->FirstChild->NextSibling;
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->Data, "div");
  const Node* tabs = ByClass(holder, "tabs")[0];
  EXPECT_EQ(tabs->GetAttr("class"), "tabs tabs-dynamic");
  EXPECT_EQ(tabs->Parent, holder);

  const Node* ul = ByClass(tabs, "nav-tabs")[0];
  EXPECT_EQ(ul->Data, "ul");
  EXPECT_EQ(ul->GetAttr("class"), "nav nav-tabs");
  EXPECT_EQ(ul->GetAttr("role"), "tablist");
  auto links = ByClass(ul, "nav-link");
  auto panes = ByClass(tabs, "tab-pane");
  ASSERT_EQ(links.size(), 4u);
  ASSERT_EQ(panes.size(), 4u);
  const char* keys[] = {"Practice", "Qualify", "WarmUp", "Race"};
  for (size_t i = 0; i < 4; ++i) {
    std::string k = keys[i];
    const Node* a = links[i];
    EXPECT_EQ(a->Parent->Data, "li");
    EXPECT_EQ(a->Parent->GetAttr("class"), "nav-item");
    // The link's own class ends with the tab's key and "-tab", the same word that aria-controls
    // and the pane's aria-labelledby use.
    EXPECT_EQ(a->GetAttr("class"), i == 0 ? "nav-link active " + k + "-tab" : "nav-link " + k + "-tab");
    EXPECT_EQ(a->GetAttr("href"), "#");
    EXPECT_EQ(a->GetAttr("role"), "tab");
    EXPECT_EQ(a->GetAttr("aria-controls"), k + "-tab");
    // On the other tabs the attribute is left out altogether, not set to false, so its presence
    // alone marks the active one.
    EXPECT_EQ(a->FindAttr("aria-selected") != nullptr, i == 0) << k;
    if (i == 0) {
      EXPECT_EQ(a->GetAttr("aria-selected"), "true");
    }
    EXPECT_EQ(Text(a), k + " session");

    const Node* pane = panes[i];
    EXPECT_EQ(pane->Parent->GetAttr("class"), "tab-content");
    // A tab that fades needs both show and active to be visible at the start, and only the first
    // pane has them.
    EXPECT_EQ(pane->GetAttr("class"), i == 0 ? "tab-pane fade show active pt-5" : "tab-pane fade pt-5");
    EXPECT_EQ(pane->GetAttr("role"), "tabpanel");
    EXPECT_EQ(pane->GetAttr("aria-labelledby"), k + "-tab");
    // The tab's own form, unescaped, built with the given decorator.
    const Node* enabled = ById(pane, k + "Enabled");
    ASSERT_TRUE(enabled) << k;
    EXPECT_EQ(enabled->GetAttr("name"), k + "Enabled");
    EXPECT_TRUE(ById(pane, k + "Time"));
    // The form-group class shows that the decorator passed in was also used for the forms inside
    // the panes.
    EXPECT_FALSE(ByClass(pane, "form-group").empty());
  }
  // Only the Race tab was changed before building, so finding its values in the fourth pane ties
  // each pane to its own tab.
  EXPECT_TRUE(ById(panes[3], "RaceEnabled")->FindAttr("checked"));
  EXPECT_EQ(ById(panes[3], "RaceTime")->GetAttr("value"), "30");
}

TEST(Tabs, EncodeThenPostRoundTrips) {
  Sessions in;
  in.practice.Time = 10;
  in.qualify = SessionTab("Qualify");
  in.qualify.Enabled = true;
  in.qualify.Time = 15;
  in.race.Enabled = true;
  in.race.Time = 45;
  htmlutil::Arena arena;
  Node* parent = arena.Element("div");
  formulate::Decorator none;
  ASSERT_TRUE(BuildTabFormElement(parent, none, in.tabs()));
  FormValues form = Post(Parse(htmlutil::Render(parent))->root);
  for (const char* k : {"PracticeEnabled", "QualifyEnabled", "WarmUpEnabled", "RaceEnabled"}) {
    // Post leaves out unticked boxes as a browser does, so nothing would tell the decoder to clear
    // them. With "0" in place each box is decoded explicitly.
    if (form[k].empty()) form[k] = {"0"};  // the page script's hidden copy of an unticked box
  }

  Sessions out;
  // Set to the opposite of the input, so the posted "0" has to turn it off.
  out.warmup.Enabled = true;
  ASSERT_TRUE(DecodeTabFormValues(form, out.tabs()));
  // Compares only the posted fields; the key never travels through the form.
  auto same = [](const SessionTab& a, const SessionTab& b) { return a.Enabled == b.Enabled && a.Time == b.Time; };
  EXPECT_TRUE(same(out.practice, in.practice));
  EXPECT_TRUE(same(out.qualify, in.qualify));
  EXPECT_TRUE(same(out.warmup, in.warmup));
  EXPECT_TRUE(same(out.race, in.race));
}

// The tabs are decoded in list order and the first failure ends the work. What was decoded before
// it stays, so after an error the tabs may hold a mix of new and old values.
TEST(Tabs, FirstDecodeErrorStopsTheRest) {
  Sessions s;
  FormValues form{{"PracticeTime", {"5"}}, {"QualifyTime", {"abc"}}, {"RaceTime", {"9"}}};
  Status st = DecodeTabFormValues(form, s.tabs());
  ASSERT_FALSE(st);
  EXPECT_EQ(s.practice.Time, 5);
  EXPECT_EQ(s.race.Time, 0);
  // The value posted for the last tab is still in the form, which shows that its decoding was
  // never begun.
  EXPECT_EQ(form["RaceTime"].size(), 1u);
}

struct BadTab : TabRecord<BadTab> {
  // RaceLength reads two names, here BadLength and BadLength-type, so a form can easily lack one
  // of them and cause an error inside a tab.
  RaceLength<> Length;
  std::string TabKey() const override { return "Bad"; }
  std::string TabLabel() const override { return "Bad"; }
};
ORVALO_RECORD(BadTab, ORVALO_FIELD(Length));

// An element that fails to build, to see the error come back out of the tabs.
struct Broken : formulate::CustomEncoder {
  Status BuildFormElement(std::string_view, Node*, const StructField&, formulate::Decorator&) override {
    return Unexpected(Error::New("broken element"));
  }
};
inline Status OrvaloToJson(const Broken&, record::JsonWriter& w) {
  // The type has no data of its own: it is written as null, and reading accepts whatever is stored
  // and changes nothing.
  w.Null();
  return Ok();
}
inline Status OrvaloFromJson(Broken&, const record::Json&) { return Ok(); }
ORVALO_FORM_ELEMENT(Broken);

struct BrokenTab : TabRecord<BrokenTab> {
  Broken Field;
  std::string TabKey() const override { return "Broken"; }
  std::string TabLabel() const override { return "Broken"; }
};
ORVALO_RECORD(BrokenTab, ORVALO_FIELD(Field));

TEST(Tabs, EncodingErrorsComeBackAndAddNothing) {
  SessionTab ok("Practice");
  BrokenTab broken;
  htmlutil::Arena arena;
  Node* parent = arena.Element("div");
  formulate::Decorator none;
  // The working tab comes first on purpose: it is built before the second one fails, and still
  // nothing may appear under the parent.
  Status st = BuildTabFormElement(parent, none, {&ok, &broken});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "broken element");
  // On failure the parent is left as it was, so a caller can report the error without removing
  // half-built tabs.
  EXPECT_FALSE(parent->FirstChild);

  BadTab bad;
  // Only the number is posted, so the missing unit must surface as the element's own error value
  // and not as a general one from the tabs.
  FormValues form{{"BadLength", {"3"}}};
  Status d = DecodeTabFormValues(form, {&bad});
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(ErrCouldNotReadSessionLengthType));
}

}  // namespace
}  // namespace orvalo::formhelpers::elems
