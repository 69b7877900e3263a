/*
 * Pins the edge cases of label splitting, tag parsing, show conditions and value formatting
 * without running the encoder. The tags on one small record supply the odd inputs, and F wraps a
 * field's descriptor so that StructField methods can be called on it directly.
 */
#include "libs/formulate/field.h"

#include <gtest/gtest.h>

namespace orvalo::formulate {
namespace {

// "2Fast" and "Port2" cover digits on either side of a word, and "ÉtéCourt" shows that case is
// judged per character, not per byte. The invalid byte makes the whole name come back unsplit.
TEST(SplitName, Table) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"MaxClientsOverride", "Max Clients Override"}, {"UDPPort", "UDP Port"}, {"SteamID", "Steam ID"},
      {"Port2", "Port 2"}, {"XMLFile", "XML File"}, {"2Fast", "2 Fast"}, {"", ""}, {"ÉtéCourt", "Été Court"},
      {"a_b", "a _ b"}, {std::string("Bad\xff"), std::string("Bad\xff")},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SplitName(in), want) << in;
}

struct Tagged {
  int32_t A = 0;
  int32_t B = 0;
  int32_t C = 0;
  int32_t D = 0;
  int32_t E = 0;
};
// A uses "True", which is not the accepted "true". B mixes usable attributes with two malformed
// ones and has a space that becomes part of its key.
ORVALO_RECORD(Tagged, ORVALO_FIELD(A).Tag(R"(show:"fieldset,adminOnly" name:"-" required:"True")"),
              ORVALO_FIELD(B).Tag(R"(show:"x, adminOnly" attrs:"data-a=1,data-a=2,a=b=c,none,class=k")"),
              ORVALO_FIELD(C).Tag(R"(show:"contents,fieldset" validators:"a,,b" required:"true")"),
              ORVALO_FIELD(D).Tag(R"(show:"-")"), ORVALO_FIELD(E));

StructField F(const char* name) { return StructField{record::TypeOf<Tagged>().FindField(name), {}}; }

TEST(StructField, TagsAndShowConditions) {
  ShowConditions c;
  int calls = 0;
  c.AddShowCondition("adminOnly", [&](const StructField&) { ++calls; return false; });
  EXPECT_TRUE(F("A").Hidden(c));
  EXPECT_FALSE(F("B").Hidden(c)) << "\" adminOnly\" is another key";
  EXPECT_TRUE(F("D").Hidden(c));
  EXPECT_FALSE(F("E").Hidden(c));
  c.AddGlobalShowCondition([](const StructField& f) { return f.Name() != "E"; });
  EXPECT_TRUE(F("E").Hidden(c)) << "global predicates apply without a show tag";
  // Only A ran the condition: B's key has the leading space, D is settled by "-", and E has no key
  // of its own.
  EXPECT_EQ(calls, 1);

  EXPECT_TRUE(F("A").BuildFieldset());
  EXPECT_FALSE(F("C").BuildFieldset());
  EXPECT_EQ(F("A").GetName(), "");
  EXPECT_EQ(F("E").GetName(), "E");
  EXPECT_FALSE(F("A").Required());
  EXPECT_TRUE(F("C").Required());
  EXPECT_EQ(F("C").Validators(), (std::vector<std::string>{"a", "", "b"}));
  auto attrs = F("B").Attrs();
  EXPECT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs["data-a"], (std::vector<std::string>{"1", "2"}));

  htmlutil::Arena arena;
  Node* n = arena.Element("select", {{"", "name", "B"}, {"", "id", "B"}, {"", "data-a", "old"}});
  AddNodeAttributes(n, F("B"));
  // The tag's values replace "old", and the keys come out sorted even though name and id were
  // added first.
  EXPECT_EQ(htmlutil::Render(n), R"(<select class="k" data-a="1 2" id="B" name="B"></select>)");
}

// 1e21 and 1.5e-7 both leave the formatter in exponent form, so they exercise padding with zeros
// after and before the digits.
TEST(ToString, Values) {
  float f = 0.1f;
  double big = 1e21, small = 1.5e-7;
  int8_t i = -5;
  bool b = true;
  EXPECT_EQ(ToString(record::Ref::Of(f)), "0.10000000149011612");
  EXPECT_EQ(ToString(record::Ref::Of(big)), "1000000000000000000000");
  EXPECT_EQ(ToString(record::Ref::Of(small)), "0.00000015");
  EXPECT_EQ(ToString(record::Ref::Of(i)), "-5");
  EXPECT_EQ(ToString(record::Ref::Of(b)), "true");
}

}  // namespace
}  // namespace orvalo::formulate
