/*
 * Maps priority numbers to display names, nice values and form choices through plain switches,
 * holding no state. The choices take their labels from PriorityName, so both show the same text.
 */
#include "libs/pty/affinity/priority.h"

namespace orvalo::affinity {

std::string PriorityName(ProcessPriority p) {
  switch (p) {
    case ProcessPriority::kOSSpecific: return "OS Specific";
    case ProcessPriority::kIdle: return "Idle";
    case ProcessPriority::kBelowNormal: return "Below Normal";
    case ProcessPriority::kNormal: return "Normal";
    case ProcessPriority::kAboveNormal: return "Above Normal";
    case ProcessPriority::kHigh: return "High";
    case ProcessPriority::kRealTime: return "Real Time";
  }
  return "<unknown>";
}

Expected<int> NiceValue(ProcessPriority p) {
  switch (p) {
    case ProcessPriority::kIdle: return 19;
    case ProcessPriority::kBelowNormal: return 5;
    case ProcessPriority::kNormal: return 0;
    case ProcessPriority::kAboveNormal: return -5;
    case ProcessPriority::kHigh: return -10;
    case ProcessPriority::kRealTime: return -20;
    // kOSSpecific ends up here too, so a caller has to test for it before asking for a nice value.
    default: break;
  }
  return Unexpected(Error::Format("unknown universal priority: {}", static_cast<int>(p)));
}

std::vector<SelectOption> PrioritySelectOptions() {
  std::vector<SelectOption> out;
  // The posted value is the enum's own number; 0 and 6 are left out.
  for (int v = 1; v <= 5; ++v) {
    out.push_back({std::to_string(v), PriorityName(static_cast<ProcessPriority>(v)), false});
  }
  return out;
}

}  // namespace orvalo::affinity
