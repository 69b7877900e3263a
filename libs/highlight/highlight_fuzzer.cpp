/*
 * Runs arbitrary bytes through Highlight once per lexer and traps when the spans do not balance or
 * "<script" appears in the HTML.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/highlight/highlight.h"

// Every lexer on any input; the code's text must never reach the output unescaped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view code(reinterpret_cast<const char*>(data), size);
  // "text" names no lexer and so covers the plain path.
  for (std::string_view lang : {"json", "yaml", "ini", "diff", "log", "text"}) {
    std::string html = orvalo::highlight::Highlight(lang, code, orvalo::highlight::Style::Dark);
    size_t opened = 0, closed = 0;
    for (size_t at = html.find("<span"); at != std::string::npos; at = html.find("<span", at + 1)) ++opened;
    for (size_t at = html.find("</span>"); at != std::string::npos; at = html.find("</span>", at + 1)) ++closed;
    // The trap aborts the run, which libFuzzer reports as a crash.
    if (opened != closed || html.find("<script") != std::string::npos) __builtin_trap();
  }
  return 0;
}
