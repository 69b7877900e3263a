// Parses arbitrary specs and asks for their next runs around a daylight-saving
// change: nothing may crash, and a next run is always later than its start.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/janitor/cron.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvalo;
  static const Location paris = Location::Load("Europe/Paris").value_or(Location::UTC());
  auto schedule = janitor::ParseCronSpec(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!schedule) return 0;
  Time t = Time::Date(2024, 10, 27, 1, 30, 0, 0, paris);
  for (int i = 0; i < 4; i++) {
    Time next = schedule->Next(t, paris);
    if (next.IsZero()) break;
    if (!next.After(t)) std::abort();
    t = next;
  }
  return 0;
}
