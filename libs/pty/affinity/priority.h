#pragma once
// Scheduling priority of a server process, stored by its number, applied as a
// nice value.

#include <string>
#include <vector>

#include "libs/core/expected.h"

namespace orvalo::affinity {

enum class ProcessPriority : int {
  kOSSpecific = 0,
  kIdle = 1,
  kBelowNormal = 2,
  kNormal = 3,
  kAboveNormal = 4,
  kHigh = 5,
  kRealTime = 6,
};

// "OS Specific", "Idle", ..., "Real Time"; "<unknown>" for any other value.
std::string PriorityName(ProcessPriority p);

// The nice value for p. kOSSpecific has none and must not be applied; any value
// outside the table fails with "unknown universal priority: %d".
Expected<int> NiceValue(ProcessPriority p);

// One choice of a select field.
struct SelectOption {
  std::string value;
  std::string label;
  bool checked = false;
};

// The choices the options form offers: Idle through High, none checked.
std::vector<SelectOption> PrioritySelectOptions();

}  // namespace orvalo::affinity
