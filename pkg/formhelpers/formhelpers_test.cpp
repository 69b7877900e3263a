/*
 * Checks that number inputs follow a configurable upper limit and that a paragraph element renders
 * without a label. The limit is process-wide: a test sets it first, then renders the inputs to
 * HTML or decodes posted values, and the expected numbers follow from it. Tests that change the
 * limit use the Limits fixture, so that one test's setting does not reach the next. The record
 * descriptions next to the structs supply the field names and tags that end up in the markup.
 */
#include "pkg/formhelpers/formhelpers.h"

#include <gtest/gtest.h>

#include "libs/formulate/decorators/bootstrap.h"

namespace orvalo::formhelpers {
namespace {

// Apart from "on", the whole text has to be a decimal integer with at most one sign. Everything
// else gives 0, and so does a number one past INT64_MAX: it is not clamped.
TEST(FormValueAsInt, Table) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"on", 1},
      {"1", 1},
      {"-3", -3},
      {"+7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"true", 0},
      {"2.5", 0},
      {"", 0},
      {" 5", 0},
      {"5 ", 0},
      {"ON", 0},
      {"+", 0},
      {"+-1", 0},
      {"0x10", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(FormValueAsInt(c.in), c.want) << '"' << c.in << '"';
}

// Restores the process-wide limit after each test.
class Limits : public ::testing::Test {
 protected:
  // Zero stands for "not configured" and brings back 512 clients and a grid of 32, the first row
  // of the table below.
  void TearDown() override { SetMaxClientsLimit(0); }
};

TEST_F(Limits, FromConfiguredValue) {
  // The grid limit fits twice the client limit, capped at 32: 15 gives 30, 16 gives 32 and 100
  // stays at 32. The INT64_MAX row would expose an overflow in the doubling.
  struct Case {
    int64_t configured, clients, grid;
  } cases[] = {{0, 512, 32}, {-4, 512, 32}, {10, 10, 20}, {15, 15, 30}, {16, 16, 32}, {100, 100, 32},
               {INT64_MAX, INT64_MAX, 32}};
  for (const auto& c : cases) {
    SetMaxClientsLimit(c.configured);
    EXPECT_EQ(MaxClientsLimit(), c.clients) << c.configured;
    EXPECT_EQ(GridSizeLimit(), c.grid) << c.configured;
  }
}

struct Counts {
  MaxClientsOverrideNumberInput MaxClients;
  GridSizeOverrideNumberInput GridSize;
};
ORVALO_RECORD(Counts, ORVALO_FIELD(MaxClients), ORVALO_FIELD(GridSize));

std::string Encode(Counts& c) {
  std::string out;
  formulate::HTMLEncoder e(out, nullptr, std::make_shared<formulate::decorators::BootstrapDecorator>());
  auto st = e.Encode(c);
  // EXPECT is needed here, since an ASSERT macro returns void and does not compile in a function
  // that returns a string.
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Message());
  return out;
}

TEST_F(Limits, NumberInputsShowTheLimit) {
  // A limit of 24 allows a grid of 32, because twice 24 is over the cap. The stored 40 is
  // therefore shown as 24, while 12 is left alone.
  SetMaxClientsLimit(24);
  Counts c;
  c.MaxClients = 40;
  c.GridSize = 12;
  std::string html = Encode(c);
  EXPECT_NE(html.find("<input type=\"number\" name=\"MaxClients\" id=\"MaxClients\" value=\"24\" max=\"24\" "
                      "data-max-clients=\"24\" class=\"form-control\"/>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<input type=\"number\" name=\"GridSize\" id=\"GridSize\" value=\"12\" max=\"32\" "
                      "data-max-clients=\"32\" class=\"form-control\"/>"),
            std::string::npos)
      << html;
  // There is no lower bound in the markup, which agrees with decoding, where negative numbers
  // pass.
  EXPECT_EQ(html.find("min="), std::string::npos);
}

TEST_F(Limits, NumberInputsDecode) {
  // A limit of 10 gives a grid limit of 20, so a posted 30 is cut to 10 in one field and to 20 in
  // the other.
  SetMaxClientsLimit(10);
  struct Case {
    const char* name;
    formulate::FormValues form;
    int64_t clients, grid;
  } cases[] = {
      {"above the limits", {{"MaxClients", {"30"}}, {"GridSize", {"30"}}}, 10, 20},
      {"negative passes", {{"MaxClients", {"-5"}}, {"GridSize", {"-1"}}}, -5, -1},
      {"not a number", {{"MaxClients", {"lots"}}, {"GridSize", {""}}}, 0, 0},
      {"a ticked box", {{"MaxClients", {"on"}}, {"GridSize", {"8"}}}, 1, 8},
  };
  for (auto& c : cases) {
    Counts got;
    formulate::HTTPDecoder d(c.form);
    auto st = d.Decode(got);
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    EXPECT_EQ(got.MaxClients.Int(), c.clients) << c.name;
    EXPECT_EQ(got.GridSize.Int(), c.grid) << c.name;
  }
}

TEST_F(Limits, NumberInputNeedsExactlyOneValue) {
  // GridSize is valid in both forms, so the error can only come from MaxClients, posted twice in
  // the first and not at all in the second.
  for (auto form : {formulate::FormValues{{"MaxClients", {"3", "4"}}, {"GridSize", {"1"}}},
                    formulate::FormValues{{"GridSize", {"1"}}}}) {
    Counts got;
    // A value set beforehand shows that a failed decode leaves the field as it was.
    got.MaxClients = 7;
    formulate::HTTPDecoder d(form);
    auto st = d.Decode(got);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrInvalidElementSize));
    EXPECT_EQ(st.error().Message(), "formhelpers: invalid element size");
    EXPECT_EQ(got.MaxClients.Int(), 7);
  }
}

