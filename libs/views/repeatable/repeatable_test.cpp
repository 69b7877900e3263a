/*
 * Tests how a list of rows is rendered as form HTML, read back from posted values and stored as
 * JSON. Small row types, each offering a different mix of capabilities, are put into records that
 * are encoded with the Bootstrap decorator, and the HTML is parsed into a tree the checks can
 * search. The round-trip test turns that tree into form values again and decodes them; other
 * decoding tests start from hand-written values. The cap on posted rows is state shared by the
 * whole process, so the test that raises it must also reset it.
 */
#include "libs/views/repeatable/repeatable.h"

#include <gtest/gtest.h>

#include <functional>

#include "libs/formulate/decoder.h"
#include "libs/formulate/decorators/bootstrap.h"
#include "libs/htmlutil/htmlutil.h"

namespace orvalo::views {
namespace {

using formulate::FormValues;
using htmlutil::Node;

// A row type with a name prefix and sorting. The prefix turns Name into the element name
// "Driver.Name", which is what the posted forms below have to use. The defaulted comparison covers
// every field and is also what makes Repeatable<Driver> comparable, since that operator requires
// it of the row type.
struct Driver {
  std::string Name;
  std::string Team;
  int32_t Number = 0;
  bool Pro = false;
  bool operator==(const Driver&) const = default;

  std::string BootstrapClassName() const { return "warning"; }
  std::string RepeatableName() const { return "Driver"; }
  std::string RepeatablePrefix() const { return "Driver."; }
  bool IsSortable() const { return true; }
};
// The field order here fixes the order of the controls in a row: the rendering test expects
// Driver.Name at index 0 and Driver.Pro at index 3.
ORVALO_RECORD(Driver, ORVALO_FIELD(Name).Tag(R"(help:"As shown in the lobby")"), ORVALO_FIELD(Team),
              ORVALO_FIELD(Number), ORVALO_FIELD(Pro));

// Has no RepeatablePrefix, so its field posts as plain "SteamID" and shares the form's flat set of
// names with the fields outside the list. Offers an icon and collapsing instead of sorting.
struct Blocked {
  std::string SteamID;
  bool operator==(const Blocked&) const = default;

  std::string BootstrapClassName() const { return "primary"; }
  std::string RepeatableName() const { return "Blocked Driver"; }
  std::string IconName() const { return "fa-plus"; }
  bool IsCollapsible() const { return true; }
};
ORVALO_RECORD(Blocked, ORVALO_FIELD(SteamID));

// Inline() picks the compact layout. It is asked of a value-initialised row before any stored row
// is encoded, so the answer cannot depend on row data.
struct Question {
  std::string Text;
  bool operator==(const Question&) const = default;

  std::string BootstrapClassName() const { return "info"; }
  std::string RepeatableName() const { return "Extra Question"; }
  bool Inline() const { return true; }
};
ORVALO_RECORD(Question, ORVALO_FIELD(Text));

// The optional capabilities no row type of the program offers yet.
struct Car {
  // A non-empty initial value, so that a plain zero row ("zero") can be told apart from the
  // template row that RepeatableDefault builds ("default").
  std::string Model = "zero";
  bool operator==(const Car&) const = default;

