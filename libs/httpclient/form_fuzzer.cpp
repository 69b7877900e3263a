#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/httpclient/form.h"

// Parsing never crashes, and what it gives survives an encode/parse round trip.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvalo::httpclient;
  Form f = ParseForm(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!(ParseForm(f.Encode()) == f)) std::abort();
  return 0;
}
