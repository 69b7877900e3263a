/*
 * Converts a set of CPU indices between the forms it takes: posted form values, JSON keys, select
 * options and a 64-bit mask. The decoders build a CPUAffinity without checking indices against the
 * machine; that check comes later, in Mask. Set turns such a mask back into a kernel CPU set and
 * applies it.
 */
#include "libs/pty/affinity/affinity.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

namespace orvalo::affinity {

const Error ErrInvalidCPUIndex = Error::New("affinity: invalid cpu index");

int NumCPU() {
  static const int n = [] {
    // Counts the CPUs this thread may run on, which can be fewer than the machine has. The static
    // keeps the first answer, so later affinity changes do not alter it.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
    long c = sysconf(_SC_NPROCESSORS_ONLN);
    return c > 0 ? static_cast<int>(c) : 1;
  }();
  return n;
}

Status Set(pid_t pid, uint64_t mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = 0; i < 64; ++i) {
    if (mask & (uint64_t{1} << i)) CPU_SET(i, &set);
  }
  if (sched_setaffinity(pid, sizeof(set), &set) != 0) {
    return Unexpected(Error::Format("sched_setaffinity: {}", std::strerror(errno)));
  }
  return Ok();
}

uint64_t CPUAffinity::Mask(int num_cpus) const {
  uint64_t mask = 0;
  for (int cpu : cpus_) {
    if (cpu < 0 || cpu >= num_cpus) return 0;
    // A shift by 64 or more is undefined, so high indices pass the range check but add no bit: {3,
    // 70} of 80 gives 8.
    if (cpu < 64) mask |= uint64_t{1} << cpu;
  }
  return mask;
}

std::vector<SelectOption> CPUAffinity::SelectOptions(int num_cpus) const {
  std::vector<SelectOption> out;
  out.reserve(num_cpus);
  for (int i = 0; i < num_cpus; ++i) {
    out.push_back({std::to_string(i), "CPU " + std::to_string(i), Contains(i)});
  }
  return out;
}

Expected<CPUAffinity> CPUAffinity::DecodeFormValues(const std::vector<std::string>& values) {
  std::set<int> cpus;
  for (const std::string& v : values) {
    std::string_view s = v;
    // from_chars accepts a minus sign but not a plus.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    int n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // Comparing p with the end rejects trailing text: "2a" parses as 2 but stops before the "a".
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
      return Unexpected(ErrInvalidCPUIndex.Wrapf("parsing '{}'", v));
    }
    cpus.insert(n);
  }
  return CPUAffinity(std::move(cpus));
}

void to_json(nlohmann::json& j, const CPUAffinity& a) {
  // Starting from an object makes an empty set {} rather than null.
  j = nlohmann::json::object();
  for (int cpu : a.CPUs()) j[std::to_string(cpu)] = nlohmann::json::object();
}

void from_json(const nlohmann::json& j, CPUAffinity& a) {
  std::set<int> cpus;
  if (!j.is_null()) {
    for (const auto& [key, value] : j.items()) {
      int n = 0;
      auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
      if (ec != std::errc() || p != key.data() + key.size()) {
        throw nlohmann::json::type_error::create(302, "cpu index is not a number: " + key, &j);
      }
      cpus.insert(n);
    }
  }
  // Assigned only after every key has parsed, so a throw leaves a unchanged.
  a = CPUAffinity(std::move(cpus));
}

}  // namespace orvalo::affinity
