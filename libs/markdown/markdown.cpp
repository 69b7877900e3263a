/*
 * Renders Markdown with cmark and, for user text, normalises the input first and sanitises the
 * HTML last.
 */
#include "libs/markdown/markdown.h"

#include <cmark.h>

#include <cstdlib>
#include <memory>

namespace orvalo::markdown {

std::string ToHTML(std::string_view text, Options options) {
  int flags = CMARK_OPT_VALIDATE_UTF8;
  if (options.hard_breaks) flags |= CMARK_OPT_HARDBREAKS;
  if (options.raw_html) flags |= CMARK_OPT_UNSAFE;
  // cmark takes the length, so text needs no terminating zero. It returns a malloc'd string that
  // the caller must release with free.
  std::unique_ptr<char, decltype(&std::free)> html(cmark_markdown_to_html(text.data(), text.size(), flags),
                                                    &std::free);
  return html ? std::string(html.get()) : std::string();
}

std::string Markdown(std::string_view text) {
  std::string normalised;
  normalised.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops '\r' only directly before '\n'; a lone one stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalised += text[i];
  }
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = normalised.find_first_not_of(kSpace);
  if (first == std::string::npos) return Sanitize("");
  auto last = normalised.find_last_not_of(kSpace);
  // Trimming also removes the first line's indentation, so four leading spaces do not start a code
  // block. The view needs normalised to stay alive.
  std::string_view trimmed(normalised.data() + first, last - first + 1);
  // Raw HTML goes through: the sanitiser, not cmark, decides what of it stays.
  return Sanitize(ToHTML(trimmed, {.hard_breaks = true, .raw_html = true}));
}

}  // namespace orvalo::markdown