TEST(NumberInputs, StoredAsPlainIntegers) {
  Counts c;
  c.MaxClients = 18;
  c.GridSize = 4;
  auto text = record::Encode(c);
  ASSERT_TRUE(text.has_value());
  // The inputs are written as bare numbers, not as nested records, and the text ends with a
  // newline.
  EXPECT_EQ(*text, "{\"MaxClients\":18,\"GridSize\":4}\n");
  Counts back;
  ASSERT_TRUE(record::Decode(*text, back));
  EXPECT_EQ(back.MaxClients.Int(), 18);
  EXPECT_EQ(back.GridSize.Int(), 4);
}

struct Notes {
  FormParagraph Intro;
  std::string Name;
};
// The paragraph's content comes from the tag, not from the field's value. Its markup is kept as
// markup, with the single quotes around the link target coming out as double quotes.
ORVALO_RECORD(Notes, ORVALO_FIELD(Intro).Tag(R"(text:"Read <a href='/help'>the guide</a> first." help:"More")"),
              ORVALO_FIELD(Name));

TEST(FormParagraph, ReplacesTheLabelWithAParagraphColumn) {
  Notes n;
  std::string out;
  formulate::HTMLEncoder e(out, nullptr, std::make_shared<formulate::decorators::BootstrapDecorator>());
  ASSERT_TRUE(e.Encode(n));
  EXPECT_NE(out.find("<div class=\"row form-group\"><div class=\"col-md-8 col-12\"><div class=\"small mt-1\">More"
                     "</div></div><div class=\"col-12\"><p>Read <a href=\"/help\">the guide</a> first.</p>"
                     "<hr class=\"mt-4\"/></div></div>"),
            std::string::npos)
      << out;
  // Name is an ordinary field in the same record, which shows that the label is missing for the
  // paragraph alone.
  EXPECT_EQ(out.find("<label for=\"Intro\""), std::string::npos);
  EXPECT_NE(out.find("<label for=\"Name\""), std::string::npos);
}

}  // namespace
}  // namespace orvalo::formhelpers
