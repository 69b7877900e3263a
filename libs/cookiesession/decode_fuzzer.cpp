// Decoding arbitrary cookie values never crashes, and whatever decodes encodes
// back to a value that decodes the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "libs/cookiesession/cookiesession.h"

using namespace orvalo::cookiesession;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Store store([] {
    StoreOptions o;
    o.session_key = "fuzz";
    o.max_age_seconds = 0;
    o.now = [] { return int64_t{1000}; };
    return o;
  }());
  std::string in(reinterpret_cast<const char*>(data), size);
  auto values = store.Decode("_orvalo_data", in);
  if (values) {
    auto again = store.Encode("_orvalo_data", *values);
    if (again && store.Decode("_orvalo_data", *again).value() != *values) __builtin_trap();
  }
  return 0;
}
