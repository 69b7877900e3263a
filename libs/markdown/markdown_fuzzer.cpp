#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/markdown/markdown.h"

// Whatever goes in, no script, style or frame element may come out.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const std::string& out : {orvalo::markdown::Sanitize(in), orvalo::markdown::Markdown(in)}) {
    for (std::string_view bad : {"<script", "<style", "<iframe", "<svg", " on"}) {
      // " on" can only start an attribute inside a tag; text keeps its '<' escaped.
      size_t at = out.find(bad);
      if (at == std::string::npos) continue;
      if (bad != " on") __builtin_trap();
      size_t open = out.rfind('<', at), close = out.rfind('>', at);
      if (open != std::string::npos && (close == std::string::npos || close < open)) {
        // Inside a tag: only inside a quoted attribute value is " on" harmless.
        size_t quotes = 0;
        for (size_t i = open; i < at; ++i) quotes += out[i] == '"';
        if (quotes % 2 == 0) __builtin_trap();
      }
    }
  }
  return 0;
}
