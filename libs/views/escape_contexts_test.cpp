// Contexts where the browser's reading of a page is easy to get wrong: each row
// is a template with one hostile value and the output it must give, or the
// compile error it must raise (rows whose want starts with '!').

#include <gtest/gtest.h>

#include "libs/views/hostile_check.h"
#include "libs/views/template.h"

namespace orvalo::views {
namespace {

struct Row {
  const char* text;
  Value value;
  std::string want;
};

std::string Render(std::string_view text, const Value& data) {
  auto set = Set::HTML();
  if (auto s = set.Parse("page.html", text); !s) return "!parse: " + s.error().Message();
  if (auto s = set.Compile(); !s) return "!" + s.error().Message();
  auto r = set.Execute("page.html", data);
  if (!r) return "!exec: " + r.error().Message();
  return *r;
}

void Table(std::initializer_list<Row> rows) {
  for (const auto& row : rows) {
    std::string got = Render(row.text, row.value);
    std::string_view want = row.want;  // NOLINT: row outlives the loop body
    if (want.starts_with('!')) {
      EXPECT_TRUE(got.starts_with('!') && got.find(want.substr(1)) != std::string::npos)
          << row.text << "\n  gave: " << got << "\n  want error: " << want.substr(1);
    } else {
      EXPECT_EQ(got, want) << row.text;
    }
  }
}

TEST(EscapeContexts, TemplateLiterals) {
  Table({
      // An expression inside ${ } is code: the value is a JS value there.
      {"<script>var t = `${ {{.}} }`</script>", "alert(1)", "<script>var t = `${ \"alert(1)\" }`</script>"},
      {"<script>var t = `a${ `b${ {{.}} }` }`</script>", "alert(1)",
       "<script>var t = `a${ `b${ \"alert(1)\" }` }`</script>"},
      {"<script>var t = `${ {a: 1}[{{.}}] }`</script>", "a", "<script>var t = `${ {a: 1}[\"a\"] }`</script>"},
      {"<script>var t = `${ \"}\" + {{.}} }`</script>", "x", "<script>var t = `${ \"}\" + \"x\" }`</script>"},
      // Back in the literal's text after the expression.
      {"<script>var t = `${a}{{.}}`</script>", "${alert(1)}",
       "<script>var t = `${a}\\u0024\\u007balert(1)\\u007d`</script>"},
      // A '$' in the text cannot be joined by a '{' of the value.
      {"<script>var t = `${{.}}`</script>", "{alert(1)}", "<script>var t = `$\\u007balert(1)\\u007d`</script>"},
      // After the literal it is an operand: '/' divides.
      {"<script>var t = `${a}` / {{.}}</script>", "2", "<script>var t = `${a}` / \"2\"</script>"},
      {"<script>var t = `x`; var r = /{{.}}/</script>", "a/b", "<script>var t = `x`; var r = /a\\/b/</script>"},
      {"<button onclick=\"f(`${ {{.}} }`)\">", "\"x\"", "<button onclick=\"f(`${ &#34;\\&#34;x\\&#34;&#34; }`)\">"},
      {"<script>`{{if .}}x${{end}}{1}`</script>", true, "!template text ends inside a token"},
  });
}

TEST(EscapeContexts, RegexpOrDivision) {
  const Value slash("/;alert(1)//");
  Table({
      {"<script>function* g() { yield /{{.}}/g }</script>", slash,
       "<script>function* g() { yield /\\/;alert\\(1\\)\\/\\//g }</script>"},
      {"<script>async function f() { await /{{.}}/ }</script>", slash,
       "<script>async function f() { await /\\/;alert\\(1\\)\\/\\// }</script>"},
      // White space beyond ASCII and line terminators are skipped before deciding.
      {"<script>var r =\u00a0/{{.}}/</script>", slash, "<script>var r =\u00a0/\\/;alert\\(1\\)\\/\\//</script>"},
      {"<script>function f() { return\u2028/{{.}}/ }</script>", slash,
       "<script>function f() { return\u2028/\\/;alert\\(1\\)\\/\\// }</script>"},
      {"<script>var r = x +\u3000/{{.}}/</script>", slash, "<script>var r = x +\u3000/\\/;alert\\(1\\)\\/\\//</script>"},
      // A keyword after '.', '?.' or '#' is a property name: '/' divides.
      {"<script>var k = x.in / 1024; u = {{.}}</script>", "1;alert(1)",
       "<script>var k = x.in / 1024; u = \"1;alert(1)\"</script>"},
      {"<script>var k = x?.return / {{.}}</script>", "1;alert(1)", "<script>var k = x?.return / \"1;alert(1)\"</script>"},
      {"<script>class A { #in; f() { return this.#in / {{.}} } }</script>", "2",
       "<script>class A { #in; f() { return this.#in / \"2\" } }</script>"},
      {"<script>var a = [...typeof /{{.}}/]</script>", "x", "<script>var a = [...typeof /x/]</script>"},
      {"<script>var k = café / {{.}}</script>", "2", "<script>var k = café / \"2\"</script>"},
      {"<script>var k = a++ / {{.}}</script>", "2", "<script>var k = a++ / \"2\"</script>"},
      {"<script>var k = 1. / {{.}}</script>", "2", "<script>var k = 1. / \"2\"</script>"},
      {"<script>var r = a ? /{{.}}/ : 1</script>", "x", "<script>var r = a ? /x/ : 1</script>"},
      // After a block '/' starts a regexp; after an object literal (or a JSON value) it divides.
      {"<script>if (a) { x() } /{{.}}/.test(b)</script>", "/", "<script>if (a) { x() } /\\//.test(b)</script>"},
      {"<script>var o = {a: 1} / {{.}}</script>", "2", "<script>var o = {a: 1} / \"2\"</script>"},
      {"<script>var f = () => {} /{{.}}/</script>", "x", "<script>var f = () => {} /x/</script>"},
      {"<script>var o = {{.}} / {{.}}</script>", Dict({{"a", 1}}), "<script>var o = {\"a\":1} / {\"a\":1}</script>"},
      // Where a statement starts an object would be a block: it is put in parentheses.
      {"<script>{{.}}; if (a) {{.}}; var f = () => {{.}}</script>", Dict({{"a", 1}}),
       "<script> ({\"a\":1}) ; if (a)  ({\"a\":1}) ; var f = () =>  ({\"a\":1}) </script>"},
      {"<button onclick=\"{{.}}\">", Dict({{"a", 1}}), "<button onclick=\" ({&#34;a&#34;:1}) \">"},
      // Letters after a regexp are its flags, not a keyword.
      {"<script>x = /a/in /{{.}}/</script>", "2", "<script>x = /a/in /\"2\"/</script>"},
      // Read as a division; were the browser to see a regexp, the value still stays inside it.
      {"<script>if (x) /{{.}}/.test(y)</script>", slash,
       "<script>if (x) /\"\\/;alert(1)\\/\\/\"/.test(y)</script>"},
      {"<script>{{if .}}a{{else}}={{end}} /{{.}}/</script>", true, "!'/' could start a division or regexp"},
      // After an {{if}} a word or a run of '+' may continue one the text before ended in.
      {"<script>a{{if .}}x{{end}}in /{{.}}/</script>", true, "!'/' could start a division or regexp"},
      {"<script>a{{if .}}+{{end}}+ /{{.}}/</script>", true, "!'/' could start a division or regexp"},
  });
}

TEST(EscapeContexts, ScriptComments) {
  const Value code("1;alert(1)");
  Table({
      // "<!--" anywhere, "-->" at the start of a line and "#!" at the start are line comments.
      {"<script>x; <!-- it's\nvar b = {{.}};</script>", code, "<script>x; <!-- it's\nvar b = \"1;alert(1)\";</script>"},
      {"<script>x;\n  --> it's\nvar b = {{.}};</script>", code,
       "<script>x;\n  --> it's\nvar b = \"1;alert(1)\";</script>"},
      {"<script>--> it's\nvar b = {{.}};</script>", code, "<script>--> it's\nvar b = \"1;alert(1)\";</script>"},
      {"<script>/* a\n*/ --> it's\nvar b = {{.}};</script>", code,
       "<script>/* a\n*/ --> it's\nvar b = \"1;alert(1)\";</script>"},
      {"<script>#! it's\nvar b = {{.}};</script>", code, "<script>#! it's\nvar b = \"1;alert(1)\";</script>"},
      {"<a onclick=\"x;&#10;--> it's&#10;go({{.}})\">", code,
       "<a onclick=\"x;&#10;--> it's&#10;go(&#34;1;alert(1)&#34;)\">"},
      // A JS line comment ends at U+2028 too.
      {"<script>// c\u2028var x = '{{.}}'</script>", "'", "<script>// c\u2028var x = '\\u0027'</script>"},
      // Mid-line "-->" is a decrement and a comparison; "#!" past the start is no comment.
      {"<script>x --> 'y'; var b = {{.}};</script>", code, "<script>x --> 'y'; var b = \"1;alert(1)\";</script>"},
      {"<script>;#! '{{.}}'</script>", "'", "<script>;#! '\\u0027'</script>"},
      {"<script>x{{if .}}\n{{end}}--> y\n</script>", true, "!'-->' may or may not start a line"},
      {"<script>x; <!-- {{.}}</script>", code, "!action inside a JS or CSS comment"},
      // A comment that ends at once at a line break (the attribute's text goes on).
      {"<a onclick='//&#10;var x = \"{{.}}\"'>", "\"", "<a onclick='//&#10;var x = \"\\u0022\"'>"},
      {"<a onclick='<!--&#10;var x = \"{{.}}\"'>", "\"", "<a onclick='<!--&#10;var x = \"\\u0022\"'>"},
  });
}

TEST(EscapeContexts, EscapedScriptStates) {
  Table({
      // After "<!--" and "<script", "</script>" does not end the element.
      {"<script><!--\nvar a = \"<script>\";\nvar b = \"</script>{{.}}\";\n--></script><p>{{.}}</p>", "\"<b>",
       "<script><!--\nvar a = \"<script>\";\nvar b = \"</script>\\u0022\\u003cb\\u003e\";\n--></script>"
       "<p>&#34;&lt;b&gt;</p>"},
      // Without "<script" it does; "-->" leaves the escaped states.
      {"<script><!--\n</script><p>{{.}}</p>", "<b>", "<script><!--\n</script><p>&lt;b&gt;</p>"},
      {"<script><!-- <script> --></script><p>{{.}}</p>", "<b>", "<script><!-- <script> --></script><p>&lt;b&gt;</p>"},
      {"<script><!--\nx = {{.}}\n--></script><p>{{.}}</p>", "<b>",
       "<script><!--\nx = \"\\u003cb\\u003e\"\n--></script><p>&lt;b&gt;</p>"},
      // A value that may end in dashes leaves a '>' after it undecided.
      {"<script><!--\nvar s = \"{{.}}->\";</script>", "-", "!may or may not end the \"<!--\""},
      // Values cannot finish "<!--", "<script" or "</script" begun by the text.
      {"<script>var s = \"<{{.}}\";</script>", "!--", "!could form markup"},
      {"<script><!--\nvar s = \"<scr{{.}}\";</script>", "ipt", "!could form markup"},
      {"<script>var s = \"</scr{{.}}\";</script>", "ipt", "!could form markup"},
      {"<script>x = 1 </script{{.}}></script>", 1, "!could form markup"},
      // A JS value starts with a space, a quote or a bracket: it finishes nothing.
      {"<script>if (a <{{.}}) {}</script>", 1, "<script>if (a < 1 ) {}</script>"},
  });
}

TEST(EscapeContexts, AttributeNames) {
  Table({
      {"<a {{.N}}/onclick=\"alert({{.H}})\">", Dict({{"N", "x"}, {"H", "1);alert(document.domain"}}),
       "<a ZgotmplZ/onclick=\"alert(&#34;1);alert(document.domain&#34;)\">"},
      {"<a {{.N}}/href=\"{{.H}}\">", Dict({{"N", "x"}, {"H", "javascript:alert(1)"}}), "<a ZgotmplZ/href=\"#ZgotmplZ\">"},
      // An {{if}} right after the tag name that adds whole attributes.
      {"<input{{if .T}} checked{{end}}>", Dict({{"T", true}}), "<input checked>"},
      {"<input{{if .T}} checked{{else}} disabled{{end}} name=\"{{.H}}\">", Dict({{"T", false}, {"H", "\"x"}}),
       "<input disabled name=\"&#34;x\">"},
      {"<input{{if .T}}x{{end}}>", Dict({{"T", true}}), "!action in a tag name"},
      {"<a{{if .T}} href=\"x\"{{end}}b>", Dict({{"T", true}}), "!action in a tag name"},
      // "/>" does not end a script element's start tag early.
      {"<script/>var a = {{.H}};</script>", Dict({{"H", "</script>"}}), "<script/>var a = \"\\u003c\\/script\\u003e\";</script>"},
  });
}

TEST(EscapeContexts, MetaRefresh) {
  const Value js("javascript:alert(1)");
  Table({
      {"<meta http-equiv=\"refresh\" content=\"0;url={{.}}\">", js, "<meta http-equiv=\"refresh\" content=\"0;url=#ZgotmplZ\">"},
      {"<meta http-equiv=\"Refresh\" content=\" 5 ; URL = '{{.}}'\">", js,
       "<meta http-equiv=\"Refresh\" content=\" 5 ; URL = '#ZgotmplZ'\">"},
      {"<meta http-equiv=\"refresh\" content=\"5,{{.}}\">", "url=javascript:alert(1)",
       "<meta http-equiv=\"refresh\" content=\"5,#ZgotmplZ\">"},
      {"<meta http-equiv=\"refresh\" content=\"0 {{.}}\">", js, "<meta http-equiv=\"refresh\" content=\"0 #ZgotmplZ\">"},
      {"<meta http-equiv=\"refresh\" content=\"{{.}}\">", "0;url=javascript:alert(1)",
       "<meta http-equiv=\"refresh\" content=\"ZgotmplZ\">"},
      {"<meta http-equiv=\"refresh\" content=\"{{.}}; url=/\">", "30", "<meta http-equiv=\"refresh\" content=\"30; url=/\">"},
      {"<meta http-equiv=\"refresh\" content=\"0;url=/x?q={{.}}\">", "a&b", "<meta http-equiv=\"refresh\" content=\"0;url=/x?q=a%26b\">"},
      {"<meta http-equiv=\"refresh\" content=\"0;ur{{.}}\">", "l=javascript:alert(1)", "!ambiguous context within a URL"},
      {"<meta http-equiv=\"{{.}}\" content=\"0;url={{.}}\">", "refresh",
       "<meta http-equiv=\"refresh\" content=\"0;url=refresh\">"},
      {"<meta content=\"0;url={{.}}\" http-equiv=\"refresh\">", js, "!refresh http-equiv after a content"},
      // Other meta tags hold plain text.
      {"<meta name=\"description\" content=\"{{.}}\">", "a \"b\"", "<meta name=\"description\" content=\"a &#34;b&#34;\">"},
      {"<meta http-equiv=\"content-type\" content=\"{{.}}\">", js,
       "<meta http-equiv=\"content-type\" content=\"javascript:alert(1)\">"},
  });
}

TEST(EscapeContexts, AfterLessThan) {
  Table({
      {"<p><!{{.}}", "--", "!could form markup"},
      {"<p><!-{{.}}", "-", "!could form markup"},
      {"<textarea><{{.}}</textarea>", "/textarea x=", "!could form markup"},
      {"<title></{{.}}</title>", "title>", "!could form markup"},
      {"<title></tit{{.}}</title>", "le>", "!could form markup"},
      {"<style></sty{{.}}</style>", "le", "!could form markup"},
      {"<p><{{.}}", "img", "!action in a tag name"},
      {"<p></{{.}}", "p", "!action in a tag name"},
      {"<p><!{{if .}}x{{end}}", true, "!{{if}} splits a token"},
      // Comments: nothing prints, but "<!-->" and a dash before "->" would change the comment.
      {"<!--{{.}}-->{{.}}", "<b>", "<!---->&lt;b&gt;"},
      {"<!--{{.}}>{{.}}", "<b>", "<!-->&lt;b&gt;"},
      {"<!-- a -{{.}}-> -->", "x", "!could form markup"},
      {"<!-- {{.}} -->{{.}}", "<b>", "<!--  -->&lt;b&gt;"},
      {"<!-->{{.}}", "<b>", "<!-->&lt;b&gt;"},
      {"<!-- x --!>{{.}}", "<b>", "<!-- x --!>&lt;b&gt;"},
      // Bogus comments and declarations end at the first '>'.
      {"<!x a=\"{{.}}>{{.}}", "<b>", "<!x a=\">&lt;b&gt;"},
      {"<?x \"?>{{.}}", "<b>", "<?x \"?>&lt;b&gt;"},
      {"</ x>{{.}}", "<b>", "</ x>&lt;b&gt;"},
      // Spaced, '<' is text.
      {"<p>a < {{.}}</p><textarea>a <b>{{.}}</textarea>", "/p", "<p>a < /p</p><textarea>a <b>/p</textarea>"},
  });
}

TEST(EscapeContexts, RawTextElements) {
  Table({
      // Content of these elements is text up to their own end tag.
      {"<noscript><a title=\"</noscript><p>{{.}}\">", "<b>", "<noscript><a title=\"</noscript><p>&lt;b&gt;\">"},
      {"<xmp><script>{{.}}</script></xmp>", "x\"", "<xmp><script>x&#34;</script></xmp>"},
      {"<iframe><script>{{.}}</iframe>", "x\"", "<iframe><script>x&#34;</iframe>"},
      {"<iframe srcdoc=\"{{.}}\">", "<script>", "!action in a srcdoc attribute"},
      // A <script> of another type holds HTML for its own page's script, but
      // ends where the browser ends script data.
      {"<script type=\"text/x-template\"><a href=\"{{.}}\">x</a></script>", "javascript:alert(1)",
       "<script type=\"text/x-template\"><a href=\"#ZgotmplZ\">x</a></script>"},
      {"<script type=\"text/template\"><a title=\"</script><a href='{{.}}'>\">", "javascript:alert(1)",
       "<script type=\"text/template\"><a title=\"</script><a href='#ZgotmplZ'>\">"},
      {"<script type=\"text/template\"><!--<script></script><p title=\"{{.}}\"></p></script><p>{{.}}</p>", "<b>",
       "<script type=\"text/template\"><!--<script></script><p title=\"\"></p></script><p>&lt;b&gt;</p>"},
      {"<script type=\"text/template\"><!--<p title=\"{{.}}->\"></script>", "-", "!may or may not end the \"<!--\""},
  });
}

TEST(EscapeContexts, BreakAndContinueJoinTheLoopsContexts) {
  Value data = Dict({{"L", List{Value(Dict({{"X", false}, {"V", "a"}})), Value(Dict({{"X", true}, {"V", "b"}}))}},
                     {"Y", "<i>"}});
  Table({
      {"{{range .L}}<a {{if .X}}{{break}}{{end}}>x{{end}}{{.Y}}", data, "!{{break}} leaves the {{range}} loop in {Tag}"},
      {"{{range .L}}<a href=\"{{if .X}}{{continue}}{{end}}\">x{{end}}", data,
       "!{{continue}} starts the next round in {URL quoted}"},
      {"{{range .L}}<b {{if .X}}{{continue}}{{end}}>{{.V}}</b>{{end}}", data, "!{{continue}} starts the next round"},
      {"{{range .L}}{{if .X}}{{break}}{{end}}<b>{{.V}}</b>{{end}}{{.Y}}", data, "<b>a</b>&lt;i&gt;"},
      {"{{range .L}}<b>{{if .X}}{{continue}}{{end}}{{.V}}</b>{{end}}", data, "<b>a</b><b>"},
      {"<script>{{range .L}}{{if .X}}{{break}}{{end}}var v = {{.V}};{{end}}</script>", data,
       "<script>var v = \"a\";</script>"},
  });
}

TEST(EscapeContexts, CSSFilter) {
  Table({
      {"<p style=\"{{.}}: url(x.xml#b)\">", "-moz-binding", "<p style=\"ZgotmplZ: url(x.xml#b)\">"},
      {"<p style=\"{{.}}: url(x.xml#b)\">", "-Moz-Binding", "<p style=\"ZgotmplZ: url(x.xml#b)\">"},
      {"<style>p { width: {{.}} }</style>", "expr-ession", "<style>p { width: ZgotmplZ }</style>"},
      {"<style>p { {{.}}: 1px }</style>", "margin-left", "<style>p { margin-left: 1px }</style>"},
      // Only a whole "url(" takes a URL.
      {"<style>p { background: url({{.}}) }</style>", "javascript:alert(1)", "<style>p { background: url(#ZgotmplZ) }</style>"},
      {"<style>p { background: #url({{.}}) }</style>", "a;b:c", "<style>p { background: #url(ZgotmplZ) }</style>"},
      {"<style>p { background: url ({{.}}) }</style>", "javascript:alert(1)", "<style>p { background: url (ZgotmplZ) }</style>"},
      // After a value "url(" may be the end of a longer name, or not.
      {"<p style=\"color: {{.}}url({{.}})\">", "a", "!may or may not be a URL"},
      {"<p style=\"color: {{if .}}a{{end}}url({{.}})\">", "a", "!may or may not be a URL"},
      {"<p style=\"color: {{.}}url(x)\">", "a", "!may or may not be a URL"},
      // A backslash before a value would escape its first letter.
      {"<style>p { color: \\{{.}} }</style>", "<", "!unfinished escape sequence in CSS"},
      {"<p style=\"a: b\\{{.}}\">", "x", "!unfinished escape sequence in CSS"},
      {"<style>p { color: \\\\{{.}} }</style>", "red", "<style>p { color: \\\\red }</style>"},
      // "--" could make "<!--" or "-->" with the text around it.
      {"<style>p { color: <!{{.}} }</style>", "--", "<style>p { color: <!ZgotmplZ }</style>"},
  });
}

using hostile::RawJSON;

TEST(EscapeContexts, ValuesInScripts) {
  // Whatever an object's JSON holds, nothing in it ends the script or a line.
  const std::string hostile = "{\"a\":\"</script><!--&\u2028\u2029/\"}";
  const std::string safe = "{\"a\":\"\\u003c\\/script\\u003e\\u003c!--\\u0026\\u2028\\u2029\\/\"}";
  Table({
      {"<script>var o = {{.}};</script>", RawJSON(hostile), "<script>var o = " + safe + ";</script>"},
      {"<script>var l = {{.}};</script>", Value(List{RawJSON(hostile)}), "<script>var l = [" + safe + "];</script>"},
      {"<a onclick=\"f({{.}})\">", RawJSON("{\"a\":\"'\\\"\"}"), "<a onclick=\"f({&#34;a&#34;:&#34;&#39;\\&#34;&#34;})\">"},
      // Trusted string content keeps its escapes; quotes, markup and a
      // trailing backslash are still escaped.
      {"<script>var s = \"{{.}}\";</script>", Value::Trusted(Trust::kJSStr, "a\"b'c</script>\\"),
       "<script>var s = \"a\\u0022b\\u0027c\\u003c\\/script\\u003e\\\\\";</script>"},
      {"<script>var s = {{.}};</script>", Value::Trusted(Trust::kJSStr, "it\\'s \\\"x\\\""),
       "<script>var s = \"it\\u0027s \\u0022x\\u0022\";</script>"},
      {"<script>var s = '{{.}}';</script>", Value::Trusted(Trust::kJSStr, "a\\nb\\u0041"),
       "<script>var s = 'a\\nb\\u0041';</script>"},
      {"<script>var s = `{{.}}`;</script>", Value::Trusted(Trust::kJSStr, "${x}"),
       "<script>var s = `\\u0024\\u007bx\\u007d`;</script>"},
  });
}

}  // namespace
}  // namespace orvalo::views
