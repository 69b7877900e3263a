// Decodes arbitrary posted bodies into a record of every shape.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libs/formulate/decoder.h"
#include "libs/formulate/encoder.h"
#include "libs/formulate/fixture_test.h"

// Error results are discarded because malformed bodies are expected; only a crash, an escaping
// exception or a sanitizer report counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvalo::formulate;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  FormValues form;
  (void)ParseQueryInto(body, form);
  fixture::Fixture f;
  HTTPDecoder d(form);
  d.SetValueOnValidationError(true);
  (void)d.Decode(f);
  std::string out;
  // Encoding the decoded record runs the encoder on values that came from the body.
  HTMLEncoder e(out, nullptr);
  (void)e.Encode(f);
  return 0;
}
