// Result keys come from URLs and stored times from old files: neither may crash
// the readers, and a key that reads with a known type is written back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/core/time_text.h"
#include "pkg/results/session_result.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto key = orvalo::results::GetDateSessionTypeFromResultID(text)) {
    if (!orvalo::results::Key(key->type).empty() && orvalo::results::URLKey(key->date, key->type) != text) {
      std::abort();
    }
  }
  if (auto t = orvalo::ParseDatabaseTime(text)) (void)orvalo::GeneralTimeText(*t);
  return 0;
}