  std::string BootstrapClassName() const { return "primary"; }
  std::string RepeatableName() const { return "Car"; }
  Car RepeatableDefault() const { return Car{"default"}; }
  bool CopyDetailsFromLastRepeatable() const { return true; }
  // Returns 3 for the template row and 0 for any other. Were a zero or stored row asked, 0 would
  // become -1, meaning no cap, and the expected limit of 3 would not appear.
  int64_t Limit() const { return Model == "default" ? 3 : 0; }  // asked of the template row
};
ORVALO_RECORD(Car, ORVALO_FIELD(Model));

struct Event {
  std::string Title;
  Repeatable<Driver> Drivers;
  Repeatable<Blocked> BlockList;
  Repeatable<Question> Questions;
  bool operator==(const Event&) const = default;
};
ORVALO_RECORD(Event, ORVALO_FIELD(Title), ORVALO_FIELD(Drivers), ORVALO_FIELD(BlockList),
              ORVALO_FIELD(Questions).Tag(R"(help:"Asked at sign-up")"));

struct Garage {
  Repeatable<Car> Cars;
};
ORVALO_RECORD(Garage, ORVALO_FIELD(Cars));

// The two drivers differ in every field, with Pro once true and once false, so a value that slips
// from one row to the other during decoding breaks the comparison.
Event Sample() {
  Event e;
  e.Title = "Race Night";
  e.Drivers = {{"Ana", "Red", 7, true}, {"Ben", "Blue", 12, false}};
  e.BlockList = {{"765611"}};
  e.Questions = {{"Car?"}};
  return e;
}

// Takes a non-const reference because rendering hands out references to the stored rows. The check
// inside does not end the function, so a failed encode still returns whatever was written.
template <typename T>
std::string Encode(T& v) {
  std::string out;
  formulate::HTMLEncoder enc(out, nullptr, std::make_shared<formulate::decorators::BootstrapDecorator>());
  EXPECT_TRUE(enc.Encode(v));
  return out;
}

// The rendered form as a tree, for looking things up.
struct Doc {
  // Declared before root, whose initialiser uses it: members are built in declaration order. The
  // nodes come from this arena, so a Doc has to outlive every Node pointer taken from it.
  htmlutil::Arena arena;
  Node* root = arena.Element("div");
  explicit Doc(const std::string& html) { EXPECT_TRUE(htmlutil::RenderHTMLToNode(html, root)); }
};

bool HasClass(const Node* n, std::string_view c) {
  if (n->Type != htmlutil::NodeType::kElement) return false;
  // Padding both sides with spaces makes the match whole-word: "repeatable" is found in "card
  // repeatable" but not in "repeatables" or "repeatable-template".
  std::string cls = " " + n->GetAttr("class") + " ";
  return cls.find(" " + std::string(c) + " ") != std::string::npos;
}

// Visits a node before its children, in document order. A false result from f skips only that
// node's subtree; siblings are still visited.
void Walk(Node* n, const std::function<bool(Node*)>& f) {
  if (!f(n)) return;
  for (Node* c = n->FirstChild; c; c = c->NextSibling) Walk(c, f);
}

// The visitor returns true even for a match, so matches nested inside other matches are collected
// too, in document order.
std::vector<Node*> All(Node* root, const std::function<bool(Node*)>& pred) {
  std::vector<Node*> out;
  Walk(root, [&](Node* n) {
    if (pred(n)) out.push_back(n);
    return true;
  });
  return out;
}

std::vector<Node*> WithClass(Node* root, std::string_view c) {
  return All(root, [&](Node* n) { return HasClass(n, c); });
}

Node* Block(Node* root, std::string_view key) {
  auto blocks = All(root, [&](Node* n) { return HasClass(n, "repeatables") && n->GetAttr("data-repeatable-key") == key; });
  EXPECT_EQ(blocks.size(), 1u) << key;
  // Falls back to root when nothing matches, so callers can use the result without a null check
  // after the failed expectation.
  return blocks.empty() ? root : blocks[0];
}

// What the page script posts: every control outside template rows, in document
// order; a check box as "1" or "0".
FormValues Post(Node* root) {
  FormValues form;
  Walk(root, [&](Node* n) {
    // Must come before the name check and cut off the whole subtree. Template fields carry the
    // same names as real ones and stand first, so posting them would shift every row by one.
    if (HasClass(n, "repeatable-template")) return false;
    if (n->Type != htmlutil::NodeType::kElement || !n->FindAttr("name")) return true;
    std::string name = n->GetAttr("name");
    if (n->Data == "input" && n->GetAttr("type") == "checkbox") {
      // An unchecked box has to post "0" as well, because rows take values by position. Ana true
      // and Ben false give {"1", "0"}; leaving out a "0" would hand a later row's value to an
      // earlier one.
      form[name].push_back(n->FindAttr("checked") ? "1" : "0");
    } else if (n->Data == "input") {
      form[name].push_back(n->GetAttr("value"));
    } else if (n->Data == "textarea") {
      form[name].push_back(n->FirstChild ? n->FirstChild->Data : "");
    }
    return true;
  });
  return form;
}

TEST(Repeatable, CardsWithoutIdsOrLabelTargets) {
  Event e = Sample();
  Doc doc(Encode(e));
  Node* block = Block(doc.root, "Drivers");
  EXPECT_EQ(block->GetAttr("class"), "repeatables col-12");
  EXPECT_EQ(block->FindAttr("data-repeatable-limit"), nullptr);
  // The list spans the form row: its label and wrapper are gone.
  EXPECT_EQ(block->Parent->GetAttr("class"), "row form-group");
  // Counts element children only, so text nodes between the tags do not matter.
  size_t elements = 0;
  for (Node* c = block->Parent->FirstChild; c; c = c->NextSibling) elements += c->Type == htmlutil::NodeType::kElement;
  EXPECT_EQ(elements, 1u);

  auto cards = WithClass(block, "card");
  // Three cards for two drivers: the template row comes first, then the stored rows, so cards[2]
  // is Ben's.
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0]->GetAttr("class"), "card border-warning mb-2 repeatable repeatable-template");
  EXPECT_EQ(cards[1]->GetAttr("class"), "card border-warning mb-2 repeatable");
  EXPECT_EQ(WithClass(block, "repeatable-wrapper")[0]->GetAttr("class"), "repeatable-wrapper repeatable-sortable");
  EXPECT_TRUE(WithClass(block, "repeatable-collapse-toggle").empty());

