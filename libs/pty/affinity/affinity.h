#pragma once
// Which CPUs a server process may run on, and the system call that applies it.

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "libs/core/expected.h"
#include "libs/pty/affinity/priority.h"

namespace orvalo::affinity {

// Logical CPUs available to the program, taken once at first use.
int NumCPU();

// Restricts process pid to the CPUs whose bits are set in mask (bit i = CPU i).
// On Linux this is per thread: applied to a running process it reaches only its
// first thread, which is why the runner applies it in the child before exec.
Status Set(pid_t pid, uint64_t mask);

class CPUAffinity {
 public:
  CPUAffinity() = default;
  explicit CPUAffinity(std::set<int> cpus) : cpus_(std::move(cpus)) {}

  const std::set<int>& CPUs() const { return cpus_; }
  bool Contains(int cpu) const { return cpus_.count(cpu) != 0; }

  // The mask of the set; 0 (no affinity at all) when any index is below 0 or at
  // or beyond num_cpus. Indices from 64 upwards set no bit.
  uint64_t Mask() const { return Mask(NumCPU()); }
  uint64_t Mask(int num_cpus) const;

  static bool SelectMultiple() { return true; }
  // "CPU 0" .. "CPU n-1", checked when in the set.
  std::vector<SelectOption> SelectOptions() const { return SelectOptions(NumCPU()); }
  std::vector<SelectOption> SelectOptions(int num_cpus) const;

  // Reads every posted value as a decimal integer (optional sign); the first
  // value that is not one fails the decoding.
  static Expected<CPUAffinity> DecodeFormValues(const std::vector<std::string>& values);

  bool operator==(const CPUAffinity&) const = default;

 private:
  std::set<int> cpus_;
};

extern const Error ErrInvalidCPUIndex;  // "affinity: invalid cpu index"

// Stored as an object whose keys are the CPU indices in decimal and whose values
// are empty objects; null reads as the empty set.
void to_json(nlohmann::json& j, const CPUAffinity& a);
void from_json(const nlohmann::json& j, CPUAffinity& a);

}  // namespace orvalo::affinity
