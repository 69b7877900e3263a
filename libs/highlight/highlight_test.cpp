/*
 * Checks Highlight through the HTML it returns. One test compares whole outputs byte for byte, one
 * for each style. The language cases go through the helper Tokens instead, which checks the
 * wrapper, strips the markup of the lines and rewrites each coloured span as its name and text in
 * brackets, so a golden reads as a list of tokens. The remaining tests cover line numbers, line
 * ends and the lookups by name.
 */
#include "libs/highlight/highlight.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

namespace orvalo::highlight {
namespace {

// The dark style's token colours by name, so that goldens read as tokens:
// [key "a"] is a span in the key colour holding "a".
const std::map<std::string, std::string> kDarkNames = {
    {"color:#6ab825", "key"},
    {"color:#ed9d13", "str"},
    {"color:#3677a9", "num"},
    {"color:#6ab825;font-weight:bold", "const"},
    {"color:#999999;font-style:italic", "comment"},
    {"color:#447fcf;font-weight:bold", "section"},
    {"color:#bbbbbb", "label"},
    {"color:#ffffff;font-weight:bold", "head"},
    {"color:#589819", "ins"},
    {"color:#a48fe1", "date"},
    {"color:#d22323", "del"},
    {"color:#ff6b6b;font-weight:bold", "error"},
    {"color:#e5c07b;font-weight:bold", "warn"},
    {"color:#40a0ff", "info"},
    {"color:#888888", "debug"},
};

// Lines of the dark output as "n|tokens", joined by line feeds.
std::string Tokens(std::string_view language, std::string_view code) {
  // Works backwards from the HTML in a fixed order: wrapper, line starts, line ends, then token
  // spans. The line markup has to go first, since its spans would otherwise get in the way of the
  // token pattern. Escaped characters are left as they are, so goldens hold entities.
  std::string html = Highlight(language, code, Style::Dark);
  const std::string head =
      "<pre style=\"color:#d0d0d0;background-color:#202020;-moz-tab-size:4;-o-tab-size:4;tab-size:4;"
      "white-space:pre-wrap;word-break:break-word\"><code>";
  EXPECT_EQ(html.substr(0, head.size()), head);
  // 13 is the length of the closing tags, 7 for the code tag and 6 for the pre tag.
  EXPECT_EQ(html.substr(html.size() - 13), "</code></pre>");
  html = html.substr(head.size(), html.size() - head.size() - 13);
  // Matches the number's span together with the opening tag of the text span. The padding before
  // the number is skipped, so goldens show the bare number even when Highlight pads it.
  static const std::regex line(
      "<span style=\"display:flex\"><span style=\"white-space:pre;user-select:none;margin-right:0.4em;"
      "padding:0 0.4em 0 0.4em;color:#686868\"> *([0-9]+)</span><span>");
  html = std::regex_replace(html, line, "$1|");
  // Removes the two closing tags that end a line. Where a token ends the line there are three in a
  // row; the match takes two and leaves one, which the token pattern still needs.
  html = std::regex_replace(html, std::regex("</span></span>"), "");
  // The text part can exclude '<' because Highlight escapes it in the code, so the next '<' is the
  // closing tag.
  static const std::regex token("<span style=\"([^\"]*)\">([^<]*)</span>");
  std::string out;
  std::smatch m;
  while (std::regex_search(html, m, token)) {
    auto name = kDarkNames.find(m[1]);
    // The prefix is the uncoloured text before the token. A colour missing from kDarkNames is
    // printed after a '?', so the failing golden shows which one it was.
    out += m.prefix().str() + "[" + (name == kDarkNames.end() ? "?" + m[1].str() : name->second) + " " +
           m[2].str() + "]";
    // Has to come last in the loop, as m refers to positions in html and is void once html
    // changes.
    html = m.suffix();
  }
  return out + html;
}

// The only test that pins the exact markup, including that punctuation gets no span and that the
// line feed stays inside the line's text span. The light case has no line feed at its end.
TEST(HighlightTest, WholeOutputInBothStyles) {
  EXPECT_EQ(Highlight("json", "{\"a\": 1}\n", Style::Dark),
            "<pre style=\"color:#d0d0d0;background-color:#202020;-moz-tab-size:4;-o-tab-size:4;tab-size:4;"
            "white-space:pre-wrap;word-break:break-word\"><code><span style=\"display:flex\"><span "
            "style=\"white-space:pre;user-select:none;margin-right:0.4em;padding:0 0.4em 0 0.4em;color:#686868\">1"
            "</span><span>{<span style=\"color:#6ab825\">&#34;a&#34;</span>: <span style=\"color:#3677a9\">1</span>}\n"
            "</span></span></code></pre>");
  EXPECT_EQ(Highlight("json", "true", Style::Light),
            "<pre style=\"color:#24292e;background-color:#ffffff;-moz-tab-size:4;-o-tab-size:4;tab-size:4;"
            "white-space:pre-wrap;word-break:break-word\"><code><span style=\"display:flex\"><span "
            "style=\"white-space:pre;user-select:none;margin-right:0.4em;padding:0 0.4em 0 0.4em;color:#7f7f7f\">1"
            "</span><span><span style=\"color:#d73a49;font-weight:bold\">true</span></span></span></code></pre>");
}

// The want text is in the notation of Tokens: the line number, a bar, then the line with its
// coloured parts in brackets.
struct Case {
  const char* name;
  const char* language;
  std::string code;
  std::string want;
};

TEST(HighlightTest, Languages) {
  const Case cases[] = {
      {"json object", "json", "{\n  \"name\": \"Mon \\\"GT3\\\"\",\n  \"laps\": -12.5e3,\n  \"on\": [true, null]\n}",
       "1|{\n"
       "2|  [key &#34;name&#34;]: [str &#34;Mon \\&#34;GT3\\&#34;&#34;],\n"
       "3|  [key &#34;laps&#34;]: [num -12.5e3],\n"
       "4|  [key &#34;on&#34;]: [[const true], [const null]]\n"
       "5|}"},
      {"json with stray text", "json", "{oops: 1.2.3}", "1|{oops: 1.2.3}"},
      {"yaml mapping and list", "yaml",
       "# settings\nserver:\n  name: \"Race Night\" # shown\n  port: 9800\n  tls: off\n  tags:\n    - gt3\n    - [a, 2]\n",
       "1|[comment # settings]\n"
       "2|[key server]:\n"
       "3|  [key name]: [str &#34;Race Night&#34;] [comment # shown]\n"
       "4|  [key port]: [num 9800]\n"
       "5|  [key tls]: [const off]\n"
       "6|  [key tags]:\n"
       "7|    - [str gt3]\n"
       "8|    - [[str a], [num 2]]\n"},
      {"yaml block scalar, anchors, documents", "yml",
       "---\nbase: &b\n  x: 1\nnote: |\n  line one: not a key\n\n  line two\nnext: *b\n",
       "1|[section ---]\n"
       "2|[key base]: [label &amp;b]\n"
       "3|  [key x]: [num 1]\n"
       "4|[key note]: |\n"
       "5|[str   line one: not a key]\n"
       "6|\n"
       "7|[str   line two]\n"
       "8|[key next]: [label *b]\n"},
      {"yaml url value is not a key", "yaml", "url: http://x.example:80/a",
       "1|[key url]: [str http://x.example:80/a]"},
      {"ini", "ini", "; comment\n[SERVER]\nNAME = Race Night\nPORT=9600\nLOCKED: yes\nbare line\n",
       "1|[comment ; comment]\n"
       "2|[section [SERVER]]\n"
       "3|[key NAME] = [str Race Night]\n"
       "4|[key PORT]=[num 9600]\n"
       "5|[key LOCKED]: [const yes]\n"
       "6|bare line\n"},
      {"diff", "diff",
       "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1,2 +1,2 @@\n same\n-old\n+new\n\\ No newline at end of file\n",
       "1|[head diff --git a/x b/x]\n"
       "2|[head --- a/x]\n"
       "3|[head +++ b/x]\n"
       "4|[head @@ -1,2 +1,2 @@]\n"
       "5| same\n"
       "6|[del -old]\n"
       "7|[ins +new]\n"
       "8|[comment \\ No newline at end of file]\n"},
      {"log", "log",
       "2024-03-05T14:07:09.5Z ERROR could not bind\n"
       "time=\"2024-03-05 14:07:09\" level=warning msg=\"slow start\"\n"
       "[14:07:09] Info: server ready, DEBUG off\n"
       "error2x fails v1.2.3 10:61",
       "1|[date 2024-03-05T14:07:09.5Z] [error ERROR] could not bind\n"
       "2|[key time]=[str &#34;2024-03-05 14:07:09&#34;] [key level]=[warn warning] [key msg]=[str &#34;slow "
       "start&#34;]\n"
       "3|[[date 14:07:09]] [info Info]: server ready, [debug DEBUG] off\n"
       "4|error2x fails v1.2.3 10:61"},
      {"plain fallback escapes", "brainfuck", "<b>&'\"</b>\n\tx", "1|&lt;b&gt;&amp;&#39;&#34;&lt;/b&gt;\n2|\tx"},
  };
  for (const auto& c : cases) {
    // The name is printed on failure, since all cases share this line.
    EXPECT_EQ(Tokens(c.language, c.code), c.want) << c.name;
  }
}

TEST(HighlightTest, LineNumbersArePaddedAndLineEndsKept) {
  std::string code;
  for (int i = 0; i < 10; ++i) code += "x\r\n";
  const std::string html = Highlight("text", code, Style::Dark);
  EXPECT_NE(html.find("color:#686868\"> 1</span><span>x\r\n</span>"), std::string::npos);
  EXPECT_NE(html.find("color:#686868\">10</span><span>x\r\n</span>"), std::string::npos);
  // The line end after the tenth line must not open an eleventh.
  EXPECT_EQ(html.find("\">11</span>"), std::string::npos);
  // Empty code gives the wrapper without any line, which Tokens strips to nothing.
  EXPECT_EQ(Tokens("json", ""), "");
}

TEST(HighlightTest, NamesAndStyles) {
  EXPECT_EQ(LanguageFromFileName("servers/server_0/server_config.json"), "json");
  // A dot in a directory name is not an extension.
  EXPECT_EQ(LanguageFromFileName("a.b/file"), "");
  EXPECT_EQ(LanguageFromFileName("file."), "");
  // The case is kept here. That does no harm to the lookup, because HasLexer ignores case, as the
  // next checks show.
  EXPECT_EQ(LanguageFromFileName("entry_list.JSON"), "JSON");
  EXPECT_TRUE(HasLexer("JSON"));
  EXPECT_TRUE(HasLexer("yml"));
  EXPECT_FALSE(HasLexer("go"));
  EXPECT_EQ(StyleForTheme("auto"), Style::Dark);
  EXPECT_EQ(StyleForTheme("dark"), Style::Dark);
  EXPECT_EQ(StyleForTheme("light"), Style::Light);
  // An unknown theme falls back to the light style.
  EXPECT_EQ(StyleForTheme("purple"), Style::Light);
  EXPECT_EQ(StyleByName("native"), Style::Dark);
  EXPECT_EQ(StyleByName("github"), Style::Light);
}

}  // namespace
}  // namespace orvalo::highlight
