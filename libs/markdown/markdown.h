#pragma once
// Markdown to HTML (CommonMark through cmark) and an allowlist HTML sanitiser
// (through gumbo) for text that users write: descriptions, notes, messages.

#include <string>
#include <string_view>

namespace orvalo::markdown {

struct Options {
  bool hard_breaks = false;  // every line feed inside a paragraph becomes <br>
  bool raw_html = false;     // keep HTML written in the text; else cmark leaves a comment in its place
};

// CommonMark rendered as is. Only for the program's own texts, never for user input.
std::string ToHTML(std::string_view text, Options options = {});

// User text to safe HTML: "\r\n" becomes "\n", surrounding white space goes, the
// text is rendered with hard line breaks (HTML in it allowed) and the result is
// passed through Sanitize.
std::string Markdown(std::string_view text);

// Keeps the common safe formatting elements and attributes and drops the rest:
// scripts, styles, frames, forms' controls, event handlers, style attributes and
// every URL that is not http, https (links also mailto) or relative. Elements that
// are not allowed are unwrapped (their text stays) except those whose content is
// never text (script, style, svg, ...), which go whole. Links get
// rel="nofollow noopener"; a link or image left without a safe URL is dropped.
struct SanitizeOptions {
  // Also keep images inlined as base64 data URIs of PNG, JPEG, GIF or WebP
  // (rich-text editors paste them so); other data URIs still go.
  bool image_data_uris = false;
};
std::string Sanitize(std::string_view html, SanitizeOptions options = {});

}  // namespace orvalo::markdown
