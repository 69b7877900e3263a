// Parses arbitrary text as an HTML and a plain-text template; what parses is
// escaped and executed with a small data value under tight limits.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libs/views/template.h"

using namespace orvalo::views;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const Value kData = Dict({
      {"Name", "<b>\"x\"</b>"},
      {"URL", "javascript:alert(1)"},
      {"N", 3},
      {"F", 1.5},
      {"T", true},
      {"L", List{Value("a"), Value(2), Value()}},
      {"M", Map{{MapKey("k"), Value("v")}, {MapKey(int64_t{1}), Value(2)}}},
      {"H", Value::Trusted(Trust::kHTML, "<i>i</i>")},
  });
  const Limits limits{1 << 16, 20000, 20};
  for (auto make : {&Set::HTML, &Set::Text}) {
    Set set = make();
    set.SetLimits(limits);
    set.AddFunc("id", [](std::span<const Value> a) -> orvalo::Expected<Value> { return a.empty() ? Value() : a[0]; });
    if (!set.Parse("fuzz", text)) continue;
    if (!set.Compile()) continue;
    (void)set.Execute("fuzz", kData);
  }
  return 0;
}
