// Golden tests of contextual escaping: each value is printed where the literal
// HTML around it puts it, hostile values included.

#include <gtest/gtest.h>

#include <cmath>

#include "libs/views/template.h"

namespace orvalo::views {
namespace {

// Each golden case builds an HTML-mode set, parses one small page, compiles it, runs it against
// the values of Data() and compares the whole output with an exact string. Render() turns every
// outcome into one string, with failures marked by stage, so the error table can search the same
// return value for a message. The last two tests drive a set directly, since one needs a page with
// a named template and the other checks that Execute() itself refuses. A fresh set and fresh data
// per render keep the cases independent of each other.
const char* kEvil = "\"><script>alert(1)</script>";

Value Data() {
  // Expected strings depend on the exact bytes here. Each trusted value holds text that its own
  // escaper would otherwise refuse or rewrite, so the output shows whether trust counted: SafeURL
  // has a scheme the URL filter rejects, and SafeCSS has a colon that a plain CSS value may not
  // contain. There is no Missing key, and cases use that name to print an absent value.
  return Dict({
      {"Evil", kEvil},
      {"JSURL", "javascript:alert(1)"},
      {"JSURLUpper", " JavaScript:alert(1)"},
      {"URL", "https://example.org/a b?q=1&r=2"},
      {"Rel", "/servers/3/logs"},
      {"Query", "a&b=c d/é"},
      {"EndScript", "</script><script>alert(1)</script>"},
      {"EndStyle", "</style><script>x</script>"},
      {"Quote", "it's \"q\" \\ \n"},
      {"Num", 42},
      {"Neg", -1},
      {"Yes", true},
      {"List", List{Value("a<"), Value(1), Value(nullptr)}},
      {"Obj", Dict({{"k", "v&"}, {"n", 2.5}})},
      {"Color", "red"},
      {"BadCSS", "expression(alert(1))"},
      {"CSSInject", "red; background: url(x)"},
      {"HTML", Value::Trusted(Trust::kHTML, "<b>bold</b>")},
      {"Attr", Value::Trusted(Trust::kHTMLAttr, "data-x=\"1\"")},
      {"SafeURL", Value::Trusted(Trust::kURL, "javascript:void(0)")},
      {"SafeJS", Value::Trusted(Trust::kJS, "{a: 1}")},
      {"SafeJSStr", Value::Trusted(Trust::kJSStr, "a\\u0027b")},
      {"SafeCSS", Value::Trusted(Trust::kCSS, "color: blue")},
      {"Empty", ""},
      {"Lap", Duration::Nanoseconds(1500)},
      {"Big", -1e21},
      {"NaN", std::nan("")},
  });
}

std::string Render(std::string_view text) {
  // A new set each time lets one case define templates without clashing with another.
  auto set = Set::HTML();
  if (auto s = set.Parse("page.html", text); !s) return "PARSE: " + s.error().Message();
  // Compiling needs no data, so a context error is reported here, under its own label, before any
  // value is looked at.
  if (auto s = set.Compile(); !s) return "COMPILE: " + s.error().Message();
  auto r = set.Execute("page.html", Data());
  if (!r) return "EXEC: " + r.error().Message();
  return *r;
}

struct Case {
  const char* text;
  const char* want;
};

// EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the template text
// labels the failing row.
void Golden(std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(Render(c.text), c.want) << c.text;
}

// Trusted HTML passes unchanged in element content but is escaped in a textarea, whose escaper
// ignores trust. A value in an HTML comment is dropped, leaving the two spaces around it. The html
// function does not lead to double escaping: a quote becomes &#34; once, not &amp;#34;.
TEST(Escape, HTMLText) {
  Golden({
      {"<p>{{.Evil}}</p>", "<p>&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
      {"<p>{{.Quote}}</p>", "<p>it&#39;s &#34;q&#34; \\ \n</p>"},
      {"{{.Num}} {{.Yes}} {{.Missing}}", "42 true "},
      {"<b>{{.HTML}}</b>", "<b><b>bold</b></b>"},
      // Trusted content of another kind is plain text here.
      {"<p>{{.SafeJS}} {{.Attr}}</p>", "<p>{a: 1} data-x=&#34;1&#34;</p>"},
      {"<textarea>{{.HTML}}</textarea><title>{{.Evil}}</title>",
       "<textarea>&lt;b&gt;bold&lt;/b&gt;</textarea><title>&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</title>"},
      {"<!-- {{.Evil}} -->x", "<!--  -->x"},
      {"{{html .Evil}}", "&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
      // Durations and numbers print as they are in text and attributes, not in URLs.
      {"<p title=\"{{.Lap}} {{.Big}}\">{{.Lap}} {{.Big}} {{.NaN}}</p><textarea>{{.Lap}}</textarea><a href=\"/l/{{.Lap}}\">",
       "<p title=\"1.5\xc2\xb5s -1e+21\">1.5\xc2\xb5s -1e+21 NaN</p><textarea>1.5\xc2\xb5s</textarea><a href=\"/l/1.5%C2%B5s\">"},
  });
}

// A value in attribute-name position passes only if it is trusted as an attribute; even the
// harmless "red" becomes ZgotmplZ. Literal words inside {{if}} are template text, not values, so
// "selected" and data-on stay as written.
TEST(Escape, Attributes) {
  Golden({
      {"<a title=\"{{.Evil}}\">", "<a title=\"&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">"},
      {"<a title='{{.Quote}}'>", "<a title='it&#39;s &#34;q&#34; \\ \n'>"},
      {"<a title=\"{{.HTML}}\">", "<a title=\"&lt;b&gt;bold&lt;/b&gt;\">"},
      {"<option {{if .Yes}}selected{{end}}>x</option>", "<option selected>x</option>"},
      {"<li class=\"nav {{if .Yes}}active{{end}}\" {{if .Yes}}data-on=\"1\"{{end}}>", "<li class=\"nav active\" data-on=\"1\">"},
      {"<input {{.Attr}}>", "<input data-x=\"1\">"},
      {"<input {{.Evil}}>", "<input ZgotmplZ>"},
      {"<input type=checkbox {{.Color}}>", "<input type=checkbox ZgotmplZ>"},
      {"<div data-name=\"{{.Evil}}\">", "<div data-name=\"&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">"},
  });
}

// At the start of a URL the scheme is checked, then the text is normalized; Evil has no colon, so
// it passes the check and is percent-encoded. After "?" the value is a query part and reserved
// characters are encoded too: "a&b=c d/é" gives a%26b%3Dc%20d%2F%C3%A9. Trust skips the scheme
// check but not the encoding, hence void%280%29. An empty value leaves the URL at its start, so
// the JSURL after it is still filtered.
TEST(Escape, URLs) {
  Golden({
      {"<a href=\"{{.JSURL}}\">", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.JSURLUpper}}\">", "<a href=\"#ZgotmplZ\">"},
      {"<form action=\"{{.JSURL}}\"><img src='{{.JSURL}}'><button formaction=\"{{.JSURL}}\">",
       "<form action=\"#ZgotmplZ\"><img src='#ZgotmplZ'><button formaction=\"#ZgotmplZ\">"},
      {"<a href=\"{{.URL}}\">", "<a href=\"https://example.org/a%20b?q=1&amp;r=2\">"},
      {"<a href=\"{{.Rel}}\">", "<a href=\"/servers/3/logs\">"},
      {"<a href=\"/search?q={{.Query}}&x={{.JSURL}}\">", "<a href=\"/search?q=a%26b%3Dc%20d%2F%C3%A9&x=javascript%3Aalert%281%29\">"},
      {"<a href=\"/servers/{{.Num}}/logs\">", "<a href=\"/servers/42/logs\">"},
      {"<a href=\"{{.Evil}}\">", "<a href=\"%22%3E%3Cscript%3Ealert%281%29%3C/script%3E\">"},
      {"<a href=\"{{.SafeURL}}\">", "<a href=\"javascript:void%280%29\">"},
      {"<a href=\"{{.Empty}}{{.JSURL}}\">", "<a href=\"#ZgotmplZ\">"},
      {"<a data-url=\"{{.JSURL}}\" xlink:href=\"{{.JSURL}}\">", "<a data-url=\"#ZgotmplZ\" xlink:href=\"#ZgotmplZ\">"},
      {"<a href=\"mailto:{{.Rel}}\">", "<a href=\"mailto:/servers/3/logs\">"},
  });
}

// Outside quotes a value is written as JSON, and numbers, booleans and null get a space on each
// side: "-" before -1 gives "- -1", where "--1" would read as a decrement. Inside quotes only the
// content is escaped, so the template's own quotes remain. In onclick the JS result is then
// escaped as an attribute, turning its quotes into &#34;. A script of type text/template is
// treated as HTML.
TEST(Escape, Scripts) {
  Golden({
      {"<script>var x = {{.Evil}};</script>",
       "<script>var x = \"\\\"\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e\";</script>"},
      {"<script>var x = {{.EndScript}};</script>",
       "<script>var x = \"\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e\";</script>"},
      {"<script>var n = {{.Num}}, m = -{{.Neg}}, b = {{.Yes}}, z = {{.Missing}};</script>",
       "<script>var n =  42 , m = - -1 , b =  true , z =  null ;</script>"},
      {"<script>var l = {{.List}}; var o = {{.Obj}};</script>",
       "<script>var l = [\"a\\u003c\",1,null]; var o = {\"k\":\"v\\u0026\",\"n\":2.5};</script>"},
      {"<script>var s = \"{{.Quote}}\"; var t = '{{.EndScript}}';</script>",
       "<script>var s = \"it\\u0027s \\u0022q\\u0022 \\\\ \\n\"; var t = '\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e';</script>"},
      {"<script>var x = {{.SafeJS}}; var y = \"{{.SafeJSStr}}\"; var z = {{.SafeJSStr}};</script>",
       "<script>var x = {a: 1}; var y = \"a\\u0027b\"; var z = \"a\\u0027b\";</script>"},
      {"<script>var r = /{{.Evil}}/;</script>",
       "<script>var r = /\\u0022\\u003e\\u003cscript\\u003ealert\\(1\\)\\u003c\\/script\\u003e/;</script>"},
      {"<script>var t = `{{.Quote}}`;</script>", "<script>var t = `it\\u0027s \\u0022q\\u0022 \\\\ \\n`;</script>"},
      {"<button onclick=\"go({{.Evil}})\">", "<button onclick=\"go(&#34;\\&#34;\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e&#34;)\">"},
      {"<script type=\"text/template\"><b>{{.Evil}}</b></script>",
       "<script type=\"text/template\"><b>&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</b></script>"},
      // After the script element ends, values are HTML text again.
      {"<script>var a = 1;</script><p>{{.Evil}}</p>", "<script>var a = 1;</script><p>&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
  });
}

// A plain CSS value may hold only letters, digits, non-ASCII bytes and a few marks, so "(" refuses
// BadCSS and ";" refuses CSSInject as a whole. Within a CSS string nothing is refused; special
// characters become hex escapes, such as "<" to \3c. Inside url() the URL scheme check applies,
// quoted or not.
TEST(Escape, Styles) {
  Golden({
      {"<style>p { color: {{.Color}}; }</style>", "<style>p { color: red; }</style>"},
      {"<style>p { color: {{.BadCSS}}; }</style>", "<style>p { color: ZgotmplZ; }</style>"},
      {"<style>p { color: {{.CSSInject}}; }</style>", "<style>p { color: ZgotmplZ; }</style>"},
      {"<style>p { color: {{.EndStyle}}; }</style>", "<style>p { color: ZgotmplZ; }</style>"},
      {"<style>{{.SafeCSS}}</style>", "<style>color: blue</style>"},
      {"<style>p::after { content: \"{{.EndStyle}}\"; }</style>",
       "<style>p::after { content: \"\\3c\\2fstyle\\3e\\3cscript\\3ex\\3c\\2fscript\\3e\"; }</style>"},
      {"<style>p { background: url(\"{{.JSURL}}\"); }</style>", "<style>p { background: url(\"#ZgotmplZ\"); }</style>"},
      {"<style>p { background: url({{.Rel}}); }</style>", "<style>p { background: url(/servers/3/logs); }</style>"},
      {"<p style=\"color: {{.Color}}\">", "<p style=\"color: red\">"},
      {"<p style=\"color: {{.BadCSS}}\">", "<p style=\"color: ZgotmplZ\">"},
  });
}

// These templates are rejected because the place of a value, or of the text after a block, is not
// certain. With "{{if .Yes}}?{{end}}" the next value may stand before or after the "?", which call
// for different encodings. A range body that ends inside an attribute would start its second pass
// in another context than its first.
TEST(Escape, ContextErrors) {
  struct ErrCase {
    const char* text;
    const char* want;
  };
  for (const auto& c : std::initializer_list<ErrCase>{
           {"<a href={{.URL}}>", "page.html:1: action in an unquoted attribute value"},
           {"<a title=x{{.URL}}>", "action in an unquoted attribute value"},
           {"<{{.Evil}}>", "action in a tag name"},
           {"<a{{.Evil}}>", "action in a tag name"},
           {"\n<{{if .Yes}}b{{else}}i{{end}}>", "page.html:2: action in a tag name"},
           {"\n\n{{if .Yes}}<a href=\"{{end}}x", "page.html:3: {{if}} branches end in different contexts"},
           {"<p>\n{{range .List}}<b title=\"{{end}}", "page.html:2: on range loop re-entry"},
           {"<script>/* {{.Num}} */</script>", "inside a JS or CSS comment"},
           {"<a href=\"{{if .Yes}}?{{end}}{{.URL}}\">", "ambiguous context within a URL"},
           {"{{define \"x\"}}{{template \"nope\"}}{{end}}", "page.html:1: no such template \"nope\""},
       }) {
    std::string got = Render(c.text);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.text << " gave " << got;
    // A failure starts with a stage label, so a leading "<" means that page output came back
    // instead.
    EXPECT_FALSE(got.starts_with("<")) << c.text << " gave " << got;
  }
}

// One definition of "v" is called from text, a URL attribute and a script, and each call is
// escaped for its own place. Sharing a single escaped form would leave JSURL unfiltered or 42
// without its padding.
TEST(Escape, TemplatesCalledInOtherContextsEscapeForThem) {
  auto set = Set::HTML();
  ASSERT_TRUE(set.Parse("page.html",
                        "{{define \"v\"}}{{.}}{{end}}"
                        "<p>{{template \"v\" .Evil}}</p><a href=\"{{template \"v\" .JSURL}}\">"
                        "<script>var x = {{template \"v\" .Num}};</script>"));
  auto r = set.Execute("page.html", Data());
  // Stops here on failure, because the next check dereferences the result.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r,
            "<p>&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</p><a href=\"#ZgotmplZ\">"
            "<script>var x =  42 ;</script>");
}

// The page parses, but its href value is never closed, so output following it would land inside
// the attribute. Execute() reports this even though Compile() was not called first.
TEST(Escape, TemplateEndingOutsideTextCannotRunAlone) {
  auto set = Set::HTML();
  ASSERT_TRUE(set.Parse("page.html", "<a href=\"{{.URL}}"));
  auto r = set.Execute("page.html", Data());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("ends in a non-text context"), std::string::npos);
}

}  // namespace
}  // namespace orvalo::views