  auto count = WithClass(block, "repeatable-count");
  ASSERT_EQ(count.size(), 1u);
  EXPECT_EQ(count[0]->GetAttr("name"), "Drivers.repeatable-count");
  EXPECT_EQ(count[0]->GetAttr("value"), "2");
  auto offset = WithClass(block, "repeatable-offset");
  ASSERT_EQ(offset.size(), 1u);
  EXPECT_EQ(offset[0]->FindAttr("value"), nullptr);

  for (Node* card : cards) {
    auto inputs = All(card, [](Node* n) { return n->Data == "input"; });
    ASSERT_EQ(inputs.size(), 4u);
    EXPECT_EQ(inputs[0]->GetAttr("name"), "Driver.Name");
    EXPECT_EQ(inputs[3]->GetAttr("name"), "Driver.Pro");
    for (Node* in : inputs) EXPECT_EQ(in->FindAttr("id"), nullptr) << in->GetAttr("name");
    auto labels = All(card, [](Node* n) { return n->Data == "label"; });
    ASSERT_EQ(labels.size(), 4u);
    for (Node* l : labels) EXPECT_EQ(l->FindAttr("for"), nullptr);
    // The page's decorator still styles the rows.
    EXPECT_EQ(inputs[0]->GetAttr("class"), "form-control");
  }
  auto names = WithClass(cards[2], "repeatable-name");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0]->FirstChild->Data, "Driver");

  auto add = WithClass(block, "add-repeatable");
  ASSERT_EQ(add.size(), 1u);
  EXPECT_EQ(add[0]->GetAttr("class"), "btn btn-warning add-repeatable");
  EXPECT_EQ(htmlutil::Render(add[0]), "<button type=\"button\" class=\"btn btn-warning add-repeatable\">Add Driver</button>");
  auto num = WithClass(block, "num-repeatables");
  ASSERT_EQ(num.size(), 1u);
  EXPECT_EQ(num[0]->GetAttr("name"), "Num-Drivers");
  EXPECT_EQ(num[0]->GetAttr("value"), "1");

  // The fields outside the list keep their ids.
  auto title = All(doc.root, [](Node* n) { return n->GetAttr("name") == "Title"; });
  ASSERT_EQ(title.size(), 1u);
  EXPECT_EQ(title[0]->GetAttr("id"), "Title");
}

TEST(Repeatable, CollapsibleCardsAndIcon) {
  Event e = Sample();
  Doc doc(Encode(e));
  Node* block = Block(doc.root, "BlockList");
  auto toggles = WithClass(block, "repeatable-collapse-toggle");
  ASSERT_EQ(toggles.size(), 2u);
  EXPECT_EQ(toggles[0]->GetAttr("title"), "Collapse/Show this item");
  EXPECT_EQ(toggles[1]->GetAttr("title"), "Collapse/Show this Blocked Driver");
  EXPECT_EQ(toggles[1]->GetAttr("class"), "repeatable-collapse-toggle mr-3 text-primary");
  auto bodies = WithClass(block, "card-body");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]->GetAttr("class"), "card-body repeatable-collapse collapse");
  EXPECT_EQ(WithClass(block, "repeatable-wrapper")[0]->GetAttr("class"), "repeatable-wrapper");

  auto add = WithClass(block, "add-repeatable");
  ASSERT_EQ(add.size(), 1u);
  EXPECT_EQ(htmlutil::Render(add[0]),
            "<button type=\"button\" class=\"btn btn-primary add-repeatable\"><i class=\"fa fa-plus fa-fw\"></i>"
            "Add Blocked Driver</button>");
  // No prefix: the row field is named by its path in the row type alone.
  auto inputs = All(block, [](Node* n) { return n->GetAttr("name") == "SteamID"; });
  // One input from the template row and one from the single stored row.
  EXPECT_EQ(inputs.size(), 2u);
}

