/*
 * Turns HTML into plain text by parsing it with Gumbo and walking the tree once. Walk decides what
 * each element means for the layout and feeds a Writer, which collapses white space and holds back
 * spaces and block breaks until more output arrives. Writer's state, a pending space and a number
 * of owed breaks, carries across element borders, so the calls must come in document order, with
 * Done last.
 */
#include "libs/htmlutil/text.h"

#include <gumbo.h>

#include <algorithm>

namespace orvalo::htmlutil {
namespace {

// The no-break space is not included, so it is kept as text and never collapsed.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// How many line breaks an element wants around it: 0 inline, 1 a line, 2 a paragraph.
int BlockBreaks(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4:
    case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_UL: case GUMBO_TAG_OL: case GUMBO_TAG_DL:
    case GUMBO_TAG_TABLE: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_PRE:
      return 2;
    case GUMBO_TAG_DIV: case GUMBO_TAG_LI: case GUMBO_TAG_TR: case GUMBO_TAG_DT: case GUMBO_TAG_DD:
    case GUMBO_TAG_HR: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER: case GUMBO_TAG_NAV: case GUMBO_TAG_ASIDE: case GUMBO_TAG_MAIN:
    case GUMBO_TAG_FORM: case GUMBO_TAG_FIELDSET: case GUMBO_TAG_ADDRESS: case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_CAPTION: case GUMBO_TAG_BODY:
      return 1;
    default:
      return 0;
  }
}

// The whole subtree of these elements is left out, not just their own text.
bool Skipped(GumboTag tag) {
  return tag == GUMBO_TAG_HEAD || tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE ||
         tag == GUMBO_TAG_TEMPLATE || tag == GUMBO_TAG_NOSCRIPT;
}

// Line breaks are owed, not written, until text follows, so neighbouring blocks
// share their breaks and nothing trails at the end.
class Writer {
 public:
  void Text(std::string_view s, bool pre) {
    for (char c : s) {
      if (pre) {
        // Inside pre only newlines break a line; a carriage return is dropped so that a "\r\n"
        // pair counts once.
        if (c == '\r') continue;
        if (c == '\n') {
          LineBreak();
          continue;
        }
      } else if (IsSpace(c)) {
        // Only remembered: a run of white space, even one spanning several elements, becomes a
        // single space once a visible character follows.
        space_ = true;
        continue;
      }
      Flush();
      out_ += c;
    }
  }
  void LineBreak() {
    // Settles owed breaks first so that they come before this one. Flush may also write a pending
    // space, which the trim removes again: "a <br> b" gives "a", a newline and "b".
    Flush();
    TrimSpaces();
    out_ += '\n';
    space_ = false;
  }
  // Takes the maximum, not the sum: a closing p (2) followed by a closing div (1) owes 2 breaks,
  // one blank line.
  void Block(int breaks) { owed_ = std::max(owed_, breaks); }
  std::string Done() {
    TrimSpaces();
    size_t b = out_.find_first_not_of("\n ");
    if (b == std::string::npos) return "";
    size_t e = out_.find_last_not_of("\n ");
    return out_.substr(b, e - b + 1);
  }

 private:
  void Flush() {
    // Breaks owed before the first output are dropped, so the text does not start with blank
    // lines.
    if (owed_ > 0 && !out_.empty()) {
      TrimSpaces();
      int have = 0;
      // Newlines already written count towards the debt: with 2 owed and one present, one is
      // added.
      for (auto it = out_.rbegin(); it != out_.rend() && *it == '\n'; ++it) ++have;
      out_.append(static_cast<size_t>(std::max(0, owed_ - have)), '\n');
      space_ = false;
    }
    owed_ = 0;
    // No space is put at the start of the text or of a line.
    if (space_ && !out_.empty() && out_.back() != '\n') out_ += ' ';
    space_ = false;
  }
  void TrimSpaces() {
    while (!out_.empty() && out_.back() == ' ') out_.pop_back();
  }

  std::string out_;
  int owed_ = 0;
  bool space_ = false;
};

void Walk(const GumboNode* n, Writer& w, bool pre) {
  switch (n->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_CDATA:
    case GUMBO_NODE_WHITESPACE:
      w.Text(n->v.text.text, pre);
      return;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
    case GUMBO_NODE_DOCUMENT:
      break;
    default:
      return;
  }
  // Only an address is taken here; for an element it is replaced below before being read.
  const GumboVector* children = &n->v.document.children;
  int breaks = 0;
  if (n->type != GUMBO_NODE_DOCUMENT) {
    GumboTag tag = n->v.element.tag;
    if (Skipped(tag)) return;
    if (tag == GUMBO_TAG_BR) return w.LineBreak();
    // A collapsible space keeps neighbouring cells apart, so 1 and 2 become "1 2". Before the
    // first cell of a row it vanishes after the line break.
    if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) w.Text(" ", false);
    // pre is passed by value, so it holds for this subtree and ends with it.
    pre = pre || tag == GUMBO_TAG_PRE || tag == GUMBO_TAG_TEXTAREA;
    breaks = BlockBreaks(tag);
    children = &n->v.element.children;
  }
  w.Block(breaks);
  for (unsigned i = 0; i < children->length; ++i) Walk(static_cast<const GumboNode*>(children->data[i]), w, pre);
  // Owed on both sides, so text following the element is separated too. Inline elements pass 0,
  // which leaves the debt unchanged.
  w.Block(breaks);
}

}  // namespace

Expected<std::string> HTMLToText(std::string_view html) {
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  if (!out) return Unexpected(Error::New("htmlutil: could not parse HTML"));
  Writer w;
  Walk(out->document, w, false);
  // The Writer holds its own copy of the text, so the tree can go before Done runs.
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return w.Done();
}

}  // namespace orvalo::htmlutil
