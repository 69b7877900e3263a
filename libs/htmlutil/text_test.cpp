/*
 * Pins down the exact text HTMLToText produces through one table of inputs and expected outputs,
 * covering entities, white space, line breaks, blocks, tables, pre and skipped elements. A change
 * to the spacing rules shows up here as a changed string.
 */
#include "libs/htmlutil/text.h"

#include <gtest/gtest.h>

namespace orvalo::htmlutil {
namespace {

// Several rows guard interactions rather than single rules: nested blocks must share their breaks,
// a space before a br must vanish, and a no-break space must survive next to an ordinary one.
TEST(HTMLToText, Table) {
  struct Case {
    const char* name;
    const char* html;
    const char* text;
  } cases[] = {
      {"empty", "", ""},
      {"plain text", "Round 1", "Round 1"},
      {"entities decoded", "Fish &amp; chips &lt;3 &eacute;t&eacute; &#8364;5 &nbsp;x", "Fish & chips <3 été €5 \u00a0x"},
      {"white space collapsed", "  a \n\t b  <b> c </b>d ", "a b c d"},
      {"inline markup kept as text", "<b>bold</b> and <a href=\"/x\">link</a>", "bold and link"},
      {"br breaks a line", "one<br>two<br/>three", "one\ntwo\nthree"},
      {"two br leave a blank line", "one<br><br>two", "one\n\ntwo"},
      {"blank around paragraphs", "<p>first</p><p>second</p>", "first\n\nsecond"},
      {"div is a line", "<div>a</div><div>b</div>c", "a\nb\nc"},
      {"heading then text", "<h1>Title</h1>Body", "Title\n\nBody"},
      {"list items on lines", "<ul><li>one</li><li>two</li></ul>after", "one\ntwo\n\nafter"},
      {"nested blocks share breaks", "<div><p>x</p></div><div>y</div>", "x\n\ny"},
      {"no trailing space before a break", "a <br> b", "a\nb"},
      {"table cells apart, rows on lines", "<table><tr><td>1</td><td>2</td></tr><tr><td>3</td></tr></table>",
       "1 2\n3"},
      {"pre keeps its lines and spaces", "<pre>a  b\n  c</pre>", "a  b\n  c"},
      {"script, style and head left out",
       "<html><head><title>t</title><style>p{}</style></head><body><script>x()</script>ok</body></html>", "ok"},
      {"broken markup still gives its text", "<p>open <b>never closed", "open never closed"},
  };
  for (const auto& c : cases) {
    auto got = HTMLToText(c.html);
    // Stops before the dereference below if the conversion failed; the case name tells which row
    // it was.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.text) << c.name;
  }
}

}  // namespace
}  // namespace orvalo::htmlutil
