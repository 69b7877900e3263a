/*
 * Checks the CPU set's conversions, the affinity system call and the priority tables. Most tests
 * compare pure conversions with fixed expectations; the one for Set changes the calling thread's
 * real affinity, so it saves the old mask first and puts it back afterwards.
 */
#include "libs/pty/affinity/affinity.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <nlohmann/json.hpp>

namespace orvalo::affinity {
namespace {

TEST(CPUAffinity, Mask) {
  struct Case {
    std::set<int> cpus;
    int num_cpus;
    uint64_t want;
  };
  // {0, 2} gives 1 + 4 = 5. Index 8 of 8 is the first one out of range and clears the whole mask,
  // not just its own bit.
  const std::vector<Case> cases = {
      {{}, 8, 0},        {{0, 2}, 8, 5},   {{1, 8}, 8, 0},       {{1, 9}, 8, 0},
      {{-1}, 8, 0},      {{7}, 8, 0x80},   {{3, 70}, 80, 8},     {{63}, 64, uint64_t{1} << 63},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CPUAffinity(c.cpus).Mask(c.num_cpus), c.want) << "cpus " << c.cpus.size() << " of " << c.num_cpus;
  }
}

TEST(CPUAffinity, FormValues) {
  // "3" and "+3" parse to the same index, so the set holds it once.
  auto ok = CPUAffinity::DecodeFormValues({"1", "3", "+3"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->CPUs(), (std::set<int>{1, 3}));
  // Decoding checks syntax only; a negative index is kept here and turns the mask to 0 later.
  EXPECT_EQ(CPUAffinity::DecodeFormValues({"-2"})->CPUs(), (std::set<int>{-2}));
  for (const char* bad : {"x", "", "1.5", "2a"}) {
    // The valid "1" comes first to show that one bad value fails the whole list.
    auto r = CPUAffinity::DecodeFormValues({"1", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(ErrInvalidCPUIndex));
  }

  auto opts = CPUAffinity({0, 2}).SelectOptions(3);
  ASSERT_EQ(opts.size(), 3u);
  EXPECT_EQ(opts[2].label, "CPU 2");
  EXPECT_EQ(opts[2].value, "2");
  EXPECT_TRUE(opts[0].checked);
  EXPECT_FALSE(opts[1].checked);
  EXPECT_TRUE(CPUAffinity::SelectMultiple());
}

TEST(CPUAffinity, Json) {
  nlohmann::json j = CPUAffinity({0, 2});
  EXPECT_EQ(j.dump(), R"({"0":{},"2":{}})");
  EXPECT_EQ(j.get<CPUAffinity>(), CPUAffinity({0, 2}));
  EXPECT_TRUE(nlohmann::json(nullptr).get<CPUAffinity>().CPUs().empty());
  EXPECT_THROW(nlohmann::json::parse(R"({"a":{}})").get<CPUAffinity>(), nlohmann::json::exception);
}

TEST(Affinity, SetAppliesMaskAndReportsFailure) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  // Process ID 0 means the calling thread, and mask 1 is CPU 0 alone, so this needs CPU 0 to be
  // among those the thread may use.
  ASSERT_TRUE(Set(0, 1));
  cpu_set_t now;
  ASSERT_EQ(sched_getaffinity(0, sizeof now, &now), 0);
  EXPECT_EQ(CPU_COUNT(&now), 1);
  EXPECT_TRUE(CPU_ISSET(0, &now));
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);

  // With 64 or more CPUs, bit 63 could name a real one and the call could succeed.
  if (NumCPU() < 64) {
    EXPECT_FALSE(Set(0, uint64_t{1} << 63));  // no such CPU
  }
}

TEST(Priority, NamesAndNiceValues) {
  struct Case {
    int value;
    const char* name;
    int nice;  // 99: none
  };
  const std::vector<Case> cases = {
      {0, "OS Specific", 99}, {1, "Idle", 19},          {2, "Below Normal", 5}, {3, "Normal", 0},
      {4, "Above Normal", -5}, {5, "High", -10},         {6, "Real Time", -20}, {7, "<unknown>", 99},
  };
  for (const Case& c : cases) {
    // The enum's underlying type is int, so 7 is a legal value without an enumerator and reaches
    // the fallbacks.
    auto p = static_cast<ProcessPriority>(c.value);
    EXPECT_EQ(PriorityName(p), c.name);
    auto nice = NiceValue(p);
    if (c.nice == 99) {
      ASSERT_FALSE(nice);
      EXPECT_EQ(nice.error().Message(), fmt::format("unknown universal priority: {}", c.value));
    } else {
      ASSERT_TRUE(nice) << c.name;
      EXPECT_EQ(*nice, c.nice);
    }
  }
  std::vector<std::string> labels;
  for (const auto& o : PrioritySelectOptions()) labels.push_back(o.label);
  // Values 0 and 6 have names but are not offered as choices.
  EXPECT_EQ(labels, (std::vector<std::string>{"Idle", "Below Normal", "Normal", "Above Normal", "High"}));
}

}  // namespace
}  // namespace orvalo::affinity
