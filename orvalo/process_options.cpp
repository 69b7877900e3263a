/*
 * Converts priority and affinity settings between the options a form offers, the texts a browser
 * posts back and the JSON of stored records. ParseIndex reads the numbers for both forms and JSON
 * keys, so they follow one integer syntax. Affinity decoding takes any integer and sets other
 * texts aside in NotNumbers; CPUAffinityValidator, run on the decoded value, then turns those
 * texts and out-of-range CPUs into messages.
 */
#include "orvalo/process_options.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>

namespace orvalo {
namespace {

// A decimal integer with an optional sign, as the form posts it.
bool ParseIndex(std::string_view s, int& out) {
  // from_chars accepts a leading minus but no plus, so one plus is dropped: "+3" reads as 3, "++3"
  // fails.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be consumed: "3x" fails although out already holds 3. A number too large
  // for int fails with out unchanged.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::vector<formulate::Option> ProcessPriority::SelectOptions() const {
  std::vector<formulate::Option> out;
  for (const auto& o : affinity::PrioritySelectOptions()) {
    int v = 0;
    ParseIndex(o.value, v);
    out.push_back(formulate::Option::Of(v, o.label));
  }
  return out;
}

Expected<bool> ProcessPriority::DecodeFormValue(formulate::FormValues& form, std::string_view key,
                                                const std::vector<std::string>&) {
  auto posted = formulate::ConsumeFirst(form, key);
  if (!posted) return false;
  for (const auto& o : affinity::PrioritySelectOptions()) {
    // Texts are compared, not numbers, so an offered value spelled differently is refused.
    if (o.value == *posted) {
      ParseIndex(o.value, Value);
      return true;
    }
  }
  return false;
}

Status OrvaloToJson(const ProcessPriority& v, record::JsonWriter& w) {
  w.Int(v.Value);
  return Ok();
}

Status OrvaloFromJson(ProcessPriority& v, const record::Json& j) {
  if (!j.is_number_integer()) return Unexpected(record::ErrDecode);
  v.Value = j.get<int>();
  return Ok();
}

std::vector<formulate::Option> CPUAffinity::SelectOptions() const {
  std::vector<formulate::Option> out;
  for (const auto& o : affinity::CPUAffinity::SelectOptions()) {
    int v = 0;
    ParseIndex(o.value, v);
    formulate::Option opt = formulate::Option::Of(v, o.label);
    opt.Checked = o.checked;
    out.push_back(std::move(opt));
  }
  return out;
}

std::vector<std::string> CPUAffinity::SelectedValues() const {
  std::vector<std::string> out;
  for (int cpu : CPUs()) out.push_back(std::to_string(cpu));
  return out;
}

Expected<bool> CPUAffinity::DecodeFormValue(formulate::FormValues& form, std::string_view key,
                                            const std::vector<std::string>& values) {
  if (auto it = form.find(std::string(key)); it != form.end()) form.erase(it);
  std::set<int> cpus;
  NotNumbers.clear();
  for (const std::string& v : values) {
    int n = 0;
    if (ParseIndex(v, n)) {
      cpus.insert(n);
    } else {
      NotNumbers.push_back(v);
    }
  }
  // Assigns the base part alone. Assigning a whole CPUAffinity would wipe the NotNumbers just
  // collected.
  static_cast<affinity::CPUAffinity&>(*this) = affinity::CPUAffinity(std::move(cpus));
  return true;
}

// The CPUs become keys with empty objects as values: {0, 2} is written as {"0":{},"2":{}}.
Status OrvaloToJson(const CPUAffinity& v, record::JsonWriter& w) {
  w.BeginObject();
  for (int cpu : v.CPUs()) {
    w.Key(std::to_string(cpu));
    w.BeginObject();
    w.EndObject();
  }
  w.EndObject();
  return Ok();
}

Status OrvaloFromJson(CPUAffinity& v, const record::Json& j) {
  std::set<int> cpus;
  // Null means no affinity. One bad key rejects the whole object, and v is left untouched because
  // the set is built aside.
  if (!j.is_null()) {
    if (!j.is_object()) return Unexpected(record::ErrDecode);
    for (const auto& [key, value] : j.items()) {
      int n = 0;
      if (!ParseIndex(key, n)) return Unexpected(record::ErrDecode);
      cpus.insert(n);
    }
  }
  v = CPUAffinity(std::move(cpus));
  return Ok();
}

std::pair<bool, std::string> CPUAffinityValidator::Validate(record::Ref value) {
  const auto& a = value.As<CPUAffinity>();
  if (!a.NotNumbers.empty()) return {false, fmt::format("\"{}\" is not a CPU number.", a.NotNumbers.front())};
  for (int cpu : a.CPUs()) {
    // With num_cpus_ at 8, 0 to 7 pass while -1 and 8 fail.
    if (cpu < 0 || cpu >= num_cpus_) {
      return {false, fmt::format("CPU {} is not a CPU of this machine, which has CPU 0 to CPU {}.", cpu, num_cpus_ - 1)};
    }
  }
  return {true, ""};
}

}  // namespace orvalo
