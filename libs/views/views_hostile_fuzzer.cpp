// Random templates of HTML, script and style pieces with hostile values: no
// value may change the page's structure as the browser reads it (see
// hostile_check.h). The first bytes pick the values and $.T, the rest the
// template's fragments.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "libs/views/hostile_check.h"

using namespace orvalo::views;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  std::string text = hostile::BuildTemplate(std::span<const uint8_t>(data + 3, size - 3));
  auto err = hostile::Check(text, data[0], data[1], (data[2] & 1) != 0);
  if (err) {
    std::fprintf(stderr, "a value left its context:\n%s\n", err->c_str());
    std::abort();
  }
  return 0;
}