TEST(Repeatable, InlineKeepsLabelAndHelp) {
  Event e = Sample();
  Doc doc(Encode(e));
  Node* block = Block(doc.root, "Questions");
  EXPECT_EQ(block->GetAttr("class"), "repeatables repeatables--inline");
  // The inline block sits inside the field wrapper, so its parent is the wrapper and its
  // grandparent the form row, where the label is still the first child.
  Node* wrapper = block->Parent;
  EXPECT_EQ(wrapper->GetAttr("class"), "col-md-8 col-12");
  Node* row = wrapper->Parent;
  ASSERT_EQ(row->FirstChild->Data, "label");
  EXPECT_EQ(row->FirstChild->GetAttr("for"), "Questions");
  EXPECT_EQ(wrapper->LastChild->FirstChild->Data, "Asked at sign-up");
  EXPECT_TRUE(WithClass(block, "card-header").empty());
  auto rows = WithClass(block, "repeatable");
  // The template row and the one stored question; whole-word matching keeps the "repeatables"
  // container out of the count.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->GetAttr("class"), "repeatable repeatable-template");
  EXPECT_EQ(WithClass(rows[1], "delete-repeatable")[0]->GetAttr("class"), "btn btn-danger delete-repeatable");
}

TEST(Repeatable, DefaultRowLimitAndCopy) {
  Garage g;
  // The stored row holds "gt3", so neither the limit nor the "default" model checked below can
  // have come from it.
  g.Cars = {{"gt3"}};
  Doc doc(Encode(g));
  Node* block = Block(doc.root, "Cars");
  EXPECT_EQ(block->GetAttr("data-repeatable-limit"), "3");
  auto tmpl = WithClass(block, "repeatable-template");
  ASSERT_EQ(tmpl.size(), 1u);
  auto model = All(tmpl[0], [](Node* n) { return n->GetAttr("name") == "Model"; });
  ASSERT_EQ(model.size(), 1u);
  EXPECT_EQ(model[0]->GetAttr("value"), "default");
  EXPECT_EQ(WithClass(block, "add-repeatable")[0]->GetAttr("class"), "btn btn-primary add-repeatable copy-details");
}

// Feeds the rendered controls straight back to the decoder. It holds only if names, row counts and
// the order of values agree between encoding and decoding, for the card and inline layouts alike.
TEST(Repeatable, RenderedFormPostsBackTheSameRecord) {
  Event e = Sample();
  Doc doc(Encode(e));
  FormValues form = Post(doc.root);
  Event got;
  formulate::HTTPDecoder dec(form);
  ASSERT_TRUE(dec.Decode(got));
  EXPECT_EQ(got, e);
}

TEST(Repeatable, RowsAddedRemovedAndReorderedSurviveAPost) {
  // Starts from a filled record, so the checks show that posted rows replace the stored ones and
  // are not merged with them. Row order follows the order of the posted values.
  Event e = Sample();
  FormValues form;
  ASSERT_TRUE(formulate::ParseQueryInto(
      "Title=T&Drivers.repeatable-count=3&Drivers.repeatable-offset=0"
      "&Driver.Name=Ben&Driver.Team=Blue&Driver.Number=12&Driver.Pro=0"
      "&Driver.Name=Cem&Driver.Team=Green&Driver.Number=3&Driver.Pro=1"
      "&Driver.Name=Ana&Driver.Team=Red&Driver.Number=7&Driver.Pro=1"
      "&Num-Drivers=1&BlockList.repeatable-count=0&SteamID=ignored",
      form));
  formulate::HTTPDecoder dec(form);
  ASSERT_TRUE(dec.Decode(e));
  EXPECT_EQ(e.Drivers.Rows(), (std::vector<Driver>{{"Ben", "Blue", 12, false}, {"Cem", "Green", 3, true},
                                                  {"Ana", "Red", 7, true}}));
  EXPECT_TRUE(e.BlockList.empty()) << "a count of 0 empties the list whatever else was posted";
  EXPECT_TRUE(e.Questions.empty()) << "a missing count reads as 0";
  // With a count of 0 no row is decoded, so nothing consumes the value posted for the row field.
  EXPECT_EQ(form["SteamID"].size(), 1u);
}

TEST(Repeatable, PostedCounts) {
  struct Case {
    const char* count;  // nullptr: not posted
    size_t rows;
  };
  // A negative count has to reach the decoding loop as 0: DecodeFormValue casts it to size_t for
  // reserve, where -4 would turn into an enormous size. "on" counts as 1 through the integer rule
  // for form values.
  const Case cases[] = {
      {nullptr, 0}, {"", 0}, {"0", 0}, {"-4", 0}, {"abc", 0}, {"on", 1}, {"+2", 2}, {"2", 2},
      {"4", 4},  // more rows than posted: the rest read nothing and stay zero records
  };
  for (const auto& c : cases) {
    FormValues form;
    if (c.count) form["Drivers.repeatable-count"] = {c.count};
    form["Driver.Name"] = {"a", "b"};
    // Begins with one old row, so a result of 0 rows proves that the list was cleared and not just
    // left alone.
    Repeatable<Driver> list{{"old", "", 0, false}};
    auto changed = list.DecodeFormValue(form, "Drivers", {});
    ASSERT_TRUE(changed) << (c.count ? c.count : "(none)");
    EXPECT_TRUE(*changed);
    ASSERT_EQ(list.size(), c.rows) << (c.count ? c.count : "(none)");
    if (c.rows == 4) {
      EXPECT_EQ(list[1].Name, "b");
      EXPECT_EQ(list[3], Driver{});
    }
    if (c.count) {
      EXPECT_TRUE(form["Drivers.repeatable-count"].empty()) << "the count is consumed";
    }
  }
}

