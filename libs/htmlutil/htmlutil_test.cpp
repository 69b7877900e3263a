/*
 * Checks the node tree by building small trees in an Arena, or parsing them, and comparing the
 * exact string Render gives. Most expectations therefore depend on Render's escaping and attribute
 * order as well as on the function under test.
 */
#include "libs/htmlutil/htmlutil.h"

#include <gtest/gtest.h>

#include "libs/views/template.h"
#include "libs/views/value.h"

namespace orvalo::htmlutil {
namespace {

// Covers the three ways text is treated: escaped in a div, escaped with its leading newline
// doubled in a textarea, and verbatim in a script.
TEST(Render, EscapesTextAndAttributesAndKeepsTextareaExact) {
  Arena a;
  Node* div = a.Element("div", {{"", "title", "a\"b<&'"}});
  div->AppendChild(a.Text("1 < 2 & \"q\""));
  Node* ta = a.Element("textarea");
  ta->AppendChild(a.Text("\nlead"));
  div->AppendChild(ta);
  Node* script = a.Element("script");
  script->AppendChild(a.Text("if (a < b) {}"));
  div->AppendChild(script);
  // An attribute with an empty value still prints ="", and a void element closes with "/>".
  div->AppendChild(a.Element("input", {{"", "multiple", ""}}));
  EXPECT_EQ(Render(div),
            "<div title=\"a&#34;b&lt;&amp;&#39;\">1 &lt; 2 &amp; &#34;q&#34;"
            "<textarea>\n\nlead</textarea><script>if (a < b) {}</script><input multiple=\"\"/></div>");
}

// The two outer divs hold only elements and are spread over lines. The p has text, so it stays on
// one line with its b, and the textarea's inner lines get no padding.
TEST(Render, PrettyPrinterIndentsElementsButNotText) {
  Arena a;
  Node* root = a.Element("div");
  Node* row = a.Element("div");
  Node* p = a.Element("p");
  p->AppendChild(a.Text("some "));
  Node* b = a.Element("b");
  b->AppendChild(a.Text("bold"));
  p->AppendChild(b);
  Node* ta = a.Element("textarea");
  ta->AppendChild(a.Text("\n  keep\n"));
  row->AppendChild(p);
  row->AppendChild(ta);
  row->AppendChild(a.Element("span"));
  root->AppendChild(row);
  EXPECT_EQ(RenderPretty(root),
            "<div>\n  <div>\n    <p>some <b>bold</b></p>\n    <textarea>\n\n  keep\n</textarea>\n"
            "    <span></span>\n  </div>\n</div>\n");
}

TEST(Node, AttachedNodesAreRefusedAndChildrenMove) {
  Arena a;
  Node* x = a.Element("x");
  Node* y = a.Element("y");
  Node* c = a.Text("c");
  x->AppendChild(c);
  // Both calls throw before changing links, so c is still the first child of x when the move below
  // runs.
  EXPECT_THROW(y->AppendChild(c), std::logic_error);
  EXPECT_THROW(y->RemoveChild(c), std::logic_error);
  x->AppendChild(a.Element("d"));
  MoveNodeChildren(x, y);
  EXPECT_EQ(Render(x), "<x></x>");
  EXPECT_EQ(Render(y), "<y>c<d></d></y>");
}

// The first call finds no class attribute and adds one after id; the second extends that same
// attribute.
TEST(AppendClass, MergesIntoFirstClassOrAppends) {
  Arena a;
  Node* n = a.Element("i", {{"", "id", "x"}});
  AppendClass(n, {"one", "two"});
  AppendClass(n, {"three"});
  EXPECT_EQ(Render(n), "<i id=\"x\" class=\"one two three\"></i>");
}

TEST(RenderHTMLToNode, BodyContentReplacesChildren) {
  struct Case {
    std::string html, want;
  };
  // The first case shows white space before the body content being dropped by the parser while the
  // newline after the div is kept. In the style case the style lands in the head and so is not
  // moved.
  std::vector<Case> cases = {
      {"\n<div>x</div>\n", "<n><div>x</div>\n</n>"},
      {"words <b>bold</b> more", "<n>words <b>bold</b> more</n>"},
      {"", "<n></n>"},
      {"<style>p{}</style><p>a</p>", "<n><p>a</p></n>"},
      {"<my-elem data-a=\"1\">t</my-elem><!--c-->", "<n><my-elem data-a=\"1\">t</my-elem><!--c--></n>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    Arena a;
    Node* n = a.Element("n");
    // Existing children of two kinds, so that each case also proves the old content is gone.
    n->AppendChild(a.Element("old1"));
    n->AppendChild(a.Text("old2"));
    ASSERT_TRUE(RenderHTMLToNode(c.html, n));
    EXPECT_EQ(Render(n), c.want);
  }
  Arena a;
  Node* n = a.Element("n");
  ASSERT_TRUE(RenderHTMLToNode("<div>x</div>\n", n));
  // The div and the newline after it, which stays as a text node of its own.
  EXPECT_EQ(n->ChildCount(), 2u);
  EXPECT_EQ(n->LastChild->Type, NodeType::kText);
}

TEST(RenderTemplateToNode, ExecutesOrLeavesNodeAlone) {
  auto set = views::Set::HTML();
  ASSERT_TRUE(set.Parse("t", "<span>{{.}}</span>"));
  Arena a;
  Node* n = a.Element("n");
  ASSERT_TRUE(RenderTemplateToNode(set, "t", views::Value("a<b"), n));
  EXPECT_EQ(Render(n), "<n><span>a&lt;b</span></n>");
  // An unknown template name must fail and leave the content of the earlier successful call in
  // place.
  auto st = RenderTemplateToNode(set, "nosuch", views::Value(), n);
  EXPECT_FALSE(st);
  EXPECT_EQ(Render(n), "<n><span>a&lt;b</span></n>");
}

}  // namespace
}  // namespace orvalo::htmlutil
