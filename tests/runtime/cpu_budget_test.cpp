/*
 * Checks how the number of usable CPUs is derived: a cgroup line becomes a fractional quota, which
 * is combined with the affinity count and an optional override into a whole budget. Both steps
 * take their input as arguments and are tested with tables; usable_cpus() reads the real machine,
 * so only its bounds are checked.
 */
#include "runtime/cpu_budget.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace quillmap {
namespace {

TEST(CpuBudget, CgroupCpuMaxLines) {
  struct Case {
    const char* text;
    std::optional<double> cpus;
  };
  for (const Case& c : {
           // Quota divided by period: 150000 / 100000 = 1.5. Text that is incomplete, negative,
           // not numeric or has a zero period means no limit.
           Case{"200000 100000", 2.0},
           Case{"150000 100000", 1.5},
           Case{"50000 100000", 0.5},
           Case{"max 100000", std::nullopt},
           Case{"", std::nullopt},
           Case{"200000", std::nullopt},
           Case{"-1 100000", std::nullopt},
           Case{"200000 0", std::nullopt},
           Case{"2x 100000", std::nullopt},
       }) {
    EXPECT_EQ(parse_cpu_max(c.text), c.cpus) << '"' << c.text << '"';
  }
}

TEST(CpuBudget, SmallestLimitWinsUnlessOverridden) {
  struct Case {
    std::size_t affinity;
    std::optional<double> quota;
    const char* override_text;
    std::size_t budget;
  };
  for (const Case& c : {
           // The smaller limit is rounded up, so 1.5 gives 2 and 0.1 gives 1.
           Case{64, 2.0, nullptr, 2},  // a 2-CPU container on a 64-core host
           Case{64, 1.5, nullptr, 2},  // part of a CPU counts as one
           Case{64, 0.1, nullptr, 1},
           Case{4, 16.0, nullptr, 4},  // pinned to 4 cores, quota larger
           Case{8, std::nullopt, nullptr, 8},
           Case{0, std::nullopt, nullptr, 1},
           Case{64, 2.0, "6", 6},  // the operator's choice stands
           Case{2, std::nullopt, "16", 16},
           Case{64, 2.0, "0", 2},  // unusable overrides are ignored
           Case{64, 2.0, "many", 2},
           Case{64, 2.0, "", 2},
           Case{64, 2.0, "100000", 2},
       }) {
    EXPECT_EQ(cpu_budget(c.affinity, c.quota, c.override_text), c.budget)
        << c.affinity << " CPUs, quota " << c.quota.value_or(-1) << ", override "
        << (c.override_text ? c.override_text : "unset");
  }
}

TEST(CpuBudget, ThisProcessGetsAtLeastOneAndAtMostTheMachine) {
  std::size_t cpus = usable_cpus();
  EXPECT_GE(cpus, 1u);
  // An override may exceed the machine, so the upper bound holds only without one.
  // hardware_concurrency() may return 0, hence the max.
  if (std::getenv("QUILLMAP_THREADS") == nullptr) {
    EXPECT_LE(cpus, std::max(1u, std::thread::hardware_concurrency()));
  }
}

}  // namespace
}  // namespace quillmap