TEST(Repeatable, HostileCountIsRefusedAndTheStoredListKept) {
  // 513 is one above the default cap of 512; the other is the largest 64-bit integer, which must
  // be refused before any memory is reserved for it.
  for (const char* count : {"513", "9223372036854775807"}) {
    Event e = Sample();
    FormValues form{{"Drivers.repeatable-count", {count}}};
    formulate::HTTPDecoder dec(form);
    auto st = dec.Decode(e);
    ASSERT_FALSE(st) << count;
    // The specific error can still be recognised after passing through the decoder of the whole
    // record.
    EXPECT_TRUE(st.error().Is(ErrTooManyRepeatableRows));
    EXPECT_EQ(e.Drivers, Sample().Drivers);
  }
  // The cap is a setting: raised with the player limit, a larger list is read.
  SetMaxRepeatableRows(1000);
  FormValues form{{"Drivers.repeatable-count", {"513"}}};
  Repeatable<Driver> list;
  EXPECT_TRUE(list.DecodeFormValue(form, "Drivers", {}));
  // No row fields were posted, so all 513 rows are zero records; the count alone decides the size.
  EXPECT_EQ(list.size(), 513u);
  // Zero brings back the default cap. Without this call the raised cap would stay in force for
  // tests run later in the same process.
  SetMaxRepeatableRows(0);
  EXPECT_EQ(MaxRepeatableRows(), kDefaultMaxRepeatableRows);
}

// The first row decodes and the second fails on Number "many". Rows are gathered in a local vector
// that is assigned only once all have succeeded, so the good first row is dropped too.
TEST(Repeatable, RowThatFailsToDecodeKeepsTheStoredList) {
  Event e = Sample();
  FormValues form;
  ASSERT_TRUE(formulate::ParseQueryInto(
      "Drivers.repeatable-count=2&Driver.Name=X&Driver.Number=1&Driver.Name=Y&Driver.Number=many", form));
  formulate::HTTPDecoder dec(form);
  EXPECT_FALSE(dec.Decode(e));
  EXPECT_EQ(e.Drivers, Sample().Drivers);
}

TEST(Repeatable, StoredAsAnArrayOfRows) {
  Event e = Sample();
  auto text = record::Encode(e);
  ASSERT_TRUE(text);
  // The fragment ends in a comma because Ben's row follows; it also pins the order of the fields
  // within a row.
  EXPECT_NE(text->find(R"("Drivers":[{"Name":"Ana","Team":"Red","Number":7,"Pro":true},)"), std::string::npos) << *text;
  Event back;
  // Three stale rows against two stored ones: if decoding wrote over rows in place without
  // resizing, the third would survive and the comparison would fail.
  back.Drivers = {{"stale", "", 0, false}, {"stale", "", 0, false}, {"stale", "", 0, false}};
  ASSERT_TRUE(record::Decode(*text, back));
  EXPECT_EQ(back, e);
  ASSERT_TRUE(record::Decode(R"({"Drivers":null})", back));
  EXPECT_TRUE(back.Drivers.empty());
  // Null reads as an empty list, but any other value that is not an array, such as this object, is
  // an error.
  EXPECT_FALSE(record::Decode(R"({"Drivers":{}})", back));
}

// The whole text must be a number: a leading space, a fraction or a second sign gives 0. A value
// one past the 64-bit maximum also gives 0 and is not clamped to the maximum.
TEST(Repeatable, FormValueAsInt) {
  const std::pair<const char*, int64_t> cases[] = {
      {"on", 1}, {"1", 1}, {"-3", -3}, {"+5", 5}, {"true", 0}, {"2.5", 0}, {"", 0}, {" 1", 0},
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", 0}, {"+-1", 0}, {"+", 0},
  };
  for (auto [text, want] : cases) EXPECT_EQ(FormValueAsInt(text), want) << '"' << text << '"';
}

}  // namespace
}  // namespace orvalo::views
