#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/strings.h"
#include "pkg/summernote/html.h"

// Any text walks and renders, every image's changed source included.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The parser is slow on deep nesting; long inputs only cost time.
  if (size > 8192) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto out = orvalo::summernote::WalkImages(in, [](std::vector<orvalo::summernote::Attribute>& attrs) {
    for (auto& a : attrs) a.value = "\x01" "fz\"><b>" + a.value;
  });
  if (!out || out->empty() || (*out)[0] != '<') __builtin_trap();
  // A changed value is escaped: its quote never closes the attribute. Tag
  // names are lower-cased, so the marker may come from the input's own text.
  const std::string lower = orvalo::ToLower(in);
  if (lower.find("\x01" "fz") == std::string::npos && out->find("\x01" "fz\"") != std::string::npos) __builtin_trap();
  return 0;
}
