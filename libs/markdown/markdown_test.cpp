/*
 * Pins down the exact HTML that Sanitize, Markdown and ToHTML return. Sanitize is tested first
 * with markup that must go, then with markup that must stay, then with its option for inlined
 * images. The Markdown tests run cmark and the sanitiser together, and the last test looks at
 * cmark's output alone. Whole strings are compared, so attribute order, escaping and the line
 * feeds cmark adds are all part of the expectation.
 */
#include "libs/markdown/markdown.h"

#include <gtest/gtest.h>

#include <string>

namespace orvalo::markdown {
namespace {

// One row of the tables below; name is printed on failure, since the inputs are hard to tell
// apart.
struct Case {
  const char* name;
  std::string in;
  std::string want;
};

TEST(SanitizeTest, HostileInput) {
  // Links and images differ when their URL is refused: the link is unwrapped and leaves its text
  // "x", the image leaves nothing. URLs are judged after entities are decoded:
  // "JaVa&#x53;cript&colon;" reads as "JaVaScript:". Browsers ignore tabs, line feeds and leading
  // controls in a URL, so the split spellings must be refused too. In "<scr<script>ipt>" the
  // parser takes "<scr<script>" as one unknown tag, which is unwrapped, and "ipt>" remains as text
  // with its '>' escaped.
  const Case cases[] = {
      {"script element and its content", "<p>hi</p><script>alert(1)</script>", "<p>hi</p>"},
      {"script in upper case", "<SCRIPT SRC=//x.example/a.js></SCRIPT>ok", "ok"},
      {"style element", "<style>body{display:none}</style><b>x</b>", "<b>x</b>"},
      {"event handler attribute", "<p onclick=\"alert(1)\" title=\"t\">x</p>", "<p title=\"t\">x</p>"},
      {"event handler on an image", "<img src=\"https://x.example/a.png\" onerror=\"alert(1)\">",
       "<img src=\"https://x.example/a.png\">"},
      {"javascript link", "<a href=\"javascript:alert(1)\">x</a>", "x"},
      {"javascript link, mixed case and entities", "<a href=\"JaVa&#x53;cript&colon;alert(1)\">x</a>", "x"},
      {"javascript link split by a tab and a line feed", "<a href=\"java\tscr\nipt:alert(1)\">x</a>", "x"},
      {"javascript link behind a leading control", "<a href=\"\x01javascript:alert(1)\">x</a>", "x"},
      {"vbscript link", "<a href=\"vbscript:msgbox(1)\">x</a>", "x"},
      {"data link", "<a href=\"data:text/html;base64,PHNjcmlwdD4=\">x</a>", "x"},
      {"data image", "<img src=\"data:image/png;base64,iVBORw0KGgo=\" alt=\"a\">", ""},
      {"javascript image", "<img src=\"javascript:alert(1)\">", ""},
      {"mailto image", "<img src=\"mailto:a@b.example\">", ""},
      {"style attribute", "<span style=\"background:url(javascript:alert(1))\">x</span>", "<span>x</span>"},
      {"iframe", "<iframe src=\"https://x.example\"></iframe>after", "after"},
      {"object and embed", "<object data=\"x.swf\"><embed src=\"x.swf\"></object>y", "y"},
      {"svg with script", "<svg><script>alert(1)</script><a xlink:href=\"javascript:alert(1)\">z</a></svg>w", "w"},
      {"math", "<math><mi>x</mi></math>m", "m"},
      {"form controls", "<form action=\"/x\"><input name=a><button>Go</button></form>",
       "Go"},
      {"meta refresh and base", "<meta http-equiv=refresh content=\"0;url=javascript:alert(1)\"><base href=//x>t",
       "t"},
      {"comment hiding markup", "<!-- <script>alert(1)</script> -->c", "c"},
      {"unknown element unwrapped", "<blink>on</blink>", "on"},
      {"nested tags broken across", "<scr<script>ipt>alert(1)</script>", "ipt&gt;alert(1)"},
      {"noscript carrying markup", "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
       "<p title=\"&lt;/noscript&gt;&lt;img src=x onerror=alert(1)&gt;\"></p>"},
      {"attribute breaking out", "<a href=\"https://x.example/\" title='\"><script>alert(1)</script>'>l</a>",
       "<a href=\"https://x.example/\" title=\"&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\" "
       "rel=\"nofollow noopener\">l</a>"},
      {"text escaped on the way out", "a &lt;script&gt; b &amp; c", "a &lt;script&gt; b &amp; c"},
      {"target other than a new window", "<a href=\"/x\" target=\"_top\">x</a>",
       "<a href=\"/x\" rel=\"nofollow noopener\">x</a>"},
      {"rel given by the author replaced", "<a href=\"https://x.example\" rel=\"opener\">x</a>",
       "<a href=\"https://x.example\" rel=\"nofollow noopener\">x</a>"},
      {"non-numeric size", "<img src=\"/i.png\" width=\"100%\" height=\"20\">", "<img src=\"/i.png\" height=\"20\">"},
      {"class outside code", "<p class=\"alert\">x</p><code class=\"language-json x\">y</code>",
       "<p>x</p><code>y</code>"},
  };
  for (const auto& c : cases) {
    // Run with default options, so the "data image" row expects the image to go.
    EXPECT_EQ(Sanitize(c.in), c.want) << c.name;
  }
}

TEST(SanitizeTest, KeepsSafeFormatting) {
  // Most rows expect the input back unchanged. The differences are the rel added to each link,
  // after any target, and "<br/>" written as "<br>". In the first row "&amp;" in the address is
  // decoded and escaped once more, so it must not turn into "&amp;amp;". Relative paths and "#top"
  // have no scheme and pass.
  const Case cases[] = {
      {"links of the allowed kinds",
       "<a href=\"https://x.example/a?b=1&amp;c=2\">h</a><a href=\"http://x.example\">p</a>"
       "<a href=\"mailto:a@b.example\">m</a><a href=\"/championship/1\">r</a><a href=\"#top\">f</a>",
       "<a href=\"https://x.example/a?b=1&amp;c=2\" rel=\"nofollow noopener\">h</a>"
       "<a href=\"http://x.example\" rel=\"nofollow noopener\">p</a>"
       "<a href=\"mailto:a@b.example\" rel=\"nofollow noopener\">m</a>"
       "<a href=\"/championship/1\" rel=\"nofollow noopener\">r</a>"
       "<a href=\"#top\" rel=\"nofollow noopener\">f</a>"},
      {"new window", "<a href=\"https://x.example\" target=\"_blank\">x</a>",
       "<a href=\"https://x.example\" target=\"_blank\" rel=\"nofollow noopener\">x</a>"},
      {"images", "<img src=\"https://x.example/a.png\" alt=\"car\" title=\"t\"><img src=\"/manager/images/b.png\">",
       "<img src=\"https://x.example/a.png\" alt=\"car\" title=\"t\"><img src=\"/manager/images/b.png\">"},
      {"table", "<table><thead><tr><th scope=\"col\">A</th></tr></thead><tbody><tr><td colspan=\"2\" "
                "align=\"center\">1</td></tr></tbody></table>",
       "<table><thead><tr><th scope=\"col\">A</th></tr></thead><tbody><tr><td colspan=\"2\" "
       "align=\"center\">1</td></tr></tbody></table>"},
      {"lists", "<ol start=\"3\"><li>a</li></ol><ul><li>b</li></ul>", "<ol start=\"3\"><li>a</li></ol><ul><li>b</li></ul>"},
      {"headings and blocks", "<h1>a</h1><h6>b</h6><blockquote>q</blockquote><hr><pre><code class=\"language-json\">{}</code></pre>",
       "<h1>a</h1><h6>b</h6><blockquote>q</blockquote><hr><pre><code class=\"language-json\">{}</code></pre>"},
      {"inline formatting", "<em>e</em><strong>s</strong><del>d</del><sup>1</sup><br/><u>u</u>",
       "<em>e</em><strong>s</strong><del>d</del><sup>1</sup><br><u>u</u>"},
      {"empty input", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sanitize(c.in), c.want) << c.name;
  }
}

TEST(SanitizeTest, ImageDataURIsOnlyWhenAskedAndOnlyRasterImages) {
  // The option is off by default, so these rows turn it on explicitly.
  const SanitizeOptions inline_images{.image_data_uris = true};
  // The type and the word base64 match in either case, and the URL is kept as written. A line feed
  // in the payload is removed, giving "iVBORw0K", but a space makes the whole image go. Padding
  // may be missing, as in "UklGRg", or two signs long, as in "R0lGOD==", while three are refused.
  // SVG stays out although it is an image, since it can carry script.
  const Case cases[] = {
      {"png", "<img src=\"data:image/png;base64,iVBORw0KGgo=\" alt=\"a\">",
       "<img src=\"data:image/png;base64,iVBORw0KGgo=\" alt=\"a\">"},
      {"jpeg, upper case type", "<img src=\"DATA:Image/JPEG;BASE64,/9j/4AAQ\">", "<img src=\"DATA:Image/JPEG;BASE64,/9j/4AAQ\">"},
      {"gif and webp", "<img src=\"data:image/gif;base64,R0lGOD==\"><img src=\"data:image/webp;base64,UklGRg\">",
       "<img src=\"data:image/gif;base64,R0lGOD==\"><img src=\"data:image/webp;base64,UklGRg\">"},
      {"line feed inside the payload", "<img src=\"data:image/png;base64,iVBO\nRw0K\">",
       "<img src=\"data:image/png;base64,iVBORw0K\">"},
      {"svg", "<img src=\"data:image/svg+xml;base64,PHN2Zz48L3N2Zz4=\">", ""},
      {"html", "<img src=\"data:text/html;base64,PHNjcmlwdD4=\">", ""},
      {"not base64", "<img src=\"data:image/png,%3Csvg%3E\">", ""},
      {"extra parameter", "<img src=\"data:image/png;charset=utf-8;base64,iVBO\">", ""},
      {"payload outside the alphabet", "<img src=\"data:image/png;base64,iV BO\">", ""},
      {"empty payload", "<img src=\"data:image/png;base64,\">", ""},
      {"too much padding", "<img src=\"data:image/png;base64,iVBO===\">", ""},
      {"a link is never a data URI", "<a href=\"data:image/png;base64,iVBORw0KGgo=\">x</a>", "x"},
      {"relative images still pass", "<img src=\"/manager/images/a.png\">", "<img src=\"/manager/images/a.png\">"},
  };
  for (const auto& c : cases) {
    // The link row shows that the option covers images only: the same PNG address in an href is
    // still refused.
    EXPECT_EQ(Sanitize(c.in, inline_images), c.want) << c.name;
  }
  // The address accepted in the first row is refused without the option.
  EXPECT_EQ(Sanitize("<img src=\"data:image/png;base64,iVBORw0KGgo=\">"), "") << "off by default";
}

TEST(MarkdownTest, RendersWithHardBreaksAndSanitises) {
  // The expected text has passed through both stages. cmark writes "<br />" and the sanitiser
  // "<br>"; cmark escapes the quotes in fenced code and the sanitiser writes them plain again.
  // cmark ends each block with a line feed, which stays. Tables and bare addresses are extensions
  // to CommonMark, so they remain text, while an address in angle brackets becomes a link. In the
  // raw script row only the element goes, so the space after "hi" is left.
  const Case cases[] = {
      {"line feed inside a paragraph", "one\ntwo", "<p>one<br>\ntwo</p>\n"},
      {"windows line ends", "one\r\ntwo\r\n\r\nthree", "<p>one<br>\ntwo</p>\n<p>three</p>\n"},
      {"surrounding white space", "  \n\n**bold** and *em*\n\n  ", "<p><strong>bold</strong> and <em>em</em></p>\n"},
      {"links get rel", "[site](https://x.example)", "<p><a href=\"https://x.example\" rel=\"nofollow noopener\">site</a></p>\n"},
      {"javascript link", "[x](javascript:alert(1))", "<p>x</p>\n"},
      {"data image", "![a](data:image/png;base64,AAAA)", "<p></p>\n"},
      {"raw script", "hi <script>alert(1)</script>", "<p>hi </p>\n"},
      {"raw handler", "<b onmouseover=\"alert(1)\">b</b>", "<p><b>b</b></p>\n"},
      {"angle-bracket autolink", "<https://x.example>", "<p><a href=\"https://x.example\" rel=\"nofollow noopener\">https://x.example</a></p>\n"},
      {"bare address stays text", "see https://x.example", "<p>see https://x.example</p>\n"},
      {"table syntax is not a table", "| a |\n|---|\n| b |", "<p>| a |<br>\n|---|<br>\n| b |</p>\n"},
      {"heading and list", "# Title\n\n- a\n- b", "<h1>Title</h1>\n<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n"},
      {"fenced code", "```json\n{\"a\": 1}\n```", "<pre><code class=\"language-json\">{\"a\": 1}\n</code></pre>\n"},
      {"blank", " \r\n ", ""},
  };
  for (const auto& c : cases) {
    // Blank input must give an empty string, not an empty paragraph.
    EXPECT_EQ(Markdown(c.in), c.want) << c.name;
  }
}

TEST(MarkdownTest, ToHTMLKeepsProgramText) {
  // Without hard breaks the line feed stays in the paragraph as it is.
  EXPECT_EQ(ToHTML("a\nb"), "<p>a\nb</p>\n");
  // This is cmark's own spelling of the break, as no sanitiser runs here.
  EXPECT_EQ(ToHTML("a\nb", {.hard_breaks = true}), "<p>a<br />\nb</p>\n");
  EXPECT_EQ(ToHTML("<u>x</u>", {.raw_html = true}), "<p><u>x</u></p>\n");
  // The opening and the closing tag are each replaced by a comment, and the text between them
  // stays.
  EXPECT_EQ(ToHTML("<u>x</u>"), "<p><!-- raw HTML omitted -->x<!-- raw HTML omitted --></p>\n");
}

}  // namespace
}  // namespace orvalo::markdown
