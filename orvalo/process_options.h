#pragma once
// The scheduling priority and CPU affinity of a server process as the options
// form shows and reads them: a single choice of priority and a multi-select of
// this machine's CPUs, over the types of libs/pty/affinity.

#include <set>
#include <string>
#include <vector>

#include "libs/formulate/decoder.h"
#include "libs/formulate/field.h"
#include "libs/pty/affinity/affinity.h"
#include "libs/record/json.h"

namespace orvalo {

// Stored by its number; the form offers Idle through High.
struct ProcessPriority : formulate::Select, formulate::CustomDecoder {
  int Value = 0;
  ProcessPriority(int v = 0) : Value(v) {}
  operator int() const { return Value; }
  affinity::ProcessPriority Priority() const { return static_cast<affinity::ProcessPriority>(Value); }

  bool SelectMultiple() const override { return false; }
  std::vector<formulate::Option> SelectOptions() const override;
  std::vector<std::string> SelectedValues() const override { return {std::to_string(Value)}; }
  // Only an offered value; anything else leaves the field as it was.
  Expected<bool> DecodeFormValue(formulate::FormValues& form, std::string_view key,
                                 const std::vector<std::string>& values) override;
};
Status OrvaloToJson(const ProcessPriority& v, record::JsonWriter& w);
Status OrvaloFromJson(ProcessPriority& v, const record::Json& j);
ORVALO_FORM_ELEMENT(ProcessPriority);

// The CPUs a server process may run on: "CPU 0" to "CPU n-1" of this machine,
// several at a time, none for no affinity.
struct CPUAffinity : affinity::CPUAffinity, formulate::Select, formulate::CustomDecoder {
  CPUAffinity() = default;
  CPUAffinity(std::set<int> cpus) : affinity::CPUAffinity(std::move(cpus)) {}

  bool SelectMultiple() const override { return true; }
  std::vector<formulate::Option> SelectOptions() const override;
  std::vector<std::string> SelectedValues() const override;
  // Takes every value posted under key. Texts that are not numbers are kept
  // aside for the validator, so a forged post gets a message, not an error.
  Expected<bool> DecodeFormValue(formulate::FormValues& form, std::string_view key,
                                 const std::vector<std::string>& values) override;
  bool operator==(const CPUAffinity& o) const { return CPUs() == o.CPUs() && NotNumbers == o.NotNumbers; }

  std::vector<std::string> NotNumbers;  // posted texts that are no CPU index; never stored
};
Status OrvaloToJson(const CPUAffinity& v, record::JsonWriter& w);
Status OrvaloFromJson(CPUAffinity& v, const record::Json& j);
ORVALO_FORM_ELEMENT(CPUAffinity);

// validators:"cpu_affinity": every posted CPU is one of this machine's.
inline constexpr const char* kCPUAffinityValidatorTag = "cpu_affinity";
class CPUAffinityValidator : public formulate::Validator {
 public:
  explicit CPUAffinityValidator(int num_cpus = affinity::NumCPU()) : num_cpus_(num_cpus) {}
  formulate::ValidatorKey TagName() const override { return kCPUAffinityValidatorTag; }
  std::pair<bool, std::string> Validate(record::Ref value) override;

 private:
  int num_cpus_;
};

}  // namespace orvalo
