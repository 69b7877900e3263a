// The outside check of escaping: first that it sees the holes it is for, then
// seeded random templates with every hostile value.

#include "libs/views/hostile_check.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace orvalo::views::hostile {
namespace {

// Each row is one output written twice, with a plain value and with another in its place.
// Structure runs on both and the results are compared with each other, so no row spells out an
// expected structure and a new case needs just the two texts.
TEST(HostileCheck, StructureSeesWhatAValueMustNotChange) {
  struct Row {
    const char* benign;
    const char* hostile;
    // True when the two texts must give equal structures, false when Structure must tell them
    // apart.
    bool same;
  };
  for (const auto& r : std::initializer_list<Row>{
           {"<p>1</p>", "<p>&lt;b&gt;</p>", true},
           {"<p>1</p>", "<p><b>x</b></p>", false},
           {"<a title=\"1\">", "<a title=\"\" onclick=\"x\">", false},
           {"<!-- 1 -->x", "<!-- -- -->x", true},
           {"<p>1</p>", "<p><!--</p>", false},
           {"<a href=\"1\">", "<a href=\" JavaScript:x\">", false},
           {"<a href=\"1\">", "<a href=\"#ZgotmplZ\">", true},
           {"<meta http-equiv=refresh content=\"0;url=1\">", "<meta http-equiv=refresh content=\"0; URL='javascript:x'\">", false},
           {"<script>var a = \"1\";</script>", "<script>var a = \"\\u0022\";</script>", true},
           {"<script>var a = \"1\";</script>", "<script>var a = \"\";alert(1)//\";</script>", false},
           {"<script>var a = /1/;</script>", "<script>var a = /(?:)/;</script>", true},
           {"<script>x = a / \"1\" / 2</script>", "<script>x = a / \"/\" / 2</script>", true},
           {"<script>var t = `${ \"1\" }`</script>", "<script>var t = `${ alert(1) }`</script>", false},
           {"<script>var t = `1`</script>", "<script>var t = `${alert(1)}`</script>", false},
           {"<script>x; <!-- '\nvar b = \"1\";</script>", "<script>x; <!-- '\nvar b = 1;alert(1);</script>", false},
           {"<script>\n--> it's\nb = 1</script>", "<script>\n--> it's\nb = 2</script>", true},
           {"<script>yield /1/g</script>", "<script>yield /x/;alert(1)//g</script>", false},
           {"<script>a = x.in / 2</script>", "<script>a = x.in / 3</script>", true},
           {"<script><!--<script></script>1</script><p>", "<script><!--<script></script>2</script><p>", true},
           {"<script><!--<script></script>\n1</script><p>", "<script><!--</script>\n1<p>", false},
           {"<p style=\"color: 1\">", "<p style=\"color: red; background: url(x)\">", false},
           {"<style>p { color: 1 }</style>", "<style>p { color: ZgotmplZ }</style>", true},
           {"<button onclick=\"f(&#34;1&#34;)\">", "<button onclick=\"f(&#34;&#34;);alert(1)//&#34;)\">", false},
       }) {
    // An expectation rather than an assertion, so one failing row doesn't hide those after it.
    EXPECT_EQ(Structure(r.benign) == Structure(r.hostile), r.same)
        << r.benign << "\n" << r.hostile << "\n" << Structure(r.benign) << "\n" << Structure(r.hostile);
  }
}

TEST(HostileCheck, RandomTemplatesKeepTheirStructureWithEveryValue) {
  // The fixed seed makes mt19937 give the same numbers on each run, so a failing round comes back.
  // Adding, dropping or moving a draw below changes the rounds after it.
  std::mt19937 rng(20240611);
  int compiled = 0;
  for (int round = 0; round < 3000; ++round) {
    // Gives 4 to 31 bytes, as rng() % 28 lies between 0 and 27.
    std::vector<uint8_t> choices(4 + rng() % 28);
    for (auto& c : choices) c = static_cast<uint8_t>(rng());
    std::string text = BuildTemplate(choices);
    // The two indexes are drawn separately and may be equal. ValueCount() must not be 0, or the
    // modulo is undefined.
    size_t v = rng() % ValueCount(), w = rng() % ValueCount();
    auto err = Check(text, v, w, rng() % 2 == 0);
    // Check gives a message on failure, and the assert ends the test at the first one.
    ASSERT_FALSE(err) << *err;
    compiled += 1;
  }
  EXPECT_GT(compiled, 0);
}

}  // namespace
}  // namespace orvalo::views::hostile
